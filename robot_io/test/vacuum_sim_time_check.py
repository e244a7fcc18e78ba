#!/usr/bin/python3
"""vacuum_tool_driver on simulated time with the grasp check on: without "/clock", with a clock that stands
and with one that runs at a fifth of real time, the check ends within its 2 s of wall time, and says so
when simulated time does not run; a message that comes is read without waiting for the clock."""
import os
import sys
import time
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

COMMAND_PIN = 3
CHECK_PIN = 5
CLOCK_START = 100.0
# the check waits 2 s at most; beyond this the goal counts as hanging
HANG_BOUND = 6.0


def stood_still(at):
    return ('WARN', ': Simulated time does not run (ROS time stood at %g s): the grasp check ends after 2 s of wall '
                    'time' % at)


NOT_RECEIVED = [('ERROR', ': IOStates message not received'), ('INFO', ': Grasp check failed')]


class SimTimeCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # this checker keeps real time; only the drivers started below follow the simulated clock
        rospy.init_node('vacuum_sim_time_check')
        rospy.set_param('/use_sim_time', True)

    def test_grasp_check_ends_however_the_clock_stands(self):
        cases = [
            # namespace, clock rate (None: no clock), whether "/io_states" comes, end, lines after the accepted line
            ('/no_clock', None, False, GoalStatus.ABORTED, [stood_still(0)] + NOT_RECEIVED),
            ('/standing_clock', 0.0, False, GoalStatus.ABORTED, [stood_still(CLOCK_START)] + NOT_RECEIVED),
            ('/slow_clock', 0.2, False, GoalStatus.ABORTED, NOT_RECEIVED),
            ('/no_clock_states', None, True, GoalStatus.SUCCEEDED, [('INFO', ': Grasp command succeeded')]),
        ]
        for ns, rate, publishing, end, lines in cases:
            clock = h.SimulatedClock(rate, CLOCK_START) if rate is not None else None
            io = h.io_simulator(suction_command_pin=COMMAND_PIN, suction_check_pin=CHECK_PIN,
                                publish_io_states=publishing)
            h.set_driver_parameters(ns, use_sensor_feedback=True, suction_on_output_channel=COMMAND_PIN,
                                    suction_check_output_channel=CHECK_PIN)
            driver = h.vacuum_driver(ns)
            try:
                driver.wait_message(': Grasp execution action node started')
                client = h.GraspClient(ns)
                sent = time.monotonic()
                state, _ = client.run(h.GRASP, timeout=HANG_BOUND)
                rospy.loginfo('%s: the goal ended after %.2f s', ns, time.monotonic() - sent)
                expected = [('INFO', ': Received grasping goal'), ('INFO', ': Grasp command accepted')] + lines
                driver.wait_message(expected[-1][1])
                self.assertEqual(end, state, ns)
                self.assertEqual([(level, h.prefixed([m], ns)[0]) for level, m in expected],
                                 [(l.level, l.message) for l in driver.lines(h.LOGGER)][-len(expected):], ns)
            finally:
                self.assertEqual(0, driver.stop(), ns)
                io.stop()
                if clock is not None:
                    clock.close()


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'vacuum_sim_time', SimTimeCheck)
