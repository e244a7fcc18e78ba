#!/usr/bin/env python3
"""Plans and executes through the running planning node, and checks the arm's motion through
"/joint_states" and tf."""
import math
import os
import signal
import sys
import time
import unittest
from xmlrpc.client import ServerProxy

import rosgraph
import rosnode
import rospy
import rostest
import tf2_ros
from actionlib_msgs.msg import GoalStatus
from moveit_msgs.msg import MoveItErrorCodes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planning_client import JOINTS, PlanningClient, joint_request, normalised, pose_request  # noqa: E402

# The lesson's pose target of ee_link (its quaternion is not quite normalised)
LESSON_POSITION = (0.028, 0.793, 0.39)
LESSON_QUATERNION = (0.733, 0.68, -0.01, -0.014)
TCP_OFFSET = 0.12  # tcp_frame along ee_link's z axis [m]


def rotate(q, v):
    """v rotated by the unit quaternion q (x, y, z, w)."""
    x, y, z, w = q
    m = [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
         [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
         [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]
    return [sum(m[i][j] * v[j] for j in range(3)) for i in range(3)]


class PlanAndExecute(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("plan_and_execute_check")
        cls.client = PlanningClient()
        cls.tf_buffer = tf2_ros.Buffer()
        cls.tf_listener = tf2_ros.TransformListener(cls.tf_buffer)

    def test_1_joint_states_published_while_idle(self):
        start = self.client.state_count()
        self.assertTrue(self.client.wait_for(lambda: self.client.state_count() - start >= 26, 5.0))
        msgs = self.client.states_since(start)
        period = (msgs[-1].header.stamp - msgs[0].header.stamp).to_sec() / (len(msgs) - 1)
        self.assertAlmostEqual(period, 0.02, delta=0.008)
        self.assertEqual(sorted(msgs[-1].name), ["joint_%d" % i for i in range(1, 7)])

    def test_2_pose_goal_reaches_tcp_pose_in_tf(self):
        response = self.client.plan(pose_request("ee_link", LESSON_POSITION, LESSON_QUATERNION))
        self.assertEqual(response.error_code.val, MoveItErrorCodes.SUCCESS)
        points = response.trajectory.joint_trajectory.points
        self.assertGreater(len(points), 1)
        self.assertEqual(self.client.execute(response.trajectory), MoveItErrorCodes.SUCCESS)
        # "/joint_states" shows the trajectory's end
        end = points[-1].positions
        names = response.trajectory.joint_trajectory.joint_names
        self.assertTrue(self.client.wait_for(
            lambda: all(abs(a - b) < 1e-6 for a, b in zip(self.client.positions(),
                                                           [end[names.index("joint_%d" % i)] for i in range(1, 7)])),
            2.0))
        # tf (robot_state_publisher) puts tcp_frame where the goal put it
        q = normalised(LESSON_QUATERNION)
        offset = rotate(q, (0.0, 0.0, TCP_OFFSET))
        want = [p + o for p, o in zip(LESSON_POSITION, offset)]

        def tcp_there():
            try:
                t = self.tf_buffer.lookup_transform("world_frame", "tcp_frame", rospy.Time(0))
            except tf2_ros.TransformException:
                return False
            got = t.transform.translation
            r = t.transform.rotation
            dot = abs(r.x * q[0] + r.y * q[1] + r.z * q[2] + r.w * q[3])
            return (math.dist((got.x, got.y, got.z), want) < 0.01 and dot > math.cos(0.01))

        self.assertTrue(self.client.wait_for(tcp_there, 5.0), "tcp_frame did not reach %s" % want)

    def test_3_cancel_stops_the_arm_at_once(self):
        # A long move: from the wait pose to straight up and round
        for target in ([0.0, 0.0, 0.6, 0.0, 0.97, 0.0], [2.5, -0.3, -1.2, 2.0, 1.0, 3.0]):
            response = self.client.plan(joint_request(target))
            self.assertEqual(response.error_code.val, MoveItErrorCodes.SUCCESS)
            if target[0] == 0.0:
                self.assertEqual(self.client.execute(response.trajectory), MoveItErrorCodes.SUCCESS)
        before = self.client.positions()
        handle = self.client.send_trajectory(response.trajectory)
        self.assertTrue(self.client.wait_for(
            lambda: max(abs(a - b) for a, b in zip(self.client.positions(), before)) > 0.05, 5.0))
        at_cancel = self.client.positions()
        handle.cancel()
        status, result = self.client.wait_done(handle, 5.0)
        self.assertEqual(status, GoalStatus.PREEMPTED)
        self.assertEqual(result.error_code.val, MoveItErrorCodes.PREEMPTED)
        # Stopped: the arm stays put, short of the goal, near where it was when cancelled
        count = self.client.state_count()
        self.assertTrue(self.client.wait_for(lambda: self.client.state_count() - count >= 5, 2.0))
        later = [[m.position[m.name.index("joint_%d" % i)] for i in range(1, 7)]
                 for m in self.client.states_since(count)]
        for q in later:
            self.assertEqual(q, later[0])
        end = response.trajectory.joint_trajectory.points[-1].positions
        self.assertGreater(max(abs(a - b) for a, b in zip(later[0], end)), 0.1)
        # At most a few 20 ms control periods of travel at the fastest joint speed (4 rad/s) times the speed factor
        speed = rospy.get_param("/move_group/speed_factor")
        self.assertLess(max(abs(a - b) for a, b in zip(later[0], at_cancel)), 3 * 0.02 * 4.0 * speed)

    def long_move(self):
        """From the first pose of the cancel test the way to its second: seconds long at any speed factor"""
        first = self.client.plan(joint_request([0.0, 0.0, 0.6, 0.0, 0.97, 0.0]))
        self.assertEqual(first.error_code.val, MoveItErrorCodes.SUCCESS)
        self.assertEqual(self.client.execute(first.trajectory), MoveItErrorCodes.SUCCESS)
        response = self.client.plan(joint_request([2.5, -0.3, -1.2, 2.0, 1.0, 3.0]))
        self.assertEqual(response.error_code.val, MoveItErrorCodes.SUCCESS)
        return response.trajectory

    def test_4_a_stalled_node_goes_on_from_where_the_arm_stood(self):
        """The planning node stopped (SIGSTOP) while it executes, for longer than the motion has left, and then
        continued: the arm goes on from where it stood instead of jumping to the end, and a cancel sent while the
        node was stopped still stops it there."""
        master = rosgraph.Master("/plan_and_execute_check")
        _, _, pid = ServerProxy(rosnode.get_api_uri(master, "/move_group")).getPid("/plan_and_execute_check")
        speed = rospy.get_param("/move_group/speed_factor")
        for cancel in (False, True):
            trajectory = self.long_move()
            end = trajectory.joint_trajectory.points[-1].positions
            names = trajectory.joint_trajectory.joint_names
            end = [end[names.index(j)] for j in JOINTS]
            before = self.client.positions()
            handle = self.client.send_trajectory(trajectory)
            self.assertTrue(self.client.wait_for(
                lambda: max(abs(a - b) for a, b in zip(self.client.positions(), before)) > 0.05, 5.0))
            os.kill(pid, signal.SIGSTOP)
            try:
                # the joint states still on their way come in; then none
                time.sleep(0.3)
                stood = self.client.positions()
                if cancel:
                    handle.cancel()
                time.sleep(trajectory.joint_trajectory.points[-1].time_from_start.to_sec() / speed + 0.5)
                count = self.client.state_count()
            finally:
                os.kill(pid, signal.SIGCONT)
            status, _ = self.client.wait_done(handle, 30.0)
            after = [[m.position[m.name.index(j)] for j in JOINTS] for m in self.client.states_since(count)]
            what = "with a cancel" if cancel else "without a cancel"
            self.assertEqual(status, GoalStatus.PREEMPTED if cancel else GoalStatus.SUCCEEDED, what)
            self.assertGreater(len(after), 0, what)
            # the first update after the stall moves the arm a few control periods' worth at most
            step = 5 * 0.02 * speed * 4.0
            self.assertLess(max(abs(a - b) for a, b in zip(after[0], stood)), step, what)
            if cancel:
                self.assertGreater(max(abs(a - b) for a, b in zip(self.client.positions(), end)), 0.1, what)
            else:
                # on its way: several joint states show the arm short of the end
                short = [q for q in after if max(abs(a - b) for a, b in zip(q, end)) > 0.05]
                self.assertGreater(len(short), 5, what)


if __name__ == "__main__":
    rostest.rosrun("arm_planning", "plan_and_execute", PlanAndExecute)
