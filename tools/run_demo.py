#!/usr/bin/python3
"""Runs one simulated pick-and-place cycle: starts the simulated cell on a ROS master of its own, runs
transfer_cell in the foreground, prints its lines beside the WARN, ERROR and FATAL lines of the cell's other
nodes (marked with the node's name, from their start on) and roslaunch's notice of a node that died, then a
closing verdict, and ends every process it started.

The verdict is success only when transfer_cell exited with 0, its lines show the box placed and the arm back
at the wait pose, the gripper's last goal was a release that succeeded, the suction output (if any) is off and
the arm stands at the wait pose. Exit status: transfer_cell's when it is not 0; 0 only on a verdict of
success; 1 when the cycle failed otherwise or the cell did not come up; 128 + the signal number when
interrupted (SIGINT, SIGTERM).

Arguments are roslaunch arguments of simulated_cell.launch (box_x:=0.5 rviz:=true ...).
Called by ./cell demo.
"""
import re
import signal
import subprocess
import sys
import threading

from cell_runner import (ANSI, PACKAGE, CellWatch, LaunchLogTail, cycle_faults, named_state, start_cell, stop,
                         wait_for_peers)

# a console line of the task node: "[ INFO] [stamp]: text", maybe in colour codes
LINE = re.compile(r'\[ *(?:DEBUG|INFO|WARN|ERROR|FATAL)\] \[[0-9.]+\]: (.*)$')


class Interrupted(Exception):
    def __init__(self, sig):
        Exception.__init__(self, signal.Signals(sig).name)
        self.sig = sig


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


def main(args):
    signals = Signals()
    rviz = 'rviz:=true' in args
    out_lock = threading.Lock()
    launch = launch_log = tail = None
    lines = []
    try:
        launch, launch_log, env = start_cell(args, 'cell_demo_launch.log')
        print('== starting the simulated cell (its nodes log to %s)' % launch_log.name, flush=True)
        tail = LaunchLogTail(launch_log.name, sys.stdout, out_lock)
        if not wait_for_peers(120.0, launch):
            tail.stop()
            print('== the cell did not come up; see %s' % launch_log.name, flush=True)
            if launch.poll() is not None:
                # roslaunch refused it: its reason is the end of its log, from its error on
                launch_log.flush()
                with open(launch_log.name, errors='replace') as log:
                    end = log.readlines()[-30:]
                errors = [i for i, line in enumerate(end) if 'RLException' in line]
                sys.stdout.write(''.join(end[errors[-1] if errors else -5:]))
            return 1
        watch = CellWatch()
        if not watch.connect(10.0):
            print('== the gripper goals, the suction output and the arm\'s state may not all be seen', flush=True)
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
