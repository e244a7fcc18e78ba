#!/usr/bin/env python3
"""Lesson programs ended from outside while the arm moves (private parameter "~cases": a list of
{program, how}, how being a signal name or "rosnode kill"): the motion the lesson started is stopped before the
program has gone, so that the arm stands from the program's end on. Optional keys of a case: status (the exit
status, -N for a program ended by signal N; 0 when not given) and ignore (signals the lesson is started with
ignored, as nohup starts a program: such a signal neither stops the motion nor ends the lesson, which then ends
by itself)."""
import os
import resource
import signal
import subprocess
import sys
import threading
import time
import unittest

import rosgraph
import roslib.packages
import rosnode
import rospy
import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lesson_runner import LessonRun  # noqa: E402

JOINTS = ['joint_1', 'joint_2', 'joint_3', 'joint_4', 'joint_5', 'joint_6']
# A joint that moved less than this stands [rad]
STILL = 1e-4
# How long the arm is watched after the program's end [s]
WATCH = 1.5


def moved(a, b):
    return max(abs(a[j] - b[j]) for j in JOINTS)


def forget_node(name):
    """Takes back what a program ended by a signal left registered under `name`. Otherwise the next program of that
    name has the master send a shutdown request to the dead one's XML-RPC port, which by then may be another
    process's, such as a node of a test running beside this one."""
    master = rosgraph.Master('/lesson_interrupted_check')
    api = rosnode.get_api_uri(master, name, skip_cache=True)
    if not api:
        return
    publishers, subscribers, services = master.getSystemState()
    as_node = rosgraph.Master(name)
    for topic, nodes in publishers:
        if name in nodes:
            as_node.unregisterPublisher(topic, api)
    for topic, nodes in subscribers:
        if name in nodes:
            as_node.unregisterSubscriber(topic, api)
    for service, nodes in services:
        if name in nodes:
            as_node.unregisterService(service, master.lookupService(service))
    # the one parameter every C++ node keeps a cached copy of, which the master's graph does not show
    as_node.unsubscribeParam(api, '/rosout_disable_topics_generation')


class Interrupted(unittest.TestCase):
    def setUp(self):
        self.watch = LessonRun()
        self.assertTrue(self.watch.wait_for_joint_states())

    def test_interrupted_lessons(self):
        failed = []
        cases = rospy.get_param('~cases')
        for case in cases:
            try:
                self.check(case['program'], case['how'], case.get('status', 0), case.get('ignore', []))
            except AssertionError as e:
                failed.append('%s, %s: %s' % (case['program'], case['how'], e))
        if failed:
            self.fail('%d of %d cases failed\n' % (len(failed), len(cases)) + '\n'.join(failed))

    def check(self, program, how, status=0, ignore=()):
        path = roslib.packages.find_node('lesson_move_group', program)
        self.assertTrue(path, 'program %s not built' % program)
        before = self.watch.latest_joints()
        cancels = len(self.watch.cancels)

        def start():
            # SIGQUIT's core is of no use here
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for name in ignore:
                signal.signal(getattr(signal, name), signal.SIG_IGN)
        process = subprocess.Popen([path[0]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=start)
        output = []
        reader = threading.Thread(target=lambda: output.append(process.stdout.read().decode('utf-8', 'replace')))
        reader.start()
        # the arm moves
        deadline = time.monotonic() + 30.0
        while time.monotonic() < deadline and moved(self.watch.latest_joints(), before) < 1e-3:
            time.sleep(0.01)
        self.assertGreater(moved(self.watch.latest_joints(), before), 1e-3, 'the arm never moved')
        if how == 'rosnode kill':
            rosnode.kill_nodes(['/lesson_move_group'])
        else:
            process.send_signal(getattr(signal, how))
        try:
            code = process.wait(timeout=30.0)
        except subprocess.TimeoutExpired:
            process.kill()
            self.fail('the lesson did not end')
        end = time.monotonic()
        forget_node('/lesson_move_group')
        self.assertIsNone(rosnode.get_api_uri(rosgraph.Master('/lesson_interrupted_check'), '/lesson_move_group',
                                              skip_cache=True), 'the master still knows the ended lesson')
        reader.join(10.0)
        time.sleep(WATCH)
        text = ''.join(output)
        self.assertEqual(code, status, text)
        if how in ignore:
            self.assertEqual(len(self.watch.cancels), cancels, 'a cancel was sent\n' + text)
        else:
            self.assertGreater(len(self.watch.cancels), cancels, 'no cancel was sent\n' + text)
        after = [j for _, j in self.watch.joints_since(end)]
        self.assertGreater(len(after), 10, text)
        for j in after:
            self.assertLess(moved(j, after[0]), STILL, 'the arm still moved after the lesson had ended\n' + text)


if __name__ == '__main__':
    rospy.init_node('lesson_interrupted_check')
    rostest.rosrun('lesson_move_group', 'lesson_interrupted', Interrupted)
