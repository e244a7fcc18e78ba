#!/usr/bin/env python3
"""What the lessons ask the planner for, recorded by a stand-in planner that refuses every plan,
and how arm_exercise_5 ends on the refusal."""
import math
import os
import sys
import threading
import time
import unittest

import rospy
import rostest
from moveit_msgs.msg import MotionPlanRequest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lesson_runner import LessonRun  # noqa: E402

JOINTS = ['joint_1', 'joint_2', 'joint_3', 'joint_4', 'joint_5', 'joint_6']


class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lock = threading.Lock()
        cls.requests = []
        rospy.Subscriber('recorded_plan_requests', MotionPlanRequest, cls.record)
        cls.watch = LessonRun()

    @classmethod
    def record(cls, msg):
        with cls.lock:
            cls.requests.append(msg)

    def request_of(self, program):
        """The one plan request the program sends"""
        with self.lock:
            before = len(self.requests)
        self.assertTrue(self.watch.wait_for_joint_states())
        status, output, _, _ = self.watch.run(program, timeout=60)
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.requests) > before:
                    break
            time.sleep(0.05)
        with self.lock:
            sent = self.requests[before:]
        self.assertEqual(len(sent), 1, output)
        return status, output, sent[0]

    def joint_goal(self, request):
        self.assertEqual(len(request.goal_constraints), 1)
        return {c.joint_name: c.position for c in request.goal_constraints[0].joint_constraints}

    def test_joint_goals_are_the_exact_literals(self):
        table = [
            ('arm_exercise_2', dict(zip(JOINTS, [0.0, 0.0, -1.5707963267948966, 0.0, 0.0, 0.0]))),
            ('arm_exercise_3', dict(zip(JOINTS, [-0.4, 0.27, 0.48, 0.07, 0.75, -0.19]))),
        ]
        for program, expected in table:
            status, output, request = self.request_of(program)
            self.assertEqual(status, 0, 'a failed move does not change the status: %s' % output)
            self.assertEqual(request.group_name, 'manipulator')
            self.assertTrue(request.start_state.is_diff)
            self.assertEqual(self.joint_goal(request), expected, program)

    def test_pose_goal_of_exercise_4(self):
        status, _, request = self.request_of('arm_exercise_4')
        self.assertEqual(status, 0)
        goal = request.goal_constraints[0]
        position = goal.position_constraints[0]
        orientation = goal.orientation_constraints[0]
        self.assertEqual(position.link_name, 'ee_link')
        self.assertEqual(position.header.frame_id, 'world_frame')
        p = position.constraint_region.primitive_poses[0].position
        self.assertEqual((p.x, p.y, p.z), (0.028, 0.793, 0.39))
        # w first in the lesson's constructor: x, y, z, w = 0.733, 0.68, -0.01, -0.014, normalised
        q = (0.733, 0.68, -0.01, -0.014)
        norm = math.sqrt(sum(c * c for c in q))
        o = orientation.orientation
        self.assertAlmostEqual(abs(o.x * q[0] + o.y * q[1] + o.z * q[2] + o.w * q[3]) / norm, 1.0, places=9)
        self.assertAlmostEqual(o.x * o.x + o.y * o.y + o.z * o.z + o.w * o.w, 1.0, places=12)

    def test_exercise_5_aborts_on_a_refused_plan(self):
        goals_before = len(self.watch.goals)
        status, output, request = self.request_of('arm_exercise_5')
        self.assertEqual(status, 255, output)
        fatal = [line for line in output.splitlines() if 'FATAL' in line]
        self.assertEqual(len(fatal), 1, output)
        self.assertIn('Unable to create motion plan.  Aborting.', fatal[0])
        rospy.sleep(0.5)
        self.assertEqual(len(self.watch.goals), goals_before, 'no motion may start')
        goal = request.goal_constraints[0]
        o = goal.orientation_constraints[0].orientation
        self.assertAlmostEqual(o.x * o.x + o.y * o.y + o.z * o.z + o.w * o.w, 1.0, places=12)
        # a collision-free pose of the wrist raised by 0.2 m stands clear of the table top
        self.assertGreater(goal.position_constraints[0].constraint_region.primitive_poses[0].position.z, 0.2)


if __name__ == '__main__':
    rospy.init_node('exercise_requests_check')
    rostest.rosrun('lesson_move_group', 'exercise_requests', Requests)
