#!/usr/bin/python3
"""The demo's tools and the cell's launch files, without a cell: the numbers the launch files hand to the
nodes however a user writes them, the demo's refusal of arguments it owns or does not know, and the scenario
checks that a scenario skips, counted as skipped by the test summary, and the start of the cell's own master."""
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock
import xmlrpc.client

import rospkg
import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cell_demo_check import TOOLS, DemoRun, kill_all, processes_of  # noqa: E402
from cell_cycle_check import run_checks  # noqa: E402
import cell_runner  # noqa: E402

PKG = 'collision_avoidance_pick_and_place'
CELL = os.path.join(rospkg.RosPack().get_path(PKG), 'launch', 'simulated_cell.launch')
LESSON = os.path.join(rospkg.RosPack().get_path('lesson_move_group'), 'launch', 'lesson.launch')
# the launch file's own values of its arguments, as numbers
DEFAULTS = dict(box_x=0.6, box_y=0.2, box_yaw=0.0, box_length=0.1, box_width=0.1, box_height=0.1, place_x=-0.8,
                place_y=-0.2, sensor_x=0.2, sensor_y=0.0, sensor_z=1.5, speed_factor=1.0)
DESCRIPTION_KEYS = {'x', 'y', 'z', 'rx', 'ry', 'rz', 'l', 'w', 'h', 'resolution'}


def load(path, args):
    """What roslaunch would start: ({parameter: value}, {node name: its command-line arguments})"""
    import roslaunch.config
    import roslaunch.xmlloader
    config = roslaunch.config.ROSLaunchConfig()
    roslaunch.xmlloader.XmlLoader().load(path, config, argv=list(args), verbose=False)
    return {k: p.value for k, p in config.params.items()}, {n.name: n.args for n in config.nodes}


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


