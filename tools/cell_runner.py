"""Starts and stops the simulated cell on a ROS master of its own (the demo and the cycle benchmark), and
watches what the cell does while the task node runs."""
import ctypes
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
import xmlrpc.client

PACKAGE = 'collision_avoidance_pick_and_place'
# Every node of the cell writes to the launch log, each line marked with the node's name
NODE_LINE_FORMAT = '[${severity}] [${time}] [${node}]: ${message}'
NODE_LINE = re.compile(r'^\[ *(WARN|ERROR|FATAL)\] \[([0-9.]+)\] \[([^\]]+)\]: (.*)$')
ANSI = re.compile(r'\x1b\[[0-9;]*m|\x1b\][^\x07]*\x07')


# How long the master may take to answer one call before it counts as not answering [s]
MASTER_CALL_TIMEOUT = 5.0


class _TimedTransport(xmlrpc.client.Transport):
    def __init__(self, timeout):
        xmlrpc.client.Transport.__init__(self)
        self.timeout = timeout

    def make_connection(self, host):
        connection = xmlrpc.client.Transport.make_connection(self, host)
        connection.timeout = self.timeout
        return connection


def timed_master(caller_id):
    """The master of ROS_MASTER_URI, whose calls raise socket.timeout when it does not answer within
    MASTER_CALL_TIMEOUT (one that was stopped, SIGSTOP, would hold them for good)"""
    import rosgraph
    handle = rosgraph.Master(caller_id)
    handle.handle = xmlrpc.client.ServerProxy(handle.master_uri, transport=_TimedTransport(MASTER_CALL_TIMEOUT))
    return handle


def wait_for_peers(timeout, processes=(), given_up=None):
    """Waits until the planning node, the recognition service and the gripper action are offered; gives up
    at once when one of the processes (roslaunch, the master) has ended or given_up() returns true."""
    import rosgraph
    master = timed_master('/cell_runner')
    deadline = time.time() + timeout
    while (time.time() < deadline and all(p.poll() is None for p in processes)
           and not (given_up is not None and given_up())):
        try:
            state = master.getSystemState()
            services = {name for name, _ in state[2]}
            topics = {name for name, _ in state[0]}
            if ({'/target_recognition', '/plan_kinematic_path'} <= services
                    and '/grasp_execution_action/status' in topics):
                return True
        except (socket.error, OSError, xmlrpc.client.Fault, rosgraph.masterapi.Error):
            pass
        time.sleep(0.2)
    return False


# roslaunch's own bounds for a node that does not end on SIGINT, and then on SIGTERM, before it kills it [s]
NODE_SIGINT_TIMEOUT = 5.0
NODE_SIGTERM_TIMEOUT = 2.0
# How long roslaunch may take to end the cell: the nodes side by side, then rosout and the master one after the
# other, each within those bounds, and a margin [s]
LAUNCH_STOP_TIMEOUT = 3 * (NODE_SIGINT_TIMEOUT + NODE_SIGTERM_TIMEOUT) + 5.0
# How long a process still there after roslaunch is given for SIGTERM, and then for SIGKILL [s]
LEFT_SIGTERM_TIMEOUT = 3.0
LEFT_SIGKILL_TIMEOUT = 5.0

_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this process the one that the processes below it fall to when their parent ends. roslaunch starts
    every node in a session of its own, so a node that outlives roslaunch would otherwise be lost to init; this
    way it stays below this process, where processes_below finds it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), 'prctl(PR_SET_CHILD_SUBREAPER) failed')


def ended_with_this_process(command):
    """The command, run so that it gets SIGTERM when this process ends, however this process ends"""
    return ['setpriv', '--pdeathsig', 'SIGTERM', '--'] + list(command)


# How long a ROS master may take to start and state its URI [s]
MASTER_START_TIMEOUT = 20.0


def serve_master(log_name):
    """Runs a ROS master on a port that the system picks as it binds the master's socket, and writes the
    master's URI as the first line of standard output; what it prints later goes to standard error, its log to
    log_name in ROS_LOG_DIR. A port picked before the master binds it may be taken in between by any other
    program's server, and that one would then answer in the master's place. Ends on SIGINT or SIGTERM."""
    import logging
    import rosgraph.roslogging
    import rosmaster.master
    # in a session of its own, the master hears only the cell's stop and its starter's end: a signal that the demo's
    # starter ignored (nohup, a script's background job) must not keep it running
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    rosgraph.roslogging.configure_logging('rosmaster', logging.DEBUG, filename=log_name)
    master = rosmaster.master.Master(0)
    master.start()
    sys.stdout.write(master.uri + '\n')
    sys.stdout.flush()
    os.dup2(2, 1)
    try:
        while master.ok():
            time.sleep(0.1)
    except KeyboardInterrupt:
        pass
    finally:
        master.stop()


