#!/usr/bin/python3
"""Runs transfer_cell once against the peers that the .test file started and checks what it did.

Its console lines, the gripper goals it sent ("GOAL: <value>") and the box markers it published
("MARKER: <action> <frame>") are merged into one stream in the order they happened.

Private parameters:
  expect_exit     exit code (ignored with kill_after)
  expect_events   events that must appear in this order ("INFO: text", "ERROR: text", "GOAL: 2", ...);
                  others may come between them; an entry ending in "..." matches by its beginning
  expect_errors   when given, the ERROR lines must be exactly these (an entry ending in "..." matches
                  every line that begins with the rest of it)
  forbid_events   events that must not appear
  expect_goals    when given, every gripper goal value in order
  expect_markers  when given, every marker as "<action> <frame>" in order
  exit_after_last_goal  [min, max] seconds from the last goal to the end of the process
  kill_after      stop the node after this many seconds (it is expected to still be running)
  signal_on       [event, how] or [event, how, "moving"]: end the node when the event appears (with "moving",
                  at the first joint state after it that shows the arm moving). how: a signal name ("SIGINT",
                  "SIGTERM", "SIGHUP", "SIGQUIT"), "rosnode kill" (a shutdown request from the master), or
                  "same name" (a second transfer_cell started under the same name, which the checker ends with
                  SIGINT once it has logged "Move wait Succeeded"; the planning node is held stopped from then
                  until the node has logged that it was ended, so that the node is still where the case has it
                  when the second one, however slowly it starts, takes the name), or "SIGSTOP <node>" (that
                  peer is stopped, and continued once the run has been checked)
  ignore_signals  signals the node is started with ignored (as nohup starts a program)
  expect_second_events  with "same name": events of the second node's lines, in this order
  check_io        the suction output (pin 0 of "/io_states") is off once the node has ended
  check_still     the arm ("/joint_states") stands still from the first RELEASE goal after a GRASP on (from the
                  node's end when no GRASP was sent) until a moment after the node has ended
  delete_params   private parameters of transfer_cell removed before it starts
  set_params      parameters set before the node starts and restored after it ended; a name without a
                  leading slash is a private parameter of transfer_cell
  check_unadvertised  fail if transfer_cell ever advertises a topic other than /rosout
  name_holder     "silent" or "stubborn": before the node starts, a stand-in registers under its name and stays
                  for the run (transfer_cell_name_holder.py), answering nothing or ignoring the shutdown request
  run_timeout     seconds the node may run (default 120)
  cases           a table of runs: a list of structs, each with a "name" and any of the keys above, which
                  override the common ones for that run; the node is run once per case, in order
"""
import os
import re
import signal
import subprocess
import threading
import time
import unittest
from xmlrpc.client import ServerProxy

import rosgraph
import rosnode
import rospy
import rostest
from object_manipulation_msgs.msg import GraspHandPostureExecutionActionGoal
from sensor_msgs.msg import JointState
from ur_msgs.msg import IOStates
from visualization_msgs.msg import Marker

PKG = 'collision_avoidance_pick_and_place'
LINE = re.compile(r'^\[ ?(DEBUG|INFO|WARN|ERROR|FATAL)\] \[(\d+\.\d+)\]: (.*)$')
ANSI = re.compile(r'\x1b\[[0-9;]*m')
KEYS = ('expect_exit', 'expect_events', 'expect_errors', 'forbid_events', 'expect_goals', 'expect_markers',
        'exit_after_last_goal', 'kill_after', 'signal_on', 'delete_params', 'set_params', 'check_unadvertised',
        'run_timeout', 'check_io', 'check_still', 'expect_second_events', 'ignore_signals', 'name_holder')
GRASP = 2
RELEASE = 3
# A joint that moves less than this between two joint states stands [rad]
STILL_TOLERANCE = 1e-4
# How long after the node's end the arm is watched [s]
WATCH_AFTER_END = 1.0


def matches(expected, text):
    """An expectation ending in "..." matches every text that begins with the rest of it"""
    if expected.endswith('...'):
        return text.startswith(expected[:-3])
    return text == expected


