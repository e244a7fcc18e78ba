#!/usr/bin/python3
"""Goals sent to the gripper servers in one burst, faster than the servers end them: every goal reaches
an end state of its own, the one its value gives, and the suction output ends as the last goal left it."""
import os
import sys
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

COMMAND_PIN = 3
CHECK_PIN = 5
UNKNOWN = 4
END_OF = {h.GRASP: GoalStatus.SUCCEEDED, h.RELEASE: GoalStatus.SUCCEEDED, h.PRE_GRASP: GoalStatus.SUCCEEDED,
          UNKNOWN: GoalStatus.REJECTED}


def cycle(values, count):
    return [values[k % len(values)] for k in range(count)]


class GoalBursts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('goal_bursts_check')
        cls.io = h.io_simulator(suction_command_pin=COMMAND_PIN, suction_check_pin=CHECK_PIN, publish_rate=50.0)
        cls.io_states = h.IoStatesWatcher()

    @classmethod
    def tearDownClass(cls):
        cls.io_states.close()
        cls.io.stop()

    def test_every_goal_of_a_burst_ends(self):
        cases = [
            # namespace, server, grasp check, goals, how long all of them may take to end at most [s]
            ('/checked_burst', 'vacuum', True, cycle([h.GRASP, h.RELEASE], 120), 60.0),
            ('/unchecked_burst', 'vacuum', False, cycle([h.GRASP, h.RELEASE], 1000), 60.0),
            ('/vacuum_mixed_burst', 'vacuum', False, cycle([h.GRASP, UNKNOWN, h.PRE_GRASP, h.RELEASE], 200), 60.0),
            # a grasp and a release take 0.25 s each on the simulated server
            ('/mock_burst', 'mock', None, cycle([h.GRASP, h.PRE_GRASP, h.RELEASE, UNKNOWN], 80), 60.0),
        ]
        for ns, server, checked, values, timeout in cases:
            if server == 'vacuum':
                h.set_driver_parameters(ns, use_sensor_feedback=checked, suction_on_output_channel=COMMAND_PIN,
                                        suction_check_output_channel=CHECK_PIN)
                program = h.vacuum_driver(ns)
                program.wait_message(': Grasp execution action node started')
            else:
                program = h.mock_driver(ns)
                program.wait_message('Grasp execution action node started')
            burst = h.GoalBurst(ns)
            try:
                ids = burst.send(values, ns.strip('/'))
                ends = burst.wait_ends(ids, timeout)
                self.assertEqual([END_OF[v] for v in values], ends, ns)
                # a goal's end comes over the action's topics, its lines through the pipe: they may lag behind it
                def received():
                    return [m for m in program.messages(h.LOGGER) if m.endswith(': Received grasping goal')]
                h.wait_until(lambda: len(received()) >= len(values), 10.0,
                             lambda: '%d received lines of %d goals in %s' % (len(received()), len(values), ns))
                self.assertEqual(len(values), len(received()), ns)
                if server == 'vacuum':
                    self.io_states.wait_output(COMMAND_PIN, values[-1] == h.GRASP)
            finally:
                burst.close()
                self.assertEqual(0, program.stop(), ns)

    def test_a_burst_canceled_as_a_whole_ends_every_goal(self):
        # the waiting goals end at once, one after another, each with a result of its own
        ns = '/canceled_burst'
        h.set_driver_parameters(ns, use_sensor_feedback=True, suction_on_output_channel=COMMAND_PIN,
                                suction_check_output_channel=CHECK_PIN)
        program = h.vacuum_driver(ns)
        program.wait_message(': Grasp execution action node started')
        burst = h.GoalBurst(ns)
        try:
            ids = burst.send(cycle([h.GRASP, h.RELEASE], 900), 'canceled')
            program.wait_message(': Grasp command accepted')
            burst.cancel_all()
            ends = burst.wait_ends(ids, 60.0)
            self.assertEqual(set(), set(ends) - {GoalStatus.SUCCEEDED, GoalStatus.RECALLED})
            self.assertIn(GoalStatus.RECALLED, ends)
        finally:
            burst.close()
            self.assertEqual(0, program.stop(), ns)


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'goal_bursts', GoalBursts)
