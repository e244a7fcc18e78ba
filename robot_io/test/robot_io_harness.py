"""Shared pieces of the robot_io checkers: programs started as child processes with their log
lines read from their output, a grasp action client, and a watcher of "/io_states".

The programs are started by the checkers rather than by the .test files so that every log line
arrives complete, in order, with its level and logger, also from a program that ends at once.
"""
import collections
import ctypes
import os
import re
import signal
import subprocess
import threading
import time

import actionlib
import roslib.packages
import rospy
from actionlib_msgs.msg import GoalID, GoalStatus
from rosgraph_msgs.msg import Clock
from object_manipulation_msgs.msg import (GraspHandPostureExecutionAction, GraspHandPostureExecutionActionGoal,
                                         GraspHandPostureExecutionActionResult, GraspHandPostureExecutionGoal)
from ur_msgs.msg import IOStates
from ur_msgs.srv import SetIO

LogLine = collections.namedtuple('LogLine', 'level logger time message')

NODE = 'grasp_execution_action_node'
LOGGER = 'ros.robot_io'
PRE_GRASP = GraspHandPostureExecutionGoal.PRE_GRASP
GRASP = GraspHandPostureExecutionGoal.GRASP
RELEASE = GraspHandPostureExecutionGoal.RELEASE

_PR_SET_PDEATHSIG = 1
_FIELD_SEPARATOR = '|'
_LOG_FORMAT = _FIELD_SEPARATOR.join(['${severity}', '${logger}', '${time}', '${message}'])
# rosconsole colours its lines even when they go to a pipe
_COLOUR = re.compile(r'\x1b\[[0-9;]*m')
# function and pin of the request that marks how far the stand-in's lines have been read
_PROBE = -1
_SET_REQUEST = re.compile(r'Set request fun (-?\d+), pin (-?\d+), state (\S+?)(?::| refused)')


