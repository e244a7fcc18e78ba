#!/usr/bin/python3
"""vacuum_tool_driver while the I/O stand-in is stopped (SIGSTOP) and after it runs again (SIGCONT): a goal
whose "/set_io_state" request is not answered ends ABORTED after a few seconds with a line saying that the
output may still switch, a goal sent meanwhile is served in turn, and once the stand-in answers again the
requests are applied in the order they were made, so a later RELEASE leaves the suction off."""
import os
import re
import signal
import sys
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

COMMAND_PIN = 3
CHECK_PIN = 5
# the driver's wait for an answer is 3 s; beyond this a goal counts as hanging
HANG_BOUND = 15.0


COMMANDS = {h.GRASP: ('Grasp', 'on'), h.RELEASE: ('Release', 'off'), h.PRE_GRASP: ('Pre-grasp', 'on')}


def stalled_lines(value, first):
    """Patterns of a goal's lines after the received line while the stand-in does not answer: the first goal waits
    for its answer, a later one ends at once since the first one's request is still unanswered."""
    command, state = COMMANDS[value]
    if first:
        why = re.escape(': /set_io_state did not answer within 3 s: output %d may still switch %s' % (COMMAND_PIN, state))
    else:
        why = (re.escape(': /set_io_state has not answered an earlier request for ') + r'\d+\.\d' +
               re.escape(' s: output %d may still switch %s' % (COMMAND_PIN, state)))
    return [('INFO', re.escape(': %s command accepted' % command)), ('WARN', why),
            ('INFO', re.escape(': %s command aborted' % command))]