class Recorder(object):
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()
        rospy.Subscriber('pick_and_place_marker', Marker, self.on_marker, queue_size=100)
        rospy.Subscriber('grasp_execution_action/goal', GraspHandPostureExecutionActionGoal, self.on_goal,
                         queue_size=100)
        rospy.Subscriber('/joint_states', JointState, self.on_joint_state, queue_size=100)
        rospy.Subscriber('/io_states', IOStates, self.on_io, queue_size=100)
        self.suction = None  # the latest state of the suction output, None before any

    def reset(self, trigger=None, on_trigger=None, on_motion=False):
        with self.lock:
            self.events = []  # (time, text)
            self.goal_times = []
            self.goals = []
            self.markers = []
            self.advertised = set()
            self.joint_states = []  # (time, positions)
            self.io_after = None  # the first suction state received after this moment
            self.reset_time = time.time()
            self.trigger = trigger
            self.on_trigger = on_trigger
            self.on_motion = on_motion
            self.motion_armed = False
            self.fired = None  # when the node was told to end
            self.until = None  # (event, action): the action is taken once, when a line begins with the event

    def add_event(self, when, text):
        """Caller holds the lock"""
        self.events.append((when, text))
        self.check_trigger(text)

    def check_trigger(self, text):
        """Caller holds the lock"""
        if self.until and matches(self.until[0], text):
            self.until[1]()
            self.until = None
        if self.trigger and matches(self.trigger, text):
            self.trigger = None
            if self.on_motion:
                self.motion_armed = True
            else:
                self.fire()

    def on_joint_state(self, m):
        now = time.time()
        with self.lock:
            positions = list(m.position)
            if self.motion_armed and self.joint_states and any(
                    abs(a - b) > STILL_TOLERANCE for a, b in zip(positions, self.joint_states[-1][1])):
                self.motion_armed = False
                self.fire()
            self.joint_states.append((now, positions))

    def fire(self):
        """Caller holds the lock"""
        self.fired = time.time()
        self.on_trigger()

    def on_io(self, m):
        with self.lock:
            for d in m.digital_out_states:
                if d.pin == 0:
                    self.suction = (time.time(), d.state)

    def on_marker(self, m):
        with self.lock:
            self.markers.append('%d %s' % (m.action, m.header.frame_id))
            self.add_event(time.time(), 'MARKER: %d %s' % (m.action, m.header.frame_id))

    def on_goal(self, m):
        now = time.time()
        with self.lock:
            self.goals.append(m.goal.goal)
            self.goal_times.append(now)
            self.add_event(now, 'GOAL: %d' % m.goal.goal)

    def read_lines(self, stream):
        current = None
        for raw in iter(stream.readline, ''):
            text = ANSI.sub('', raw.rstrip('\n'))
            match = LINE.match(text)
            if match:
                if current:
                    self.add_line(current)
                current = [float(match.group(2)), '%s: %s' % (match.group(1), match.group(3))]
                # at once: the line is complete only when the next one begins
                with self.lock:
                    self.check_trigger(current[1])
            elif current and text:
                current[1] += '\n' + text
        if current:
            self.add_line(current)

    def add_line(self, line):
        with self.lock:
            self.events.append((line[0], line[1]))

    def watch_graph(self, process):
        master = rosgraph.Master('/transfer_cell_check')
        while process.poll() is None:
            try:
                publishers, _, _ = master.getSystemState()
            except Exception:
                continue
            for topic, nodes in publishers:
                if '/transfer_cell' in nodes and topic != '/rosout':
                    with self.lock:
                        self.advertised.add(topic)
            time.sleep(0.01)


def node_pid(name):
    """The process id of a running node"""
    master = rosgraph.Master('/transfer_cell_check')
    code, _, pid = ServerProxy(rosnode.get_api_uri(master, name)).getPid('/transfer_cell_check')
    assert code == 1, 'no process id of %s' % name
    return pid


def private_name(name):
    return name if name.startswith('/') else '/transfer_cell/' + name


