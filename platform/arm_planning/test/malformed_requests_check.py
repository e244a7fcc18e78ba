#!/usr/bin/env python3
"""Sends the planning node malformed, unreachable and box-carrying requests: each gets its error code, and the node
answers the next good request."""
import os
import sys
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus
from geometry_msgs.msg import Pose, Quaternion
from moveit_msgs.msg import (AttachedCollisionObject, Constraints, MoveItErrorCodes, RobotTrajectory)
from rosgraph_msgs.msg import Log
from shape_msgs.msg import SolidPrimitive
from trajectory_msgs.msg import JointTrajectoryPoint

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planning_client import JOINTS, PlanningClient, joint_limits, joint_request, pose_request  # noqa: E402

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


def scaled(request, factor):
    request.max_velocity_scaling_factor = factor
    return request


def with_box_on(request, link, z=0.0, size=(0.1, 0.1, 0.1)):
    aco = AttachedCollisionObject(link_name=link)
    aco.object.id = "box"
    aco.object.header.frame_id = link
    aco.object.primitives.append(SolidPrimitive(type=SolidPrimitive.BOX, dimensions=list(size)))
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
    ("goal joint given twice, apart", lambda: joint_request([0.0, 0.5], names=["joint_1", "joint_1"]),
     MoveItErrorCodes.INVALID_GOAL_CONSTRAINTS),
    ("start state with an unknown joint", lambda: with_start_joint(good_request(), "joint_9", 0.0),
     MoveItErrorCodes.INVALID_ROBOT_STATE),
    ("start state with a NaN joint", lambda: with_start_joint(good_request(), "joint_2", float("nan")),
     MoveItErrorCodes.INVALID_ROBOT_STATE),
    ("box attached to an unknown link", lambda: with_box_on(good_request(), "no_link"),
     MoveItErrorCodes.INVALID_ROBOT_STATE),
    # checks of shapes this large may never end
    ("box of 1e9 m carried", lambda: with_box_on(good_request(), "tcp_frame", size=(0.1, 1e9, 0.1)),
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
    # world objects: one turned by a quaternion of norm 1.41 is there, those of norm 2.5 and 0.1 were skipped
    ("pose goal inside a turned box", lambda: pose_request("ee_link", (-0.5, 0.4, 0.3), DOWN),
     MoveItErrorCodes.NO_IK_SOLUTION),
    ("pose goal where a stretched quaternion was refused", lambda: pose_request("ee_link", (-0.5, -0.4, 0.3), DOWN),
     MoveItErrorCodes.SUCCESS),
    ("pose goal where a shrunk quaternion was refused", lambda: pose_request("ee_link", (0.5, -0.4, 0.3), DOWN),
     MoveItErrorCodes.SUCCESS),
    ("goal quaternion of norm 2.5", lambda: pose_request("ee_link", (0.6, 0.1, 0.3), (2.5, 0.0, 0.0, 0.0)),
     MoveItErrorCodes.INVALID_GOAL_CONSTRAINTS),
    # a motion so slow that it would last for decades
    ("velocity scaling 1e-9", lambda: scaled(good_request(), 1e-9), MoveItErrorCodes.INVALID_MOTION_PLAN),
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

    def test_meaningless_planning_times_are_named(self):
        """A planning time that is negative or not finite gets the default time, and a line that says so."""
        lines = []
        sub = rospy.Subscriber("/rosout", Log, lambda m: lines.append(m.msg) if m.name == "/move_group" else None)
        # Lines logged before the subscription is connected are lost: refusals until one comes through
        unknown_group = pose_request("ee_link", (0.6, 0.1, 0.3), DOWN, group="arm")
        self.assertTrue(self.client.wait_for(lambda: self.client.plan(unknown_group) and len(lines) > 0, 20.0))
        for allowed in (-1.0, float("nan"), float("inf")):
            request = good_request()
            request.allowed_planning_time = allowed
            self.assertEqual(self.client.plan(request).error_code.val, MoveItErrorCodes.SUCCESS, allowed)
            text = "Allowed planning time %s s is not a finite positive number" % ("%g" % allowed)
            self.assertTrue(self.client.wait_for(lambda: any(text in line for line in lines), 10.0), text)
        sub.unregister()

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


    def test_trajectories_beyond_the_arm_are_refused(self):
        """Time stamps that do not increase, segments faster than a joint's velocity limit (joint_1 2.6 rad/s,
        joint_6 4.0 rad/s in the description) and starts away from the arm: ABORTED, the arm stays where it is."""
        here = self.client.positions()

        def moved(joint, delta):
            q = list(here)
            q[joint] += delta
            return q

        def trajectory(*points):
            t = RobotTrajectory()
            t.joint_trajectory.joint_names = JOINTS
            for positions, time in points:
                t.joint_trajectory.points.append(
                    JointTrajectoryPoint(positions=positions, time_from_start=rospy.Duration(time)))
            return t

        def with_velocities(t, velocities, point=0):
            t.joint_trajectory.points[point].velocities = velocities
            return t

        def with_accelerations(t, accelerations, point=0):
            t.joint_trajectory.points[point].accelerations = accelerations
            return t

        # A slow motion of joint_2: what its points state is what a controller would follow
        slow = lambda: trajectory((here, 0.0), (moved(1, 0.05), 1.0), (moved(1, 0.1), 2.0))
        nan, inf = float("nan"), float("inf")
        joint_2_limit = joint_limits()["joint_2"][2]

        refused = [
            ("2 rad with both points at 0 s", trajectory((here, 0.0), (moved(0, 2.0), 0.0)),
             ["joint_1", "segment 0-1", "do not increase"]),
            ("2 rad in 1 ns", trajectory((here, 0.0), (moved(0, 2.0), 1e-9)), ["joint_1", "segment 0-1", "rad/s"]),
            ("2 rad in 4 ms", trajectory((here, 0.0), (moved(0, 2.0), 0.004)), ["joint_1", "500 rad/s", "2.6"]),
            ("a point before the one ahead of it",
             trajectory((here, 0.0), (moved(0, 0.1), 1.0), (moved(0, 0.2), 0.5)), ["segment 1-2", "do not increase"]),
            ("a repeated time stamp", trajectory((here, 0.0), (here, 0.0), (moved(5, 0.1), 1.0)),
             ["segment 0-1", "do not increase"]),
            ("joint_6 a little over its limit", trajectory((here, 0.0), (moved(5, 0.41), 0.1)),
             ["joint_6", "segment 0-1", "4.1 rad/s", "limit of 4"]),
            ("a first point far away, later", trajectory((moved(0, 0.5), 1.0)), ["joint_1", "starts"]),
            ("a first point far away, then a slow motion",
             trajectory((moved(0, 0.5), 0.0), (moved(0, 0.6), 2.0)), ["joint_1", "starts"]),
            ("a point before the start", trajectory((here, -1.0), (moved(0, 0.1), 1.0)), ["before the start"]),
            ("velocities for five of the six joints", with_velocities(trajectory((here, 0.0)), [0.0] * 5),
             ["point 0 has 5 velocities for 6 joints"]),
            ("accelerations for seven joints", with_accelerations(slow(), [0.0] * 7, 1),
             ["point 1 has 7 accelerations for 6 joints"]),
            ("NaN velocities", with_velocities(slow(), [nan] * 6, 1),
             ["point 1", "joint_1", "velocity nan", "not finite"]),
            ("an infinite velocity", with_velocities(slow(), [0.0, 0.0, 0.0, 0.0, 0.0, -inf], 2),
             ["point 2", "joint_6", "velocity -inf", "not finite"]),
            ("infinite accelerations", with_accelerations(slow(), [inf] * 6, 1),
             ["point 1", "joint_1", "acceleration inf", "not finite"]),
            ("a NaN acceleration of the last point", with_accelerations(slow(), [0.0, nan, 0.0, 0.0, 0.0, 0.0], 2),
             ["point 2", "joint_2", "acceleration nan", "not finite"]),
            ("100 rad/s stated on a slow path", with_velocities(slow(), [0.0, 100.0, 0.0, 0.0, 0.0, 0.0], 1),
             ["point 1", "joint_2", "velocity 100 rad/s", "above its limit of %g rad/s" % joint_2_limit]),
            ("a little over the limit, backwards",
             with_velocities(slow(), [0.0, -1.01 * joint_2_limit, 0.0, 0.0, 0.0, 0.0], 1),
             ["point 1", "joint_2", "above its limit"]),
        ]
        for name, t, words in refused:
            handle = self.client.send_trajectory(t)
            status, result = self.client.wait_done(handle, 10.0)
            self.assertEqual(status, GoalStatus.ABORTED, name)
            self.assertEqual(result.error_code.val, MoveItErrorCodes.INVALID_MOTION_PLAN, name)
            text = handle.get_goal_status_text()
            for word in words:
                self.assertIn(word, text, name)
            self.assertEqual(self.client.positions(), here, name)

        # Within the limits, and the planner's own trajectories at any velocity scaling, run to their end
        accepted = [
            ("joint_6 a little under its limit", trajectory((here, 0.0), (moved(5, 0.399), 0.1))),
            ("back, later than the arm's state", trajectory((moved(5, 0.399), 0.5), (here, 1.0))),
            ("stated velocities and accelerations at the limit",
             with_accelerations(with_velocities(slow(), [0.0, joint_2_limit, 0.0, 0.0, 0.0, 0.0], 1),
                                [0.0, -50.0, 0.0, 0.0, 0.0, 0.0], 1)),
            ("back", trajectory((moved(1, 0.1), 0.0), (here, 1.0))),
        ]
        for scaling in (1.0, 0.3):
            request = joint_request(moved(0, 0.8))
            request.max_velocity_scaling_factor = scaling
            there = self.client.plan(request)
            self.assertEqual(there.error_code.val, MoveItErrorCodes.SUCCESS)
            accepted.append(("planned at velocity scaling %g" % scaling, there.trajectory))
            request = joint_request(here)
            request.start_state.joint_state.name = JOINTS
            request.start_state.joint_state.position = moved(0, 0.8)
            back = self.client.plan(request)
            self.assertEqual(back.error_code.val, MoveItErrorCodes.SUCCESS)
            accepted.append(("planned back at velocity scaling %g" % scaling, back.trajectory))
        for name, t in accepted:
            self.assertEqual(self.client.execute(t, 30.0), MoveItErrorCodes.SUCCESS, name)
            end = t.joint_trajectory.points[-1].positions
            self.assertTrue(self.client.wait_for(
                lambda: max(abs(a - b) for a, b in zip(self.client.positions(), end)) < 1e-9, 2.0), name)

        # A planned trajectory played twice as fast exceeds the limits that it kept
        request = joint_request(moved(0, 2.0))
        fast = self.client.plan(request).trajectory
        for p in fast.joint_trajectory.points:
            p.time_from_start = rospy.Duration(p.time_from_start.to_sec() / 2)
        handle = self.client.send_trajectory(fast)
        status, result = self.client.wait_done(handle, 10.0)
        self.assertEqual(status, GoalStatus.ABORTED)
        self.assertIn("joint_1", handle.get_goal_status_text())
        self.assertEqual(self.client.positions(), here)
        self.assert_serving()

    def test_the_arm_never_ends_where_the_planner_refuses_to_start(self):
        """A trajectory that ends just beyond a joint's limit is refused, or the next plan starts from there."""
        lower, upper, _ = joint_limits()["joint_6"]
        here = self.client.positions()

        def at(value):
            q = list(here)
            q[5] = value
            return q

        def go(start, end, duration):
            t = RobotTrajectory()
            t.joint_trajectory.joint_names = JOINTS
            t.joint_trajectory.points = [JointTrajectoryPoint(positions=start, time_from_start=rospy.Duration(0.0)),
                                         JointTrajectoryPoint(positions=end, time_from_start=rospy.Duration(duration))]
            handle = self.client.send_trajectory(t)
            status, _ = self.client.wait_done(handle, 20.0)
            return status

        near = upper - 0.01
        response = self.client.plan(joint_request(at(near)))
        self.assertEqual(response.error_code.val, MoveItErrorCodes.SUCCESS)
        self.assertEqual(self.client.execute(response.trajectory), MoveItErrorCodes.SUCCESS)
        self.assertTrue(self.client.wait_for(lambda: abs(self.client.positions()[5] - near) < 1e-9, 2.0))
        executed = []
        for beyond in (0.0, 5e-5, 5e-4, 9e-4, 1.5e-3, 5e-3, 0.05):
            status = go(at(near), at(upper + beyond), 0.5)
            if status == GoalStatus.SUCCEEDED:
                executed.append(beyond)
                self.assertTrue(self.client.wait_for(
                    lambda: abs(self.client.positions()[5] - (upper + beyond)) < 1e-12, 2.0), beyond)
                # From where the arm now is, a plan back
                response = self.client.plan(joint_request(at(near)))
                self.assertEqual(response.error_code.val, MoveItErrorCodes.SUCCESS,
                                 "the arm was left %g beyond the limit of joint_6, where no plan starts" % beyond)
                self.assertEqual(self.client.execute(response.trajectory), MoveItErrorCodes.SUCCESS)
            else:
                self.assertEqual(status, GoalStatus.ABORTED, beyond)
            self.assertTrue(self.client.wait_for(lambda: abs(self.client.positions()[5] - near) < 1e-9, 2.0), beyond)
        self.assertIn(0.0, executed)
        self.assertNotIn(0.05, executed)
        response = self.client.plan(joint_request(here))
        self.assertEqual(self.client.execute(response.trajectory), MoveItErrorCodes.SUCCESS)
        self.assertTrue(self.client.wait_for(
            lambda: max(abs(a - b) for a, b in zip(self.client.positions(), here)) < 1e-9, 2.0))

    def test_goals_in_unknown_frames_are_answered_within_the_allowance(self):
        for allowed in (0.001, 0.05):
            request = pose_request("ee_link", (0.6, 0.1, 0.3), DOWN, frame="no_frame")
            request.allowed_planning_time = allowed
            response = self.client.plan(request)
            self.assertEqual(response.error_code.val, MoveItErrorCodes.FRAME_TRANSFORM_FAILURE, allowed)
            # Catches a wait for tf that ignores the allowance: it took 0.2 s whatever was allowed
            self.assertLess(response.planning_time, allowed + 0.1, allowed)


if __name__ == "__main__":
    rostest.rosrun("arm_planning", "malformed_requests", MalformedRequests)
