#!/usr/bin/python3
"""Runs transfer_cell once against the simulated cell that the .test file started, and checks
what the cycle did: its exit code and lines, the box marker, the gripper goals, where the tool
stood at the pick and place contacts (through tf), the filtered cloud and, with the suction
gripper, the controller output.

Private parameters: box_x, box_y, box_yaw, box_length, box_width, box_height, place_x, place_y,
place_z (the scenario, as given to simulated_cell.launch; place_z defaults to the box height),
expect_exit (0 or 1), expect_lines (lines that must appear, in order), expect_goals (gripper goal
values in order), check_contacts (tool poses at the contacts), check_io (suction output pin 0
switched on, and off again at the end).
"""
import math
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import numpy
import rospy
import tf2_ros
from object_manipulation_msgs.msg import GraspHandPostureExecutionActionGoal
from rosgraph_msgs.msg import Log
from sensor_msgs import point_cloud2
from sensor_msgs.msg import PointCloud2
from ur_msgs.msg import IOStates
from visualization_msgs.msg import Marker

PKG = 'collision_avoidance_pick_and_place'
CONTACT_TOLERANCE = 0.01  # the planner's goal tolerance [m]
# a console line of the task node: "[ INFO] [stamp]: text", maybe in colour codes
LINE = re.compile(r'\[ *(?:INFO|WARN|ERROR|FATAL|DEBUG)\] \[[0-9.]+\]: ([^\n\x1b]*)')


def quat_matrix(q):
    x, y, z, w = q.x, q.y, q.z, q.w
    return numpy.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


class Recorder(object):
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []  # (stamp, level, text) of transfer_cell
        self.markers = []
        self.goals = []
        self.filtered = None
        self.pin0 = []
        self.tf_buffer = tf2_ros.Buffer(cache_time=rospy.Duration(120.0))
        self.tf_listener = tf2_ros.TransformListener(self.tf_buffer)
        rospy.Subscriber('/rosout', Log, self.on_log, queue_size=1000)
        rospy.Subscriber('pick_and_place_marker', Marker, self.on_marker, queue_size=100)
        rospy.Subscriber('grasp_execution_action/goal', GraspHandPostureExecutionActionGoal, self.on_goal,
                         queue_size=100)
        rospy.Subscriber('filtered_cloud', PointCloud2, self.on_filtered, queue_size=1)
        rospy.Subscriber('/io_states', IOStates, self.on_io, queue_size=100)

    def on_log(self, m):
        if m.name == '/transfer_cell':
            with self.lock:
                self.log.append((m.header.stamp, m.level, m.msg))

    def on_marker(self, m):
        with self.lock:
            self.markers.append(m)

    def on_goal(self, m):
        with self.lock:
            self.goals.append(m.goal.goal)

    def on_filtered(self, m):
        with self.lock:
            self.filtered = m

    def on_io(self, m):
        if m.digital_out_states:
            with self.lock:
                self.pin0.append(m.digital_out_states[0].state)

    def stamp_of(self, text):
        with self.lock:
            for stamp, _, msg in self.log:
                if msg == text:
                    return stamp
        return None


class CellCycleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node('cell_cycle_check')
        p = lambda name, default=None: rospy.get_param('~' + name, default)
        cls.box = numpy.array([p('box_x', 0.6), p('box_y', 0.2), p('box_height', 0.1)], dtype=float)
        cls.box_yaw = float(p('box_yaw', 0.0))
        cls.box_size = (float(p('box_length', 0.1)), float(p('box_width', 0.1)), float(p('box_height', 0.1)))
        cls.place = numpy.array([p('place_x', -0.8), p('place_y', -0.2), p('place_z', cls.box_size[2])], dtype=float)
        cls.expect_exit = int(p('expect_exit', 0))
        cls.expect_lines = list(p('expect_lines', []))
        cls.expect_goals = list(p('expect_goals', []))
        cls.check_contacts = bool(p('check_contacts', False))
        cls.check_io = bool(p('check_io', False))
        cls.rec = Recorder()
        cls.wait_for_cell()
        cls.exit_code, cls.output = cls.run_task_node()
        # let the last log lines and messages arrive
        deadline = time.time() + 5.0
        while time.time() < deadline and not cls.rec.stamp_of(cls.expect_lines[-1] if cls.expect_lines else ''):
            time.sleep(0.1)
        time.sleep(0.5)

    @classmethod
    def wait_for_cell(cls):
        import rosgraph
        master = rosgraph.Master('/cell_cycle_check')
        deadline = time.time() + 90.0
        while time.time() < deadline:
            state = master.getSystemState()
            if ('/target_recognition' in {n for n, _ in state[2]}
                    and '/grasp_execution_action/status' in {n for n, _ in state[0]}
                    and '/plan_kinematic_path' in {n for n, _ in state[2]}):
                break
            time.sleep(0.2)
        # the tool frame must be in tf before the task node asks for it; without it the arm's joint states do not
        # reach robot_state_publisher, and the task node would wait for a cell that is not connected
        if not cls.rec.tf_buffer.can_transform('world_frame', 'tcp_frame', rospy.Time(0), rospy.Duration(30.0)):
            raise AssertionError('the cell did not come up: no transform world_frame -> tcp_frame within 30 s')
        # the recognition service needs a first cloud
        cls.sensor_cloud = rospy.wait_for_message('sensor_cloud', PointCloud2, timeout=30.0)

    @classmethod
    def run_task_node(cls):
        try:
            proc = subprocess.run(['stdbuf', '-oL', '-eL', 'rosrun', PKG, 'transfer_cell'], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=240, env=dict(os.environ))
        except subprocess.TimeoutExpired as e:
            # what it said while it hung tells where
            output = e.stdout.decode('utf-8', 'replace') if isinstance(e.stdout, bytes) else (e.stdout or '')
            print(output)
            raise AssertionError('transfer_cell did not end within 240 s:\n' + output)
        print(proc.stdout)
        return proc.returncode, proc.stdout

    def tool_near(self, target, line, next_line):
        """The tool pose, from tf samples between a move's end line and the next move's end line, that
        came nearest the target: the arm rests there only for as long as the next plan takes."""
        begin, end = self.rec.stamp_of(line), self.rec.stamp_of(next_line)
        self.assertIsNotNone(begin, 'no line "%s"' % line)
        self.assertIsNotNone(end, 'no line "%s"' % next_line)
        best = None
        t = begin - rospy.Duration(0.5)
        while t <= end:
            try:
                tr = self.rec.tf_buffer.lookup_transform('world_frame', 'tcp_frame', t).transform
            except tf2_ros.TransformException:
                t += rospy.Duration(0.005)
                continue
            pos = numpy.array([tr.translation.x, tr.translation.y, tr.translation.z])
            if best is None or numpy.linalg.norm(pos - target) < numpy.linalg.norm(best[0] - target):
                best = (pos, quat_matrix(tr.rotation))
            t += rospy.Duration(0.005)
        self.assertIsNotNone(best, 'no tool pose in tf around "%s"' % line)
        return best

    def test_exit_code(self):
        self.assertEqual(self.expect_exit, self.exit_code, self.output)

    def test_lines_in_order(self):
        # from the process's own output, line-buffered: the first lines go out before /rosout is connected
        texts = [m.group(1) for m in LINE.finditer(self.output)]
        at = 0
        for line in self.expect_lines:
            self.assertIn(line, texts[at:], 'missing or out of order: "%s" in %s' % (line, texts))
            at = texts.index(line, at) + 1

    def test_gripper_goals_in_order(self):
        self.assertEqual(self.expect_goals, self.rec.goals)

    def test_marker_follows_the_box(self):
        if self.expect_exit != 0:
            self.skipTest('the cycle is to fail: the box may never be carried')
        m = self.rec.markers
        self.assertEqual([(0, 'world_frame'), (0, 'tcp_frame'), (0, 'tcp_frame'), (2, 'tcp_frame')],
                         [(x.action, x.header.frame_id) for x in m])
        # the detected top is the configured one: the marker's centre lies half a box below it
        found = m[0].pose.position
        self.assertAlmostEqual(self.box[0], found.x, places=4)
        self.assertAlmostEqual(self.box[1], found.y, places=4)
        self.assertAlmostEqual(self.box[2] - self.box_size[2] / 2, found.z, places=4)
        self.assertEqual(self.box_size, (m[0].scale.x, m[0].scale.y, m[0].scale.z))

    def test_tool_stands_on_the_box_and_at_the_place(self):
        if not self.check_contacts:
            self.skipTest('check_contacts is off for this scenario')
        pos, rot = self.tool_near(self.box, 'Pick Move 1 Succeeded', 'Pick Move 2 Succeeded')
        self.assertLess(numpy.linalg.norm(pos - self.box), CONTACT_TOLERANCE, 'tool at pick: %s' % pos)
        # tool z points down, tool x along the box's x axis
        self.assertGreater(-rot[2, 2], math.cos(0.02))
        box_x_axis = numpy.array([math.cos(self.box_yaw), math.sin(self.box_yaw), 0.0])
        self.assertGreater(numpy.dot(rot[:, 0], box_x_axis), math.cos(0.02))
        pos, rot = self.tool_near(self.place, 'Place Move 1 Succeeded', 'Place Move 2 Succeeded')
        self.assertLess(numpy.linalg.norm(pos - self.place), CONTACT_TOLERANCE, 'tool at place: %s' % pos)
        self.assertGreater(-rot[2, 2], math.cos(0.02))

    def test_filtered_cloud_lacks_both_footprints(self):
        if self.expect_exit != 0:
            self.skipTest('the cycle is to fail: the place footprint may never be cut')
        cloud = self.rec.filtered
        self.assertIsNotNone(cloud)
        self.assertEqual('sensor_frame', cloud.header.frame_id)
        t = self.rec.tf_buffer.lookup_transform('world_frame', 'sensor_frame', rospy.Time(0)).transform.translation
        offset = numpy.array([t.x, t.y, t.z])
        points = 0
        for p in point_cloud2.read_points(cloud, field_names=('x', 'y', 'z'), skip_nans=True):
            w = numpy.array(p) + offset
            points += 1
            self.assertFalse(self.in_footprint(w), 'box point %s' % w)
            self.assertFalse(abs(w[0] - self.place[0]) < self.box_size[0] / 2
                             and abs(w[1] - self.place[1]) < self.box_size[1] / 2, 'place point %s' % w)
        self.assertGreater(points, 0)

    def in_footprint(self, w, margin=0.0):
        """Whether the world point lies over the box's footprint, shrunk by the margin"""
        c, s = math.cos(self.box_yaw), math.sin(self.box_yaw)
        dx, dy = w[0] - self.box[0], w[1] - self.box[1]
        u, v = c * dx + s * dy, -s * dx + c * dy
        return abs(u) < self.box_size[0] / 2 - margin and abs(v) < self.box_size[1] / 2 - margin

    def test_sensor_sees_only_the_box_top_over_its_footprint(self):
        cloud = self.sensor_cloud
        t = self.rec.tf_buffer.lookup_transform('world_frame', cloud.header.frame_id, rospy.Time(0)).transform
        offset = numpy.array([t.translation.x, t.translation.y, t.translation.z])
        top = 0
        for p in point_cloud2.read_points(cloud, field_names=('x', 'y', 'z'), skip_nans=True):
            w = numpy.array(p) + offset
            if self.in_footprint(w, 0.001):
                self.assertAlmostEqual(self.box[2], w[2], delta=0.001, msg='point under the box top: %s' % w)
                top += 1
        self.assertGreater(top, 0)

    def test_suction_output_switched(self):
        if not self.check_io:
            self.skipTest('check_io is off for this scenario')
        with self.rec.lock:
            pin0 = list(self.rec.pin0)
        self.assertIn(True, pin0, 'suction output never on')
        # whatever the end of the cycle, the suction is off when the node has gone
        self.assertFalse(pin0[-1], 'suction output left on')


