#!/usr/bin/python3
"""The demo command's verdict and exit status: the verdict's rule on made-up outcomes, and tools/run_demo.py
run whole (each run starts a simulated cell on a master of its own, as the job of a terminal of its own) for a
box out of reach, the default cycle, numbers written with exponents, an interrupt while the box is held, a
launch argument that roslaunch refuses, a node that ends before the cycle and another program that takes the
port the cell's master is to listen on. The helpers here (DemoRun and
the process look-ups) serve the other demo checks too."""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.server

import rospkg
import rostest

TOOLS = os.path.join(os.path.dirname(rospkg.RosPack().get_path('collision_avoidance_pick_and_place')), 'tools')
sys.path.insert(0, TOOLS)
from cell_runner import GRASP, RELEASE, SUCCEEDED, cycle_faults  # noqa: E402

ABORTED = 4
WAIT = {'joint_%d' % i: v for i, v in enumerate([0.0, 0.0, 0.6, 0.0, 0.97, 0.0], 1)}
DONE = ['Move wait Succeeded', 'Gripper opened', 'target recognition succeeded', 'Pick Move 0 Succeeded',
        'Gripper closed', 'Place Move 1 Succeeded', 'Gripper opened', 'Place Move 2 Succeeded', 'Move wait Succeeded']
GOALS = [[RELEASE, SUCCEEDED], [GRASP, SUCCEEDED], [RELEASE, SUCCEEDED]]


class Verdict(unittest.TestCase):
    def test_only_a_whole_cycle_passes(self):
        moved = dict(WAIT, joint_2=0.3)
        cases = [
            ('a whole cycle', (0, DONE, 'wait', GOALS, WAIT, WAIT, None), []),
            ('with the suction off', (0, DONE, 'wait', GOALS, WAIT, WAIT, False), []),
            ('a failed exit status', (1, DONE, 'wait', GOALS, WAIT, WAIT, None), ['transfer_cell exit code 1']),
            ('no wait pose after the place', (0, DONE[:-1], 'wait', GOALS, WAIT, WAIT, None),
             ['its log does not show the box placed and the arm back at the wait pose']),
            ('another wait pose name', (0, DONE, 'rest', GOALS, WAIT, WAIT, None),
             ['its log does not show the box placed and the arm back at the wait pose']),
            ('never grasped', (0, DONE, 'wait', [[RELEASE, SUCCEEDED]], WAIT, WAIT, None),
             ['the gripper was never told to grasp']),
            ('the last release aborted', (0, DONE, 'wait', GOALS[:2] + [[RELEASE, ABORTED]], WAIT, WAIT, None),
             ['the gripper did not release the box at the end']),
            ('the last release without an outcome', (0, DONE, 'wait', GOALS[:2] + [[RELEASE, None]], WAIT, WAIT, None),
             ['the gripper did not release the box at the end']),
            ('held at the end', (0, DONE, 'wait', GOALS[:2], WAIT, WAIT, None),
             ['the gripper did not release the box at the end']),
            ('the suction still on', (0, DONE, 'wait', GOALS, WAIT, WAIT, True), ['the suction output is still on']),
            ('the arm elsewhere', (0, DONE, 'wait', GOALS, moved, WAIT, None),
             ['the arm is not at the wait pose (joint_2)']),
            ('no joint states', (0, DONE, 'wait', GOALS, {}, WAIT, None),
             ['the arm is not at the wait pose (%s)' % ', '.join(sorted(WAIT))]),
            ('a wait pose the description lacks', (0, DONE, 'wait', GOALS, WAIT, None, None),
             ["the wait pose 'wait' is not in the robot's description"]),
        ]
        for name, args, faults in cases:
            self.assertEqual(faults, cycle_faults(*args), name)


def processes_of(logs):
    """The pids of the live processes that a demo run with ROS_LOG_DIR=logs started, whoever their parent now is:
    each of them has that folder in its environment"""
    mark = ('ROS_LOG_DIR=%s' % logs).encode()
    pids = []
    for name in os.listdir('/proc'):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open('/proc/%s/environ' % name, 'rb') as f:
                environ = f.read().split(b'\0')
        except OSError:
            continue
        if mark in environ:
            pids.append(int(name))
    return pids


