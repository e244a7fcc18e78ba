#!/usr/bin/python3
"""Drives the real typing_jogger through a pseudo-terminal and checks what it publishes on /joint_states."""
import fcntl
import os
import pty
import resource
import select
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree
import xmlrpc.client

import rosgraph
import rospkg
import rospy
import rostest
from roslib.packages import find_node
from sensor_msgs.msg import JointState

NAMES = ['joint_%d' % i for i in range(1, 7)]
# key: (joint index, signed step) as the operator is told them
KEYS = {'q': (0, 0.02), 'w': (0, -0.02), 'a': (1, 0.02), 's': (1, -0.02), 'z': (2, 0.02), 'x': (2, -0.02),
        'e': (3, 0.05), 'r': (3, -0.05), 'd': (4, 0.05), 'f': (4, -0.05), 'c': (5, 0.05), 'v': (5, -0.05)}
# key: the bound its joint must lie inside for a step, as the operator is told them
BOUNDS = {'q': 3.14, 'w': -3.14, 'a': 1.91, 's': -1.74, 'z': 1.1, 'x': -1.0, 'e': 3.4, 'r': -3.4, 'd': 2.0, 'f': -2.0,
          'c': 6.9, 'v': -6.9}
LINES = b'Reading from keyboard\r\nUse "q,w, a,s, z,x, e,r, d,f, c,v" keys to control the robot\r\n'
DEADLINE = 15.0
# Several poll periods of the node (250 ms): long enough for a publish that should not come to show up.
QUIET = 1.0
JOB_SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'job_shell.py')
# the signals a shell gives their default action in a job it starts (one started in the background by a shell
# without job control would ignore SIGINT and SIGQUIT, and so would the program)
JOB_SIGNALS = [signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGHUP, signal.SIGTERM]


def wait_for(condition, timeout=DEADLINE, step=0.01):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Recorder(object):
    """Keeps every /joint_states message with the name of the node that sent it."""

    def __init__(self):
        self.cond = threading.Condition()
        self.msgs = []
        self.sub = rospy.Subscriber('/joint_states', JointState, self.callback, queue_size=10000)

    def callback(self, msg):
        with self.cond:
            self.msgs.append(msg)
            self.cond.notify_all()

    def of(self, caller):
        with self.cond:
            return [m for m in self.msgs if m._connection_header['callerid'] == caller]


