#!/usr/bin/python3
"""Runs one simulated pick-and-place cycle: starts the simulated cell on a ROS master of its own, runs
transfer_cell in the foreground, prints its lines beside the WARN, ERROR and FATAL lines of the cell's other
nodes (marked with the node's name, from their start on) and roslaunch's notice of a node that died, then a
closing verdict, and ends every process it started.

The verdict is success only when transfer_cell exited with 0, its lines show the box placed and the arm back
at the wait pose, the gripper's last goal was a release that succeeded, the suction output (if any) is off and
the arm stands at the wait pose. Exit status: transfer_cell's when it is not 0; 0 only on a verdict of
success; 1 when the cycle failed otherwise, the cell did not come up or a node of the cell ended before the
cycle began; 2 for an argument the demo refuses; 128 + the signal number when interrupted (SIGINT, SIGTERM).

Arguments are roslaunch arguments of simulated_cell.launch (box_x:=0.5 rviz:=true ...), but for run_task,
which the demo sets itself. Called by ./cell demo.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

from cell_runner import (ANSI, PACKAGE, CellWatch, LaunchLogTail, cycle_faults, named_state, start_cell, stop,
                         wait_for_peers)

# a console line of the task node: "[ INFO] [stamp]: text", maybe in colour codes
LINE = re.compile(r'\[ *(?:DEBUG|INFO|WARN|ERROR|FATAL)\] \[[0-9.]+\]: (.*)$')
# How long the cell has to offer its planning node, recognition service and gripper [s]
CELL_START_TIMEOUT = 120.0
LAUNCH_ARGUMENT = re.compile(r'^[A-Za-z][A-Za-z0-9_]*$')


class Interrupted(Exception):
    def __init__(self, sig):
        Exception.__init__(self, signal.Signals(sig).name)
        self.sig = sig


class Refused(Exception):
    pass


class Signals(object):
    """SIGINT and SIGTERM: while transfer_cell runs, they are passed on to it (it may hold the box and must
    release it while the gripper still runs) and its lines are read to the end; at other times they end the
    demo at once."""

    def __init__(self):
        self.task = None
        self.received = []
        signal.signal(signal.SIGINT, self.on_signal)
        signal.signal(signal.SIGTERM, self.on_signal)

    def on_signal(self, sig, _frame):
        if self.task is not None and self.task.poll() is None:
            self.received.append(sig)
            if len(self.received) < 3:
                # Ctrl-C in the terminal reaches it by itself; once more does no harm
                self.task.send_signal(sig)
            else:
                self.task.kill()
            return
        raise Interrupted(sig)


def launch_file():
    import rospkg
    return os.path.join(rospkg.RosPack().get_path(PACKAGE), 'launch', 'simulated_cell.launch')


def demo_arguments(args, path):
    """Whether rviz is wanted, and the arguments for roslaunch. Refuses (Refused) what roslaunch would take
    for something else than the cell's own arguments (an option, a remapping, a name of no argument, which
    roslaunch ignores), run_task, and an rviz that is neither true nor false."""
    known = {a.get('name') for a in ET.parse(path).getroot().findall('arg') if a.get('default') is not None}
    known -= {'run_task', 'rviz'}
    rviz, passed = False, []
    for arg in args:
        name, sep, value = arg.partition(':=')
        if not sep or not LAUNCH_ARGUMENT.match(name):
            raise Refused("'%s' is not an argument of the cell: they are written name:=value, with a name of %s"
                          % (arg, ', '.join(sorted(known))))
        if name == 'rviz':
            if value.lower() not in ('true', '1', 'false', '0'):
                raise Refused("rviz:=%s: rviz is true or false" % value)
            rviz = value.lower() in ('true', '1')
        elif name == 'run_task':
            if value.lower() not in ('false', '0'):
                raise Refused('run_task:=%s would start a second task node: the demo runs transfer_cell itself'
                              % value)
        elif name not in known:
            raise Refused("'%s' is not an argument of the cell, which takes %s" % (name, ', '.join(sorted(known))))
        else:
            passed.append(arg)
    return rviz, passed


def rviz_missing():
    """Why rviz cannot show the cell, or None"""
    import rospkg
    try:
        rospkg.RosPack().get_path('rviz')
    except rospkg.ResourceNotFound:
        return 'rviz is not installed: ./cell demo --rviz installs it'
    if not os.environ.get('DISPLAY') and not os.environ.get('WAYLAND_DISPLAY'):
        return 'rviz needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set'
    return None


def log_texts(lines):
    texts = []
    for line in lines:
        match = LINE.search(ANSI.sub('', line))
        if match:
            texts.append(match.group(1).strip())
    return texts


def verdict(code, lines, watch):
    import rospy
    wait_name = rospy.get_param('/transfer_cell/wait_pose_name', 'wait')
    try:
        wait_pose = named_state(rospy.get_param('/robot_description_semantic', '<robot/>'), wait_name)
    except Exception:
        wait_pose = None
    goals, joints, suction = watch.outcome()
    faults = cycle_faults(code, log_texts(lines), wait_name, goals, joints, wait_pose, suction)
    if not faults:
        return True, 'Pick-and-place cycle succeeded'
    return False, 'Pick-and-place cycle failed: ' + '; '.join(faults)


def cell_not_up(launch, launch_log, tail):
    tail.stop()
    if tail.ended_nodes:
        print('== the cell did not come up: %s ended before the cycle began; see %s'
              % (', '.join(tail.ended_nodes), launch_log.name), flush=True)
    else:
        print('== the cell did not come up; see %s' % launch_log.name, flush=True)
    if launch.poll() is not None:
        # roslaunch refused it: its reason is the end of its log, from its error on
        launch_log.flush()
        with open(launch_log.name, errors='replace') as log:
            end = log.readlines()[-30:]
        errors = [i for i, line in enumerate(end) if 'RLException' in line]
        sys.stdout.write(''.join(end[errors[-1] if errors else -5:]))
    return 1


def main(args):
    try:
        rviz, launch_args = demo_arguments(args, launch_file())
        reason = rviz_missing() if rviz else None
        if reason:
            raise Refused(reason)
    except Refused as e:
        print('== %s' % e, flush=True)
        return 2
    signals = Signals()
    out_lock = threading.Lock()
    launch = launch_log = tail = None
    lines = []
    try:
        launch, launch_log, env = start_cell(launch_args + ['rviz:=%s' % str(rviz).lower()], 'cell_demo_launch.log')
        print('== starting the simulated cell (its nodes log to %s)' % launch_log.name, flush=True)
        tail = LaunchLogTail(launch_log.name, sys.stdout, out_lock)
        if not wait_for_peers(CELL_START_TIMEOUT, launch, lambda: tail.ended_nodes):
            return cell_not_up(launch, launch_log, tail)
        watch = CellWatch()
        if not watch.connect(10.0):
            print('== the gripper goals, the suction output and the arm\'s state may not all be seen', flush=True)
        if tail.ended_nodes:
            return cell_not_up(launch, launch_log, tail)
        print('== running transfer_cell', flush=True)
        task = subprocess.Popen(['stdbuf', '-oL', '-eL', 'rosrun', PACKAGE, 'transfer_cell'], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env, text=True, bufsize=1)
        signals.task = task
        read_task_lines(task, lines, out_lock)
        code = task.wait()
        if code < 0:
            # ended by a signal it could not take, as a shell would show it
            code = 128 - code
        signals.task = None
        if signals.received:
            raise Interrupted(signals.received[0])
        watch.settle()
        tail.stop()
        ok, text = verdict(code, lines, watch)
        print(text, flush=True)
        if rviz and launch.poll() is None:
            print('== rviz shows the cell; close it or press Ctrl-C to end', flush=True)
            try:
                launch.wait()
            except Interrupted:
                pass
        if code != 0:
            return code
        return 0 if ok else 1
    except Interrupted as e:
        if tail is not None:
            tail.stop()
        print('Pick-and-place cycle interrupted (%s)' % e, flush=True)
        return 128 + e.sig
    finally:
        # Nothing may cut the cell's stop short
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if launch is not None:
            stop(launch)
        if tail is not None:
            # the cell's lines while it stops are no part of the run
            tail.stop(show=False)
        if launch_log is not None:
            launch_log.close()


def read_task_lines(task, lines, out_lock):
    for line in task.stdout:
        with out_lock:
            sys.stdout.write(line)
            sys.stdout.flush()
        if line.strip():
            lines.append(line.strip())


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
