#!/usr/bin/env python3
"""digits_requester against servers that never end its goal: the 30 s time-out with its cancel, and a lost goal."""
import threading
import time
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalID

from requester_runner import run_requester

PKG = 'lesson_actions'
RESULT_WAIT = 30.0


class StalledServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('digits_requester_stalled_check')
        cls.cancels = []
        rospy.Subscriber('/stall/calcPiAction/cancel', GoalID, cls.cancels.append)

    def test_time_out_cancels_and_lost_goal_ends_without_result(self):
        runs = {}

        def run(ns):
            runs[ns] = run_requester(['5'], namespace=ns, timeout=RESULT_WAIT + 30.0)

        # Both clients run side by side, so the lost goal costs no time of its own.
        threads = [threading.Thread(target=run, args=(ns,)) for ns in ('/stall', '/lose')]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        stalled = runs['/stall']
        self.assertEqual(0, stalled.returncode, stalled.dump())
        self.assertIn('Action active', stalled.texts(), stalled.dump())
        self.assertEqual('Action did not finish before the time out.', stalled.texts()[-1], stalled.dump())
        self.assertGreaterEqual(stalled.seconds, RESULT_WAIT)
        deadline = time.monotonic() + 10.0
        while not self.cancels and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(1, len(self.cancels))

        lost = runs['/lose']
        self.assertEqual(0, lost.returncode, lost.dump())
        self.assertEqual(['Action finished: LOST', 'Pi estimate: '], lost.texts()[-2:], lost.dump())
        self.assertNotIn('Action did not finish before the time out.', lost.texts(), lost.dump())


if __name__ == '__main__':
    rostest.rosrun(PKG, 'digits_requester_stalled_check', StalledServerTest)