class RecordingResult(unittest.TextTestResult):
    """A text result that also keeps each check's outcome: (class, name, outcome, message, seconds)."""

    def __init__(self, *args, **kwargs):
        unittest.TextTestResult.__init__(self, *args, **kwargs)
        self.outcomes = []
        self.started = None

    def startTest(self, test):
        unittest.TextTestResult.startTest(self, test)
        self.started = time.time()

    def record(self, test, outcome, message=''):
        if isinstance(test, unittest.TestCase):
            classname, _, name = test.id().rpartition('.')
        else:
            # a failing setUpClass comes as a stand-in test of its own
            classname, name = PKG, test.id()
        seconds = time.time() - self.started if self.started is not None else 0.0
        self.outcomes.append((classname, name, outcome, message, seconds))

    def addSuccess(self, test):
        unittest.TextTestResult.addSuccess(self, test)
        self.record(test, 'passed')

    def addFailure(self, test, err):
        unittest.TextTestResult.addFailure(self, test, err)
        self.record(test, 'failure', self._exc_info_to_string(err, test))

    def addError(self, test, err):
        unittest.TextTestResult.addError(self, test, err)
        self.record(test, 'error', self._exc_info_to_string(err, test))

    def addSkip(self, test, reason):
        unittest.TextTestResult.addSkip(self, test, reason)
        self.record(test, 'skipped', reason)


def write_results(outcomes, path, suite_name):
    """Writes the outcomes as a JUnit file, a skipped check with <skipped/>."""
    import xml.etree.ElementTree as ET
    suite = ET.Element('testsuite', name=suite_name, tests=str(len(outcomes)),
                       failures=str(sum(o[2] == 'failure' for o in outcomes)),
                       errors=str(sum(o[2] == 'error' for o in outcomes)),
                       skipped=str(sum(o[2] == 'skipped' for o in outcomes)))
    for classname, name, outcome, message, seconds in outcomes:
        case = ET.SubElement(suite, 'testcase', classname=classname, name=name, time='%.4f' % seconds)
        if outcome != 'passed':
            ET.SubElement(case, outcome, message=message.splitlines()[0] if message else '').text = message
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    ET.ElementTree(suite).write(path, encoding='utf-8', xml_declaration=True)


def run_checks(case, test_name, argv=None, stream=None):
    """Runs the checks of a test case as rostest.rosrun would, but writes the checks a scenario skips as
    skipped: rosunit's own writer counts them as passed. stream: where the text report goes (standard error by
    default). Returns whether none failed."""
    import rosunit
    argv = sys.argv if argv is None else argv
    flag = '--gtest_output=xml:'
    path = next((a[len(flag):] for a in argv if a.startswith(flag)), None) or rosunit.xml_results_file(PKG, test_name)
    suite = unittest.TestLoader().loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(stream=stream or sys.stderr, verbosity=2, resultclass=RecordingResult).run(suite)
    write_results(result.outcomes, path, test_name)
    return result.wasSuccessful()


if __name__ == '__main__':
    ok = run_checks(CellCycleTest, 'cell_cycle_check')
    rospy.signal_shutdown('checks done')
    sys.exit(0 if ok else 1)
