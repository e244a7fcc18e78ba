#!/usr/bin/python3
"""vacuum_tool_driver with the grasp check on (command output 3, check output 5): goals canceled
at moments from at once to 50 ms after they were sent, and while the check waits, end in a state
that the outputs bear out afterwards, and end only once."""
import os
import sys
import time
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus
from object_manipulation_msgs.msg import GraspHandPostureExecutionActionResult

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

COMMAND_PIN = 3
CHECK_PIN = 5
CANCELED_LINE = ': Current grasp action has been canceled'
# the one line that ends each goal, by the state it ends in
END_LINES = {
    GoalStatus.RECALLED: [CANCELED_LINE],
    GoalStatus.PREEMPTED: [CANCELED_LINE],
    GoalStatus.SUCCEEDED: [': Grasp command succeeded', ': Release command succeeded'],
    GoalStatus.ABORTED: [': Grasp check failed', ': Grasp command aborted', ': Release command aborted'],
}
ALL_END_LINES = sorted({line for lines in END_LINES.values() for line in lines})
CANCEL_MOMENTS = [0.0, 0.001, 0.002, 0.005, 0.01, 0.02, 0.035, 0.05]
STATE_NAMES = {getattr(GoalStatus, n): n for n in dir(GoalStatus) if n.isupper()}


class EndRecorder(object):
    """The end state of each goal as the server publishes it with its result. The client's own view can
    be LOST when a cancel goes out before the server has acknowledged the goal."""

    def __init__(self):
        self.ends = {}
        self._subscriber = rospy.Subscriber('grasp_execution_action/result', GraspHandPostureExecutionActionResult,
                                            self._store, queue_size=100)

    def _store(self, message):
        self.ends[message.status.goal_id.id] = message.status.status

    def wait(self, goal_id, timeout=10.0):
        return h.wait_until(lambda: self.ends.get(goal_id), timeout, 'the result of goal %s' % goal_id)

    def close(self):
        self._subscriber.unregister()


class CancelMoments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('vacuum_cancel_check')
        h.set_driver_parameters(use_sensor_feedback=True, suction_on_output_channel=COMMAND_PIN,
                                suction_check_output_channel=CHECK_PIN)
        cls.io = h.io_simulator(suction_command_pin=COMMAND_PIN, suction_check_pin=CHECK_PIN)
        cls.driver = h.vacuum_driver()
        cls.driver.wait_message(': Grasp execution action node started')
        cls.client = h.GraspClient()
        cls.io_states = h.IoStatesWatcher()
        cls.results = EndRecorder()

    @classmethod
    def tearDownClass(cls):
        cls.results.close()
        cls.io_states.close()
        cls.driver.stop()
        cls.io.stop()

    def ends(self, since):
        return [m for m in self.driver.messages(h.LOGGER, since) if any(m.endswith(e) for e in ALL_END_LINES)]

    def prepare(self, on):
        """Brings the suction output to `on` with a goal that runs to its end."""
        since = self.driver.count()
        state, _ = self.client.run(h.GRASP if on else h.RELEASE)
        self.assertEqual(GoalStatus.SUCCEEDED, state)
        h.wait_until(lambda: self.ends(since), 5.0, 'the preparing goal to log its end')
        self.io_states.wait_output(COMMAND_PIN, on)

    def cancel_at(self, value, moment):
        """Sends `value` and cancels it `moment` s later; returns its end state, where its lines
        start, the requests made and the outputs afterwards."""
        since, io_since = self.driver.count(), self.io.count()
        sent = time.monotonic()
        self.client.send(value)
        # the moment of the cancel is the stimulus here, not a wait for a condition
        time.sleep(max(0.0, sent + moment - time.monotonic()))
        self.client.cancel()
        state = self.results.wait(self.client.handle.comm_state_machine.action_goal.goal_id.id)
        # a request or a line that comes after the end would show within a few messages' time
        for _ in range(3):
            self.io_states.next_outputs()
        return state, since, self.io.set_requests(io_since), self.io_states.next_outputs()

    def check_consistent(self, value, moment, state, since, requests, outputs):
        on = value == h.GRASP
        what = '%s canceled after %.0f ms ended %s; requests %s, lines %s' % (
            'GRASP' if on else 'RELEASE', moment * 1000, STATE_NAMES.get(state, state), requests,
            self.driver.messages(since=since))
        self.assertIn(state, (GoalStatus.RECALLED, GoalStatus.PREEMPTED, GoalStatus.SUCCEEDED), what)
        if state == GoalStatus.SUCCEEDED:
            self.assertEqual([(0, COMMAND_PIN, 1.0 if on else 0.0)], requests, what)
            self.assertEqual(on, outputs[COMMAND_PIN], what)
            self.assertEqual(on, outputs[CHECK_PIN], what)
        else:
            # canceled: nothing switched, the output stays as it was before the goal
            self.assertEqual([], requests, what)
            self.assertEqual(not on, outputs[COMMAND_PIN], what)
        # actionlib logs a refused second end, a transition from a wrong state, at ERROR
        self.assertEqual([], [l.message for l in self.driver.lines(since=since) if l.level in ('ERROR', 'WARN')],
                         what)
        if not self.driver.lines(since=since):
            # a cancel that reached the server before the goal: actionlib ends it without the callbacks
            self.assertEqual(GoalStatus.RECALLED, state, what)
            return
        ends = self.ends(since)
        self.assertEqual(1, len(ends), what)
        self.assertTrue(any(ends[0].endswith(line) for line in END_LINES[state]), what)

    def test_cancel_moments_end_as_the_outputs_show(self):
        outcomes = []
        for moment in CANCEL_MOMENTS:
            for value in (h.GRASP, h.RELEASE):
                self.prepare(on=value == h.RELEASE)
                state, since, requests, outputs = self.cancel_at(value, moment)
                self.check_consistent(value, moment, state, since, requests, outputs)
                outcomes.append(STATE_NAMES.get(state, state))
        rospy.loginfo('cancel outcomes: %s', outcomes)

    def test_cancel_while_the_check_waits_ends_as_the_check_does(self):
        self.prepare(on=False)
        # a stand-in that publishes only once a second keeps the check waiting for its message
        self.io.stop()
        slow = h.io_simulator(suction_command_pin=COMMAND_PIN, suction_check_pin=CHECK_PIN, publish_rate=1.0)
        try:
            since = self.driver.count()
            self.client.send(h.GRASP)
            slow.wait_message('output %d on' % COMMAND_PIN)
            self.client.cancel()
            state, _ = self.client.wait()
            self.assertEqual(GoalStatus.SUCCEEDED, state)
            self.driver.wait_message(': Grasp command succeeded', since=since)
            self.assertEqual(h.prefixed([': Received grasping goal', ': Grasp command accepted',
                                         ': Canceling current grasp action',
                                         ': Suction output request already sent, the goal ends as its command does',
                                         ': Grasp command succeeded']),
                             self.driver.messages(h.LOGGER, since))
            outputs = self.io_states.next_outputs()
            self.assertTrue(outputs[COMMAND_PIN] and outputs[CHECK_PIN])
        finally:
            slow.stop()
            type(self).io = h.io_simulator(suction_command_pin=COMMAND_PIN, suction_check_pin=CHECK_PIN)


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'vacuum_cancel', CancelMoments)