def start_master(env, log):
    """Starts serve_master in a session of its own, so that the terminal's Ctrl-C does not reach it, and ended
    when this process ends; what it prints goes to the file log, its own log beside it. Returns the process and
    its URI; raises RuntimeError when it states none within MASTER_START_TIMEOUT."""
    log_name = re.sub(r'\.log$', '', os.path.basename(log.name)) + '_master.log'
    master = subprocess.Popen(ended_with_this_process([sys.executable, os.path.abspath(__file__), '--master',
                                                       log_name]),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, start_new_session=True,
                              env=env)
    deadline = time.monotonic() + MASTER_START_TIMEOUT
    said = b''
    while not said.endswith(b'\n') and time.monotonic() < deadline:
        if select.select([master.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
            more = os.read(master.stdout.fileno(), 4096)
            if not more:
                break
            said += more
    master.stdout.close()
    uri = said.decode(errors='replace').strip()
    if not re.match(r'^http://[^/]+:[0-9]+/?$', uri):
        master.kill()
        master.wait()
        raise RuntimeError('the ROS master did not start; see %s' % log.name)
    return master, uri


def start_cell(args, log_prefix):
    """Starts a ROS master of its own and simulated_cell.launch without the task node on it; this process's
    environment then points at that master. Should this process end before it ends the cell, the master and
    roslaunch get SIGTERM, and roslaunch ends the cell. Every run logs to a file of its own,
    <log_prefix>_<date>-<time>_<pid>.log in ROS_LOG_DIR, and <log_prefix>_launch.log there links to the newest.
    Returns the launch process, the master's process, the launch log file and the environment; raises
    RuntimeError when the master did not start."""
    os.environ['ROS_HOSTNAME'] = '127.0.0.1'
    log_dir = os.environ.get('ROS_LOG_DIR', '/tmp')
    os.makedirs(log_dir, exist_ok=True)
    name = '%s_%s_%d.log' % (log_prefix, time.strftime('%Y%m%d-%H%M%S'), os.getpid())
    launch_log = open(os.path.join(log_dir, name), 'x')
    newest = os.path.join(log_dir, log_prefix + '_launch.log')
    link = '%s.%d' % (newest, os.getpid())
    try:
        os.symlink(name, link)
        os.replace(link, newest)
    except OSError:
        pass
    try:
        master, os.environ['ROS_MASTER_URI'] = start_master(dict(os.environ), launch_log)
    except RuntimeError:
        launch_log.close()
        raise
    env = dict(os.environ)
    # --screen: a node's start-up lines come before anyone could subscribe to /rosout, so they are in this log only
    command = ['roslaunch', '--screen', '--sigint-timeout', str(NODE_SIGINT_TIMEOUT),
               '--sigterm-timeout', str(NODE_SIGTERM_TIMEOUT), PACKAGE, 'simulated_cell.launch', 'run_task:=false']
    launch = subprocess.Popen(ended_with_this_process(command + list(args)), stdin=subprocess.DEVNULL,
                              stdout=launch_log, stderr=subprocess.STDOUT, start_new_session=True,
                              env=dict(env, ROSCONSOLE_FORMAT=NODE_LINE_FORMAT, ROSCONSOLE_STDOUT_LINE_BUFFERED='1'))
    return launch, master, launch_log, env


def _process_table():
    """{pid: (parent pid, state letter)} of every process, from /proc"""
    table = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name) as f:
                stat = f.read()
        except OSError:
            continue
        # the command name, in parentheses, may hold blanks and parentheses of its own
        fields = stat[stat.rindex(')') + 2:].split()
        table[int(name)] = (int(fields[1]), fields[0])
    return table


def processes_below(root=None, keep=()):
    """The pids of the live processes below root (this process by default). Ended children of this process that
    are not in keep (the pids of Popen objects, which their own wait reaps) are reaped on the way."""
    me = os.getpid()
    root = me if root is None else root
    table = _process_table()
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    below, todo = [], list(children.get(root, []))
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        if table[pid][1] != 'Z':
            below.append(pid)
        elif table[pid][0] == me and pid not in keep:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
    return below


def _signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def _hurried(hurry):
    return hurry is not None and hurry.is_set()


def end_cell(launch, hurry=None, keep=()):
    """Ends roslaunch, and then every process still below this one, each step within its bound. roslaunch gets
    SIGINT and ends its nodes itself, with SIGTERM and SIGKILL after its own time-outs for a node that does not
    end; what is left after it (the master, which start_cell started before roslaunch, a node started while
    roslaunch stopped, the nodes of a roslaunch that did not end in time) gets SIGTERM and then SIGKILL. hurry: an event that, once set, cuts every wait short and goes to
    SIGKILL. keep: pids of the caller's Popen objects. Returns the pids of the processes still there."""
    keep = set(keep) | ({launch.pid} if launch is not None else set())
    if launch is not None and launch.poll() is None:
        try:
            os.killpg(launch.pid, signal.SIGINT)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + LAUNCH_STOP_TIMEOUT
        while launch.poll() is None and time.monotonic() < deadline and not _hurried(hurry):
            time.sleep(0.1)
        if launch.poll() is None:
            launch.kill()
            launch.wait()
    left = processes_below(keep=keep)
    for sig, timeout in ((signal.SIGTERM, LEFT_SIGTERM_TIMEOUT), (signal.SIGKILL, LEFT_SIGKILL_TIMEOUT)):
        if not left:
            break
        sig = signal.SIGKILL if _hurried(hurry) else sig
        _signal_all(left, sig)
        # a stopped process acts on SIGTERM only once it runs again
        _signal_all(left, signal.SIGCONT)
        deadline = time.monotonic() + timeout
        left = processes_below(keep=keep)
        while left and time.monotonic() < deadline and (sig == signal.SIGKILL or not _hurried(hurry)):
            time.sleep(0.1)
            left = processes_below(keep=keep)
    return left


GRASP, RELEASE = 2, 3
JOINT_TOLERANCE = 0.01  # [rad], of the arm at the wait pose
SUCCEEDED = 3  # actionlib_msgs/GoalStatus


def named_state(srdf, name):
    """The joint values of a named robot state of the semantic robot description, as a dict"""
    for state in ET.fromstring(srdf).iter('group_state'):
        if state.get('name') == name:
            return {j.get('name'): float(j.get('value')) for j in state.iter('joint')}
    return None


class LaunchLogTail(object):
    """Follows a launch log written by start_cell from its start and prints, as they are written, the WARN,
    ERROR and FATAL lines of the cell's nodes (start-up lines included), each marked with the node's name, and
    roslaunch's notices of a node that ended; ended_nodes lists the names of those nodes, in order.

    out: where the lines go; lock: held while writing a line, shared with the writer of the task node's lines."""

    # a node of the cell runs until the cell is stopped: one that finished cleanly is gone all the same
    ENDED = re.compile(r'^\[([^\]]+)\] process has (?:died|finished cleanly)|REQUIRED process \[([^\]]+)\] has died')

    def __init__(self, path, out=sys.stdout, lock=None, period=0.1):
        self.log = open(path, errors='replace')
        self.out = out
        self.out_lock = lock or threading.Lock()
        self.period = period
        self.partial = ''
        self.ended_nodes = []
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self.follow, daemon=True)
        self.thread.start()

    def follow(self):
        while not self.ended.wait(self.period):
            self.read()

    def read(self, show=True):
        shown = []
        for line in (self.partial + self.log.read()).splitlines(True):
            if not line.endswith('\n'):
                # a line still being written
                self.partial = line
                break
            self.partial = ''
            text = ANSI.sub('', line).rstrip('\n')
            match = NODE_LINE.match(text)
            ended = self.ENDED.search(text)
            if match:
                shown.append('[%5s] [%s] [%s]: %s\n' % match.groups())
            elif ended:
                shown.append('== %s\n' % text.strip('= \n'))
                self.ended_nodes.append(ended.group(1) or ended.group(2))
        if shown and show:
            with self.out_lock:
                self.out.write(''.join(shown))
                self.out.flush()

    def stop(self, show=True):
        """Stops following the log; with show, prints first what it holds up to now. Once stopped, does nothing."""
        if self.ended.is_set():
            return
        self.ended.set()
        self.thread.join()
        self.read(show)
        self.log.close()


