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


def refused(key, why):
    """The line that names a refused parameter; {ns} stands for the namespace of the case."""
    return ('ERROR', ": Parameter '{ns}/%s' refused: %s" % (key, why))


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
        want = [(level, h.prefixed([text.replace('{ns}', ns)], ns)[0]) for level, text in expected]
        self.assertEqual(want, [(l.level, l.message) for l in driver.lines(h.LOGGER)])

    def test_unusable_parameters_end_the_program(self):
        cases = [
            ('on_pin_8', changed(suction_on_output_channel=8),
             [LOADED, refused('suction_on_output_channel', '8 is not a pin from 0 to 7'), INVALID]),
            ('on_pin_negative', changed(suction_on_output_channel=-1),
             [LOADED, refused('suction_on_output_channel', '-1 is not a pin from 0 to 7'), INVALID]),
            ('check_pin_negative', changed(suction_check_output_channel=-1),
             [LOADED, refused('suction_check_output_channel', '-1 is not a pin from 0 to 7'), INVALID]),
            ('check_pin_8', changed(suction_check_output_channel=8),
             [LOADED, refused('suction_check_output_channel', '8 is not a pin from 0 to 7'), INVALID]),
            ('both_pins_out_of_range', changed(suction_on_output_channel=9, suction_check_output_channel=-3),
             [LOADED, refused('suction_on_output_channel', '9 is not a pin from 0 to 7'),
              refused('suction_check_output_channel', '-3 is not a pin from 0 to 7'), INVALID]),
            ('on_pin_huge', changed(suction_on_output_channel=1e10),
             [refused('suction_on_output_channel', '1e+10 is beyond the 32-bit integers'), NOT_FOUND]),
            # the check would read the output the grasp has just switched on
            ('check_on_the_suction_pin', changed(use_sensor_feedback=True, suction_check_output_channel=0),
             [LOADED, SAME_PINS, INVALID]),
            ('no_feedback_key', without('use_sensor_feedback'), [NOT_FOUND]),
            ('no_on_pin', without('suction_on_output_channel'), [NOT_FOUND]),
            ('no_check_pin', without('suction_check_output_channel'), [NOT_FOUND]),
            ('feedback_not_bool', changed(use_sensor_feedback='yes'),
             [refused('use_sensor_feedback', 'a string is not a bool'), NOT_FOUND]),
            ('feedback_string_true', changed(use_sensor_feedback='true'),
             [refused('use_sensor_feedback', 'a string is not a bool'), NOT_FOUND]),
            ('feedback_integer', changed(use_sensor_feedback=1),
             [refused('use_sensor_feedback', 'an integer is not a bool'), NOT_FOUND]),
            ('check_pin_not_int', changed(suction_check_output_channel='one'),
             [refused('suction_check_output_channel', 'a string is not an integer'), NOT_FOUND]),
            ('on_pin_string', changed(suction_on_output_channel='0'),
             [refused('suction_on_output_channel', 'a string is not an integer'), NOT_FOUND]),
            ('on_pin_list', changed(suction_on_output_channel=[0]),
             [refused('suction_on_output_channel', 'a list is not an integer'), NOT_FOUND]),
            ('on_pin_bool', changed(suction_on_output_channel=True),
             [refused('suction_on_output_channel', 'a bool is not an integer'), NOT_FOUND]),
            # a pin of 0.6 or 2.4 is no pin; taken as the nearest one it would switch another output
            ('on_pin_fraction', changed(suction_on_output_channel=0.6),
             [refused('suction_on_output_channel', '0.6 is not an integer'), NOT_FOUND]),
            ('on_pin_fraction_above', changed(suction_on_output_channel=2.4),
             [refused('suction_on_output_channel', '2.4 is not an integer'), NOT_FOUND]),
            ('check_pin_fraction', changed(suction_check_output_channel=1.5),
             [refused('suction_check_output_channel', '1.5 is not an integer'), NOT_FOUND]),
            ('check_pin_not_a_number', changed(suction_check_output_channel=float('nan')),
             [refused('suction_check_output_channel', 'nan is not an integer'), NOT_FOUND]),
            # the line shows the number as given, not rounded to one that looks like an integer
            ('on_pin_near_an_integer', changed(suction_on_output_channel=2.0000001),
             [refused('suction_on_output_channel', '2.0000001 is not an integer'), NOT_FOUND]),
            ('check_pin_huge_fraction', changed(suction_check_output_channel=3000000000.5),
             [refused('suction_check_output_channel', '3000000000.5 is not an integer'), NOT_FOUND]),
            ('check_pin_huge_integer', changed(suction_check_output_channel=4294967299.0),
             [refused('suction_check_output_channel', '4294967299 is beyond the 32-bit integers'), NOT_FOUND]),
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
            # a number written with a point is the integer it equals
            ('/cell_c', changed(suction_on_output_channel=2.0, suction_check_output_channel=1e0), h.GRASP,
             (0, 2, 1.0), ': Grasp command succeeded'),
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