class StalledIo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('vacuum_stalled_io_check')
        cls.io_states = h.IoStatesWatcher()

    @classmethod
    def tearDownClass(cls):
        cls.io_states.close()

    def setUp(self):
        self.io = h.io_simulator(suction_command_pin=COMMAND_PIN, suction_check_pin=CHECK_PIN)
        self.drivers = []
        self.other_io = []

    def tearDown(self):
        self.io.signal(signal.SIGCONT)
        for driver in self.drivers:
            driver.stop()
        for io in [self.io] + self.other_io:
            io.stop()

    def start_driver(self, ns, use_sensor_feedback, client=True):
        """The driver and, with client, an action client of it"""
        h.set_driver_parameters(ns, use_sensor_feedback=use_sensor_feedback, suction_on_output_channel=COMMAND_PIN,
                                suction_check_output_channel=CHECK_PIN)
        driver = h.vacuum_driver(ns)
        self.drivers.append(driver)
        driver.wait_message(': Grasp execution action node started')
        return driver, h.GraspClient(ns) if client else None

    def run_goal(self, driver, client, value, cancel=False):
        """Runs one goal, canceled once it is active when `cancel`; its end state and lines."""
        command = COMMANDS[value][0]
        since = driver.count()
        client.send(value)
        if cancel:
            client.wait_active()
            driver.wait_message(': %s command accepted' % command, since=since)
            client.cancel()
        state, _ = client.wait(HANG_BOUND)
        driver.wait_message(': %s command aborted' % command, since=since)
        return state, [(l.level, l.message) for l in driver.lines(h.LOGGER, since)]

    def assert_lines(self, ns, patterns, lines):
        prefix = re.escape(h.prefixed([''], ns)[0])
        matched = len(patterns) == len(lines) and all(
            level == line_level and re.fullmatch(prefix + pattern, line)
            for (level, pattern), (line_level, line) in zip(patterns, lines))
        self.assertTrue(matched, '%s: lines %s do not match %s' % (ns, lines, patterns))

    def test_goals_end_while_the_driver_stalls_and_are_applied_in_order_after(self):
        cases = [
            # namespace, grasp check, goals sent while the stand-in is stopped, whether the first one is canceled
            ('/stalled_unchecked', False, [h.GRASP, h.PRE_GRASP, h.RELEASE], False),
            ('/stalled_checked', True, [h.GRASP, h.RELEASE], False),
            ('/stalled_canceled', True, [h.RELEASE, h.GRASP], True),
        ]
        for ns, checked, values, cancel_first in cases:
            driver, client = self.start_driver(ns, checked)
            start = h.RELEASE if values[-1] == h.GRASP else h.GRASP
            self.assertEqual(GoalStatus.SUCCEEDED, client.run(start)[0], ns)
            # its last line may follow its end, and must not count as a line of the goals below
            driver.wait_message(': %s command succeeded' % COMMANDS[start][0])
            self.io_states.wait_output(COMMAND_PIN, start == h.GRASP)
            io_since = self.io.count()
            self.io.signal(signal.SIGSTOP)
            for k, value in enumerate(values):
                canceled = cancel_first and k == 0
                state, lines = self.run_goal(driver, client, value, canceled)
                expected = [('INFO', re.escape(': Received grasping goal'))] + stalled_lines(value, k == 0)
                if canceled:
                    expected[2:2] = [('INFO', re.escape(': Canceling current grasp action')),
                                     ('INFO', re.escape(': Suction output request already sent, the goal ends as its '
                                                        'command does'))]
                self.assertEqual(GoalStatus.ABORTED, state, '%s goal %d' % (ns, value))
                self.assert_lines(ns, expected, lines)
            since = driver.count()
            self.io.signal(signal.SIGCONT)
            # the stalled request is answered; of those behind it only the last one goes out
            last_state = 1.0 if values[-1] != h.RELEASE else 0.0
            self.io_states.wait_output(COMMAND_PIN, last_state == 1.0)
            self.assertEqual([(0, COMMAND_PIN, 1.0 if values[0] != h.RELEASE else 0.0), (0, COMMAND_PIN, last_state)],
                             self.io.set_requests(io_since), ns)
            # a line for each request of an ended goal: answered late, or not sent
            h.wait_until(lambda: len([m for m in driver.messages(h.LOGGER, since) if 'ended goal' in m]) == len(values),
                         HANG_BOUND, lambda: '%s: a line for each ended goal, lines %s' % (ns, driver.messages(since=since)))
            # later goals are served as before
            for value in (h.GRASP, h.RELEASE):
                self.assertEqual(GoalStatus.SUCCEEDED, client.run(value)[0], ns)
                self.io_states.wait_output(COMMAND_PIN, value == h.GRASP)
            self.assertEqual(0, driver.stop(), ns)

    def test_burst_while_the_driver_stalls(self):
        # each goal after the first ends at once, and of the requests behind the first only the last one goes out
        driver, _ = self.start_driver('/stalled_burst', False, client=False)
        burst = h.GoalBurst('/stalled_burst')
        try:
            io_since = self.io.count()
            self.io.signal(signal.SIGSTOP)
            values = [h.GRASP, h.RELEASE] * 100
            ends = burst.wait_ends(burst.send(values, 'stalled'), HANG_BOUND)
            self.assertEqual([GoalStatus.ABORTED] * len(values), ends)
            self.io.signal(signal.SIGCONT)
            # the output was off before the burst as it is after it: what shows that the last request is answered
            # is the driver's line
            driver.wait_message(': /set_io_state answered the request of an ended goal: output %d switched off'
                                % COMMAND_PIN, HANG_BOUND)
            self.io_states.wait_output(COMMAND_PIN, False)
            self.assertEqual([(0, COMMAND_PIN, 1.0), (0, COMMAND_PIN, 0.0)], self.io.set_requests(io_since))
            driver.wait_message(': 198 requests of ended goals for output 3 are not sent, a later request follows them')
        finally:
            burst.close()

    def test_a_driver_started_in_place_of_the_stalled_one_gets_the_later_requests(self):
        # the stalled request cannot reach the new driver, so it need not hold up the ones after it
        ns = '/stalled_replaced'
        driver, client = self.start_driver(ns, False)
        self.assertEqual(GoalStatus.SUCCEEDED, client.run(h.GRASP)[0])
        self.io_states.wait_output(COMMAND_PIN, True)
        self.io.signal(signal.SIGSTOP)
        self.assertEqual(GoalStatus.ABORTED, self.run_goal(driver, client, h.RELEASE)[0])
        second = h.io_simulator('io_second', suction_command_pin=COMMAND_PIN, suction_check_pin=CHECK_PIN)
        self.other_io.append(second)
        prefix = re.escape(h.prefixed([''], ns)[0])
        uri = r'rosrpc://\S+'
        driver.wait_line(lambda l: l.level == 'WARN' and re.fullmatch(
            prefix + re.escape(': /set_io_state is served by ') + uri + re.escape(' now; the request to ') + uri +
            re.escape(', unanswered for ') + r'\d+\.\d' +
            re.escape(' s, is left behind and the requests after it go to the new driver'), l.message),
            'the line that the stalled request is left behind', HANG_BOUND)
        since = second.count()
        for value in (h.GRASP, h.RELEASE):
            self.assertEqual(GoalStatus.SUCCEEDED, client.run(value, timeout=HANG_BOUND)[0], value)
            self.io_states.wait_output(COMMAND_PIN, value == h.GRASP)
        self.assertEqual([(0, COMMAND_PIN, 1.0), (0, COMMAND_PIN, 0.0)], second.set_requests(since))
        # the stalled driver's late answer is told apart from one of the driver that serves now
        self.io.signal(signal.SIGCONT)
        driver.wait_line(lambda l: l.level == 'WARN' and re.fullmatch(
            prefix + ': ' + uri + re.escape(', which no longer serves /set_io_state, answered the request of an '
                                            'ended goal: its output %d switched off' % COMMAND_PIN), l.message),
            "the stalled driver's late answer", HANG_BOUND)
        self.assertEqual(0, driver.stop())

    def test_interrupt_while_the_driver_stalls_ends_the_program(self):
        driver, client = self.start_driver('/stalled_interrupted', False)
        self.io.signal(signal.SIGSTOP)
        client.send(h.GRASP)
        driver.wait_message(': Grasp command accepted')
        self.assertEqual(0, driver.stop(timeout=HANG_BOUND))


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'vacuum_stalled_io', StalledIo)
