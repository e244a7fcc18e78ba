#!/usr/bin/env python3
"""Keeps every planning thread of the node busy with hopeless requests and checks that the arm's state keeps
coming, that a trajectory starts and is cancelled meanwhile, and that a further request waits its turn."""
import os
import sys
import threading
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus
from moveit_msgs.msg import MoveItErrorCodes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planning_client import PlanningClient, hopeless_request, joint_request  # noqa: E402

PLANNING_THREADS = 3
ALLOWED = 3.0  # [s] for each hopeless request: long enough for the checks made meanwhile
# Longest gap in "/joint_states" (50 Hz) let through: five periods, far below the seconds a starved node shows
LONGEST_GAP = 0.5


def longest_gap(msgs, since, until):
    """The longest time without a message between `since` and `until`, by the messages' stamps."""
    stamps = [since] + [m.header.stamp.to_sec() for m in msgs if since <= m.header.stamp.to_sec() <= until] + [until]
    return max(b - a for a, b in zip(stamps, stamps[1:]))


class BusyPlanning(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("busy_planning_check")
        cls.client = PlanningClient()

    def test_state_and_execution_go_on_while_every_planning_thread_is_busy(self):
        client = self.client
        start = client.positions()
        long_move = client.plan(joint_request([2.5] + start[1:]))
        self.assertEqual(long_move.error_code.val, MoveItErrorCodes.SUCCESS)

        answers = {}
        running = [0]
        lock = threading.Lock()
        # Built beforehand, so that the three reach the node together
        requests = [hopeless_request(300, ALLOWED) for _ in range(PLANNING_THREADS)]

        def hopeless(i):
            started = rospy.get_time()
            response = client.plan(requests[i])
            with lock:
                answers[i] = (response.error_code.val, rospy.get_time() - started)
                running[0] -= 1

        threads = [threading.Thread(target=hopeless, args=(i,)) for i in range(PLANNING_THREADS)]
        running[0] = len(threads)
        busy_since = rospy.get_time()
        count = client.state_count()
        for t in threads:
            t.start()

        def all_busy():
            with lock:
                return running[0] == PLANNING_THREADS

        # Let the requests reach the node's threads (a starved node sends no states: the wait ends at its deadline)
        client.wait_for(lambda: client.state_count() - count >= 15, 1.0)

        # One more request queues for a thread; it does not hold up anything else
        extra = {}
        extra_thread = threading.Thread(
            target=lambda: extra.setdefault("code", client.plan(joint_request([0.1] + start[1:])).error_code.val))
        extra_thread.start()

        handle = client.send_trajectory(long_move.trajectory)
        moved = client.wait_for(lambda: abs(client.positions()[0] - start[0]) > 0.05, ALLOWED)
        moved_while_busy = moved and all_busy()
        handle.cancel()
        status, result = client.wait_done(handle, 20.0)
        cancelled_while_busy = all_busy()

        for t in threads:
            t.join(60.0)
        extra_thread.join(60.0)
        busy_until = rospy.get_time()
        gap = longest_gap(client.states_since(count), busy_since, busy_until)
        rospy.loginfo("longest /joint_states gap while %d requests planned: %.3f s", PLANNING_THREADS, gap)

        self.assertTrue(moved_while_busy, "the trajectory did not start while the planning threads were busy")
        self.assertEqual(status, GoalStatus.PREEMPTED)
        self.assertEqual(result.error_code.val, MoveItErrorCodes.PREEMPTED)
        self.assertTrue(cancelled_while_busy, "the cancel was served only after planning")
        self.assertLess(gap, LONGEST_GAP)
        self.assertEqual(len(answers), PLANNING_THREADS)
        for code, took in answers.values():
            self.assertEqual(code, MoveItErrorCodes.TIMED_OUT)
            # Only catches an allowance ignored: such a request took ten times as long
            self.assertLess(took, 3 * ALLOWED)
        self.assertEqual(extra.get("code"), MoveItErrorCodes.SUCCESS)


if __name__ == "__main__":
    rostest.rosrun("arm_planning", "busy_planning", BusyPlanning)