def _die_with_parent():
    # a checker stopped by its time limit must not leave servers behind on the next test's master
    ctypes.CDLL('libc.so.6', use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def wait_until(predicate, timeout, what):
    """Polls `predicate` until it returns something true; fails the test after `timeout` s.
    `what` names the awaited condition, or is called for that name when the wait fails."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError('timed out after %.1f s waiting for %s' % (timeout, what() if callable(what) else what))
        time.sleep(0.02)


class Program(object):
    """One program of the workspace running as a child process, with its log lines."""

    def __init__(self, package, executable, args=(), extra_env=None):
        paths = roslib.packages.find_node(package, executable)
        if not paths:
            raise AssertionError('program %s of %s not found' % (executable, package))
        env = dict(os.environ)
        env.update({'ROSCONSOLE_FORMAT': _LOG_FORMAT, 'ROSCONSOLE_STDOUT_LINE_BUFFERED': '1'})
        env.update(extra_env or {})
        self.name = executable
        self._lines = []
        self._lock = threading.Lock()
        self._process = subprocess.Popen([paths[0]] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, env=env, preexec_fn=_die_with_parent,
                                         universal_newlines=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self._process.stdout:
            text = _COLOUR.sub('', raw.rstrip('\n'))
            fields = text.split(_FIELD_SEPARATOR, 3)
            try:
                # on a simulated clock the time field reads "<wall time>, <ROS time>"
                line = LogLine(fields[0].strip(), fields[1], float(fields[2].split(',')[-1]), fields[3])
            except (IndexError, ValueError):
                line = LogLine('', '', 0.0, text)
            with self._lock:
                self._lines.append(line)

    def lines(self, logger=None, since=0):
        """Log lines from index `since` on, only those of `logger` when given."""
        with self._lock:
            return [l for l in self._lines[since:] if logger is None or l.logger == logger]

    def count(self):
        with self._lock:
            return len(self._lines)

    def messages(self, logger=None, since=0):
        return [l.message for l in self.lines(logger, since)]

    def wait_line(self, matches, what, timeout=10.0, since=0):
        """Waits for a line for which `matches(line)` is true; returns the line."""
        def find():
            found = next((l for l in self.lines(since=since) if matches(l)), None)
            if found is None and self._process.poll() is not None:
                self._reader.join(5.0)
                found = next((l for l in self.lines(since=since) if matches(l)), None)
                if found is None:
                    raise AssertionError('%s ended with code %d before %s; its lines: %s' %
                                         (self.name, self._process.returncode, what, self.messages(since=since)))
            return found
        return wait_until(find, timeout, lambda: '%s from %s (its lines: %s)' % (what, self.name,
                                                                                 self.messages(since=since)))

    def wait_message(self, message, timeout=10.0, since=0):
        """Waits for a line whose message ends with `message`; returns the line."""
        return self.wait_line(lambda l: l.message.endswith(message), '"%s"' % message, timeout, since)

    def set_requests(self, since=0):
        """(fun, pin, state) of every "/set_io_state" request the I/O stand-in logged from line
        `since` up to now. A request that the stand-in refuses and logs is sent first: once its
        line is read, so are the lines of every request answered before it."""
        rospy.ServiceProxy('/set_io_state', SetIO)(fun=_PROBE, pin=_PROBE, state=0.0)
        probe = 'Set request fun %d, pin %d,' % (_PROBE, _PROBE)
        self.wait_line(lambda l: l.message.startswith(probe), 'the probe request', since=since)
        found = []
        for message in self.messages(since=since):
            if message.startswith(probe):
                break
            match = _SET_REQUEST.search(message)
            if match:
                found.append((int(match.group(1)), int(match.group(2)), float(match.group(3))))
        return found

    def poll(self):
        return self._process.poll()

    def signal(self, number):
        self._process.send_signal(number)

    def wait_exit(self, timeout=10.0):
        wait_until(lambda: self._process.poll() is not None, timeout, '%s to end' % self.name)
        self._reader.join(5.0)
        return self._process.returncode

    def stop(self, timeout=10.0):
        """Interrupts the program as Ctrl-C would and returns its exit code."""
        if self._process.poll() is None:
            # a stopped program takes the interrupt only once it runs again
            self._process.send_signal(signal.SIGCONT)
            self._process.send_signal(signal.SIGINT)
        try:
            return self.wait_exit(timeout)
        finally:
            if self._process.poll() is None:
                self._process.kill()
                self._process.wait()


def io_simulator(node='io_simulator', **settings):
    """Starts the I/O stand-in as `node` with the given private parameters and waits until it serves."""
    # private parameters of an earlier stand-in would stay on the parameter server otherwise
    if rospy.has_param('/' + node):
        rospy.delete_param('/' + node)
    for key, value in settings.items():
        rospy.set_param('/%s/%s' % (node, key), value)
    program = Program('io_simulator', 'io_simulator', ['__name:=' + node])
    if settings.get('service_start_delay', 0.0) == 0.0:
        program.wait_message('Serving /set_io_state')
    return program


def vacuum_driver(ns=None):
    return Program('robot_io', 'vacuum_tool_driver', ['__ns:=' + ns] if ns else [])


def mock_driver(ns=None, extra_env=None):
    return Program('robot_io', 'mock_tool_driver', ['__ns:=' + ns] if ns else [], extra_env)


def prefixed(messages, ns=''):
    """The lines of a gripper server started in namespace `ns`: its resolved name, then the text."""
    return ['%s/%s%s' % (ns.rstrip('/'), NODE, m) for m in messages]


def set_driver_parameters(ns='/', **values):
    for key, value in values.items():
        rospy.set_param(ns.rstrip('/') + '/' + key, value)


class GraspClient(object):
    """A plain action client of "grasp_execution_action".

    It follows the goal handle itself: rospy's simple client drops a transition that arrives before its
    send_goal has returned, so a goal that a fast server ends at once could look unfinished for ever."""

    def __init__(self, ns='', server_timeout=15.0):
        self.feedback_count = 0
        self.handle = None
        self.client = actionlib.ActionClient(ns.rstrip('/') + '/grasp_execution_action', GraspHandPostureExecutionAction)
        if not self.client.wait_for_server(rospy.Duration(server_timeout)):
            raise AssertionError('no grasp action server in "%s"' % ns)

    def _count_feedback(self, _handle, _feedback):
        self.feedback_count += 1

    def send(self, value, max_contact_force=0.0):
        goal = GraspHandPostureExecutionGoal(goal=value, max_contact_force=max_contact_force)
        self.handle = self.client.send_goal(goal, feedback_cb=self._count_feedback)

    def cancel(self):
        self.handle.cancel()

    def wait(self, timeout=10.0):
        """Final state and result of the goal sent last."""
        wait_until(lambda: self.handle.get_comm_state() == actionlib.CommState.DONE, timeout, 'the goal to finish')
        return self.handle.get_goal_status(), self.handle.get_result()

    def run(self, value, max_contact_force=0.0, timeout=10.0):
        self.send(value, max_contact_force)
        return self.wait(timeout)

    def wait_active(self, timeout=5.0):
        wait_until(lambda: self.handle.get_goal_status() == GoalStatus.ACTIVE, timeout, 'the goal to become active')


class GoalBurst(object):
    """Sends goals on the action's goal topic as fast as the publisher takes them, each with an id of its own, and
    records the end state of each from the action's results. The publisher's queue holds more goals than a burst
    sends, so every goal leaves this process; what the server does with it is what the results show."""

    def __init__(self, ns=''):
        action = ns.rstrip('/') + '/grasp_execution_action'
        # rospy shares one publication of a topic among the publishers of a process, and each of its connections
        # keeps the queue it was made with: beside an action client of this process (a queue of 10), the goals of a
        # burst would be dropped whenever they leave slower than they are sent
        if rospy.topics.get_topic_manager().has_publication(rospy.resolve_name(action + '/goal')):
            raise AssertionError('%s/goal is published in this process already: a burst needs a publication of '
                                 'its own' % action)
        self.ends = {}
        self._lock = threading.Lock()
        self._results = rospy.Subscriber(action + '/result', GraspHandPostureExecutionActionResult, self._store,
                                         queue_size=None)
        self._goals = rospy.Publisher(action + '/goal', GraspHandPostureExecutionActionGoal, queue_size=100000)
        self._cancels = rospy.Publisher(action + '/cancel', GoalID, queue_size=100)
        wait_until(lambda: all(t.get_num_connections() > 0 for t in (self._goals, self._results, self._cancels)), 15.0,
                   'the goal, cancel and result topics of %s to connect' % action)

    def _store(self, message):
        with self._lock:
            self.ends[message.status.goal_id.id] = message.status.status

    def send(self, values, prefix):
        """Sends one goal per value; returns their ids in the order sent."""
        ids = []
        for k, value in enumerate(values):
            message = GraspHandPostureExecutionActionGoal()
            message.goal_id.id = '%s_%d' % (prefix, k)
            message.goal_id.stamp = rospy.Time.now()
            message.goal.goal = value
            self._goals.publish(message)
            ids.append(message.goal_id.id)
        return ids

    def cancel_all(self):
        self._cancels.publish(GoalID())

    def missing(self, ids):
        with self._lock:
            return [i for i in ids if i not in self.ends]

    def wait_ends(self, ids, timeout):
        """The end state of every goal in `ids`, in their order; fails naming how many have none."""
        wait_until(lambda: not self.missing(ids), timeout,
                   lambda: 'the ends of %d goals, %d of them without one' % (len(ids), len(self.missing(ids))))
        with self._lock:
            return [self.ends[i] for i in ids]

    def close(self):
        self._results.unregister()
        self._goals.unregister()
        self._cancels.unregister()


class SimulatedClock(object):
    """Publishes "/clock" from a thread, starting at `start` and going on by `rate` simulated seconds per real
    second (0: it stands)."""

    def __init__(self, rate, start=100.0):
        self._rate = rate
        self._start = start
        self._publisher = rospy.Publisher('/clock', Clock, queue_size=1)
        self._started = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def now(self):
        return self._start + self._rate * (time.monotonic() - self._started)

    def _run(self):
        while not self._stop.wait(0.005):
            self._publisher.publish(Clock(clock=rospy.Time.from_sec(self.now())))

    def close(self):
        self._stop.set()
        self._thread.join()
        self._publisher.unregister()


class IoStatesWatcher(object):
    """Keeps the latest "/io_states" message."""

    def __init__(self):
        self.latest = None
        self.received = 0
        self._subscriber = rospy.Subscriber('/io_states', IOStates, self._store, queue_size=1)

    def _store(self, message):
        self.latest = message
        self.received += 1

    def next_outputs(self, timeout=5.0):
        """The output states of the first message that arrives from now on, indexed by pin."""
        seen = self.received
        wait_until(lambda: self.received > seen, timeout, 'a new /io_states message')
        return [d.state for d in self.latest.digital_out_states]

    def output(self, pin):
        if self.latest is None or pin >= len(self.latest.digital_out_states):
            return None
        return self.latest.digital_out_states[pin].state

    def wait_output(self, pin, state, timeout=5.0):
        wait_until(lambda: self.output(pin) == state, timeout, 'output %d to be %s on /io_states' % (pin, state))

    def close(self):
        self._subscriber.unregister()
