#!/usr/bin/env python3
"""Checks crate_locator, fed by fake_scan_source, through its service and topics and by its log lines."""
import math
import threading
import time
import unittest

import rospy
import rostest
import sensor_msgs.point_cloud2 as pc2
from geometry_msgs.msg import Pose
from sensor_msgs.msg import PointCloud2, PointField
from shape_msgs.msg import SolidPrimitive
from std_msgs.msg import Header

from collision_avoidance_pick_and_place.srv import GetTargetPose, GetTargetPoseRequest
from detection_checks import PKG, CloudRecorder, Program, wait_until

SENSOR_IN_WORLD = (0.2, 0.0, 1.5)
# The lines that follow "Cloud message is invalid" and name why
CAUSES_OF_NO_CLOUD = ('[ERROR] No cloud has arrived', '[ERROR] The latest cloud')
BOX_TOP = (0.6, 0.2, 0.1)
BOX_YAW = 0.3


def pose(x, y, z, yaw=0.0):
    p = Pose()
    p.position.x, p.position.y, p.position.z = x, y, z
    p.orientation.z, p.orientation.w = math.sin(yaw / 2), math.cos(yaw / 2)
    return p


def request(marker='ar_frame', dims=(0.2, 0.2, 0.15), exclusions=(), world='world_frame'):
    req = GetTargetPoseRequest()
    req.world_frame_id = world
    req.ar_frame_id = marker
    req.box_shape.type = SolidPrimitive.BOX
    req.box_shape.dimensions = list(dims)
    req.exclusion_poses = list(exclusions)
    return req


def in_footprint(world_point, centre, yaw, half):
    dx, dy = world_point[0] - centre[0], world_point[1] - centre[1]
    u = math.cos(yaw) * dx + math.sin(yaw) * dy
    v = -math.sin(yaw) * dx + math.cos(yaw) * dy
    return abs(u) < half and abs(v) < half


def world_points(msg):
    return [(p[0] + SENSOR_IN_WORLD[0], p[1] + SENSOR_IN_WORLD[1], p[2] + SENSOR_IN_WORLD[2])
            for p in pc2.read_points(msg, field_names=('x', 'y', 'z'), skip_nans=True)]


def big_endian(msg):
    msg.is_bigendian = True
    return msg


def grid_cloud(frame, centre_xy, z, extra_nan=False, with_intensity=False, fields_xyz=True, y_count=1):
    """A 30 by 30 grid at 0.01 spacing in the sensor frame; optionally NaN points inside and an intensity field."""
    fields = [PointField('x', 0, PointField.FLOAT32, 1), PointField('y', 4, PointField.FLOAT32, 1),
              PointField('z', 8, PointField.FLOAT32, 1)]
    if not fields_xyz:
        fields[2] = PointField('height', 8, PointField.FLOAT32, 1)
    if with_intensity:
        fields.append(PointField('intensity', 12, PointField.FLOAT32, 1))
    points = []
    for i in range(30):
        for j in range(30):
            p = [centre_xy[0] + (i - 15) * 0.01, centre_xy[1] + (j - 15) * 0.01, z]
            if extra_nan and (i * 30 + j) % 7 == 0:
                p[2] = float('nan')
            if with_intensity:
                p.append(5.0)
            points.append(p)
    header = Header(frame_id=frame, stamp=rospy.Time.now())
    msg = pc2.create_cloud(header, fields, points)
    msg.is_dense = not extra_nan
    msg.fields[1].count = y_count
    return msg


def hand_fed_node(namespace):
    """crate_locator started in a namespace of its own, its service client and a latched cloud publisher to it."""
    node = Program('crate_locator', namespace=namespace)
    try:
        rospy.wait_for_service(namespace + '/target_recognition', timeout=10.0)
    except rospy.ROSException:
        node.kill()
        raise
    call = rospy.ServiceProxy(namespace + '/target_recognition', GetTargetPose)
    clouds = rospy.Publisher(namespace + '/sensor_cloud', PointCloud2, queue_size=1, latch=True)
    return node, call, clouds