class LaunchNumbers(unittest.TestCase):
    def test_numbers_reach_the_nodes_as_numbers_however_written(self):
        cases = [
            ['box_x:=5e-1'], ['box_x:=5e-1', 'box_y:=0.00001'], ['box_length:=1e-6'], ['box_width:=1e308'],
            ['box_y:=0.00001'], ['place_y:=0.00001'], ['box_yaw:=1.0e10'], ['speed_factor:=1e-9'],
            ['speed_factor:=1e308'], ['box_height:=3E-1'], ['place_x:=-6e-1', 'place_z:=2'], ['sensor_z:=15e-1'],
            ['box_x:=+.55', 'box_y:=-1_0e-2'], ['box_yaw:=-0.0'], ['box_length:=1', 'box_width:=2e-1'],
            ['gripper:=vacuum', 'box_x:=5e-1'],
        ]
        for args in cases:
            given = dict(DEFAULTS, **{a.split(':=')[0]: float(a.split(':=')[1]) for a in args if 'gripper' not in a})
            given.setdefault('place_z', given['box_height'])
            params, node_args = load(CELL, args)
            boxes = params['/fake_scan_source_node/point_cloud_descriptions']
            self.assertEqual(9, len(boxes), args)
            for box in boxes:
                self.assertEqual(DESCRIPTION_KEYS, set(box), args)
                self.assertEqual([], [(k, v) for k, v in box.items() if not is_number(v)], (args, box))
            top = boxes[0]
            self.assertEqual((given['box_x'] - given['sensor_x'], given['box_y'] - given['sensor_y'],
                              given['box_height'] - given['sensor_z'], given['box_yaw'], given['box_length'],
                              given['box_width']),
                             (top['x'], top['y'], top['z'], top['rz'], top['l'], top['w']), args)
            for key, arg in [('box_length', 'box_length'), ('box_width', 'box_width'), ('box_height', 'box_height'),
                             ('box_place_x', 'place_x'), ('box_place_y', 'place_y'), ('box_place_z', 'place_z')]:
                value = params['/transfer_cell/' + key]
                self.assertTrue(isinstance(value, float), (args, key, value))
                self.assertEqual(given[arg], value, (args, key))
            speed = params['/move_group/speed_factor']
            self.assertTrue(isinstance(speed, float), (args, speed))
            self.assertEqual(given['speed_factor'], speed, args)
            marker = [float(v) for v in node_args['ar_frame_publisher'].split()[:4]]
            self.assertEqual([given['box_x'], given['box_y'], given['box_height'], given['box_yaw']], marker, args)
            sensor = [float(v) for v in node_args['sensor_frame_publisher'].split()[:3]]
            self.assertEqual([given['sensor_x'], given['sensor_y'], given['sensor_z']], sensor, args)

    def test_the_place_area_leaves_out_the_box_footprint_when_written_with_exponents(self):
        # the same cell written two ways gives the same description to the bit
        plain, _ = load(CELL, ['box_x:=0.5', 'box_yaw:=0.3', 'place_x:=0.6', 'place_y:=0.25'])
        written, _ = load(CELL, ['box_x:=5e-1', 'box_yaw:=3e-1', 'place_x:=6E-1', 'place_y:=2.5e-1'])
        key = '/fake_scan_source_node/point_cloud_descriptions'
        self.assertEqual(plain[key], written[key])

    def test_a_value_that_is_not_a_finite_number_is_refused_naming_it(self):
        import roslaunch.core
        cases = [
            (['place_x:=nan'], "name '_place_x_must_be_a_finite_number' is not defined"),
            (['box_y:=inf'], "name '_box_y_must_be_a_finite_number' is not defined"),
            (['box_height:=-1e999'], "name '_box_height_must_be_a_finite_number' is not defined"),
            (['sensor_z:=NaN'], "name '_sensor_z_must_be_a_finite_number' is not defined"),
            (['box_x:=abc'], "could not convert string to float: 'abc'"),
            (['box_x:=0x10'], "could not convert string to float: '0x10'"),
            (['box_width:=true'], "could not convert string to float: 'True'"),
            (['speed_factor:=fast'], "could not convert string to float: 'fast'"),
        ]
        for args, reason in cases:
            with self.assertRaises(roslaunch.core.RLException, msg=args) as raised:
                load(CELL, args)
            self.assertIn(reason, str(raised.exception), args)

    def test_a_lesson_passes_its_speed_on_as_a_number(self):
        for written, speed in [('1e-9', 1e-9), ('2E1', 20.0), ('3', 3.0), ('0.00001', 1e-5)]:
            params, _ = load(LESSON, ['speed_factor:=' + written])
            self.assertTrue(isinstance(params['/move_group/speed_factor'], float), written)
            self.assertEqual(speed, params['/move_group/speed_factor'], written)


class DemoArguments(unittest.TestCase):
    def test_arguments_the_demo_owns_or_does_not_know_are_refused_at_once(self):
        cases = [
            (['run_task:=true'], 'run_task:=true would start a second task node: the demo runs transfer_cell itself'),
            (['run_task:=1'], 'run_task:=1 would start a second task node'),
            # no display here, and maybe no rviz: the demo must not claim rviz shows the cell
            (['rviz:=true'], 'rviz '),
            (['rviz:=maybe'], 'rviz:=maybe: rviz is true or false'),
            (['box_X:=0.5'], "'box_X' is not an argument of the cell, which takes box_height, box_length"),
            (['__ns:=elsewhere'], "'__ns:=elsewhere' is not an argument of the cell"),
            (['-p', '11311'], "'-p' is not an argument of the cell"),
            (['box_x'], "'box_x' is not an argument of the cell"),
            (['box_x:=a:=b'], "'box_x:=a:=b' is not an argument of the cell"),
            (['box_x:='], "'box_x:=' gives box_x no value"),
            (['gripper:= '], "'gripper:= ' gives gripper no value"),
            (['run_task:='], "'run_task:=' gives run_task no value"),
        ]
        for args, line in cases:
            start = time.monotonic()
            run = DemoRun(self, args)
            code, out = run.wait(60)
            self.assertEqual(2, code, (args, out))
            self.assertTrue(out.startswith('== ') and line in out.splitlines()[0], (args, out))
            self.assertNotIn('starting the simulated cell', out, args)
            self.assertEqual([], processes_of(run.logs), args)
            self.assertLess(time.monotonic() - start, 30.0, (args, out))

    def test_arguments_it_takes_of_its_own(self):
        # an rviz that is off, and run_task as the demo sets it, change nothing: the demo goes on to start the cell
        # (a cell refused by roslaunch for its box, so that it ends at once)
        for args in (['rviz:=false'], ['rviz:=0', 'run_task:=false']):
            run = DemoRun(self, args + ['box_x:=nan'])
            code, out = run.wait(60)
            self.assertEqual(1, code, (args, out))
            self.assertIn('== starting the simulated cell', out, args)
            self.assertIn('_box_x_must_be_a_finite_number', out, args)