class CellWatch(object):
    """Watches the cell from a ROS node of its own: records the gripper goals with their outcomes, the arm's
    joint states and the suction output, from which the end of a cycle is judged."""

    def __init__(self):
        import rospy
        from object_manipulation_msgs.msg import GraspHandPostureExecutionActionGoal
        from object_manipulation_msgs.msg import GraspHandPostureExecutionActionResult
        from sensor_msgs.msg import JointState
        from ur_msgs.msg import IOStates
        self.lock = threading.Lock()
        self.goals = []  # [goal id, value, final status or None]
        self.joints = None
        self.suction = None
        # the arguments of the program that watches are no remappings of this node
        rospy.init_node('cell_watch', argv=sys.argv[:1], anonymous=True, disable_signals=True)
        self.me = rospy.get_name()
        self.suction_pin = rospy.get_param('/suction_on_output_channel', 0)
        self.subs = [
            rospy.Subscriber('/grasp_execution_action/goal', GraspHandPostureExecutionActionGoal, self.on_goal,
                             queue_size=100),
            rospy.Subscriber('/grasp_execution_action/result', GraspHandPostureExecutionActionResult,
                             self.on_result, queue_size=100),
            rospy.Subscriber('/joint_states', JointState, self.on_joints, queue_size=1),
            rospy.Subscriber('/io_states', IOStates, self.on_io, queue_size=1),
        ]

    def connect(self, timeout):
        """Waits until each subscription reaches every publisher of its topic that was up when it was made"""
        import rosgraph
        master = timed_master(self.me)
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                publishers = dict(master.getSystemState()[0])
            except (socket.error, OSError, xmlrpc.client.Fault, rosgraph.masterapi.Error):
                publishers = None
            if publishers is not None and all(
                    sub.get_num_connections() >= len([n for n in publishers.get(sub.resolved_name, []) if n != self.me])
                    for sub in self.subs):
                return True
            time.sleep(0.1)
        return False

    def on_goal(self, m):
        with self.lock:
            self.goals.append([m.goal_id.id, m.goal.goal, None])

    def on_result(self, m):
        with self.lock:
            for goal in self.goals:
                if goal[0] == m.status.goal_id.id:
                    goal[2] = m.status.status

    def on_joints(self, m):
        with self.lock:
            self.joints = dict(zip(m.name, m.position))

    def on_io(self, m):
        with self.lock:
            for d in m.digital_out_states:
                if d.pin == self.suction_pin:
                    self.suction = d.state

    def outcome(self):
        """What the cell shows: (gripper goals as [value, status], joint positions, suction output or None)"""
        with self.lock:
            return [g[1:] for g in self.goals], dict(self.joints or {}), self.suction

    def settle(self, timeout=2.0):
        """Waits (up to the time-out) for the outcome of every gripper goal sent"""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if all(g[2] is not None for g in self.goals):
                    break
            time.sleep(0.05)
        # lines of the other nodes still on their way
        time.sleep(0.3)


