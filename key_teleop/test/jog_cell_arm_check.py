#!/usr/bin/python3
"""Starts jog_cell_arm.launch on a pseudo-terminal, as an operator would, presses a key and checks that the
jogger is the only writer of /joint_states and that tf follows the jogged joint."""
import os
import pty
import select
import signal
import subprocess
import time
import unittest

import rosgraph
import rospy
import rostest
import tf2_ros

DEADLINE = 30.0


def wait_for(condition, timeout=DEADLINE, poll=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(poll)
    return condition()


class JogCellArmTest(unittest.TestCase):
    def setUp(self):
        rospy.init_node('jog_cell_arm_check')
        self.master_fd, slave = pty.openpty()
        self.output = b''
        self.launch = subprocess.Popen(['roslaunch', 'key_teleop', 'jog_cell_arm.launch'], stdin=slave, stdout=slave,
                                       stderr=slave, start_new_session=True)
        os.close(slave)
        self.buffer = tf2_ros.Buffer()
        self.listener = tf2_ros.TransformListener(self.buffer)

    def tearDown(self):
        if self.launch.poll() is None:
            os.killpg(self.launch.pid, signal.SIGINT)
            try:
                self.launch.wait(20.0)
            except subprocess.TimeoutExpired:
                os.killpg(self.launch.pid, signal.SIGKILL)
                self.launch.wait()
        os.close(self.master_fd)

    def read(self):
        while select.select([self.master_fd], [], [], 0)[0]:
            try:
                self.output += os.read(self.master_fd, 4096)
            except OSError:
                break
        return self.output

    def press(self, keys):
        os.write(self.master_fd, keys)
        return True

    def writers(self):
        master = rosgraph.Master(rospy.get_name())
        return [nodes for topic, nodes in master.getSystemState()[0] if topic == '/joint_states']

    def tool_y(self):
        try:
            return self.buffer.lookup_transform('world_frame', 'tcp_frame', rospy.Time(0)).transform.translation.y
        except tf2_ros.TransformException:
            return None

    def test_one_writer_and_tf_follows_the_keys(self):
        self.assertTrue(wait_for(lambda: b'Use "q,w' in self.read()), self.output)
        self.assertTrue(rospy.has_param('/robot_description'))

        # joint_1 turns the whole arm about the vertical: the tool's y follows it
        # The jogger publishes only when a key is pressed, and what it sends before robot_state_publisher has
        # connected is lost: keep pressing until tf has the tool
        self.assertTrue(wait_for(lambda: self.press(b'q') and self.tool_y() is not None, poll=0.3),
                        'no tf for the tool frame')
        before = self.tool_y()
        os.write(self.master_fd, b'qqqqqqqqqq')
        self.assertTrue(wait_for(lambda: abs(self.tool_y() - before) > 1e-3), 'tf did not follow joint_1')

        # By now everything the launch file starts is up: the jogger is the only writer of the joint states
        writers = self.writers()
        self.assertEqual(1, len(writers), writers)
        self.assertEqual(1, len(writers[0]), writers)
        self.assertTrue(writers[0][0].startswith('/tbk'), writers)


if __name__ == '__main__':
    rostest.rosrun('key_teleop', 'jog_cell_arm_check', JogCellArmTest)