def pids_of_node(program, logs):
    """The pids of the processes of one program of the cell of a demo run"""
    found = []
    for pid in processes_of(logs):
        try:
            with open('/proc/%d/cmdline' % pid, 'rb') as f:
                argv = f.read().split(b'\0')
        except OSError:
            continue
        # a Python program runs as its interpreter with the program's path first
        if program.encode() in [os.path.basename(a) for a in argv[:2]]:
            found.append(pid)
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class PortThief(object):
    """Another program that starts XML-RPC servers as the nodes of other cells do: as soon as a roslaunch of a
    demo run is told the port of its master (ROS_MASTER_URI in its environment), it tries to listen on that port
    itself, answering getPid as a node does and nothing else. taken: whether it got the port."""

    def __init__(self, test, logs):
        self.logs = logs
        self.seen = None
        self.taken = False
        self.server = None
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()
        test.addCleanup(self.stop)

    def master_port(self):
        for pid in processes_of(self.logs):
            try:
                with open('/proc/%d/cmdline' % pid, 'rb') as f:
                    argv = f.read().split(b'\0')
                with open('/proc/%d/environ' % pid, 'rb') as f:
                    environ = f.read().split(b'\0')
            except OSError:
                continue
            if b'roslaunch' not in [os.path.basename(a) for a in argv[:3]]:
                continue
            for item in environ:
                match = re.match(rb'ROS_MASTER_URI=http://[^:/]+:([0-9]+)', item)
                if match:
                    return int(match.group(1))
        return None

    def watch(self):
        while self.seen is None and not self.ended.wait(0.005):
            self.seen = self.master_port()
        if self.seen is None:
            return
        try:
            self.server = xmlrpc.server.SimpleXMLRPCServer(('127.0.0.1', self.seen), logRequests=False)
        except OSError:
            return
        self.taken = True
        self.server.register_function(lambda caller_id: [1, 'pid', os.getpid()], 'getPid')
        self.server.serve_forever(0.05)

    def stop(self):
        self.ended.set()
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
        self.thread.join(10)


class DemoRun(object):
    """Runs tools/run_demo.py with a log folder of its own, as the job of a terminal of its own (a
    pseudo-terminal), and reads what it prints there. actions: (where, text, action) with where 'output' (a line
    of the demo) or 'log' (the cell's launch log) and action(run), called once, when the text first shows."""

    def __init__(self, test, args, speed=20, actions=(), logs=None, ignored=()):
        self.logs = logs or tempfile.mkdtemp(prefix='cell_demo_check_')
        if logs is None:
            test.addCleanup(shutil.rmtree, self.logs, True)
        # whatever the demo leaves is ended after the test, so that it cannot disturb the next
        test.addCleanup(lambda: kill_all(processes_of(self.logs)))
        env = dict(os.environ, ROS_LOG_DIR=self.logs)
        env.pop('DISPLAY', None)
        env.pop('WAYLAND_DISPLAY', None)
        self.terminal, tty = pty.openpty()

        def dispositions():
            # the signals in ignored start ignored (as nohup starts a program), the other ending signals as a
            # terminal starts a program, whatever the starter of this test ignored
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)

        # the demo leads a session of its own, with the terminal as its controlling terminal
        self.proc = subprocess.Popen(['setsid', '--ctty', sys.executable, os.path.join(TOOLS, 'run_demo.py'),
                                      'speed_factor:=%s' % speed] + list(args),
                                     stdin=tty, stdout=tty, stderr=tty, env=env, preexec_fn=dispositions)
        os.close(tty)
        self.output = []
        self.launch_log = None
        self.pending = list(actions)
        self.hung_up = threading.Event()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.watcher = threading.Thread(target=self.watch_log, daemon=True)
        self.watcher.start()

    def fire(self, where, text):
        for action in [a for a in self.pending if a[0] == where and a[1] in text]:
            self.pending.remove(action)
            action[2](self)

    def read(self):
        partial = ''
        while not self.hung_up.is_set():
            if not select.select([self.terminal], [], [], 0.1)[0]:
                continue
            try:
                data = os.read(self.terminal, 65536)
            except OSError:
                # EIO once every process has let go of the terminal
                break
            if not data:
                break
            *lines, partial = (partial + data.decode(errors='replace').replace('\r\n', '\n')).split('\n')
            for line in lines:
                self.output.append(line + '\n')
                match = re.search(r'its nodes log to (\S+)\)', line)
                if match:
                    self.launch_log = match.group(1)
                self.fire('output', line)
        if partial:
            self.output.append(partial)
        # the terminal closes here only: closed under a read of another thread, it would hang up only after it
        os.close(self.terminal)

    def watch_log(self):
        while self.proc.poll() is None and any(a[0] == 'log' for a in self.pending):
            if self.launch_log:
                try:
                    with open(self.launch_log, errors='replace') as f:
                        self.fire('log', f.read())
                except OSError:
                    pass
            time.sleep(0.05)

    def type(self, keys):
        """Keys typed at the terminal: Ctrl-C (\\x03) sends SIGINT and Ctrl-\\ (\\x1c) SIGQUIT to its job"""
        os.write(self.terminal, keys)

    def hang_up(self):
        """The terminal closes: its job gets SIGHUP, and what the job prints from then on goes nowhere"""
        self.hung_up.set()

    def wait(self, timeout=200):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        # the rest of its lines; a process left behind may hold the terminal open for good
        self.reader.join(10)
        self.hang_up()
        self.reader.join(10)
        return code, ''.join(self.output)


