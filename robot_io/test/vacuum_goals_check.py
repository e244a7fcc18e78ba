#!/usr/bin/python3
"""vacuum_tool_driver on the I/O stand-in with the grasp check off: the path of every goal value,
its log lines in order, the "/set_io_state" request it makes and the output it leaves."""
import sys
import os
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

COMMAND_PIN = 3
CHECK_PIN = 5


class VacuumGoals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('vacuum_goals_check')
        h.set_driver_parameters(use_sensor_feedback=False, suction_on_output_channel=COMMAND_PIN,
                                suction_check_output_channel=CHECK_PIN)
        cls.io = h.io_simulator(suction_command_pin=COMMAND_PIN, suction_check_pin=CHECK_PIN)
        cls.driver = h.vacuum_driver()
        cls.client = h.GraspClient()
        cls.io_states = h.IoStatesWatcher()

    @classmethod
    def tearDownClass(cls):
        cls.io_states.close()
        cls.driver.stop()
        cls.io.stop()

    def run_goal(self, value, last_line, max_contact_force=0.0):
        """Runs one goal; returns its state, result, own log lines and the requests it made."""
        since, io_since = self.driver.count(), self.io.count()
        state, result = self.client.run(value, max_contact_force)
        self.driver.wait_message(last_line, since=since)
        lines = [(l.level, l.message) for l in self.driver.lines(h.LOGGER, since)]
        return state, result, lines, self.io.set_requests(io_since)

    def test_start_up_lines(self):
        self.driver.wait_message(': Grasp execution action node started')
        lines = [(l.level, l.logger, l.message) for l in self.driver.lines()[:2]]
        self.assertEqual([('INFO', h.LOGGER, m) for m in h.prefixed([': Loaded parameters.',
                                                                       ': Grasp execution action node started'])],
                         lines)

    def test_known_goals_switch_the_suction_output(self):
        cases = [
            # value, max_contact_force, requested state, lines after the received line
            (h.RELEASE, 0.0, 0.0, [': Release command accepted', ': Release command succeeded']),
            (h.GRASP, 0.0, 1.0, [': Grasp command accepted', ': Grasp command succeeded']),
            (h.RELEASE, -5.0, 0.0, [': Release command accepted', ': Release command succeeded']),
            (h.PRE_GRASP, 1e6, 1.0, [': Pre-grasp command accepted', ': Pre-grasp command succeeded']),
            (h.RELEASE, 0.0, 0.0, [': Release command accepted', ': Release command succeeded']),
            (h.GRASP, 12.5, 1.0, [': Grasp command accepted', ': Grasp command succeeded']),
        ]
        for value, force, requested, expected in cases:
            expected = h.prefixed([': Received grasping goal'] + expected)
            state, result, lines, requests = self.run_goal(value, expected[-1], force)
            self.assertEqual(GoalStatus.SUCCEEDED, state, 'goal %d' % value)
            self.assertEqual(0, result.result.value)
            self.assertEqual([('INFO', m) for m in expected], lines)
            self.assertEqual([(0, COMMAND_PIN, requested)], requests)
            self.io_states.wait_output(COMMAND_PIN, requested == 1.0)
        self.assertEqual(0, self.client.feedback_count)

    def test_unknown_goals_are_rejected_without_a_request(self):
        for value in (0, 4, -1):
            expected = h.prefixed([': Received grasping goal', ': Unidentified grasp request, rejecting request'])
            state, result, lines, requests = self.run_goal(value, expected[-1])
            self.assertEqual(GoalStatus.REJECTED, state, 'goal %d' % value)
            self.assertEqual(0, result.result.value)
            self.assertEqual([('INFO', expected[0]), ('WARN', expected[1])], lines)
            self.assertEqual([], requests)


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'vacuum_goals', VacuumGoals)
