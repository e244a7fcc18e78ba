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
  delete_params   private parameters of transfer_cell removed before it starts
  check_unadvertised  fail if transfer_cell ever advertises a topic other than /rosout
  run_timeout     seconds the node may run (default 120)
"""
import os
import re
import subprocess
import threading
import time
import unittest

import rosgraph
import rospy
import rostest
from object_manipulation_msgs.msg import GraspHandPostureExecutionActionGoal
from visualization_msgs.msg import Marker

PKG = 'collision_avoidance_pick_and_place'
LINE = re.compile(r'^\[ ?(DEBUG|INFO|WARN|ERROR|FATAL)\] \[(\d+\.\d+)\]: (.*)$')
ANSI = re.compile(r'\x1b\[[0-9;]*m')


def matches(expected, text):
    """An expectation ending in "..." matches every text that begins with the rest of it"""
    if expected.endswith('...'):
        return text.startswith(expected[:-3])
    return text == expected


class Recorder(object):
    def __init__(self):
        self.lock = threading.Lock()
        self.events = []  # (time, text)
        self.goal_times = []
        self.goals = []
        self.markers = []
        self.advertised = set()
        rospy.Subscriber('pick_and_place_marker', Marker, self.on_marker, queue_size=100)
        rospy.Subscriber('grasp_execution_action/goal', GraspHandPostureExecutionActionGoal, self.on_goal,
                         queue_size=100)

    def on_marker(self, m):
        with self.lock:
            self.markers.append('%d %s' % (m.action, m.header.frame_id))
            self.events.append((time.time(), 'MARKER: %d %s' % (m.action, m.header.frame_id)))

    def on_goal(self, m):
        now = time.time()
        with self.lock:
            self.goals.append(m.goal.goal)
            self.goal_times.append(now)
            self.events.append((now, 'GOAL: %d' % m.goal.goal))

    def read_lines(self, stream):
        current = None
        for raw in iter(stream.readline, ''):
            text = ANSI.sub('', raw.rstrip('\n'))
            match = LINE.match(text)
            if match:
                if current:
                    self.add_line(current)
                current = [float(match.group(2)), '%s: %s' % (match.group(1), match.group(3))]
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


class TransferCellCheck(unittest.TestCase):
    def test_cycle(self):
        recorder = Recorder()
        for key in rospy.get_param('~delete_params', []):
            if rospy.has_param('/transfer_cell/' + key):
                rospy.delete_param('/transfer_cell/' + key)
        # The peers that the launch file started are up before the node starts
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

        env = dict(os.environ, ROSCONSOLE_STDOUT_LINE_BUFFERED='1')
        process = subprocess.Popen(['rosrun', PKG, 'transfer_cell'], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, universal_newlines=True, env=env)
        reader = threading.Thread(target=recorder.read_lines, args=(process.stdout,))
        reader.start()
        if rospy.get_param('~check_unadvertised', False):
            watcher = threading.Thread(target=recorder.watch_graph, args=(process,))
            watcher.start()

        kill_after = rospy.get_param('~kill_after', None)
        try:
            code = process.wait(timeout=kill_after if kill_after else rospy.get_param('~run_timeout', 120.0))
            still_running = False
        except subprocess.TimeoutExpired:
            still_running = True
            process.terminate()
            code = process.wait(timeout=10.0)
        end_time = time.time()
        reader.join(10.0)
        # Goals and markers still on their way arrive within a moment
        time.sleep(0.3)

        with recorder.lock:
            events = [text for _, text in sorted(recorder.events, key=lambda e: e[0])]
            goals = list(recorder.goals)
            goal_times = list(recorder.goal_times)
            markers = list(recorder.markers)
            advertised = set(recorder.advertised)
        report = 'events:\n  ' + '\n  '.join(events)

        if kill_after:
            self.assertTrue(still_running, 'transfer_cell ended by itself with code %s\n%s' % (code, report))
        else:
            self.assertFalse(still_running, 'transfer_cell did not end\n' + report)
            self.assertEqual(rospy.get_param('~expect_exit'), code, report)

        position = 0
        for expected in rospy.get_param('~expect_events', []):
            while position < len(events) and not matches(expected, events[position]):
                position += 1
            self.assertLess(position, len(events), 'missing or out of order: %r\n%s' % (expected, report))
            position += 1
        if rospy.has_param('~expect_errors'):
            errors = [e[len('ERROR: '):] for e in events if e.startswith('ERROR: ')]
            expected = rospy.get_param('~expect_errors')
            self.assertEqual(len(expected), len(errors), report)
            for want, got in zip(expected, errors):
                self.assertTrue(matches(want, got), 'error %r, expected %r\n%s' % (got, want, report))
        for forbidden in rospy.get_param('~forbid_events', []):
            self.assertNotIn(forbidden, events, report)
        if rospy.has_param('~expect_goals'):
            self.assertEqual(rospy.get_param('~expect_goals'), goals, report)
        if rospy.has_param('~expect_markers'):
            self.assertEqual(rospy.get_param('~expect_markers'), markers, report)
        if rospy.has_param('~exit_after_last_goal'):
            low, high = rospy.get_param('~exit_after_last_goal')
            self.assertTrue(goal_times, report)
            self.assertTrue(low <= end_time - goal_times[-1] <= high,
                            'ended %.2f s after the last goal\n%s' % (end_time - goal_times[-1], report))
        if rospy.get_param('~check_unadvertised', False):
            self.assertEqual(set(), advertised, report)


if __name__ == '__main__':
    rospy.init_node('transfer_cell_check')
    rostest.rosrun(PKG, 'transfer_cell_check', TransferCellCheck)
