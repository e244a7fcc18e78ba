#!/usr/bin/env python3
"""Sends the planning node malformed, unreachable and box-carrying requests: each gets its error code, and the node
answers the next good request."""
import os
import sys
import unittest

import rospy
import rostest
from geometry_msgs.msg import Pose, Quaternion
from moveit_msgs.msg import (AttachedCollisionObject, Constraints, MoveItErrorCodes, RobotTrajectory)
from shape_msgs.msg import SolidPrimitive
from trajectory_msgs.msg import JointTrajectoryPoint

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planning_client import JOINTS, PlanningClient, joint_request, pose_request  # noqa: E402

DOWN = (1.0, 0.0, 0.0, 0.0)  # ee_link's z axis pointing down


def good_request():
    return pose_request("ee_link", (0.6, 0.1, 0.3), DOWN)


def with_start_joint(request, name, value):
    request.start_state.joint_state.name.append(name)
    request.start_state.joint_state.position.append(value)
    return request


def without_goal(request):
    request.goal_constraints = []
    return request


def empty_goal(request):
    request.goal_constraints = [Constraints()]
    return request


def with_box_on(request, link, z=0.0):
    aco = AttachedCollisionObject(link_name=link)
    aco.object.id = "box"
    aco.object.header.frame_id = link
    aco.object.primitives.append(SolidPrimitive(type=SolidPrimitive.BOX, dimensions=[0.1, 0.1, 0.1]))
    aco.object.primitive_poses.append(Pose(orientation=Quaternion(w=1.0)))
    aco.object.primitive_poses[0].position.z = z
    request.start_state.attached_collision_objects.append(aco)
    return request


# name, request, expected error code
CASES = [
    ("unknown group", lambda: pose_request("ee_link", (0.6, 0.1, 0.3), DOWN, group="arm"),
     MoveItErrorCodes.INVALID_GROUP_NAME),
    ("unknown link", lambda: pose_request("no_link", (0.6, 0.1, 0.3), DOWN), MoveItErrorCodes.INVALID_LINK_NAME),
    ("link off the chain", lambda: pose_request("link_1", (0.6, 0.1, 0.3), DOWN), MoveItErrorCodes.INVALID_LINK_NAME),
    ("unknown frame", lambda: pose_request("ee_link", (0.6, 0.1, 0.3), DOWN, frame="no_frame"),
     MoveItErrorCodes.FRAME_TRANSFORM_FAILURE),
    ("no goal constraints", lambda: without_goal(good_request()), MoveItErrorCodes.INVALID_GOAL_CONSTRAINTS),
    ("empty goal constraints", lambda: empty_goal(good_request()), MoveItErrorCodes.INVALID_GOAL_CONSTRAINTS),
    ("NaN position", lambda: pose_request("ee_link", (float("nan"), 0.1, 0.3), DOWN),
     MoveItErrorCodes.INVALID_GOAL_CONSTRAINTS),
    ("zero quaternion", lambda: pose_request("ee_link", (0.6, 0.1, 0.3), (0.0, 0.0, 0.0, 0.0)),
     MoveItErrorCodes.INVALID_GOAL_CONSTRAINTS),
    ("NaN joint goal", lambda: joint_request([0.0, float("nan"), 0.0, 0.0, 0.0, 0.0]),
     MoveItErrorCodes.INVALID_GOAL_CONSTRAINTS),
    ("joint goal out of limits", lambda: joint_request([0.0, 0.0, 0.0, 0.0, 3.0, 0.0]),
     MoveItErrorCodes.INVALID_GOAL_CONSTRAINTS),
    ("unknown goal joint", lambda: joint_request([0.1], names=["joint_9"]), MoveItErrorCodes.INVALID_GOAL_CONSTRAINTS),
    ("start state with an unknown joint", lambda: with_start_joint(good_request(), "joint_9", 0.0),
     MoveItErrorCodes.INVALID_ROBOT_STATE),
    ("start state with a NaN joint", lambda: with_start_joint(good_request(), "joint_2", float("nan")),
     MoveItErrorCodes.INVALID_ROBOT_STATE),
    ("box attached to an unknown link", lambda: with_box_on(good_request(), "no_link"),
     MoveItErrorCodes.INVALID_ROBOT_STATE),
    # the carried box (under the cup) decides whether a low tool pose is free
    ("box carried high", lambda: with_box_on(pose_request("ee_link", (0.6, 0.1, 0.3), DOWN), "tcp_frame", 0.05),
     MoveItErrorCodes.SUCCESS),
    ("low tool without box", lambda: pose_request("ee_link", (0.6, 0.1, 0.19), DOWN), MoveItErrorCodes.SUCCESS),
    ("box carried into the table",
     lambda: with_box_on(pose_request("ee_link", (0.6, 0.1, 0.19), DOWN), "tcp_frame", 0.05),
     MoveItErrorCodes.NO_IK_SOLUTION),
    ("start state in collision", lambda: with_start_joint(good_request(), "joint_2", 2.2),
     MoveItErrorCodes.START_STATE_IN_COLLISION),
    ("joint goal in collision", lambda: joint_request([0.0, 2.2, 0.0, 0.0, 0.0, 0.0]),
     MoveItErrorCodes.GOAL_IN_COLLISION),
    ("pose goal inside the table", lambda: pose_request("ee_link", (0.6, 0.1, -0.1), DOWN),
     MoveItErrorCodes.NO_IK_SOLUTION),
    ("pose goal out of reach", lambda: pose_request("ee_link", (2.5, 0.0, 0.3), DOWN),
     MoveItErrorCodes.NO_IK_SOLUTION),
    ("pose goal inside the scene's post", lambda: pose_request("ee_link", (0.0, -0.7, 0.35), DOWN),
     MoveItErrorCodes.NO_IK_SOLUTION),
]


class MalformedRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("malformed_requests_check")
        cls.client = PlanningClient()

    def assert_serving(self):
        response = self.client.plan(good_request())
        self.assertEqual(response.error_code.val, MoveItErrorCodes.SUCCESS)

    def test_requests_get_their_codes(self):
        for name, build, code in CASES:
            response = self.client.plan(build())
            self.assertEqual(response.error_code.val, code, name)
            if code != MoveItErrorCodes.SUCCESS:
                self.assertEqual(len(response.trajectory.joint_trajectory.points), 0, name)
            self.assert_serving()

    def test_unreachable_goal_answered_well_within_allowance(self):
        request = pose_request("ee_link", (2.5, 0.0, 0.3), DOWN)
        request.allowed_planning_time = 60.0
        started = rospy.Time.now()
        response = self.client.plan(request)
        self.assertEqual(response.error_code.val, MoveItErrorCodes.NO_IK_SOLUTION)
        self.assertLess((rospy.Time.now() - started).to_sec(), 10.0)

    def test_bad_trajectories_are_refused(self):
        def trajectory(names, positions, time=0.0):
            t = RobotTrajectory()
            t.joint_trajectory.joint_names = names
            t.joint_trajectory.points.append(
                JointTrajectoryPoint(positions=positions, time_from_start=rospy.Duration(time)))
            return t

        here = self.client.positions()
        bad = [
            trajectory(["joint_9"], [0.0], 1.0),
            trajectory(JOINTS, here[:5], 1.0),
            trajectory(JOINTS, [float("nan")] + here[1:], 1.0),
            trajectory(JOINTS, [5.0] + here[1:], 1.0),
            trajectory(JOINTS, [here[0] + 0.5] + here[1:], 0.0),  # starts away from the arm
        ]
        for t in bad:
            self.assertEqual(self.client.execute(t, 10.0), MoveItErrorCodes.INVALID_MOTION_PLAN)
            self.assertEqual(self.client.positions(), here)
        self.assertEqual(self.client.execute(RobotTrajectory(), 10.0), MoveItErrorCodes.SUCCESS)
        self.assert_serving()


if __name__ == "__main__":
    rostest.rosrun("arm_planning", "malformed_requests", MalformedRequests)
