#!/usr/bin/env python3
"""The planning node's start-up settings: the arm starts at the configured named state, and a bad speed
factor falls back to real time instead of stopping the node."""
import os
import sys
import unittest

import rospy
import rostest
from moveit_msgs.msg import MoveItErrorCodes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planning_client import PlanningClient, joint_request  # noqa: E402

NAMED = {
    "straight_up": [0.0, 0.0, -1.5707963267948966, 0.0, 0.0, 0.0],
    "wait": [0.0, 0.0, 0.6, 0.0, 0.9707963267948966, 0.0],
}


class StartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("start_up_check")
        cls.client = PlanningClient()

    def test_arm_starts_at_the_named_state_and_executes(self):
        expected = NAMED[rospy.get_param("~initial_state")]
        for got, want in zip(self.client.positions(), expected):
            self.assertAlmostEqual(got, want, places=9)
        target = list(expected)
        target[0] += 0.1
        response = self.client.plan(joint_request(target))
        self.assertEqual(response.error_code.val, MoveItErrorCodes.SUCCESS)
        self.assertEqual(self.client.execute(response.trajectory), MoveItErrorCodes.SUCCESS)
        self.assertTrue(self.client.wait_for(lambda: abs(self.client.positions()[0] - target[0]) < 1e-6, 2.0))


if __name__ == "__main__":
    rostest.rosrun("arm_planning", "start_up", StartUp)
