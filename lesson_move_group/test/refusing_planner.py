#!/usr/bin/env python3
"""Stand-in planning node whose planner finds nothing: answers every "plan_kinematic_path"
request with PLANNING_FAILED after publishing it on "recorded_plan_requests", serves
"execute_trajectory" (succeeding at once) and publishes the arm's joint states at 50 Hz."""
import actionlib
import rospy
from moveit_msgs.msg import ExecuteTrajectoryAction, ExecuteTrajectoryResult, MotionPlanRequest, MoveItErrorCodes
from moveit_msgs.srv import GetMotionPlan, GetMotionPlanResponse
from sensor_msgs.msg import JointState

JOINTS = ['joint_1', 'joint_2', 'joint_3', 'joint_4', 'joint_5', 'joint_6']


def refuse(request, recorder):
    recorder.publish(request.motion_plan_request)
    response = GetMotionPlanResponse()
    response.motion_plan_response.error_code.val = MoveItErrorCodes.PLANNING_FAILED
    return response


def main():
    rospy.init_node('move_group')
    server = None

    def execute(_goal):
        result = ExecuteTrajectoryResult()
        result.error_code.val = MoveItErrorCodes.SUCCESS
        server.set_succeeded(result)

    server = actionlib.SimpleActionServer('execute_trajectory', ExecuteTrajectoryAction, execute, False)
    server.start()
    recorder = rospy.Publisher('recorded_plan_requests', MotionPlanRequest, queue_size=10, latch=True)
    rospy.Service('plan_kinematic_path', GetMotionPlan, lambda request: refuse(request, recorder))
    publisher = rospy.Publisher('/joint_states', JointState, queue_size=10)
    rate = rospy.Rate(50)
    while not rospy.is_shutdown():
        publisher.publish(JointState(name=JOINTS, position=[0.0, 0.0, 0.6, 0.0, 0.97, 0.0]))
        rate.sleep()


if __name__ == '__main__':
    main()
