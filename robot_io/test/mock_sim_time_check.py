#!/usr/bin/python3
"""mock_tool_driver on a simulated clock that runs at a fifth of real time: its switching time
follows the clock, and a pre-grasp does not wait."""
import os
import sys
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

CLOCK_RATE = 0.2
CLOCK_START = 100.0
SWITCHING_TIME = 0.25
# the server sees the clock a message or two late, so its 0.25 s can look a little shorter here
CLOCK_JITTER = 0.01


class MockSimTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # this checker keeps real time; only the server started below follows the clock
        rospy.init_node('mock_sim_time_check')
        rospy.set_param('/use_sim_time', True)
        cls.clock = h.SimulatedClock(CLOCK_RATE, CLOCK_START)
        cls.mock = h.mock_driver()
        cls.client = h.GraspClient(server_timeout=30.0)

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()
        cls.clock.close()

    def timed_goal(self, value):
        sent = self.clock.now()
        state, _ = self.client.run(value, timeout=20.0)
        return state, self.clock.now() - sent

    def test_switching_time_counts_simulated_time(self):
        for value in (h.GRASP, h.RELEASE):
            state, simulated = self.timed_goal(value)
            self.assertEqual(GoalStatus.SUCCEEDED, state)
            # 0.25 s of real time would be only 0.05 s on this clock
            self.assertGreaterEqual(simulated, SWITCHING_TIME - CLOCK_JITTER)
        # the log lines carry the simulated time as well
        line = self.mock.wait_message(': Executing a gripper release')
        self.assertLess(abs(line.time - self.clock.now()), 10.0)

    def test_pre_grasp_does_not_wait(self):
        state, simulated = self.timed_goal(h.PRE_GRASP)
        self.assertEqual(GoalStatus.SUCCEEDED, state)
        self.assertLess(simulated, SWITCHING_TIME)


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'mock_sim_time', MockSimTime)
