#!/usr/bin/env python3
"""arm_exercise_5 against a planner that finds no plan: one FATAL line, exit status 255, and
no motion is started."""
import os
import sys
import unittest

import rospy
import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lesson_runner import LessonRun  # noqa: E402


class RefusedPlan(unittest.TestCase):
    def test_fatal_line_and_status_255(self):
        watch = LessonRun()
        self.assertTrue(watch.wait_for_joint_states())
        status, output, _, _ = watch.run('arm_exercise_5', timeout=60)
        self.assertEqual(status, 255, output)
        fatal = [line for line in output.splitlines() if 'FATAL' in line]
        self.assertEqual(len(fatal), 1, output)
        self.assertIn('Unable to create motion plan.  Aborting.', fatal[0])
        rospy.sleep(0.5)
        self.assertEqual(watch.goals, [], 'no motion may start')


if __name__ == '__main__':
    rospy.init_node('exercise_5_refused_check')
    rostest.rosrun('lesson_move_group', 'exercise_5_refused', RefusedPlan)
