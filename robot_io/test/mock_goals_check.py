#!/usr/bin/python3
"""mock_tool_driver: its start-up line, the path and lines of every goal value, two goals sent
back to back, a cancel during the switching time, and a start in a namespace."""
import os
import sys
import unittest

import actionlib
import rospy
import rostest
from actionlib_msgs.msg import GoalStatus
from object_manipulation_msgs.msg import GraspHandPostureExecutionAction, GraspHandPostureExecutionGoal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

STARTED = 'Grasp execution action node started'
SWITCHING_TIME = 0.25


class MockGoals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('mock_goals_check')
        cls.mock = h.mock_driver()
        cls.client = h.GraspClient()

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()

    def run_goal(self, value, last_line, max_contact_force=0.0):
        since = self.mock.count()
        sent = rospy.get_time()
        state, result = self.client.run(value, max_contact_force)
        elapsed = rospy.get_time() - sent
        self.mock.wait_message(last_line, since=since)
        return state, result, elapsed, [(l.level, l.message) for l in self.mock.lines(h.LOGGER, since)]

    def test_start_up_line_has_no_prefix(self):
        self.mock.wait_message(STARTED)
        first = self.mock.lines()[0]
        self.assertEqual(('INFO', h.LOGGER, STARTED), (first.level, first.logger, first.message))

    def test_known_goals_succeed(self):
        cases = [
            # value, max_contact_force, line after the received line, whether it pauses
            (h.GRASP, 0.0, ': Executing a gripper grasp', True),
            (h.RELEASE, -3.0, ': Executing a gripper release', True),
            (h.PRE_GRASP, 1e9, ': Pre-grasp command accepted', False),
            (h.GRASP, 40.0, ': Executing a gripper grasp', True),
        ]
        for value, force, line, pauses in cases:
            expected = h.prefixed([': Received grasping goal', line])
            state, result, elapsed, lines = self.run_goal(value, expected[-1], force)
            self.assertEqual(GoalStatus.SUCCEEDED, state, 'goal %d' % value)
            self.assertEqual(0, result.result.value)
            self.assertEqual([('INFO', m) for m in expected], lines)
            if pauses:
                self.assertGreaterEqual(elapsed, SWITCHING_TIME)
        self.assertEqual(0, self.client.feedback_count)

    def test_unknown_goals_are_rejected(self):
        for value in (0, 4, -1):
            expected = h.prefixed([': Received grasping goal', ': Unidentified grasp request, rejecting goal'])
            state, result, _, lines = self.run_goal(value, expected[-1])
            self.assertEqual(GoalStatus.REJECTED, state, 'goal %d' % value)
            self.assertEqual(0, result.result.value)
            self.assertEqual([('INFO', m) for m in expected], lines)

    def test_goals_back_to_back_run_one_after_the_other(self):
        # one client, so the two goals reach the server in the order sent
        client = actionlib.ActionClient('grasp_execution_action', GraspHandPostureExecutionAction)
        self.assertTrue(client.wait_for_server(rospy.Duration(10.0)))
        since = self.mock.count()
        handles = [client.send_goal(GraspHandPostureExecutionGoal(goal=v)) for v in (h.GRASP, h.RELEASE)]
        h.wait_until(lambda: all(g.get_comm_state() == actionlib.CommState.DONE for g in handles), 10.0,
                     'both goals to finish')
        self.assertEqual([GoalStatus.SUCCEEDED] * 2, [g.get_goal_status() for g in handles])
        self.mock.wait_message(': Executing a gripper release', since=since)
        lines = self.mock.lines(h.LOGGER, since)
        self.assertEqual(h.prefixed([': Received grasping goal', ': Executing a gripper grasp',
                                     ': Received grasping goal', ': Executing a gripper release']),
                         [l.message for l in lines])
        # the second goal is taken up only after the first one's switching time
        self.assertGreaterEqual(lines[2].time - lines[1].time, SWITCHING_TIME)

    def test_cancel_during_the_switching_time_finds_the_goal_ended(self):
        # one spinning thread: the cancel is taken up only after the goal has succeeded
        since = self.mock.count()
        self.client.send(h.GRASP)
        self.mock.wait_message(': Executing a gripper grasp', since=since)
        self.client.cancel()
        state, _ = self.client.wait()
        self.assertEqual(GoalStatus.SUCCEEDED, state)
        # the goal that comes next is taken up after the cancel, so every line of the cancel is in by then
        self.assertEqual(GoalStatus.SUCCEEDED, self.client.run(h.PRE_GRASP)[0])
        self.mock.wait_message(': Pre-grasp command accepted', since=since)
        self.assertEqual(h.prefixed([': Received grasping goal', ': Executing a gripper grasp',
                                     ': Received grasping goal', ': Pre-grasp command accepted']),
                         self.mock.messages(since=since))

    def test_namespace_start(self):
        mock = h.mock_driver('/sim_cell')
        try:
            client = h.GraspClient('/sim_cell')
            state, _ = client.run(h.RELEASE)
            self.assertEqual(GoalStatus.SUCCEEDED, state)
            mock.wait_message(': Executing a gripper release')
            self.assertEqual([STARTED] + h.prefixed([': Received grasping goal', ': Executing a gripper release'],
                                                    '/sim_cell'),
                             mock.messages(h.LOGGER))
        finally:
            self.assertEqual(0, mock.stop())


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'mock_goals', MockGoals)
