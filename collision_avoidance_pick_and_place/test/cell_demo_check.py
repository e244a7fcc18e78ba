#!/usr/bin/python3
"""The demo command's verdict and exit status: the verdict's rule on made-up outcomes, and tools/run_demo.py
run whole (each run starts a simulated cell on a master of its own) for a box out of reach, the default cycle,
numbers written with exponents, an interrupt while the box is held and a launch argument that roslaunch
refuses."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import rospkg
import rostest

TOOLS = os.path.join(os.path.dirname(rospkg.RosPack().get_path('collision_avoidance_pick_and_place')), 'tools')
sys.path.insert(0, TOOLS)
from cell_runner import GRASP, RELEASE, SUCCEEDED, cycle_faults  # noqa: E402

ABORTED = 4
WAIT = {'joint_%d' % i: v for i, v in enumerate([0.0, 0.0, 0.6, 0.0, 0.97, 0.0], 1)}
DONE = ['Move wait Succeeded', 'Gripper opened', 'target recognition succeeded', 'Pick Move 0 Succeeded',
        'Gripper closed', 'Place Move 1 Succeeded', 'Gripper opened', 'Place Move 2 Succeeded', 'Move wait Succeeded']
GOALS = [[RELEASE, SUCCEEDED], [GRASP, SUCCEEDED], [RELEASE, SUCCEEDED]]


class Verdict(unittest.TestCase):
    def test_only_a_whole_cycle_passes(self):
        moved = dict(WAIT, joint_2=0.3)
        cases = [
            ('a whole cycle', (0, DONE, 'wait', GOALS, WAIT, WAIT, None), []),
            ('with the suction off', (0, DONE, 'wait', GOALS, WAIT, WAIT, False), []),
            ('a failed exit status', (1, DONE, 'wait', GOALS, WAIT, WAIT, None), ['transfer_cell exit code 1']),
            ('no wait pose after the place', (0, DONE[:-1], 'wait', GOALS, WAIT, WAIT, None),
             ['its log does not show the box placed and the arm back at the wait pose']),
            ('another wait pose name', (0, DONE, 'rest', GOALS, WAIT, WAIT, None),
             ['its log does not show the box placed and the arm back at the wait pose']),
            ('never grasped', (0, DONE, 'wait', [[RELEASE, SUCCEEDED]], WAIT, WAIT, None),
             ['the gripper was never told to grasp']),
            ('the last release aborted', (0, DONE, 'wait', GOALS[:2] + [[RELEASE, ABORTED]], WAIT, WAIT, None),
             ['the gripper did not release the box at the end']),
            ('the last release without an outcome', (0, DONE, 'wait', GOALS[:2] + [[RELEASE, None]], WAIT, WAIT, None),
             ['the gripper did not release the box at the end']),
            ('held at the end', (0, DONE, 'wait', GOALS[:2], WAIT, WAIT, None),
             ['the gripper did not release the box at the end']),
            ('the suction still on', (0, DONE, 'wait', GOALS, WAIT, WAIT, True), ['the suction output is still on']),
            ('the arm elsewhere', (0, DONE, 'wait', GOALS, moved, WAIT, None),
             ['the arm is not at the wait pose (joint_2)']),
            ('no joint states', (0, DONE, 'wait', GOALS, {}, WAIT, None),
             ['the arm is not at the wait pose (%s)' % ', '.join(sorted(WAIT))]),
            ('a wait pose the description lacks', (0, DONE, 'wait', GOALS, WAIT, None, None),
             ["the wait pose 'wait' is not in the robot's description"]),
        ]
        for name, args, faults in cases:
            self.assertEqual(faults, cycle_faults(*args), name)


class Demo(unittest.TestCase):
    def run_demo(self, args, speed=20, interrupt_on=None, on_line=None):
        """Runs the demo; with interrupt_on, sends SIGINT to it and the task node (as Ctrl-C in its terminal
        would) once a line holds that text; with on_line (text, action), calls the action once a line holds the
        text, with the folder of the run's logs. Returns the exit status and the output."""
        # its logs go elsewhere than those of the demo run by hand
        logs = tempfile.mkdtemp(prefix='cell_demo_check_')
        self.addCleanup(shutil.rmtree, logs, True)
        proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, 'run_demo.py'), 'speed_factor:=%s' % speed] + args,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
                                env=dict(os.environ, ROS_LOG_DIR=logs))
        output = []

        def read():
            for line in proc.stdout:
                output.append(line)
                if interrupt_on and interrupt_on in line:
                    os.killpg(proc.pid, signal.SIGINT)
                if on_line and on_line[0] in line:
                    on_line[1](logs)

        reader = threading.Thread(target=read)
        reader.start()
        try:
            code = proc.wait(timeout=200)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            code = proc.wait()
        reader.join(10)
        return code, ''.join(output)

    def test_out_of_reach_shows_the_planners_reason_and_fails(self):
        code, out = self.run_demo(['box_x:=1.5', 'box_y:=1.0'])
        self.assertEqual(1, code, out)
        self.assertRegex(out, r"\[ERROR\] \[[0-9.]+\] \[/move_group\]: Planning for group 'manipulator' failed .*"
                              r"out of reach", out)
        self.assertIn('Pick Move 0 Failed', out)
        self.assertRegex(out.splitlines()[-1], r'^Pick-and-place cycle failed: transfer_cell exit code 1', out)

    def test_a_launch_argument_roslaunch_refuses_ends_the_demo_at_once(self):
        for arg, reason in [('place_x:=nan', 'Invalid <arg> tag'),
                            ('gripper:=suction', "name '_gripper_must_be_mock_or_vacuum' is not defined"),
                            ('box_y:=-inf', "name '_box_y_must_be_a_finite_number' is not defined"),
                            ('speed_factor:=fast', "could not convert string to float: 'fast'")]:
            start = time.monotonic()
            code, out = self.run_demo([arg])
            self.assertEqual(1, code, out)
            self.assertIn('== the cell did not come up', out)
            self.assertIn('RLException', out)
            self.assertIn(reason, out)
            # not after the 120 s the cell is given to come up
            self.assertLess(time.monotonic() - start, 60.0, out)

    def test_start_up_lines_of_the_other_nodes_are_shown(self):
        # the planning node refuses the speed at its start, long before the task node runs, and runs in real time
        code, out = self.run_demo([], speed=-3)
        self.assertEqual(0, code, out)
        self.assertRegex(out, r"\[ERROR\] \[[0-9.]+\] \[/move_group\]: Parameter '/move_group/speed_factor' must be a "
                              r"positive number: executing in real time\n(.|\n)*== running transfer_cell", out)
        self.assertEqual('Pick-and-place cycle succeeded', out.splitlines()[-1], out)

    def test_a_node_that_dies_is_named(self):
        def kill_gripper(logs):
            # only this run's gripper: other tests may run one of the same name
            subprocess.call(['pkill', '-KILL', '-f', 'mock_tool_driver .*__log:=%s/' % logs])

        code, out = self.run_demo([], speed=4, on_line=('Gripper closed', kill_gripper))
        self.assertEqual(1, code, out)
        self.assertRegex(out, r'\n== \[grasp_execution_action_node-[0-9]+\] process has died \[pid [0-9]+, exit code -9', out)
        self.assertRegex(out.splitlines()[-1], r'^Pick-and-place cycle failed: transfer_cell exit code 1', out)

    def test_numbers_written_with_exponents_or_many_decimals(self):
        code, out = self.run_demo(['box_x:=5e-1', 'box_y:=0.00001'])
        self.assertEqual(0, code, out)
        self.assertEqual('Pick-and-place cycle succeeded', out.splitlines()[-1], out)

    def test_default_cycle_succeeds(self):
        code, out = self.run_demo([])
        self.assertEqual(0, code, out)
        self.assertEqual('Pick-and-place cycle succeeded', out.splitlines()[-1], out)
        # nothing of the other nodes is a warning on a good cycle
        self.assertNotRegex(out, r'\] \[/[a-z_]+\]: ', out)

    def test_interrupt_releases_the_held_box(self):
        # slow enough that the interrupt lands while the box is held
        code, out = self.run_demo([], speed=4, interrupt_on='Gripper closed')
        self.assertEqual(130, code, out)
        at = out.find('Gripper closed')
        self.assertRegex(out[at:], r'Ended by SIGINT(.|\n)*Releasing the box before the node ends(.|\n)*Gripper opened',
                         out)
        self.assertEqual('Pick-and-place cycle interrupted (SIGINT)', out.splitlines()[-1], out)


if __name__ == '__main__':
    rostest.rosrun('collision_avoidance_pick_and_place', 'cell_demo_check', '__main__')
