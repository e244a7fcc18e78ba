#!/usr/bin/env python3
"""The planning node's speed factor: one that would make ordinary motions take hours is refused with a line and
the arm executes in real time; the factor in effect is stated beside the execution action, where a client that
bounds its wait for an execution reads it. The node is started once per case, under a name of its own."""
import os
import re
import subprocess
import threading
import unittest

import rospy
import rostest

# (value, factor in effect, line expected)
CASES = [
    (1e-9, 1.0, r"Parameter '/speed_check_0/speed_factor' refused: 1e-09 is below 0\.01, at which a motion of a few "
                r"seconds would take hours: executing in real time"),
    (0.005, 1.0, r"Parameter '/speed_check_1/speed_factor' refused: 0\.005 is below 0\.01, .*"),
    (0.01, 0.01, None),
    (20.0, 20.0, None),
    (-2.0, 1.0, r"Parameter '/speed_check_4/speed_factor' must be a positive number: executing in real time"),
]
READY = re.compile(r'Planning node ready .* executing at ([0-9.e+-]+) times real time')


class SpeedFactor(unittest.TestCase):
    def test_speed_factors(self):
        failed = []
        for index, (value, in_effect, line) in enumerate(CASES):
            try:
                self.check(index, value, in_effect, line)
            except AssertionError as e:
                failed.append('%g: %s' % (value, e))
        if failed:
            self.fail('\n'.join(failed))

    def check(self, index, value, in_effect, line):
        name = 'speed_check_%d' % index
        rospy.set_param('/%s/speed_factor' % name, value)
        if rospy.has_param('/execute_trajectory/speed_factor'):
            rospy.delete_param('/execute_trajectory/speed_factor')
        node = subprocess.Popen(['rosrun', 'arm_planning', 'arm_planning_node', '__name:=' + name],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                env=dict(os.environ, ROSCONSOLE_STDOUT_LINE_BUFFERED='1'))
        # a node that never gets ready is ended, so that the read below ends too
        timer = threading.Timer(30.0, node.kill)
        timer.start()
        lines = []
        try:
            for raw in iter(node.stdout.readline, ''):
                lines.append(raw)
                if READY.search(raw):
                    break
        finally:
            timer.cancel()
            node.terminate()
            node.wait(timeout=30.0)
        text = ''.join(lines)
        ready = READY.search(text)
        self.assertTrue(ready, text)
        self.assertEqual(float(ready.group(1)), in_effect, text)
        self.assertEqual(rospy.get_param('/execute_trajectory/speed_factor'), in_effect)
        if line:
            self.assertRegex(text, line)
        else:
            self.assertNotIn('ERROR', text)


if __name__ == '__main__':
    rospy.init_node('speed_factor_check')
    rostest.rosrun('arm_planning', 'speed_factor', SpeedFactor)
