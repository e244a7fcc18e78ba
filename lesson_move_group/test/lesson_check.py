#!/usr/bin/env python3
"""Runs one lesson program against the simulated arm (private parameter "~exercise") and checks
where the arm ends."""
import math
import os
import sys
import time
import unittest

import rospy
import rostest
import tf2_ros

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lesson_runner import LessonRun  # noqa: E402

JOINTS = ['joint_1', 'joint_2', 'joint_3', 'joint_4', 'joint_5', 'joint_6']
TABLE_VALUES = dict(zip(JOINTS, [-0.4, 0.27, 0.48, 0.07, 0.75, -0.19]))
STRAIGHT_UP = dict(zip(JOINTS, [0.0, 0.0, -math.pi / 2, 0.0, 0.0, 0.0]))
# How close the simulated arm ends to a joint goal [rad]
JOINT_TOLERANCE = 1e-3


def distance(a, b):
    return max(abs(a[j] - b[j]) for j in JOINTS)


def last_point(goal):
    trajectory = goal.goal.trajectory.joint_trajectory
    return dict(zip(trajectory.joint_names, trajectory.points[-1].positions)), \
        trajectory.points[-1].time_from_start.to_sec()


class Lesson(unittest.TestCase):
    def setUp(self):
        self.watch = LessonRun()
        self.assertTrue(self.watch.wait_for_joint_states())

    def settled(self, timeout=20.0):
        """Joint values once several messages in a row have not changed"""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            start = time.monotonic()
            time.sleep(0.25)
            window = [j for _, j in self.watch.joints_since(start)]
            if len(window) >= 5 and all(distance(window[0], j) < 1e-9 for j in window):
                return window[-1]
        self.fail('the arm never came to rest')

    def run_lesson(self, program):
        status, output, start, end = self.watch.run(program, timeout=90)
        self.assertEqual(status, 0, output)
        return output, start, end

    def test_lesson(self):
        exercise = rospy.get_param('~exercise')
        getattr(self, 'check_exercise_%d' % exercise)()

    def check_exercise_1(self):
        before = self.settled()
        self.run_lesson('arm_exercise_1')
        self.assertEqual(len(self.watch.goals), 1)
        goal, _ = last_point(self.watch.goals[0][1])
        after = self.settled()
        self.assertLess(distance(after, goal), JOINT_TOLERANCE)
        self.assertGreater(distance(after, before), 1e-3)

    def check_exercise_2(self):
        self.run_lesson('arm_exercise_2')
        self.assertLess(distance(self.settled(), STRAIGHT_UP), JOINT_TOLERANCE)

    def check_exercise_3(self):
        self.run_lesson('arm_exercise_3')
        self.assertLess(distance(self.settled(), TABLE_VALUES), JOINT_TOLERANCE)

    def check_exercise_4(self):
        self.run_lesson('arm_exercise_4')
        self.settled()
        buffer = tf2_ros.Buffer()
        tf2_ros.TransformListener(buffer)
        link = buffer.lookup_transform('world_frame', 'ee_link', rospy.Time(0), rospy.Duration(10.0))
        t = link.transform.translation
        self.assertAlmostEqual(t.x, 0.028, delta=2e-3)
        self.assertAlmostEqual(t.y, 0.793, delta=2e-3)
        self.assertAlmostEqual(t.z, 0.39, delta=2e-3)
        q = (0.733, 0.68, -0.01, -0.014)
        norm = math.sqrt(sum(c * c for c in q))
        r = link.transform.rotation
        dot = abs(r.x * q[0] + r.y * q[1] + r.z * q[2] + r.w * q[3]) / norm
        self.assertGreater(dot, math.cos(0.01))

    def check_exercise_5(self):
        # The raised random pose may be out of reach: that run ends with 255 and starts nothing.
        for _ in range(6):
            self.watch.goals = []
            self.watch.cancels = []
            status, output, start, end = self.watch.run('arm_exercise_5', timeout=90)
            if status == 255:
                self.assertIn('Unable to create motion plan.  Aborting.', output)
                self.assertEqual(self.watch.goals, [])
                continue
            self.assertEqual(status, 0, output)
            break
        else:
            self.fail('no raised random pose could be planned in six runs')
        self.assertEqual(len(self.watch.goals), 1, output)
        sent, goal = self.watch.goals[0][0], self.watch.goals[0][1]
        self.assertAlmostEqual(end - sent, 2.0, delta=1.0)
        target, duration = last_point(goal)
        # the simulated arm runs the trajectory at its speed factor
        duration /= rospy.get_param('/move_group/speed_factor', 1.0)
        after = self.settled()
        rospy.loginfo('motion %.2f s long; the lesson ended %.2f s after sending it; %.3f rad from its end',
                      duration, end - sent, distance(after, target))
        if duration > 1.3:
            self.assertEqual(len(self.watch.cancels), 1, 'stop cancels the running motion')
            self.assertGreater(distance(after, target), 1e-2, 'the arm stopped short of the goal')
        else:
            self.assertLess(distance(after, target), JOINT_TOLERANCE)


if __name__ == '__main__':
    rospy.init_node('lesson_check')
    rostest.rosrun('lesson_move_group', 'lesson', Lesson)
