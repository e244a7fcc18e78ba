#!/usr/bin/python3
"""Every way a demo run can be ended leaves none of the processes it started: each signal, as a terminal or
another program sends it, at start-up and with the box held (when the held box is released first); a node of
the cell stopped (SIGSTOP) when the demo ends; and two demos side by side in one checkout, each with its log of
its own. A signal that the demo's starter ignored (nohup) ends nothing."""
import os
import re
import signal
import sys
import tempfile
import shutil
import time
import unittest

import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cell_demo_check import DemoRun, pids_of_node, processes_of  # noqa: E402

# How long the cell's processes may take to end on their own once a demo was killed: roslaunch's stop of the
# cell, with a margin [s]
ORPHANS_END_TIMEOUT = 60.0


def ctrl_c(run):
    run.type(b'\x03')


def ctrl_backslash(run):
    run.type(b'\x1c')


def terminal_closes(run):
    run.hang_up()


def kill(sig):
    return lambda run: os.kill(run.proc.pid, sig)


def released_after_grasp(launch_log):
    """Whether the gripper's own lines, in the cell's launch log, show a release after the last grasp"""
    with open(launch_log, errors='replace') as f:
        log = f.read()
    grasp = log.rfind('Executing a gripper grasp')
    return grasp >= 0 and log.find('Executing a gripper release', grasp) >= 0


# what ends the demo, as (how it is done, the signal the demo gets, the action)
WAYS = [('Ctrl-C', signal.SIGINT, ctrl_c),
        ('Ctrl-\\', signal.SIGQUIT, ctrl_backslash),
        ('the terminal closing', signal.SIGHUP, terminal_closes),
        ('kill', signal.SIGTERM, kill(signal.SIGTERM))]
# when, as (name, where the text shows, the text)
MOMENTS = [('as the cell starts', 'output', '== starting the simulated cell'),
           ('while its nodes start', 'log', 'process[target_recognition_node'),
           ('with the box held', 'output', 'Gripper closed')]


class Endings(unittest.TestCase):
    def test_each_signal_at_each_moment_ends_everything_the_demo_started(self):
        problems = []
        for way, sig, action in WAYS:
            for moment, where, text in MOMENTS:
                case = '%s %s' % (way, moment)
                # slow enough that the signal lands while the box is held
                run = DemoRun(self, [], speed=4, actions=[(where, text, action)])
                code, out = run.wait()
                left = processes_of(run.logs)
                if code != 128 + sig:
                    problems.append('%s: exit status %d, not %d' % (case, code, 128 + sig))
                if left:
                    problems.append('%s: %d processes left: %s' % (case, len(left), left))
                if sig != signal.SIGHUP and not out.endswith('Pick-and-place cycle interrupted (%s)\n'
                                                             % signal.Signals(sig).name):
                    problems.append('%s: the last line is not the interruption' % case)
                # a closed terminal shows nothing more
                held = out.find('Gripper closed')
                if moment == 'with the box held' and sig != signal.SIGHUP and not re.search(
                        r'Ended by %s(.|\n)*Releasing the box before the node ends(.|\n)*Gripper opened'
                        % signal.Signals(sig).name, out[held:]):
                    problems.append('%s: no release after the signal' % case)
                if moment == 'with the box held' and not released_after_grasp(run.launch_log):
                    problems.append('%s: the gripper got no release after the grasp' % case)
                if problems and problems[-1].startswith(case):
                    problems.append('%s: the output was\n%s' % (case, out))
        self.assertEqual([], problems, '\n'.join(problems))

    def test_a_signal_its_starter_ignored_leaves_the_cycle_running(self):
        # nohup ./cell demo, then the terminal closes; a script's background job, then Ctrl-C at the terminal
        for sig, action in [(signal.SIGHUP, terminal_closes), (signal.SIGINT, kill(signal.SIGINT)),
                            (signal.SIGQUIT, kill(signal.SIGQUIT))]:
            run = DemoRun(self, [], speed=4, actions=[('output', 'Gripper closed', action)], ignored=[sig])
            code, out = run.wait()
            self.assertEqual(0, code, (sig, out))
            self.assertEqual([], processes_of(run.logs), sig)
            if sig != signal.SIGHUP:
                self.assertTrue(out.endswith('Pick-and-place cycle succeeded\n'), (sig, out))

    def test_a_killed_demo_leaves_nothing_running(self):
        # nothing can take SIGKILL: the cell and the task node end by themselves when the demo is gone
        run = DemoRun(self, [], speed=4, actions=[('output', 'Gripper closed', kill(signal.SIGKILL))])
        code, out = run.wait()
        self.assertEqual(-signal.SIGKILL, code, out)
        deadline = time.monotonic() + ORPHANS_END_TIMEOUT
        while processes_of(run.logs) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual([], processes_of(run.logs), out)

    def test_a_stopped_node_is_ended_too(self):
        def stop_scan_source(run):
            for pid in pids_of_node('fake_scan_source', run.logs):
                os.kill(pid, signal.SIGSTOP)

        run = DemoRun(self, [], speed=4, actions=[('output', 'Gripper closed', stop_scan_source),
                                                  ('output', 'Gripper closed', ctrl_c)])
        code, out = run.wait()
        self.assertEqual(130, code, out)
        self.assertEqual([], processes_of(run.logs), out)
        self.assertTrue(out.endswith('Pick-and-place cycle interrupted (SIGINT)\n'), out)

    def test_two_demos_side_by_side_keep_a_log_each(self):
        logs = tempfile.mkdtemp(prefix='cell_demo_endings_')
        self.addCleanup(shutil.rmtree, logs, True)
        runs = [DemoRun(self, [], logs=logs) for _ in range(2)]
        results = [run.wait() for run in runs]
        for code, out in results:
            self.assertEqual(0, code, out)
            self.assertTrue(out.endswith('Pick-and-place cycle succeeded\n'), out)
        paths = [run.launch_log for run in runs]
        self.assertNotEqual(paths[0], paths[1])
        masters = []
        for path in paths:
            with open(path) as f:
                found = set(re.findall(r'ROS_MASTER_URI=(\S+)', f.read()))
            self.assertEqual(1, len(found), path)
            masters += found
        self.assertNotEqual(masters[0], masters[1])


if __name__ == '__main__':
    rostest.rosrun('collision_avoidance_pick_and_place', 'cell_demo_endings_check', Endings)
