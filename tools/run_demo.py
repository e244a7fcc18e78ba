#!/usr/bin/python3
"""Runs one simulated pick-and-place cycle: starts the simulated cell on a ROS master of its own, runs
transfer_cell in the foreground, prints its lines beside the WARN, ERROR and FATAL lines of the cell's other
nodes (marked with the node's name, from their start on) and roslaunch's notice of a node that ended, then a
closing verdict, and ends every process it started, on every way out.

The verdict is success only when transfer_cell exited with 0, its lines show the box placed and the arm back
at the wait pose, the gripper's last goal was a release that succeeded, the suction output (if any) is off and
the arm stands at the wait pose. Exit status: transfer_cell's when it is not 0; 0 only on a verdict of
success; 1 when the cycle failed otherwise, the cell did not come up or a node of the cell ended before the
cycle began; 2 for an argument the demo refuses; 128 + the signal number when ended by SIGINT, SIGTERM, SIGHUP
or SIGQUIT.

Arguments are roslaunch arguments of simulated_cell.launch (box_x:=0.5 rviz:=true ...), but for run_task,
which the demo sets itself. Called by ./cell demo.
"""
import contextlib
import os
import re
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

from cell_runner import (ANSI, PACKAGE, CellWatch, LaunchLogTail, become_subreaper, cycle_faults, end_cell,
                         ended_with_this_process, named_state, start_cell, timed_master, wait_for_peers)

# a console line of the task node: "[ INFO] [stamp]: text", maybe in colour codes
LINE = re.compile(r'\[ *(?:DEBUG|INFO|WARN|ERROR|FATAL)\] \[[0-9.]+\]: (.*)$')
# A terminal that closes sends SIGHUP, Ctrl-\ sends SIGQUIT: each ends the demo as SIGINT and SIGTERM do
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# How long transfer_cell has, from the first signal passed on to it, to release the box and end before it is
# killed [s]: its own ending takes seconds
TASK_END_TIMEOUT = 30.0
# How long the cell has to offer its planning node, recognition service and gripper [s]
CELL_START_TIMEOUT = 120.0
LAUNCH_ARGUMENT = re.compile(r'^[A-Za-z][A-Za-z0-9_]*$')


class Interrupted(Exception):
    def __init__(self, sig):
        Exception.__init__(self, signal.Signals(sig).name)
        self.sig = sig


class Refused(Exception):
    pass


class Console(object):
    """The demo's standard output. A terminal that hung up, or a reader that went away, must not keep the demo
    from ending the cell: once a write fails, the demo's output goes to /dev/null."""

    def __init__(self, stream):
        self.stream = stream
        self.gone = False

    def write(self, text):
        if self.gone:
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            self.gone = True
            devnull = os.open(os.devnull, os.O_WRONLY)
            for fd in (1, 2):
                os.dup2(devnull, fd)
            os.close(devnull)

    def flush(self):
        pass

    def line(self, text):
        self.write(text + '\n')


class Signals(object):
    """SIGINT, SIGTERM, SIGHUP and SIGQUIT. While transfer_cell runs, each is passed on to it (it may hold the
    box and must release it while the gripper still runs) and its lines are read to the end; should it not end
    within TASK_END_TIMEOUT of the first, it is killed. At other times the first ends the demo: at once within
    a wait (see waiting), else at the next check. While the cell stops, one more sets hurry, which cuts the
    stop's waits short. One that the demo's starter ignored (nohup, a script's background job) stays ignored,
    by the demo and by the task node."""

    def __init__(self, console, out_lock):
        self.console = console
        self.out_lock = out_lock
        self.task = None
        self.received = []
        self.interruptible = False
        self.stopping = False
        self.passed = threading.Event()
        self.hurry = threading.Event()
        for sig in ENDING_SIGNALS:
            if signal.getsignal(sig) != signal.SIG_IGN:
                signal.signal(sig, self.on_signal)

    def on_signal(self, sig, _frame):
        self.received.append(sig)
        if self.stopping:
            self.hurry.set()
        elif self.task is not None:
            self.pass_on(sig)
        elif self.interruptible:
            raise Interrupted(sig)

    def pass_on(self, sig):
        task = self.task
        if task.poll() is not None:
            return
        self.passed.set()
        if len(self.received) < 3:
            # Ctrl-C in the terminal reaches it by itself; once more does no harm
            task.send_signal(sig)
        else:
            task.kill()

    def running(self, task):
        """From now on signals go to the task node; one that came just before it started goes to it too"""
        self.task = task
        threading.Thread(target=self.end_in_time, args=(task,), daemon=True).start()
        if self.received:
            self.pass_on(self.received[0])

    def end_in_time(self, task):
        # a thread of its own, waiting from the start: a signal handler must not start one
        self.passed.wait()
        deadline = time.monotonic() + TASK_END_TIMEOUT
        while task.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        if task.poll() is None:
            with self.out_lock:
                self.console.line('== transfer_cell did not end within %g s of the signal: killed' % TASK_END_TIMEOUT)
            task.kill()

    def check(self):
        if self.received:
            raise Interrupted(self.received[0])

    @contextlib.contextmanager
    def waiting(self):
        """A wait that a signal ends at once, even inside a call to a master that does not answer. Only code that
        starts no thread waits so: an exception raised while a thread starts breaks Python's own list of them."""
        self.check()
        self.interruptible = True
        try:
            yield
        finally:
            self.interruptible = False
        self.check()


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
        # roslaunch drops such an argument with no more than a line
        if not sep or not LAUNCH_ARGUMENT.match(name) or ':=' in value:
            raise Refused("'%s' is not an argument of the cell: they are written name:=value, with a name of %s"
                          % (arg, ', '.join(sorted(known))))
        if not value.strip():
            # roslaunch would take the argument's default
            raise Refused("'%s' gives %s no value" % (arg, name))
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
    import rosgraph
    master = timed_master('/cell_demo')

    def param(key, default):
        try:
            return master.getParam(key)
        except (OSError, rosgraph.masterapi.Error):
            return default

    wait_name = param('/transfer_cell/wait_pose_name', 'wait')
    try:
        wait_pose = named_state(param('/robot_description_semantic', '<robot/>'), wait_name)
    except Exception:
        wait_pose = None
    goals, joints, suction = watch.outcome()
    faults = cycle_faults(code, log_texts(lines), wait_name, goals, joints, wait_pose, suction)
    if not faults:
        return True, 'Pick-and-place cycle succeeded'
    return False, 'Pick-and-place cycle failed: ' + '; '.join(faults)


