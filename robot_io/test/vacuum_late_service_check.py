#!/usr/bin/python3
"""vacuum_tool_driver waiting for "/set_io_state": an I/O stand-in that offers it late, and a
shutdown while nothing offers it."""
import os
import sys
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

WAITING = ': Waiting for /set_io_state to start'


class LateService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('vacuum_late_service_check')

    def test_late_service_then_serving(self):
        io = h.io_simulator(service_start_delay=7.0)
        driver = h.vacuum_driver('/late')
        try:
            driver.wait_message(WAITING, timeout=15.0)
            # set only while the driver waits: it reads them once the service is there
            h.set_driver_parameters('/late', use_sensor_feedback=False, suction_on_output_channel=2,
                                    suction_check_output_channel=1)
            driver.wait_message(': Grasp execution action node started', timeout=15.0)
            messages = driver.messages(h.LOGGER)
            waits = messages[:-2]
            self.assertGreaterEqual(len(waits), 1)
            self.assertEqual(h.prefixed([WAITING] * len(waits) + [': Loaded parameters.',
                                                                  ': Grasp execution action node started'], '/late'),
                             messages)
            self.assertEqual(['INFO'] * len(messages), [l.level for l in driver.lines(h.LOGGER)])
            state, _ = h.GraspClient('/late').run(h.GRASP)
            self.assertEqual(GoalStatus.SUCCEEDED, state)
            self.assertEqual([(0, 2, 1.0)], io.set_requests())
        finally:
            self.assertEqual(0, driver.stop())
            io.stop()

    def test_shutdown_while_waiting_ends_the_wait(self):
        driver = h.vacuum_driver('/idle')
        driver.wait_message(WAITING, timeout=15.0)
        self.assertEqual(0, driver.stop(timeout=5.0))
        self.assertEqual(h.prefixed([WAITING], '/idle'), driver.messages(h.LOGGER))


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'vacuum_late_service', LateService)