class Demo(unittest.TestCase):
    def run_demo(self, args, speed=20, interrupt_on=None, on_line=None):
        """Runs the demo; with interrupt_on, sends SIGINT to it and the task node (as Ctrl-C in its terminal
        would) once a line holds that text; with on_line (text, action), calls the action once a line holds the
        text, with the folder of the run's logs. Returns the exit status and the output."""
        actions = []
        if interrupt_on:
            actions.append(('output', interrupt_on, lambda run: run.type(b'\x03')))
        if on_line:
            actions.append(('output', on_line[0], lambda run: on_line[1](run.logs)))
        return DemoRun(self, args, speed, actions).wait()

    def test_out_of_reach_shows_the_planners_reason_and_fails(self):
        code, out = self.run_demo(['box_x:=1.5', 'box_y:=1.0'])
        self.assertEqual(1, code, out)
        self.assertRegex(out, r"\[ERROR\] \[[0-9.]+\] \[/move_group\]: Planning for group 'manipulator' failed .*"
                              r"out of reach", out)
        self.assertIn('Pick Move 0 Failed', out)
        self.assertRegex(out.splitlines()[-1], r'^Pick-and-place cycle failed: transfer_cell exit code 1', out)

    def test_a_launch_argument_roslaunch_refuses_ends_the_demo_at_once(self):
        for arg, reason in [('place_x:=nan', 'Invalid <arg> tag'),
                            ('gripper:=suction', "name '_gripper_must_be_mock_or_vacuum' is not defined"),
                            ('box_y:=-inf', "name '_box_y_must_be_a_finite_number' is not defined"),
                            ('speed_factor:=fast', "could not convert string to float: 'fast'")]:
            start = time.monotonic()
            code, out = self.run_demo([arg])
            self.assertEqual(1, code, out)
            self.assertIn('== the cell did not come up', out)
            self.assertIn('RLException', out)
            self.assertIn(reason, out)
            # not after the 120 s the cell is given to come up
            self.assertLess(time.monotonic() - start, 60.0, out)

    def test_start_up_lines_of_the_other_nodes_are_shown(self):
        # the planning node refuses the speed at its start, long before the task node runs, and runs in real time
        code, out = self.run_demo([], speed=-3)
        self.assertEqual(0, code, out)
        self.assertRegex(out, r"\[ERROR\] \[[0-9.]+\] \[/move_group\]: Parameter '/move_group/speed_factor' must be a "
                              r"positive number: executing in real time\n(.|\n)*== running transfer_cell", out)
        self.assertEqual('Pick-and-place cycle succeeded', out.splitlines()[-1], out)

    def test_a_node_that_dies_is_named(self):
        def kill_gripper(logs):
            # only this run's gripper: other tests may run one of the same name
            kill_all(pids_of_node('mock_tool_driver', logs))

        code, out = self.run_demo([], speed=4, on_line=('Gripper closed', kill_gripper))
        self.assertEqual(1, code, out)
        self.assertRegex(out, r'\n== \[grasp_execution_action_node-[0-9]+\] process has died \[pid [0-9]+, exit code -9', out)
        self.assertRegex(out.splitlines()[-1], r'^Pick-and-place cycle failed: transfer_cell exit code 1', out)

    def test_a_node_that_ends_before_the_cycle_ends_the_demo_at_once(self):
        # the I/O stand-in refuses the value at its start; the gripper server would wait for it for good
        start = time.monotonic()
        code, out = self.run_demo(['gripper:=vacuum', 'vacuum_builds_up:=abc'])
        self.assertEqual(1, code, out)
        self.assertRegex(out, r'\[ERROR\] \[[0-9.]+\] \[/io_simulator\]: .*vacuum_builds_up', out)
        self.assertRegex(out, r'\n== \[io_simulator-[0-9]+\] process has died', out)
        self.assertRegex(out.splitlines()[-1], r'^== the cell did not come up: io_simulator-[0-9]+ ended before the '
                                               r'cycle began; see ', out)
        self.assertNotIn('== running transfer_cell', out)
        # not after the 120 s the cell is given to come up
        self.assertLess(time.monotonic() - start, 60.0, out)

    def test_a_program_that_takes_the_masters_port_does_not_disturb_the_cell(self):
        logs = tempfile.mkdtemp(prefix='cell_demo_check_')
        self.addCleanup(shutil.rmtree, logs, True)
        thief = PortThief(self, logs)
        code, out = DemoRun(self, [], logs=logs).wait()
        self.assertIsNotNone(thief.seen, out)
        self.assertFalse(thief.taken, 'another program got the port of the master: %s' % out)
        self.assertEqual(0, code, out)
        self.assertEqual('Pick-and-place cycle succeeded', out.splitlines()[-1], out)

    def test_a_master_that_ends_before_the_cycle_ends_the_demo_at_once(self):
        def kill_master(logs):
            kill_all(pids_of_node('cell_runner.py', logs))

        start = time.monotonic()
        run = DemoRun(self, [], actions=[('log', 'process[target_recognition_node', lambda r: kill_master(r.logs))])
        code, out = run.wait()
        self.assertEqual(1, code, out)
        self.assertIn('== the cell did not come up: its ROS master ended before the cycle began; see ', out)
        self.assertNotIn('== running transfer_cell', out)
        # not after the 120 s the cell is given to come up
        self.assertLess(time.monotonic() - start, 60.0, out)

    def test_numbers_written_with_exponents_or_many_decimals(self):
        code, out = self.run_demo(['box_x:=5e-1', 'box_y:=0.00001'])
        self.assertEqual(0, code, out)
        self.assertEqual('Pick-and-place cycle succeeded', out.splitlines()[-1], out)

    def test_default_cycle_succeeds(self):
        code, out = self.run_demo([])
        self.assertEqual(0, code, out)
        self.assertEqual('Pick-and-place cycle succeeded', out.splitlines()[-1], out)
        # nothing of the other nodes is a warning on a good cycle
        self.assertNotRegex(out, r'\] \[/[a-z_]+\]: ', out)

    def test_interrupt_releases_the_held_box(self):
        # slow enough that the interrupt lands while the box is held
        code, out = self.run_demo([], speed=4, interrupt_on='Gripper closed')
        self.assertEqual(130, code, out)
        at = out.find('Gripper closed')
        self.assertRegex(out[at:], r'Ended by SIGINT(.|\n)*Releasing the box before the node ends(.|\n)*Gripper opened',
                         out)
        self.assertEqual('Pick-and-place cycle interrupted (SIGINT)', out.splitlines()[-1], out)


if __name__ == '__main__':
    rostest.rosrun('collision_avoidance_pick_and_place', 'cell_demo_check', '__main__')
