#!/usr/bin/python3
"""Stand-in recognition service for the task node's tests: answers every request with a fixed
box top pose. Private parameters: found (bool), x, y, z [m], yaw [rad]."""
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
    res.target_pose.orientation.z = math.sin(yaw / 2)
    res.target_pose.orientation.w = math.cos(yaw / 2)
    return res


if __name__ == '__main__':
    rospy.init_node('target_recognition_node')
    rospy.Service('target_recognition', GetTargetPose, serve)
    rospy.spin()