class DetectionService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.filtered = CloudRecorder('/filtered_cloud')
        cls.root = Program('crate_locator')
        rospy.wait_for_service('/target_recognition', timeout=20.0)
        cls.call = rospy.ServiceProxy('/target_recognition', GetTargetPose)
        # The cloud of fake_scan_source has reached the node once a request succeeds.
        cls.ready = wait_until(lambda: cls.call(request()).succeeded, 20.0)

    @classmethod
    def tearDownClass(cls):
        cls.root.kill()

    def test_1_success_returns_marker_pose_with_measured_top(self):
        self.assertTrue(self.ready)
        before = self.filtered.count()
        start = rospy.Time.now()
        place = pose(-0.1, -0.2, 0.0)
        other = pose(1.05, 0.2, 0.0, yaw=0.5)
        res = self.call(request(exclusions=[place, other]))
        self.assertTrue(res.succeeded)
        p, q = res.target_pose.position, res.target_pose.orientation
        self.assertAlmostEqual(BOX_TOP[0], p.x, places=9)
        self.assertAlmostEqual(BOX_TOP[1], p.y, places=9)
        self.assertAlmostEqual(BOX_TOP[2], p.z, places=5)
        self.assertAlmostEqual(math.sin(BOX_YAW / 2), q.z, places=9)
        self.assertAlmostEqual(math.cos(BOX_YAW / 2), q.w, places=9)
        self.assertAlmostEqual(0.0, q.x, places=9)

        received, msg = self.published_since(before, start)
        self.assertEqual('sensor_frame', msg.header.frame_id)
        self.assertLessEqual(msg.header.stamp, received - rospy.Duration(0.5))

        points = world_points(msg)
        self.assertGreater(len(points), 1000)
        self.assert_cut_out(points, ((BOX_TOP, BOX_YAW), ((-0.1, -0.2), 0.0), ((1.05, 0.2), 0.5)))
        # Outside the footprints the plates are still there, back in the sensor frame at the table's height.
        plate = [pt for pt in points if in_footprint(pt, (-0.1, 0.2), 0.0, 0.1)]
        self.assertGreater(len(plate), 20)
        for pt in plate:
            self.assertAlmostEqual(0.0, pt[2], places=5)
        # The box height in the request plays no part.
        again = self.call(request(dims=(0.2, 0.2, 7.0)))
        self.assertEqual(res.target_pose.position.z, again.target_pose.position.z)

    def published_since(self, before, start):
        """The filtered cloud of the request started at start: one of an earlier request may still be on its way"""
        ours = lambda: [m for m in self.filtered.since(before) if m[1].header.stamp >= start - rospy.Duration(0.5)]
        self.assertTrue(wait_until(lambda: len(ours()) > 0, 10.0))
        return ours()[0]

    def assert_cut_out(self, points, footprints):
        for centre, yaw in footprints:
            inside = [pt for pt in points if in_footprint(pt, centre, yaw, 0.115)]
            self.assertEqual([], inside, 'footprint at %s' % (centre,))

    def test_1b_tiny_and_huge_quaternions_are_turns_like_any_other(self):
        self.assertTrue(self.ready)
        before = self.filtered.count()
        start = rospy.Time.now()
        tiny = pose(-0.1, -0.2, 0.0)
        tiny.orientation.w = 1e-200
        huge = pose(1.05, 0.2, 0.0)
        huge.orientation.z, huge.orientation.w = 1e200 * math.sin(0.25), 1e200 * math.cos(0.25)
        warnings = len(self.root.starting_with('[WARN]'))
        self.assertTrue(self.call(request(exclusions=[tiny, huge])).succeeded)
        self.assert_cut_out(world_points(self.published_since(before, start)[1]),
                            (((-0.1, -0.2), 0.0), ((1.05, 0.2), 0.5)))
        self.assertEqual(warnings, len(self.root.starting_with('[WARN]')), self.root.lines[-12:])

    def test_2_failures_answer_false_with_their_line_and_publish_nothing(self):
        self.assertTrue(self.ready)
        before = self.filtered.count()
        first = rospy.Time.now() - rospy.Duration(0.5)
        cases = [
            (request(marker='no_such_marker'), "[ERROR] transform lookup for 'no_such_marker' failed"),
            (request(marker='empty_marker'), '[ERROR] Target height detection failed'),
            (request(dims=(0.2,)), '[ERROR] Box shape needs a finite length and width as its first two dimensions '
                                   '(it has 1 dimensions), returning detection failure'),
            (request(dims=(-0.2, 0.2)), '[ERROR] Target height detection failed'),
        ]
        for req, line in cases:
            seen = self.root.count(line)
            started = time.time()
            res = self.call(req)
            self.assertFalse(res.succeeded, line)
            self.assertEqual(0.0, res.target_pose.position.x, line)
            self.assertEqual(0.0, res.target_pose.orientation.w, line)
            self.assertTrue(wait_until(lambda: self.root.count(line) > seen, 5.0), line)
            if 'no_such_marker' in line:
                # one wait of about 4 s, and no second look-up after the first failed
                self.assertGreater(time.time() - started, 3.5)
                self.assertLess(time.time() - started, 7.5)
        # A success afterwards publishes once: anything the failures had published would come before it.
        start = rospy.Time.now()
        self.assertTrue(self.call(request()).succeeded)
        since_first = lambda: [m for _, m in self.filtered.since(before) if m.header.stamp >= first]
        self.assertTrue(wait_until(lambda: len(since_first()) > 0, 10.0))
        self.assertEqual(1, len(since_first()))
        self.assertGreaterEqual(since_first()[0].header.stamp, start - rospy.Duration(0.5))

    def test_3_node_in_a_namespace_fed_by_hand(self):
        rospy.set_param('/solo/target_recognition_node/box_filter_scale', 1.5)
        rospy.set_param('/solo/target_recognition_node/angle_tolerance', 0.1)
        solo, call, clouds = hand_fed_node('/solo')
        try:
            self.assertTrue(solo.wait_for('[INFO] target recognition read parameters successfully'), solo.lines[:5])
            filtered = CloudRecorder('/solo/filtered_cloud')

            started = time.time()
            self.assertFalse(call(request()).succeeded)
            self.assertTrue(solo.wait_for('[ERROR] Cloud message is invalid, returning detection failure'))
            self.assertTrue(solo.wait_for("[ERROR] No cloud has arrived on '/solo/sensor_cloud' yet"))
            self.assertLess(time.time() - started, 3.0)  # no transform wait before the cloud check

            def answer_after(msg, line):
                seen = solo.count(line)
                clouds.publish(msg)
                # the latched cloud is taken within a spin or two; ask until its line comes
                wait_until(lambda: not call(request()).succeeded and solo.count(line) > seen, 10.0)
                return solo.count(line) > seen

            empty = PointCloud2(header=Header(frame_id='sensor_frame'))
            self.assertTrue(answer_after(empty, "[ERROR] The latest cloud on '/solo/sensor_cloud' holds no point data"))
            # every one of those lines is followed by its cause
            causes = [l for l in solo.lines if l.startswith(CAUSES_OF_NO_CLOUD)]
            self.assertEqual(solo.count('[ERROR] Cloud message is invalid, returning detection failure'), len(causes))
            no_z = grid_cloud('sensor_frame', (0.4, 0.2), -1.4, fields_xyz=False)
            self.assertTrue(answer_after(no_z, '[ERROR] Cloud message lacks float32 x, y and z fields or holds '
                                               'less data than its size, returning detection failure'))
            unknown = grid_cloud('unknown_sensor', (0.4, 0.2), -1.4)
            self.assertTrue(answer_after(unknown, "[ERROR] transform lookup for 'unknown_sensor' failed"))

            # A real sensor's cloud: NaN holes, not dense, an extra field.
            holes = grid_cloud('sensor_frame', (0.4, 0.2), -1.4, extra_nan=True, with_intensity=True)
            clouds.publish(holes)
            self.assertTrue(wait_until(lambda: call(request()).succeeded, 10.0))
            res = call(request())
            self.assertTrue(res.succeeded)
            self.assertAlmostEqual(BOX_TOP[2], res.target_pose.position.z, places=5)
            self.assertTrue(wait_until(lambda: filtered.count() > 0, 10.0))
            msg = filtered.since(0)[-1][1]
            self.assertEqual('sensor_frame', msg.header.frame_id)
            values = list(pc2.read_points(msg, field_names=('x', 'y', 'z')))
            self.assertTrue(all(all(math.isfinite(v) for v in p) for p in values))
        finally:
            code = solo.interrupt()
            solo.kill()
        self.assertEqual(0, code)

    def test_3b_hostile_input_is_refused_at_once_with_one_error(self):
        hostile, call, clouds = hand_fed_node('/hostile')
        try:
            good = grid_cloud('sensor_frame', (0.4, 0.2), -1.4)
            zero_turn = pose(0.0, 0.0, 0.0)
            zero_turn.orientation.w = 0.0
            cases = [
                # (what, cloud, request, the one ERROR line)
                ('x, y, z of count 2', grid_cloud('sensor_frame', (0.4, 0.2), -1.4, y_count=2), request(),
                 '[ERROR] Cloud message lacks float32 x, y and z fields or holds less data than its size, '
                 'returning detection failure'),
                ('cloud without frame', grid_cloud('', (0.4, 0.2), -1.4), request(),
                 '[ERROR] Cloud message has no frame id, returning detection failure'),
                ('length of 1e39', good, request(dims=(1e39, 0.2, 0.1)),
                 '[ERROR] Box length and width must be finite single-precision numbers, got 1e+39 and 0.2, '
                 'returning detection failure'),
                ('width of 1e300', good, request(dims=(0.2, 1e300, 0.1)),
                 '[ERROR] Box length and width must be finite single-precision numbers, got 0.2 and 1e+300, '
                 'returning detection failure'),
                ('empty marker frame', good, request(marker=''),
                 "[ERROR] transform lookup from '' into 'world_frame' failed: a frame name is empty"),
                ('world frame after two slashes', good, request(world='//world_frame'),
                 "[ERROR] transform lookup from 'ar_frame' into '//world_frame' failed: a frame name begins with "
                 "more than one '/'"),
                ('cloud frame after two slashes', grid_cloud('//sensor_frame', (0.4, 0.2), -1.4), request(),
                 "[ERROR] transform lookup from '//sensor_frame' into 'world_frame' failed: a frame name begins "
                 "with more than one '/'"),
                ('big-endian cloud', big_endian(grid_cloud('sensor_frame', (0.4, 0.2), -1.4)), request(),
                 '[ERROR] Cloud message is big-endian, a byte order this service does not read, returning '
                 'detection failure'),
                ('exclusion pose at NaN', good, request(exclusions=[pose(0.0, 0.0, 0.0), pose(float('nan'), 0, 0)]),
                 '[ERROR] Exclusion pose 1 cannot be laid: its position (nan, 0, 0) is not finite as a '
                 'single-precision point, returning detection failure'),
                ('exclusion pose with a zero quaternion', good, request(exclusions=[zero_turn]),
                 '[ERROR] Exclusion pose 0 cannot be laid: its orientation (0, 0, 0, 0) is not a rotation, '
                 'returning detection failure'),
                ('10,000 exclusion poses', good, request(exclusions=[pose(0.0, 0.0, 0.0)] * 10000),
                 '[ERROR] Request has 10000 exclusion poses, more than the 100 one request may carry, returning '
                 'detection failure'),
            ]
            calls = [0]

            def ask(req):
                calls[0] += 1
                return call(req)

            # every request here fails, each with exactly one ERROR line; one asked before the first cloud came
            # also names that cause
            def errors():
                return [l for l in hostile.starting_with('[ERROR]') if not l.startswith(CAUSES_OF_NO_CLOUD)]

            def errors_settled():
                return wait_until(lambda: len(errors()) >= calls[0], 5.0) and len(errors()) == calls[0]

            for what, cloud, req, line in cases:
                clouds.publish(cloud)
                # the latched cloud is taken by the node's own intake; ask until its line comes
                self.assertTrue(wait_until(lambda: not ask(req).succeeded and errors_settled() and
                                           errors()[-1] == line, 10.0),
                                '%s: %s' % (what, hostile.lines[-5:]))
                started = time.time()
                res = ask(req)
                elapsed = time.time() - started
                self.assertFalse(res.succeeded, what)
                self.assertEqual(0.0, res.target_pose.orientation.w, what)
                self.assertLess(elapsed, 3.0, what)  # no transform wait of 4 s
                self.assertTrue(errors_settled(), '%s: %s' % (what, hostile.lines[-5:]))
                self.assertEqual(line, errors()[-1], what)
            # tf was never asked about an empty frame name or one it cannot take, so it never warned about one
            self.assertEqual([], [l for l in hostile.lines if 'cannot be empty' in l or 'cannot start with' in l])
            # one slash is tf's own form of a name
            clouds.publish(good)
            self.assertTrue(wait_until(lambda: ask(request(world='/world_frame', marker='/ar_frame')).succeeded, 10.0))
        finally:
            hostile.interrupt()
            hostile.kill()

    def test_3c_a_cloud_arriving_during_a_request_serves_the_next(self):
        latest, call, clouds = hand_fed_node('/latest')
        try:
            clouds.publish(grid_cloud('sensor_frame', (0.4, 0.2), -1.4))  # box top at 0.1
            self.assertTrue(wait_until(lambda: call(request()).succeeded, 10.0))
            answers = {}

            def ask(name, req):
                answers[name] = rospy.ServiceProxy('/latest/target_recognition', GetTargetPose)(req)

            # The first request waits 4 s for a marker that is not there; the second queues up behind it, and a
            # cloud with the box top at 0.2 arrives while the first still runs.
            first = threading.Thread(target=ask, args=('first', request(marker='no_such_marker')))
            second = threading.Thread(target=ask, args=('second', request()))
            first.start()
            self.assertFalse(wait_until(lambda: 'first' in answers, 0.3))
            second.start()
            self.assertFalse(wait_until(lambda: 'first' in answers, 0.7))
            clouds.publish(grid_cloud('sensor_frame', (0.4, 0.2), -1.3))
            first.join(15.0)
            second.join(15.0)
            self.assertFalse(answers['first'].succeeded)
            self.assertTrue(answers['second'].succeeded)
            self.assertAlmostEqual(0.2, answers['second'].target_pose.position.z, places=5)
        finally:
            latest.interrupt()
            latest.kill()

    def test_4_global_keys_are_not_parameters_and_sigint_ends_with_0(self):
        # The root node was started with /box_filter_scale and /angle_tolerance set globally only.
        self.assertTrue(self.root.wait_for(
            '[WARN] target recognition did not find one or more parameters, using defaults'), self.root.lines[:5])
        self.assertEqual(0, self.root.interrupt())

    def test_5_fake_scan_bad_descriptions_publish_nothing_and_end_with_0(self):
        good = {'x': 0.0, 'y': 0.0, 'z': 0.0, 'rx': 0.0, 'ry': 0.0, 'rz': 0.0, 'l': 0.2, 'w': 0.2, 'h': 0.2,
                'resolution': 0.1}
        cases = [
            ('/bad_key', [good, dict((k, v) for k, v in good.items() if k != 'z')],
             "[ERROR] Point Cloud description entry is missing field 'z'"),
            ('/bad_spacing', [good, dict(good, resolution=0.0)],
             '[ERROR] Point Cloud description entry 1 has a resolution of 0, it must be positive'),
            ('/bad_size', [dict(good, l=1e6, w=1e6, resolution=1e-3)],
             '[ERROR] Point Cloud description entry 0 needs more than 2147483647 points at a resolution of 0.001'),
            ('/string_key', [good, dict(good, w='0.2')],
             "[ERROR] Point Cloud description entry is missing field 'w'",
             "[ERROR] Point Cloud description entry 1 has a field 'w' that holds a string, not a number"),
        ]
        for case in cases:
            ns, descriptions, lines = case[0], case[1], case[2:]
            rospy.set_param(ns + '/fake_scan_source_node/frame_id', 'sensor_frame')
            rospy.set_param(ns + '/fake_scan_source_node/point_cloud_descriptions', descriptions)
            recorder = CloudRecorder(ns + '/generated_cloud')
            source = Program('fake_scan_source', namespace=ns)
            try:
                self.assertEqual(0, source.exit_code(timeout=15.0), ns)
                self.assertEqual(list(lines), source.starting_with('[ERROR]'), ns)
                self.assertEqual(0, recorder.count(), ns)
            finally:
                source.kill()
                recorder.sub.unregister()

    def test_6_fake_scan_without_frame_and_boxes_publishes_empty_clouds_stamped_back(self):
        empty = ": the simulated scene is empty, its clouds carry no points"
        cases = [
            ('/bare', None, "[WARN] Parameter '/bare/fake_scan_source_node/point_cloud_descriptions' is not set" +
             empty),
            ('/boxes_in_a_dict', {'box': {'x': 0.0}}, "[WARN] Parameter '/boxes_in_a_dict/fake_scan_source_node/"
             "point_cloud_descriptions' holds a dictionary, not a list of boxes" + empty),
            ('/boxes_in_a_string', '[{x: 0.0}]', "[WARN] Parameter '/boxes_in_a_string/fake_scan_source_node/"
             "point_cloud_descriptions' holds a string, not a list of boxes" + empty),
        ]
        for ns, descriptions, warning in cases:
            if descriptions is not None:
                rospy.set_param(ns + '/fake_scan_source_node/point_cloud_descriptions', descriptions)
            recorder = CloudRecorder(ns + '/generated_cloud')
            source = Program('fake_scan_source', namespace=ns)
            try:
                self.assertTrue(source.wait_for('[ERROR] failed to load frame id'), ns)
                self.assertTrue(source.wait_for(warning), '%s: %s' % (ns, source.lines))
                self.assertTrue(wait_until(lambda: recorder.count() >= 3, 15.0), ns)
                for received, msg in recorder.since(0):
                    self.assertEqual('', msg.header.frame_id)
                    self.assertEqual(0, msg.width * msg.height)
                    self.assertLessEqual(msg.header.stamp, received - rospy.Duration(0.4))
                    self.assertGreater(msg.header.stamp, received - rospy.Duration(2.0))
            finally:
                code = source.interrupt()
                source.kill()
                recorder.sub.unregister()
            self.assertEqual(0, code, ns)


if __name__ == '__main__':
    rospy.init_node('detection_service_check')
    rostest.rosrun(PKG, 'detection_service', DetectionService)
