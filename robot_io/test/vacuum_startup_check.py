#!/usr/bin/python3
"""vacuum_tool_driver's start-up with the I/O service present: the chain of its three parameters
and the range of its two pins, each case in a namespace of its own. A good start serves in its
namespace while "/set_io_state" and "/io_states" stay absolute."""
import os
import sys
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

LOADED = ('INFO', ': Loaded parameters.')
STARTED = ('INFO', ': Grasp execution action node started')
INVALID = ('ERROR', ': One or more parameter values are invalid')
NOT_FOUND = ('ERROR', ': Did not find required ros parameters, exiting')
SAME_PINS = ('ERROR', ': The grasp check output 0 is the suction output itself and cannot confirm a grasp')
VALID = dict(use_sensor_feedback=False, suction_on_output_channel=0, suction_check_output_channel=1)


def without(key):
    return {k: v for k, v in VALID.items() if k != key}


def changed(**values):
    return dict(VALID, **values)


class Startup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('vacuum_startup_check')
        # the vacuum is reported on output 7 so that a check on pin 7 can confirm a grasp
        cls.io = h.io_simulator(suction_command_pin=0, suction_check_pin=7)

    @classmethod
    def tearDownClass(cls):
        cls.io.stop()

    def start(self, ns, parameters, private=False):
        h.set_driver_parameters(ns + ('/' + h.NODE if private else ''), **parameters)
        return h.vacuum_driver(ns)

    def expect_lines(self, driver, ns, expected):
        want = [(level, h.prefixed([text], ns)[0]) for level, text in expected]
        self.assertEqual(want, [(l.level, l.message) for l in driver.lines(h.LOGGER)])

    def test_unusable_parameters_end_the_program(self):
        cases = [
            ('on_pin_8', changed(suction_on_output_channel=8), [LOADED, INVALID]),
            ('on_pin_negative', changed(suction_on_output_channel=-1), [LOADED, INVALID]),
            ('check_pin_negative', changed(suction_check_output_channel=-1), [LOADED, INVALID]),
            ('check_pin_8', changed(suction_check_output_channel=8), [LOADED, INVALID]),
            # the check would read the output the grasp has just switched on
            ('check_on_the_suction_pin', changed(use_sensor_feedback=True, suction_check_output_channel=0),
             [LOADED, SAME_PINS, INVALID]),
            ('no_feedback_key', without('use_sensor_feedback'), [NOT_FOUND]),
            ('no_on_pin', without('suction_on_output_channel'), [NOT_FOUND]),
            ('no_check_pin', without('suction_check_output_channel'), [NOT_FOUND]),
            ('feedback_not_bool', changed(use_sensor_feedback='yes'), [NOT_FOUND]),
            ('check_pin_not_int', changed(suction_check_output_channel='one'), [NOT_FOUND]),
        ]
        for name, parameters, expected in cases:
            ns = '/' + name
            driver = self.start(ns, parameters)
            self.assertEqual(0, driver.wait_exit(), name)
            self.expect_lines(driver, ns, expected)

    def test_private_parameters_are_not_read(self):
        driver = self.start('/private_only', VALID, private=True)
        self.assertEqual(0, driver.wait_exit())
        self.expect_lines(driver, '/private_only', [NOT_FOUND])

    def test_namespace_start_serves_in_the_namespace(self):
        cases = [
            # namespace, parameters, goal, request, the goal's last line
            ('/cell_a', VALID, h.RELEASE, (0, 0, 0.0), ': Release command succeeded'),
            ('/cell_b', changed(use_sensor_feedback=True, suction_check_output_channel=7), h.GRASP, (0, 0, 1.0),
             ': Grasp command succeeded'),
        ]
        for ns, parameters, goal, request, last in cases:
            driver = self.start(ns, parameters)
            try:
                driver.wait_message(STARTED[1])
                client = h.GraspClient(ns)
                io_since = self.io.count()
                state, _ = client.run(goal)
                self.assertEqual(GoalStatus.SUCCEEDED, state, ns)
                driver.wait_message(last)
                self.assertEqual([request], self.io.set_requests(io_since))
                self.assertEqual(h.prefixed([LOADED[1], STARTED[1], ': Received grasping goal'], ns),
                                 driver.messages(h.LOGGER)[:3])
            finally:
                self.assertEqual(0, driver.stop())


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'vacuum_startup', Startup)