class MasterStart(unittest.TestCase):
    def log(self):
        folder = tempfile.mkdtemp(prefix='cell_demo_tools_')
        self.addCleanup(shutil.rmtree, folder, True)
        log = open(os.path.join(folder, 'cell.log'), 'w')
        self.addCleanup(log.close)
        return log

    def test_the_master_states_the_uri_it_listens_on(self):
        log = self.log()
        env = dict(os.environ, ROS_HOSTNAME='127.0.0.1', ROS_LOG_DIR=os.path.dirname(log.name))
        _, uri = cell_runner.start_master(env, log)
        self.addCleanup(lambda: kill_all(processes_of(env['ROS_LOG_DIR'])))
        code, _, pid = xmlrpc.client.ServerProxy(uri).getPid('/cell_demo_tools')
        self.assertEqual(1, code)
        self.assertEqual([pid], processes_of(env['ROS_LOG_DIR']))
        self.assertTrue(os.path.exists(os.path.join(env['ROS_LOG_DIR'], 'cell_master.log')))

    def test_the_master_ends_on_the_stops_signals_whatever_its_starter_ignored(self):
        log = self.log()
        env = dict(os.environ, ROS_HOSTNAME='127.0.0.1', ROS_LOG_DIR=os.path.dirname(log.name))
        self.addCleanup(lambda: kill_all(processes_of(env['ROS_LOG_DIR'])))
        for sig in (signal.SIGINT, signal.SIGTERM):
            # as nohup or a script's background job start a program, the demo's master included
            before = signal.signal(sig, signal.SIG_IGN)
            try:
                master, _ = cell_runner.start_master(env, log)
            finally:
                signal.signal(sig, before)
            master.send_signal(sig)
            try:
                master.wait(10)
            except subprocess.TimeoutExpired:
                self.fail('the master took no %s' % signal.Signals(sig).name)

    def test_a_master_that_does_not_start_is_reported_at_once(self):
        log = self.log()
        start = time.monotonic()
        # a master program that ends at once, stating nothing
        with unittest.mock.patch.object(cell_runner.sys, 'executable', '/bin/false'):
            with self.assertRaises(RuntimeError) as raised:
                cell_runner.start_master(dict(os.environ), log)
        self.assertEqual('the ROS master did not start; see %s' % log.name, str(raised.exception))
        self.assertLess(time.monotonic() - start, cell_runner.MASTER_START_TIMEOUT)


class SkippedChecks(unittest.TestCase):
    def test_a_skipped_check_is_counted_as_skipped(self):
        class Scenario(unittest.TestCase):
            def test_applies(self):
                self.assertTrue(True)

            def test_does_not_apply(self):
                self.skipTest('not for this scenario')

            def test_fails(self):
                self.fail('as it should')

        results = tempfile.mkdtemp(prefix='cell_demo_tools_')
        self.addCleanup(shutil.rmtree, results, True)
        ok = run_checks(Scenario, 'scenario', ['--gtest_output=xml:%s/rosunit-scenario.xml' % results], io.StringIO())
        self.assertFalse(ok)
        summary = subprocess.run([sys.executable, os.path.join(TOOLS, 'test_summary.py'), results, '0'],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(1, summary.returncode, summary.stdout)
        self.assertEqual('1 passed, 1 failed, 1 skipped', summary.stdout.splitlines()[-1], summary.stdout)
        self.assertIn('test_fails', summary.stdout)


if __name__ == '__main__':
    rostest.rosrun(PKG, 'cell_demo_tools_check', __name__)
