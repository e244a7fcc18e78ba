#!/usr/bin/python3
"""Stand-in tool frame for the task node's tests: broadcasts the frame "~frame" on /tf as a copy of the robot's
"~copy_of" frame under "~parent", until the first GRASP goal; from then on it hangs the frame under a frame
that nothing else knows, so tf no longer connects it with the wrist. Advertises "~ready" once it broadcasts."""
import rospy
import tf2_ros
from geometry_msgs.msg import TransformStamped
from std_msgs.msg import Empty
from object_manipulation_msgs.msg import GraspHandPostureExecutionActionGoal, GraspHandPostureExecutionGoal


class ToolFrameDouble(object):
    def __init__(self):
        self.frame = rospy.get_param('~frame', 'test_tool')
        self.parent = rospy.get_param('~parent', 'ee_link')
        copy_of = rospy.get_param('~copy_of', 'tcp_frame')
        buffer = tf2_ros.Buffer()
        self.listener = tf2_ros.TransformListener(buffer)
        self.offset = buffer.lookup_transform(self.parent, copy_of, rospy.Time(0), rospy.Duration(30.0)).transform
        self.grasped = False
        self.broadcaster = tf2_ros.TransformBroadcaster()
        rospy.Subscriber('grasp_execution_action/goal', GraspHandPostureExecutionActionGoal, self.on_goal)

    def on_goal(self, m):
        if m.goal.goal == GraspHandPostureExecutionGoal.GRASP:
            self.grasped = True

    def publish(self, _):
        t = TransformStamped()
        t.header.stamp = rospy.Time.now()
        t.header.frame_id = 'unconnected_frame' if self.grasped else self.parent
        t.child_frame_id = self.frame
        t.transform = self.offset
        self.broadcaster.sendTransform(t)


if __name__ == '__main__':
    rospy.init_node('tool_frame_double')
    double = ToolFrameDouble()
    double.publish(None)
    rospy.Timer(rospy.Duration(0.02), double.publish)
    ready = rospy.Publisher('~ready', Empty, queue_size=1, latch=True)
    ready.publish(Empty())
    rospy.spin()
