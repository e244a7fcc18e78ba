#!/usr/bin/python3
"""vacuum_tool_driver with the grasp check on (command output 3, check output 5) against I/O
stand-ins that behave in different ways: a vacuum that builds up late or never, no
"/io_states", a too short output array, a refused request, a stand-in that is gone, a goal
canceled while it waits for the check, which it waits out, and the program interrupted during the check."""
import contextlib
import os
import sys
import threading
import time
import unittest

import rospy
import rostest
from actionlib_msgs.msg import GoalStatus
from ur_msgs.msg import Digital, IOStates

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robot_io_harness as h  # noqa: E402

COMMAND_PIN = 3
CHECK_PIN = 5
NOT_RECEIVED = ': IOStates message not received'
# within the check's 2 s wait for a message, at steps that fall on every part of its 0.1 s polling period
INTERRUPT_MOMENTS = [0.037 * k for k in range(16)]


class GraspCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('vacuum_grasp_check')
        h.set_driver_parameters(use_sensor_feedback=True, suction_on_output_channel=COMMAND_PIN,
                                suction_check_output_channel=CHECK_PIN)
        io = h.io_simulator()
        cls.driver = h.vacuum_driver()
        cls.driver.wait_message(': Grasp execution action node started')
        io.stop()
        cls.client = h.GraspClient()

    @classmethod
    def tearDownClass(cls):
        cls.driver.stop()

    def setUp(self):
        self.io = None

    def tearDown(self):
        if self.io is not None:
            self.io.stop()

    def start_io(self, **settings):
        self.io = h.io_simulator(suction_command_pin=COMMAND_PIN, suction_check_pin=CHECK_PIN, **settings)

    def run_goal(self, value, last_line):
        since, io_since = self.driver.count(), self.io.count() if self.io else 0
        state, _ = self.client.run(value)
        self.driver.wait_message(last_line, since=since)
        lines = [(l.level, l.message) for l in self.driver.lines(h.LOGGER, since)]
        return state, lines, self.io.set_requests(io_since) if self.io else []

    def expect_grasp(self, expected_state, expected_lines):
        expected = [(level, h.prefixed([m])[0]) for level, m in
                    [('INFO', ': Received grasping goal'), ('INFO', ': Grasp command accepted')] + expected_lines]
        state, lines, requests = self.run_goal(h.GRASP, expected[-1][1])
        self.assertEqual(expected_state, state)
        self.assertEqual(expected, lines)
        if self.io is not None:
            self.assertEqual([(0, COMMAND_PIN, 1.0)], requests)

    def test_vacuum_that_builds_up_late_and_then_holds(self):
        self.start_io(vacuum_delay=1.0)
        io_states = h.IoStatesWatcher()
        try:
            # checked at once, the vacuum is not there yet
            self.expect_grasp(GoalStatus.ABORTED, [('INFO', ': Grasp check failed')])
            io_states.wait_output(CHECK_PIN, True)
            self.expect_grasp(GoalStatus.SUCCEEDED, [('INFO', ': Grasp command succeeded')])
        finally:
            io_states.close()

    def test_vacuum_that_never_builds_up(self):
        self.start_io(vacuum_builds_up=False)
        io_states = h.IoStatesWatcher()
        try:
            self.expect_grasp(GoalStatus.ABORTED, [('INFO', ': Grasp check failed')])
            # the failed check leaves the suction switched on
            io_states.wait_output(COMMAND_PIN, True)
            self.assertFalse(io_states.output(CHECK_PIN))
        finally:
            io_states.close()

    def test_no_io_states_cannot_confirm_the_grasp(self):
        self.start_io(publish_io_states=False)
        self.expect_grasp(GoalStatus.ABORTED, [('ERROR', NOT_RECEIVED), ('INFO', ': Grasp check failed')])

    @contextlib.contextmanager
    def io_states_of(self, outputs):
        """Publishes "/io_states" with the digital outputs `outputs`, (pin, state) pairs in their order, in place
        of the stand-in."""
        self.start_io(publish_io_states=False)
        publisher = rospy.Publisher('/io_states', IOStates, queue_size=1)
        message = IOStates(digital_out_states=[Digital(pin=p, state=on) for p, on in outputs])
        stop = threading.Event()

        def publish():
            while not stop.wait(0.02):
                publisher.publish(message)
        thread = threading.Thread(target=publish)
        thread.start()
        try:
            yield
        finally:
            stop.set()
            thread.join()
            publisher.unregister()

    def test_too_short_output_array_cannot_confirm_the_grasp(self):
        with self.io_states_of([(p, True) for p in range(3)]):
            short = ': IOStates message has no digital output state of pin 5, its digital_out_states hold 3 elements'
            self.expect_grasp(GoalStatus.ABORTED, [('ERROR', short), ('INFO', ': Grasp check failed')])

    def test_check_output_is_found_by_its_pin(self):
        failed = ('INFO', ': Grasp check failed')
        cases = [
            # outputs of the message in their order, the goal's end, its lines after the accepted line
            ([(p, p == 2) for p in reversed(range(8))], GoalStatus.ABORTED, [failed]),
            ([(p, p == CHECK_PIN) for p in reversed(range(8))], GoalStatus.SUCCEEDED,
             [('INFO', ': Grasp command succeeded')]),
            ([(p, True) for p in range(8) if p != CHECK_PIN], GoalStatus.ABORTED,
             [('ERROR', ': IOStates message has no digital output state of pin 5, its digital_out_states hold 7 '
                        'elements'), failed]),
            ([(p, True) for p in range(6)] + [(CHECK_PIN, False), (6, True), (7, True)], GoalStatus.ABORTED,
             [('ERROR', ': IOStates message gives pin 5 2 digital output states that disagree'), failed]),
            ([(CHECK_PIN, True), (CHECK_PIN, True)], GoalStatus.SUCCEEDED, [('INFO', ': Grasp command succeeded')]),
        ]
        for outputs, state, lines in cases:
            with self.io_states_of(outputs):
                self.expect_grasp(state, lines)
            self.io.stop()
            self.io = None

    def test_refused_request_aborts_every_command(self):
        # a stand-in that serves only function 1 answers the request with success false
        self.start_io(digital_out_functions=[1])
        self.expect_grasp(GoalStatus.ABORTED, [('INFO', ': Grasp command aborted')])
        for value, accepted, aborted in ((h.PRE_GRASP, ': Pre-grasp command accepted', ': Pre-grasp command aborted'),
                                         (h.RELEASE, ': Release command accepted', ': Release command aborted')):
            expected = h.prefixed([': Received grasping goal', accepted, aborted])
            state, lines, requests = self.run_goal(value, expected[-1])
            self.assertEqual(GoalStatus.ABORTED, state)
            self.assertEqual([('INFO', m) for m in expected], lines)
            self.assertEqual([(0, COMMAND_PIN, 1.0 if value == h.PRE_GRASP else 0.0)], requests)

    def test_service_down_aborts_without_a_check(self):
        # nothing serves "/set_io_state" nor publishes "/io_states" now
        self.expect_grasp(GoalStatus.ABORTED, [('INFO', ': Grasp command aborted')])

    def test_cancel_of_a_goal_waiting_for_the_check(self):
        self.start_io(publish_io_states=False)
        since = self.driver.count()
        self.client.send(h.GRASP)
        self.client.wait_active()
        self.driver.wait_message(': Grasp command accepted', since=since)
        self.client.cancel()
        # the request has been sent: the goal ends as its check does, and the suction stays on
        state, _ = self.client.wait()
        self.assertEqual(GoalStatus.ABORTED, state)
        self.driver.wait_message(': Grasp check failed', since=since)
        self.assertEqual(h.prefixed([': Received grasping goal', ': Grasp command accepted',
                                     ': Canceling current grasp action',
                                     ': Suction output request already sent, the goal ends as its command does',
                                     NOT_RECEIVED, ': Grasp check failed']),
                         self.driver.messages(h.LOGGER, since))
        self.assertEqual([(0, COMMAND_PIN, 1.0)], self.io.set_requests())

    def test_interrupt_while_the_check_waits_ends_the_program_cleanly(self):
        # the goal ends on its own thread as the shutdown ends the check, while the program ends around it
        self.start_io(publish_io_states=False)
        h.set_driver_parameters('/interrupted', use_sensor_feedback=True, suction_on_output_channel=COMMAND_PIN,
                                suction_check_output_channel=CHECK_PIN)
        for moment in INTERRUPT_MOMENTS:
            driver = h.vacuum_driver('/interrupted')
            try:
                driver.wait_message(': Grasp execution action node started')
                h.GraspClient('/interrupted').send(h.GRASP)
                driver.wait_message(': Grasp command accepted')
                # the moment of the interrupt is the stimulus here, not a wait for a condition
                time.sleep(moment)
            finally:
                code = driver.stop()
            self.assertEqual(0, code, 'interrupted %.2f s into the check; lines %s' % (moment, driver.messages()))


if __name__ == '__main__':
    rostest.rosrun('robot_io', 'vacuum_grasp_check', GraspCheck)