def cell_not_up(launch, master, launch_log, tail, console):
    tail.stop()
    if tail.ended_nodes:
        console.line('== the cell did not come up: %s ended before the cycle began; see %s'
                     % (', '.join(tail.ended_nodes), launch_log.name))
    elif master.poll() is not None:
        console.line('== the cell did not come up: its ROS master ended before the cycle began; see %s'
                     % launch_log.name)
    else:
        console.line('== the cell did not come up; see %s' % launch_log.name)
    if launch.poll() is not None:
        # roslaunch refused it: its reason is the end of its log, from its error on
        launch_log.flush()
        with open(launch_log.name, errors='replace') as log:
            end = log.readlines()[-30:]
        errors = [i for i, line in enumerate(end) if 'RLException' in line]
        console.write(''.join(end[errors[-1] if errors else -5:]))
    return 1


def end_task(task, hurry):
    """Ends a task node that still runs on a way out that did not wait for it: SIGTERM, which it takes as a
    signal to release the box, then SIGKILL after TASK_END_TIMEOUT."""
    task.terminate()
    try:
        task.wait(TASK_END_TIMEOUT if not hurry.is_set() else 0.1)
    except subprocess.TimeoutExpired:
        task.kill()
        task.wait()


def main(args):
    console = Console(sys.stdout)
    try:
        rviz, launch_args = demo_arguments(args, launch_file())
        reason = rviz_missing() if rviz else None
        if reason:
            raise Refused(reason)
    except Refused as e:
        console.line('== %s' % e)
        return 2
    # the nodes that roslaunch leaves behind fall to this process, which ends them
    become_subreaper()
    out_lock = threading.Lock()
    signals = Signals(console, out_lock)
    launch = master = launch_log = tail = task = None
    lines = []
    try:
        try:
            launch, master, launch_log, env = start_cell(launch_args + ['rviz:=%s' % str(rviz).lower()],
                                                         'cell_demo')
        except RuntimeError as e:
            console.line('== the cell did not come up: %s' % e)
            return 1
        console.line('== starting the simulated cell (its nodes log to %s)' % launch_log.name)
        tail = LaunchLogTail(launch_log.name, console, out_lock)
        with signals.waiting():
            up = wait_for_peers(CELL_START_TIMEOUT, (launch, master), lambda: tail.ended_nodes)
        if not up:
            return cell_not_up(launch, master, launch_log, tail, console)
        watch = CellWatch()
        with signals.waiting():
            connected = watch.connect(10.0)
        if not connected:
            console.line('== the gripper goals, the suction output and the arm\'s state may not all be seen')
        if tail.ended_nodes or master.poll() is not None:
            return cell_not_up(launch, master, launch_log, tail, console)
        signals.check()
        console.line('== running transfer_cell')
        task = subprocess.Popen(ended_with_this_process(['stdbuf', '-oL', '-eL', 'rosrun', PACKAGE, 'transfer_cell']),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                text=True, bufsize=1)
        signals.running(task)
        read_task_lines(task, lines, out_lock, console)
        code = task.wait()
        signals.task = None
        if code < 0:
            # ended by a signal it could not take, as a shell would show it
            code = 128 - code
        signals.check()
        watch.settle()
        tail.stop()
        ok, text = verdict(code, lines, watch)
        signals.check()
        console.line(text)
        if rviz and launch.poll() is None:
            console.line('== rviz shows the cell; close it or press Ctrl-C to end')
            try:
                with signals.waiting():
                    while launch.poll() is None:
                        time.sleep(0.2)
            except Interrupted:
                pass
        if code != 0:
            return code
        return 0 if ok else 1
    except Interrupted as e:
        if tail is not None:
            tail.stop()
        console.line('Pick-and-place cycle interrupted (%s)' % e)
        return 128 + e.sig
    finally:
        # nothing may cut the cell's stop short; a further signal only hurries it
        signals.stopping = True
        if task is not None and task.poll() is None:
            end_task(task, signals.hurry)
        left = end_cell(launch, signals.hurry, keep=[task.pid] if task is not None else [])
        if left:
            console.line('== processes of the cell that did not end: %s' % ' '.join(map(str, left)))
        if tail is not None:
            # the cell's lines while it stops are no part of the run
            tail.stop(show=False)
        if launch_log is not None:
            launch_log.close()


def read_task_lines(task, lines, out_lock, console):
    for line in task.stdout:
        with out_lock:
            console.write(line)
        if line.strip():
            lines.append(line.strip())


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
