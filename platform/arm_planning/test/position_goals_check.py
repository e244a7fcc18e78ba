#!/usr/bin/env python3
"""Goals of a position only, for the tool frame and for points of the wrist link, planned by the running node and
checked against a model of the arm of its own: forward kinematics with PyKDL from the robot description on the
parameter server."""
import os
import random
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import PyKDL
import rospy
import rostest
from geometry_msgs.msg import Pose
from moveit_msgs.msg import Constraints, MotionPlanRequest, MoveItErrorCodes, PositionConstraint
from rosgraph_msgs.msg import Log
from shape_msgs.msg import SolidPrimitive

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planning_client import JOINTS, PlanningClient, joint_limits, joint_request  # noqa: E402

RADIUS = 1e-3  # of the goal's sphere [m]
CONFIGURATIONS = 12


class ArmModel(object):
    """The joints from the description's root to a link, and their forward kinematics."""

    def __init__(self, description):
        self.joints = {}
        for joint in ElementTree.fromstring(description).iter("joint"):
            origin = joint.find("origin")
            xyz = [float(v) for v in origin.get("xyz", "0 0 0").split()] if origin is not None else [0.0] * 3
            rpy = [float(v) for v in origin.get("rpy", "0 0 0").split()] if origin is not None else [0.0] * 3
            axis = joint.find("axis")
            self.joints[joint.find("child").get("link")] = {
                "name": joint.get("name"),
                "parent": joint.find("parent").get("link"),
                "origin": PyKDL.Frame(PyKDL.Rotation.RPY(*rpy), PyKDL.Vector(*xyz)),
                "axis": PyKDL.Vector(*[float(v) for v in axis.get("xyz").split()]) if axis is not None else None,
                "moves": joint.get("type") in ("revolute", "continuous"),
            }

    def pose(self, link, values):
        """Pose of link in the root frame, the joints at values (a dict by name)."""
        frame = PyKDL.Frame()
        while link in self.joints:
            joint = self.joints[link]
            motion = PyKDL.Frame()
            if joint["moves"]:
                motion = PyKDL.Frame(PyKDL.Rotation.Rot(joint["axis"], values[joint["name"]]))
            frame = joint["origin"] * motion * frame
            link = joint["parent"]
        return frame


def position_request(link, position, point):
    pc = PositionConstraint(link_name=link, weight=1.0)
    pc.header.frame_id = "world_frame"
    pc.target_point_offset.x, pc.target_point_offset.y, pc.target_point_offset.z = point
    pc.constraint_region.primitives.append(SolidPrimitive(type=SolidPrimitive.SPHERE, dimensions=[RADIUS]))
    centre = Pose()
    centre.position.x, centre.position.y, centre.position.z = position
    centre.orientation.w = 1.0
    pc.constraint_region.primitive_poses.append(centre)
    request = MotionPlanRequest(group_name="manipulator", allowed_planning_time=5.0, num_planning_attempts=1)
    request.start_state.is_diff = True
    request.goal_constraints.append(Constraints(position_constraints=[pc]))
    return request


class PositionGoals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("position_goals_check")
        cls.client = PlanningClient()
        cls.model = ArmModel(rospy.get_param("/robot_description"))
        # Configurations the planner reaches with a joint goal: free of collisions
        limits = joint_limits()
        rng = random.Random(22)
        cls.configurations = []
        for _ in range(300):
            values = [rng.uniform(limits[j][0], limits[j][1]) for j in JOINTS]
            if cls.client.plan(joint_request(values)).error_code.val == MoveItErrorCodes.SUCCESS:
                cls.configurations.append(dict(zip(JOINTS, values)))
            if len(cls.configurations) == CONFIGURATIONS:
                break

    def test_goals_of_any_link_and_point_are_reached(self):
        self.assertEqual(len(self.configurations), CONFIGURATIONS)
        cases = [("tcp_frame", (0.0, 0.0, 0.0)), ("ee_link", (0.0, 0.0, 0.12)), ("ee_link", (0.0, 0.0, 0.0)),
                 ("tcp_frame", (0.03, -0.05, 0.02))]
        for link, point in cases:
            for i, values in enumerate(self.configurations):
                name = "%s point %s, configuration %d" % (link, point, i)
                target = self.model.pose(link, values) * PyKDL.Vector(*point)
                response = self.client.plan(position_request(link, (target.x(), target.y(), target.z()), point))
                self.assertEqual(response.error_code.val, MoveItErrorCodes.SUCCESS, name)
                trajectory = response.trajectory.joint_trajectory
                end = dict(zip(trajectory.joint_names, trajectory.points[-1].positions))
                reached = self.model.pose(link, end) * PyKDL.Vector(*point)
                self.assertLessEqual((reached - target).Norm(), RADIUS + 1e-9, name)

    def test_a_failure_says_what_failed(self):
        lines = []
        sub = rospy.Subscriber("/rosout", Log, lambda m: lines.append(m.msg) if m.name == "/move_group" else None)
        # Lines logged before the subscription is connected are lost: requests until one comes through
        far = position_request("tcp_frame", (3.0, 0.0, 0.5), (0.0, 0.0, 0.0))
        self.assertTrue(self.client.wait_for(lambda: self.client.plan(far) and len(lines) > 0, 20.0))
        self.assertEqual(self.client.plan(far).error_code.val, MoveItErrorCodes.NO_IK_SOLUTION)
        self.assertTrue(self.client.wait_for(
            lambda: any("'tcp_frame' (in any orientation) at (3, 0, 0.5): the position is out of reach" in line and
                        "beyond the arm's reach" in line for line in lines), 10.0), lines[-3:])
        sub.unregister()


if __name__ == "__main__":
    rostest.rosrun("arm_planning", "position_goals", PositionGoals)
