"""Starts and stops the simulated cell on a ROS master of its own (the demo and the cycle benchmark), and
watches what the cell does while the task node runs."""
import os
import signal
import socket
import subprocess
import sys
import threading
import re
import time
import xml.etree.ElementTree as ET

PACKAGE = 'collision_avoidance_pick_and_place'
# Every node of the cell writes to the launch log, each line marked with the node's name
NODE_LINE_FORMAT = '[${severity}] [${time}] [${node}]: ${message}'
NODE_LINE = re.compile(r'^\[ *(WARN|ERROR|FATAL)\] \[([0-9.]+)\] \[([^\]]+)\]: (.*)$')
ANSI = re.compile(r'\x1b\[[0-9;]*m|\x1b\][^\x07]*\x07')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for_peers(timeout, launch=None, given_up=None):
    """Waits until the planning node, the recognition service and the gripper action are offered; gives up
    at once when the launch process has ended or given_up() returns true."""
    import rosgraph
    master = rosgraph.Master('/cell_runner')
    deadline = time.time() + timeout
    while (time.time() < deadline and (launch is None or launch.poll() is None)
           and not (given_up is not None and given_up())):
        try:
            state = master.getSystemState()
            services = {name for name, _ in state[2]}
            topics = {name for name, _ in state[0]}
            if ({'/target_recognition', '/plan_kinematic_path'} <= services
                    and '/grasp_execution_action/status' in topics):
                return True
        except (socket.error, OSError, rosgraph.masterapi.Error):
            pass
        time.sleep(0.2)
    return False


def stop(proc, timeout=15.0):
    if proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGINT)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def start_cell(args, log_name):
    """Starts simulated_cell.launch without the task node on a fresh master; this process's
    environment then points at that master. Returns the launch process, its log file and the
    environment."""
    port = free_port()
    os.environ.update(ROS_MASTER_URI='http://127.0.0.1:%d' % port, ROS_HOSTNAME='127.0.0.1')
    env = dict(os.environ)
    log_dir = env.get('ROS_LOG_DIR', '/tmp')
    os.makedirs(log_dir, exist_ok=True)
    launch_log = open(os.path.join(log_dir, log_name), 'w')
    # --screen: a node's start-up lines come before anyone could subscribe to /rosout, so they are in this log only
    launch = subprocess.Popen(['roslaunch', '--screen', '-p', str(port), PACKAGE, 'simulated_cell.launch',
                               'run_task:=false'] + list(args), stdout=launch_log, stderr=subprocess.STDOUT,
                              env=dict(env, ROSCONSOLE_FORMAT=NODE_LINE_FORMAT, ROSCONSOLE_STDOUT_LINE_BUFFERED='1'),
                              start_new_session=True)
    return launch, launch_log, env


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
        rospy.init_node('cell_watch', anonymous=True, disable_signals=True)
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
        master = rosgraph.Master(self.me)
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                publishers = dict(master.getSystemState()[0])
            except (socket.error, OSError, rosgraph.masterapi.Error):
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