class TransferCellCheck(unittest.TestCase):
    def test_cycle(self):
        common = {key: rospy.get_param('~' + key) for key in KEYS if rospy.has_param('~' + key)}
        cases = rospy.get_param('~cases', None)
        recorder = Recorder()
        self.wait_for_peers()
        if cases is None:
            self.check_run(recorder, common)
            return
        # Every case runs; the failures are reported together (the result files know no sub-tests)
        failed = []
        for case in cases:
            run_case = dict(common)
            run_case.update(case)
            try:
                self.check_run(recorder, run_case)
            except AssertionError as e:
                failed.append('case %r: %s' % (case.get('name'), e))
        if failed:
            self.fail('%d of %d cases failed\n\n%s' % (len(failed), len(cases), '\n\n'.join(failed)))

    def wait_for_peers(self):
        """The peers that the launch file started are up before the node starts"""
        services = list(rospy.get_param('/transfer_cell_peers/services', {}).values())
        topics = list(rospy.get_param('/transfer_cell_peers/topics', {}).values())
        master = rosgraph.Master('/transfer_cell_check')
        deadline = time.time() + 30.0
        while time.time() < deadline and not rospy.is_shutdown():
            publishers, _, served = master.getSystemState()
            if (all(any(name == s for s, _ in served) for name in services)
                    and all(any(name == t for t, _ in publishers) for name in topics)):
                break
            time.sleep(0.05)

    def check_run(self, recorder, run_case):
        for key in run_case.get('delete_params', []):
            if rospy.has_param(private_name(key)):
                rospy.delete_param(private_name(key))
        saved = {}
        for key, value in run_case.get('set_params', {}).items():
            name = private_name(key)
            saved[name] = rospy.get_param(name) if rospy.has_param(name) else None
            rospy.set_param(name, value)
        holder = None
        try:
            if 'name_holder' in run_case:
                holder = self.start_name_holder(run_case['name_holder'])
            self.check_one_run(recorder, run_case)
        finally:
            if holder:
                holder.terminate()
                holder.wait(10.0)
            for name, value in saved.items():
                if value is None:
                    rospy.delete_param(name)
                else:
                    rospy.set_param(name, value)

    def start_name_holder(self, mode):
        """The stand-in under the node's name, once it holds the name"""
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'transfer_cell_name_holder.py')
        holder = subprocess.Popen([path, mode], stdout=subprocess.PIPE, universal_newlines=True)
        said = []
        reader = threading.Thread(target=lambda: said.append(holder.stdout.readline()))
        reader.start()
        reader.join(10.0)
        # its line comes once the master has it under the name (a node that ended before may have left its own)
        if not said or not said[0].startswith('holding '):
            holder.terminate()
            holder.wait(10.0)
            self.fail('the name holder did not register: %r' % said)
        return holder

    def check_one_run(self, recorder, run_case):
        env = dict(os.environ, ROSCONSOLE_STDOUT_LINE_BUFFERED='1')
        process = None
        second = {}
        stopped_peer = None
        signal_on = run_case.get('signal_on')
        if signal_on:
            how = signal_on[1]
            if how.startswith('SIGSTOP '):
                stopped_peer = node_pid(how.split()[1])
            elif how == 'same name':
                stopped_peer = node_pid('/move_group')

            def end_node():
                if stopped_peer:
                    os.kill(stopped_peer, signal.SIGSTOP)
                if how == 'rosnode kill':
                    threading.Thread(target=rosnode.kill_nodes, args=(['/transfer_cell'],)).start()
                elif how == 'same name':
                    recorder.until = ('ERROR: Ended by a shutdown request from the master (...',
                                      lambda: os.kill(stopped_peer, signal.SIGCONT))
                    second['process'] = subprocess.Popen(['rosrun', PKG, 'transfer_cell'], stdout=subprocess.PIPE,
                                                         stderr=subprocess.STDOUT, universal_newlines=True, env=env)
                elif not stopped_peer:
                    process.send_signal(getattr(signal, how))
            recorder.reset(signal_on[0], end_node, len(signal_on) > 2 and signal_on[2] == 'moving')
        else:
            recorder.reset()
        ignored = [getattr(signal, name) for name in run_case.get('ignore_signals', [])]

        def ignore():
            # the case alone says what the node starts with ignored: a signal ignored by whoever started this test
            # (nohup, a script's background job) would stay ignored in the node as well
            for sig in {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT} | set(ignored):
                signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
        process = subprocess.Popen(['rosrun', PKG, 'transfer_cell'], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, universal_newlines=True, env=env, preexec_fn=ignore)
        try:
            self.check_started_run(recorder, run_case, process, second)
        finally:
            if stopped_peer:
                os.kill(stopped_peer, signal.SIGCONT)

    def check_started_run(self, recorder, run_case, process, second):
        reader = threading.Thread(target=recorder.read_lines, args=(process.stdout,))
        reader.start()
        watcher = None
        if run_case.get('check_unadvertised', False):
            watcher = threading.Thread(target=recorder.watch_graph, args=(process,))
            watcher.start()

        kill_after = run_case.get('kill_after', None)
        try:
            code = process.wait(timeout=kill_after if kill_after else run_case.get('run_timeout', 120.0))
            still_running = False
        except subprocess.TimeoutExpired:
            still_running = True
            process.terminate()
            code = process.wait(timeout=10.0)
        end_time = time.time()
        reader.join(10.0)
        if watcher:
            # a look at the graph still under way must not count for the next run
            watcher.join(10.0)
        # Goals and markers still on their way arrive within a moment; the arm is watched a while longer
        time.sleep(WATCH_AFTER_END if run_case.get('check_still', False) else 0.3)
        second_lines = self.end_second_node(second.get('process'))

        with recorder.lock:
            recorder.trigger = None
            recorder.motion_armed = False
            events = [text for _, text in sorted(recorder.events, key=lambda e: e[0])]
            goals = list(recorder.goals)
            goal_times = list(recorder.goal_times)
            markers = list(recorder.markers)
            advertised = set(recorder.advertised)
            joint_states = list(recorder.joint_states)
            fired = recorder.fired
        report = 'events:\n  ' + '\n  '.join(events)
        if second_lines is not None:
            report += '\nsecond node:\n  ' + '\n  '.join(second_lines)

        if kill_after:
            self.assertTrue(still_running, 'transfer_cell ended by itself with code %s\n%s' % (code, report))
        else:
            self.assertFalse(still_running, 'transfer_cell did not end\n' + report)
            self.assertEqual(run_case['expect_exit'], code, report)

        position = 0
        for expected in run_case.get('expect_events', []):
            while position < len(events) and not matches(expected, events[position]):
                position += 1
            self.assertLess(position, len(events), 'missing or out of order: %r\n%s' % (expected, report))
            position += 1
        if 'expect_errors' in run_case:
            errors = [e[len('ERROR: '):] for e in events if e.startswith('ERROR: ')]
            expected = run_case['expect_errors']
            self.assertEqual(len(expected), len(errors), report)
            for want, got in zip(expected, errors):
                self.assertTrue(matches(want, got), 'error %r, expected %r\n%s' % (got, want, report))
        for forbidden in run_case.get('forbid_events', []):
            self.assertFalse(any(matches(forbidden, e) for e in events), '%r\n%s' % (forbidden, report))
        if 'expect_goals' in run_case:
            self.assertEqual(run_case['expect_goals'], goals, report)
        if 'expect_markers' in run_case:
            self.assertEqual(run_case['expect_markers'], markers, report)
        if 'exit_after_last_goal' in run_case:
            low, high = run_case['exit_after_last_goal']
            self.assertTrue(goal_times, report)
            self.assertTrue(low <= end_time - goal_times[-1] <= high,
                            'ended %.2f s after the last goal\n%s' % (end_time - goal_times[-1], report))
        if run_case.get('check_unadvertised', False):
            self.assertEqual(set(), advertised, report)
        if 'expect_second_events' in run_case:
            self.assertIsNotNone(second_lines, 'no second node was started\n' + report)
            position = 0
            for expected in run_case['expect_second_events']:
                while position < len(second_lines) and not matches(expected, second_lines[position]):
                    position += 1
                self.assertLess(position, len(second_lines), 'second node: missing or out of order: %r\n%s'
                                % (expected, report))
                position += 1
        if run_case.get('check_io', False):
            self.check_suction_off(recorder, end_time, report)
        if run_case.get('check_still', False):
            # a second node moves the arm once the first has gone
            until = end_time if second_lines is not None else end_time + WATCH_AFTER_END
            self.check_still(goals, goal_times, joint_states, fired, end_time, until, report)

    def check_suction_off(self, recorder, end_time, report):
        """The suction output, as "/io_states" shows it after the node's end, is off"""
        deadline = time.time() + 5.0
        while time.time() < deadline:
            with recorder.lock:
                latest = recorder.suction
            if latest and latest[0] > end_time:
                break
            time.sleep(0.05)
        self.assertTrue(latest and latest[0] > end_time, 'no "/io_states" after the end\n' + report)
        self.assertFalse(latest[1], 'the suction is still on after the node ended\n' + report)

    def check_still(self, goals, goal_times, joint_states, fired, end_time, until, report):
        """No joint moves from the release that ended the node on (from the node's end when it released nothing
        then) until the given time"""
        self.assertIsNotNone(fired, 'the node was not told to end\n' + report)
        releases = [goal_times[i] for i, g in enumerate(goals)
                    if g == RELEASE and goal_times[i] >= fired and GRASP in goals[:i]]
        since = releases[0] if releases else end_time
        watched = [(t, p) for t, p in joint_states if since <= t <= until]
        self.assertGreater(len(watched), 5, 'too few joint states after the release\n' + report)
        first = watched[0][1]
        for t, p in watched:
            moved = max(abs(a - b) for a, b in zip(p, first))
            self.assertLess(moved, STILL_TOLERANCE * 10, 'the arm moved %.4f rad %.2f s after the release (the node '
                            'ended %.2f s after it)\n%s' % (moved, t - since, end_time - since, report))

    def end_second_node(self, second):
        """Ends a second node once it has moved to the wait pose; its console lines (None without one)"""
        if second is None:
            return None
        lines = []
        moved = threading.Event()

        def read():
            for raw in iter(second.stdout.readline, ''):
                text = ANSI.sub('', raw.rstrip('\n'))
                match = LINE.match(text)
                if match:
                    lines.append('%s: %s' % (match.group(1), match.group(3)))
                    if match.group(3) == 'Move wait Succeeded':
                        moved.set()
        reader = threading.Thread(target=read)
        reader.start()
        moved.wait(60.0)
        second.send_signal(signal.SIGINT)
        try:
            second.wait(timeout=30.0)
        except subprocess.TimeoutExpired:
            second.kill()
            second.wait()
        reader.join(10.0)
        return lines


if __name__ == '__main__':
    rospy.init_node('transfer_cell_check')
    rostest.rosrun(PKG, 'transfer_cell_check', TransferCellCheck)