def cycle_faults(code, texts, wait_name, goals, joints, wait_pose, suction):
    """Why a run of the task node did not end with the box placed and the arm back at the wait pose: a list of
    reasons, empty when it did. code: its exit status; texts: its log texts in order; wait_name: the name of
    the wait pose; goals: the gripper goals as [value, final status or None]; joints: the arm's last joint
    positions by name; wait_pose: the wait pose's joint values by name (None when not known); suction: the last
    suction output (None without a suction gripper)."""
    faults = []
    if code != 0:
        faults.append('transfer_cell exit code %d' % code)
    placed = [i for i, t in enumerate(texts) if t == 'Place Move 2 Succeeded']
    if not placed or 'Move %s Succeeded' % wait_name not in texts[placed[-1]:]:
        faults.append('its log does not show the box placed and the arm back at the wait pose')
    values = [g[0] for g in goals]
    if GRASP not in values:
        faults.append('the gripper was never told to grasp')
    elif values[-1] != RELEASE or goals[-1][1] != SUCCEEDED:
        faults.append('the gripper did not release the box at the end')
    if suction:
        faults.append('the suction output is still on')
    if wait_pose is None:
        faults.append("the wait pose '%s' is not in the robot's description" % wait_name)
    else:
        off = sorted(n for n, v in wait_pose.items() if n not in joints or abs(joints[n] - v) > JOINT_TOLERANCE)
        if off:
            faults.append('the arm is not at the wait pose (%s)' % ', '.join(off))
    return faults


if __name__ == '__main__' and len(sys.argv) == 3 and sys.argv[1] == '--master':
    serve_master(sys.argv[2])
