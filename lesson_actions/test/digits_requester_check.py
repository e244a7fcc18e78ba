#!/usr/bin/env python3
"""digits_requester against the real digits_worker, and against a recording server for the goal it sends."""
import os
import signal
import subprocess
import sys
import threading
import unittest

import actionlib
import rospy
import rostest

from requester_runner import RunningRequester, run_requester

# The test environment is cached when the workspace is configured, before the message modules of this package
# exist, so their folder can be missing from the Python path.
for _prefix in os.environ.get('CMAKE_PREFIX_PATH', '').split(os.pathsep):
    _generated = os.path.join(_prefix, 'lib', 'python3', 'dist-packages')
    if os.path.isdir(os.path.join(_generated, 'lesson_actions')) and _generated not in sys.path:
        sys.path.append(_generated)
from lesson_actions.msg import CalcPiAction, CalcPiActionFeedback, CalcPiResult  # noqa: E402

PKG = 'lesson_actions'
RECORDER_NS = '/recorder'
INTERRUPTED_NS = '/interrupted'
# Bounds that only catch a hang: the program itself gives a goal 30 s
START_TIMEOUT = 20.0
END_TIMEOUT = 20.0


class GoalRecorder(object):
    """Action server that notes each goal's digit count and succeeds it at once."""

    def __init__(self):
        self.digits = []
        self.lock = threading.Lock()
        self.server = actionlib.SimpleActionServer(RECORDER_NS + '/calcPiAction', CalcPiAction, self.execute,
                                                   auto_start=False)
        self.server.start()

    def execute(self, goal):
        with self.lock:
            self.digits.append(goal.digits)
        # rospy adds a subscriber to the result topic only once its handshake is through, while the client counts
        # the server as connected before that: a result sent at once can miss a client that has just started.
        rospy.sleep(0.5)
        self.server.set_succeeded(CalcPiResult(pi=''))

    def take(self):
        with self.lock:
            digits, self.digits = self.digits, []
        return digits


class DigitsRequesterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('digits_requester_check')
        cls.recorder = GoalRecorder()

    def assertEndsWith(self, run, state, estimate):
        self.assertEqual(['Action finished: ' + state, 'Pi estimate: ' + estimate], run.other_lines()[-2:], run.dump())

    def test_three_digits_log_in_order(self):
        run = run_requester(['3'])
        self.assertEqual(0, run.returncode, run.dump())
        self.assertEqual(['Waiting for action server to start.', 'Action server started, sending goal.', 'Action active',
                          'Action finished: SUCCEEDED', 'Pi estimate: 3.14'], run.other_lines(), run.dump())
        feedback = ['Pi estimate: 3. (1.0e+02 iter)', 'Pi estimate: 3.1 (1.0e+03 iter)',
                    'Pi estimate: 3.14 (1.0e+04 iter)']
        # The whole goal takes a few milliseconds, and feedback travels apart from the result: the program does not
        # wait for stragglers once the goal is done, so the end of the process may cut off the last ones.
        lines = run.feedback_lines()
        self.assertEqual(feedback[:len(lines)], lines, run.dump())

    def test_five_digits(self):
        run = run_requester(['5'])
        self.assertEqual(0, run.returncode, run.dump())
        self.assertIn('Pi estimate: 3.141 (1.0e+05 iter)', run.feedback_lines(), run.dump())
        self.assertEndsWith(run, 'SUCCEEDED', '3.1415')

    def test_no_digits_give_no_feedback_and_an_empty_estimate(self):
        for arg in ['0', '-4', 'abc']:
            run = run_requester([arg])
            self.assertEqual(0, run.returncode, run.dump())
            self.assertEqual([], run.feedback_lines(), arg + '\n' + run.dump())
            self.assertEndsWith(run, 'SUCCEEDED', '')

    def test_trailing_letters_are_ignored(self):
        # 12 digits lie beyond what the server computes, so it refuses the goal at once.
        run = run_requester(['12abc'])
        self.assertEqual(0, run.returncode, run.dump())
        self.assertEqual([], run.feedback_lines(), run.dump())
        self.assertEndsWith(run, 'ABORTED', '')

    def test_goal_sent_for_each_argument(self):
        cases = [
            ([], 10, False),
            (['12abc'], 12, False),
            ([' +7x'], 7, False),
            (['abc'], 0, False),
            (['-5'], -5, False),
            (['2147483647'], 2147483647, False),
            (['2147483648'], 2147483647, True),
            (['99999999999999999999999'], 2147483647, True),
            (['-2147483649'], -2147483648, True),
            (['4', 'ignored'], 4, False),
        ]
        self.recorder.take()
        for args, digits, warned in cases:
            run = run_requester(args, namespace=RECORDER_NS)
            self.assertEqual(0, run.returncode, run.dump())
            self.assertEqual([digits], self.recorder.take(), repr(args) + '\n' + run.dump())
            self.assertEqual(warned, any('outside the int32 range' in t for t in run.texts('WARN')),
                             repr(args) + '\n' + run.dump())

    def test_an_interrupted_server_ends_the_goal_and_the_client_sees_it(self):
        server = subprocess.Popen(['rosrun', PKG, 'digits_worker', '__ns:=' + INTERRUPTED_NS],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait()))
        # The client's output comes only when it ends: the goal's feedback tells that it is under way. The server
        # keeps sending it, every 10,000,000 terms, for far longer than the test: 8 digits take it many seconds.
        feedback = threading.Event()
        watch = rospy.Subscriber(INTERRUPTED_NS + '/calcPiAction/feedback', CalcPiActionFeedback,
                                 lambda msg: feedback.set())
        self.addCleanup(watch.unregister)
        requester = RunningRequester(['8'], namespace=INTERRUPTED_NS)
        started = feedback.wait(START_TIMEOUT)
        server.send_signal(signal.SIGINT)
        run = requester.finish(END_TIMEOUT)
        self.assertTrue(started, 'no feedback for the goal\n' + run.dump())
        self.assertEqual(0, run.returncode, 'the client still waited after %.1f s\n%s' % (run.seconds, run.dump()))
        self.assertEndsWith(run, 'PREEMPTED', '')
        self.assertNotIn('Action did not finish before the time out.', run.texts(), run.dump())
        self.assertEqual(0, server.wait(END_TIMEOUT))

if __name__ == '__main__':
    rostest.rosrun(PKG, 'digits_requester_check', DigitsRequesterTest)
