#!/usr/bin/python3
"""Stand-in recognition service for the task node's tests: answers every request with a fixed
box top pose. Private parameters: found (bool), x, y, z [m], yaw [rad], and orientation ([x, y, z, w], in place
of the yaw's). All are read per request."""
import math

import rospy
from collision_avoidance_pick_and_place.srv import GetTargetPose, GetTargetPoseResponse


def serve(req):
    res = GetTargetPoseResponse()
    res.succeeded = bool(rospy.get_param('~found', True))
    yaw = float(rospy.get_param('~yaw', 0.0))
    res.target_pose.position.x = float(rospy.get_param('~x', 0.6))
    res.target_pose.position.y = float(rospy.get_param('~y', 0.2))
    res.target_pose.position.z = float(rospy.get_param('~z', 0.1))
    q = rospy.get_param('~orientation', [0.0, 0.0, math.sin(yaw / 2), math.cos(yaw / 2)])
    o = res.target_pose.orientation
    o.x, o.y, o.z, o.w = (float(v) for v in q)
    return res


if __name__ == '__main__':
    rospy.init_node('target_recognition_node')
    rospy.Service('target_recognition', GetTargetPose, serve)
    rospy.spin()