class Jogger(object):
    """One run of the program, its terminal on a pseudo-terminal the test holds both ends of."""

    def __init__(self, recorder, stdin_path=None, pending_signal=None, job_control=False, ignored=(),
                 stdin_closed=False):
        self.recorder = recorder
        self.master, self.slave = pty.openpty()
        self.output = b''
        err_r, err_w = os.pipe()
        binary = find_node('key_teleop', 'typing_jogger')[0]
        # A node that is gone can stay registered, and the new one may get its old port: only a name that was not
        # there before counts as the new node.
        self.known = set(self._publishers())
        self.shell = None
        if job_control:
            self._start_in_shell(binary, err_w)
        else:
            self.pid = os.fork()
            if self.pid == 0:
                try:
                    # as a shell starts the job it runs, whatever the test was started from ignores
                    for sig in JOB_SIGNALS:
                        signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
                    if pending_signal:
                        # blocked and pending across exec: it is there before the program's first instruction
                        signal.pthread_sigmask(signal.SIG_BLOCK, [pending_signal])
                        os.kill(os.getpid(), pending_signal)
                    os.setsid()
                    fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                    os.dup2(os.open(stdin_path, os.O_RDONLY) if stdin_path else self.slave, 0)
                    os.dup2(self.slave, 1)
                    os.dup2(err_w, 2)
                    if stdin_closed:
                        os.close(0)
                    os.closerange(3, 1024)
                    # an ending by SIGQUIT leaves no core file behind
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                    os.execv(binary, [binary])
                finally:
                    os._exit(127)
        os.close(err_w)
        self.err_fd = err_r
        self.stderr = b''
        self.exit_code = None
        self.name, self.uri = None, None
        if not pending_signal and not wait_for(self._find_node):
            raise AssertionError('typing_jogger did not register as a publisher of /joint_states')

    def _start_in_shell(self, binary, err_w):
        """Runs the program as the foreground job of a job-control shell on the terminal."""
        status_r, status_w = os.pipe()
        control_r, control_w = os.pipe()
        self.shell = subprocess.Popen(['/usr/bin/python3', JOB_SHELL, str(status_w), str(control_r), binary],
                                      stdin=self.slave, stdout=self.slave, stderr=err_w,
                                      pass_fds=(status_w, control_r))
        os.close(status_w)
        os.close(control_r)
        self.status_fd, self.control_fd = status_r, control_w
        self.statuses, self._status_buffer = [], b''
        self.pid = int(self.wait_status(lambda line: line.startswith('pid '))[len('pid '):])

    def _read_statuses(self):
        while select.select([self.status_fd], [], [], 0)[0]:
            chunk = os.read(self.status_fd, 4096)
            if not chunk:
                break
            self._status_buffer += chunk
        *lines, self._status_buffer = self._status_buffer.split(b'\n')
        self.statuses += [line.decode() for line in lines]
        return self.statuses

    def wait_status(self, matches, since=0):
        """The first line from the job shell, from index `since` on, for which `matches(line)` is true."""
        found = lambda: next((l for l in self._read_statuses()[since:] if matches(l)), None)
        assert wait_for(found), 'the job shell said only %s' % self.statuses
        return found()

    def shell_command(self, word):
        """"fg" or "bg", as typed to a shell for the stopped job."""
        since = len(self._read_statuses())
        os.write(self.control_fd, word.encode() + b'\n')
        assert wait_for(lambda: self.state() != 'T'), 'the job did not continue after ' + word
        return since

    def state(self):
        """The program's process state: "T" while stopped."""
        with open('/proc/%d/stat' % self.pid) as stat:
            return stat.read().rsplit(')', 1)[1].split()[0]

    @staticmethod
    def _publishers():
        master = rosgraph.Master(rospy.get_name())
        return [name for topic, nodes in master.getSystemState()[0] if topic == '/joint_states' for name in nodes]

    def _find_node(self):
        master = rosgraph.Master(rospy.get_name())
        for name in self._publishers():
            if name in self.known:
                continue
            try:
                uri = master.lookupNode(name)
                if xmlrpc.client.ServerProxy(uri).getPid(rospy.get_name())[2] == self.pid:
                    self.name, self.uri = name, uri
                    return True
            except Exception:
                pass
        return False

    def _subscribed(self):
        info = xmlrpc.client.ServerProxy(self.uri).getBusInfo(rospy.get_name())[2]
        return any(c[1] == rospy.get_name() and c[4] == '/joint_states' for c in info)

    def ready(self):
        """Waits for the two lines (the terminal is in jogging mode by then) and for our subscription."""
        assert wait_for(lambda: self.read_output() and LINES in self.output), self.output
        assert wait_for(self._subscribed), 'the checker never got connected to ' + self.name
        return self

    def read_output(self, timeout=0.0):
        while select.select([self.master], [], [], timeout)[0]:
            self.output += os.read(self.master, 4096)
        return True

    def read_stderr(self):
        while select.select([self.err_fd], [], [], 0)[0]:
            chunk = os.read(self.err_fd, 4096)
            if not chunk:
                break
            self.stderr += chunk
        return self.stderr

    def press(self, keys):
        os.write(self.master, keys.encode('latin-1'))

    def msgs(self):
        return self.recorder.of(self.name)

    def wait_msgs(self, n):
        assert wait_for(lambda: len(self.msgs()) >= n), 'got %d of %d messages' % (len(self.msgs()), n)
        return self.msgs()

    def exited(self):
        if self.exit_code is None and self.shell is not None:
            end = next((l.split() for l in self._read_statuses() if l.split()[0] in ('exit', 'signal')), None)
            if end:
                self.exit_code = int(end[1]) if end[0] == 'exit' else -int(end[1])
                self.shell.wait()
        elif self.exit_code is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.exit_code = os.waitstatus_to_exitcode(status)
        return self.exit_code is not None

    def end(self, how):
        if how == 'ctrl-c':
            self.press('\x03')
        elif how == 'ctrl-\\':
            self.press('\x1c')
        elif how == 'sigterm':
            os.kill(self.pid, signal.SIGTERM)
        elif how == 'sighup':
            os.kill(self.pid, signal.SIGHUP)
        else:
            xmlrpc.client.ServerProxy(self.uri).shutdown(rospy.get_name(), 'test over')
        assert wait_for(self.exited), 'typing_jogger did not end after ' + how
        return self.exit_code

    def close(self):
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            if self.shell is None:
                os.waitpid(self.pid, 0)
        if self.shell is not None:
            # without its control pipe the shell ends its job and itself
            os.close(self.control_fd)
            self.shell.wait(DEADLINE)
            os.close(self.status_fd)
        for fd in (self.master, self.slave, self.err_fd):
            os.close(fd)


class TypingJoggerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('typing_jogger_checker')
        cls.recorder = Recorder()

    def start(self, **kwargs):
        jogger = Jogger(self.recorder, **kwargs)
        self.addCleanup(jogger.close)
        return jogger

    def assertPositions(self, expected, msg):
        self.assertEqual(NAMES, list(msg.name))
        self.assertEqual(6, len(msg.position))
        for i, (want, got) in enumerate(zip(expected, msg.position)):
            self.assertAlmostEqual(want, got, places=9, msg='%s: %r' % (NAMES[i], list(msg.position)))

    def assertQuiet(self, jogger, count):
        """No message beyond `count` comes within several poll periods."""
        end = time.monotonic() + QUIET
        while time.monotonic() < end:
            self.assertEqual(count, len(jogger.msgs()), 'an unexpected extra publish')
            time.sleep(0.01)

    def test_jogging_terminal_keys_act_at_once_without_echo(self):
        j = self.start().ready()
        attrs = termios.tcgetattr(j.slave)
        lflag, cc = attrs[3], attrs[6]
        self.assertFalse(lflag & termios.ICANON)
        self.assertFalse(lflag & termios.ECHO)
        self.assertTrue(lflag & termios.ISIG)
        self.assertEqual(b'\x01', cc[termios.VEOL])
        self.assertEqual(b'\x02', cc[termios.VEOF])

        # the state before any jog key: a byte that is no key publishes it unchanged
        j.press('Q')
        first = j.wait_msgs(1)[0]
        self.assertPositions([0.0] * 6, first)
        self.assertEqual([], list(first.velocity))
        self.assertEqual([], list(first.effort))
        self.assertEqual('', first.header.frame_id)
        self.assertGreater(first.header.stamp.to_sec(), 0.0)

        j.press('q')  # no Enter
        self.assertPositions([0.02, 0, 0, 0, 0, 0], j.wait_msgs(2)[1])
        self.assertEqual(0, j.end('ros'))
        j.read_output(timeout=0.2)
        self.assertEqual(LINES, j.output, 'only the two lines, no echoed keys')

    def test_each_key_moves_its_joint_by_its_step(self):
        j = self.start().ready()
        expected = [0.0] * 6
        for n, key in enumerate('qwaszxerdfcvvcfdrexzsawq', start=1):
            joint, step = KEYS[key]
            expected[joint] += step
            j.press(key)
            self.assertPositions(expected, j.wait_msgs(n)[-1])

    def test_bounds_stop_each_joint(self):
        # (key, presses from 0.0 that reach the last position, that position)
        runs = [[('q', 157, 3.14), ('a', 96, 1.92), ('z', 55, 1.1)], [('s', 87, -1.74), ('x', 50, -1.0)]]
        for cases in runs:
            j = self.start().ready()
            for key, presses, last in cases:
                joint, step = KEYS[key]
                before = len(j.msgs())
                j.press(key * (presses + 3))
                seen = [m.position[joint] for m in j.wait_msgs(before + presses + 3)[before:]]
                self.assertAlmostEqual(last - step, seen[presses - 2], places=9, msg=key)
                self.assertAlmostEqual(last, seen[presses - 1], places=9, msg=key)
                self.assertEqual([seen[presses - 1]] * 3, seen[presses:], key + ' went past its bound')

    def test_other_bytes_publish_unchanged_and_clear_the_jog(self):
        j = self.start().ready()
        count, position = 0, 0.0
        # a jog key, then bytes that are no keys: one publish per byte and no extra publish afterwards
        for burst in ['qQ', 'q\x1b[A', 'q1', 'q\x01']:
            j.press(burst)
            count += len(burst)
            position += 0.02
            for m in j.wait_msgs(count)[-len(burst):]:
                self.assertPositions([position, 0, 0, 0, 0, 0], m)
            self.assertQuiet(j, count)

    def test_one_extra_publish_after_a_burst(self):
        j = self.start().ready()
        j.press('cccc')
        msgs = j.wait_msgs(5)
        self.assertPositions([0, 0, 0, 0, 0, 0.2], msgs[4])
        pause = (msgs[4].header.stamp - msgs[3].header.stamp).to_sec()
        self.assertGreaterEqual(pause, 0.24, 'the extra publish comes after one poll period of silence')
        self.assertLess(pause, 5.0)
        self.assertQuiet(j, 5)

    def test_input_that_ends_stops_reading(self):
        with tempfile.NamedTemporaryFile() as empty:
            # an empty file, and no standard input at all, whose number a connection of ROS would take otherwise
            for stdin in [dict(stdin_path=empty.name), dict(stdin_closed=True)]:
                j = self.start(**stdin)
                self.assertTrue(wait_for(lambda: b'end of input' in j.read_stderr()), (stdin, j.stderr))
                self.assertLessEqual(len(j.msgs()), 1)
                self.assertQuiet(j, len(j.msgs()))
                self.assertFalse(j.exited(), 'the node keeps running until it is shut down')
                self.assertEqual(0, j.end('ros'))
                # standard input was no terminal: the real terminal was never switched
                self.assertTrue(termios.tcgetattr(j.slave)[3] & termios.ECHO)
                # no failed call's perror line
                self.assertNotIn(b'():: ', j.read_stderr(), stdin)

    def test_every_ending_restores_the_terminal(self):
        # how it is ended, and its exit code: Ctrl-\\ ends it at once by its signal, as it means
        for how, code in [('ctrl-c', 0), ('sigterm', 0), ('ros', 0), ('sighup', 0), ('ctrl-\\', -signal.SIGQUIT)]:
            j = self.start().ready()
            before = termios.tcgetattr(j.slave)
            j.press('qq')
            self.assertPositions([0.04, 0, 0, 0, 0, 0], j.wait_msgs(3)[2])  # the two keys and the extra
            self.assertEqual(code, j.end(how), how)
            after = termios.tcgetattr(j.slave)
            self.assertTrue(after[3] & termios.ECHO, how)
            self.assertTrue(after[3] & termios.ICANON, how)
            self.assertNotEqual(before[3], after[3], how)
            self.assertPositions([0.04, 0, 0, 0, 0, 0], j.msgs()[-1])
            self.assertNotIn(b'():', j.read_stderr(), how)

    def test_signals_ignored_by_whoever_started_it_stay_ignored(self):
        # as under nohup for the hang-up: the signal does not end the node, and a shutdown through ROS still does
        for sig in [signal.SIGHUP, signal.SIGTERM]:
            j = self.start(ignored=[sig]).ready()
            jogging = termios.tcgetattr(j.slave)
            os.kill(j.pid, sig)
            end = time.monotonic() + QUIET
            while time.monotonic() < end:
                self.assertFalse(j.exited(), 'an ignored signal %d ended the node' % sig)
                time.sleep(0.01)
            self.assertEqual(jogging, termios.tcgetattr(j.slave))
            self.assertEqual(0, j.end('ros'), sig)

    def test_a_stopped_job_gives_the_terminal_back_and_takes_it_again_in_the_foreground(self):
        # what the shell is told after Ctrl-Z: continue in the foreground, or first in the background
        for commands in [['fg'], ['bg', 'fg']]:
            j = self.start(job_control=True).ready()
            jogging = termios.tcgetattr(j.slave)
            j.press('\x1a')  # Ctrl-Z
            j.wait_status(lambda line: line == 'stopped')
            self.assertEqual('T', j.state())
            stopped = termios.tcgetattr(j.slave)
            self.assertTrue(stopped[3] & termios.ECHO, commands)
            self.assertTrue(stopped[3] & termios.ICANON, commands)
            for word in commands:
                j.shell_command(word)
            # back in the foreground, keys act at once again and are not echoed
            self.assertTrue(wait_for(lambda: termios.tcgetattr(j.slave) == jogging), commands)
            j.press('q')
            self.assertPositions([0.02, 0, 0, 0, 0, 0], j.wait_msgs(1)[0])
            self.assertEqual(0, j.end('ros'), commands)
            self.assertTrue(termios.tcgetattr(j.slave)[3] & termios.ICANON, commands)
            j.read_output(timeout=0.2)
            self.assertEqual(LINES, j.output, 'only the two lines, no echoed keys')

    def test_a_job_continued_in_the_background_leaves_the_terminal_to_the_shell(self):
        j = self.start(job_control=True).ready()
        j.press('\x1a')
        j.wait_status(lambda line: line == 'stopped')
        shells = termios.tcgetattr(j.slave)
        j.shell_command('bg')
        # setting the terminal from the background would stop the job again
        end = time.monotonic() + QUIET
        while time.monotonic() < end:
            self.assertNotEqual('T', j.state())
            self.assertEqual(shells, termios.tcgetattr(j.slave))
            time.sleep(0.01)
        self.assertEqual(0, j.end('sighup'))
        self.assertEqual(shells, termios.tcgetattr(j.slave))

    def describe(self, value):
        """`value` as "/robot_description" for the joggers started from now on, until the test ends."""
        rospy.set_param('/robot_description', value)
        self.addCleanup(lambda: rospy.has_param('/robot_description') and rospy.delete_param('/robot_description'))

    def test_joints_stop_at_the_limits_of_the_description(self):
        path = os.path.join(rospkg.RosPack().get_path('cell_description'), 'urdf', 'cell_arm.urdf')
        with open(path) as f:
            description = f.read()
        joints = {j.get('name'): j.find('limit') for j in ElementTree.fromstring(description).iter('joint')}
        limits = [(float(joints[n].get('lower')), float(joints[n].get('upper'))) for n in NAMES]
        self.describe(description)
        j = self.start().ready()
        for joint in range(6):
            up, down = sorted((k for k in KEYS if KEYS[k][0] == joint), key=lambda k: -KEYS[k][1])
            # up and down, far more often than the whole range takes
            before = len(j.msgs())
            j.press(up * 200 + down * 400)
            seen = [m.position[joint] for m in j.wait_msgs(before + 600)[before:]]
            lower, upper = limits[joint]
            self.assertLessEqual(max(seen), upper, up + ' went past the limit')
            self.assertGreaterEqual(min(seen), lower, down + ' went past the limit')
            for extreme, limit, key in [(max(seen), upper, up), (min(seen), lower, down)]:
                step, bound = abs(KEYS[key][1]), BOUNDS[key]
                if abs(limit) < abs(bound) + step:
                    # where the window would take it beyond the limit, it stops on the limit
                    self.assertEqual(limit, extreme, key)
                else:
                    self.assertLess(abs(extreme) - abs(bound), step + 1e-9, key)
                    self.assertGreaterEqual(abs(extreme), abs(bound) - 1e-9, key)

        # the operator is told once what the joints stop at
        line = 'Joints stop at the limits of robot_description: ' + ', '.join(
            '%s %g to %g' % (n, lower, upper) for n, (lower, upper) in zip(NAMES, limits))
        j.read_output()
        self.assertTrue(j.output.endswith(LINES + line.encode() + b'\r\n'), j.output)

    def test_a_description_that_cannot_be_used_leaves_the_key_windows_alone(self):
        for value, why in [(5, b'not a text'), ('<robot name="arm">', b'not a robot description that can be read')]:
            self.describe(value)
            j = self.start().ready()
            self.assertTrue(wait_for(lambda: why in j.read_stderr()), j.stderr)
            self.assertIn(b'robot_description not used: ' + why, j.stderr)
            self.assertNotIn(b'Joints stop', j.output)
            j.press('q' * 200)
            self.assertAlmostEqual(3.14, j.wait_msgs(200)[-1].position[0], places=9, msg=repr(value))
            self.assertEqual(0, j.end('ros'))

    def test_an_ending_signal_while_ros_starts_ends_the_node(self):
        for sig in [signal.SIGINT, signal.SIGTERM]:
            j = self.start(pending_signal=sig)
            self.assertTrue(wait_for(j.exited), 'typing_jogger did not end on signal %d' % sig)
            self.assertEqual(0, j.exit_code, j.read_stderr())
            after = termios.tcgetattr(j.slave)
            self.assertTrue(after[3] & termios.ECHO, sig)
            self.assertTrue(after[3] & termios.ICANON, sig)


if __name__ == '__main__':
    rostest.rosrun('key_teleop', 'typing_jogger_terminal', TypingJoggerTest)
