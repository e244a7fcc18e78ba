#!/usr/bin/python3
"""Stand-in grasp action server for the task node's tests. Private parameter "mode":
succeed (after 0.1 s), abort (at once) or hang (accepts the goal and never finishes it).
Each goal value that reaches the server is published again on "~received" (std_msgs/Int32), for a checker
whose own subscription to the goal topic might connect to a new client too late."""
import actionlib
import rospy
from object_manipulation_msgs.msg import GraspHandPostureExecutionAction, GraspHandPostureExecutionActionGoal
from std_msgs.msg import Int32


class GripperDouble(object):
    def __init__(self):
        self.mode = rospy.get_param('~mode', 'succeed')
        if self.mode not in ('succeed', 'abort', 'hang'):
            rospy.logerr('unknown gripper mode %r: succeeding instead', self.mode)
            self.mode = 'succeed'
        self.server = actionlib.SimpleActionServer('grasp_execution_action', GraspHandPostureExecutionAction,
                                                   execute_cb=self.execute, auto_start=False)
        self.received = rospy.Publisher('~received', Int32, queue_size=100)
        # In one process every subscription of a topic shares the server's connection to the client
        rospy.Subscriber('grasp_execution_action/goal', GraspHandPostureExecutionActionGoal,
                         lambda m: self.received.publish(Int32(m.goal.goal)), queue_size=100)
        self.server.start()

    def execute(self, goal):
        if self.mode == 'abort':
            self.server.set_aborted()
        elif self.mode == 'hang':
            while not rospy.is_shutdown() and not self.server.is_preempt_requested():
                rospy.sleep(0.05)
        else:
            rospy.sleep(0.1)
            self.server.set_succeeded()


if __name__ == '__main__':
    rospy.init_node('grasp_execution_action_node')
    GripperDouble()
    rospy.spin()
