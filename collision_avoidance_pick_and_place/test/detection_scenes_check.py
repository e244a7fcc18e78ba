#!/usr/bin/env python3
"""Box detection in the simulated cell's scene: turned boxes, long and narrow ones, stray and far points, clouds in a
frame far from the scene.

Every scene takes the box descriptions that simulated_cell.launch gives fake_scan_source for its arguments, so the
boxes stand in the cell's own table as the cycle sees them. The answer must be the box top within 1 mm, at the
marker's x, y and orientation."""
import math
import subprocess
import threading
import unittest

import rospy
import rostest
import tf2_ros
import yaml
from geometry_msgs.msg import Pose, TransformStamped

from collision_avoidance_pick_and_place.srv import GetTargetPose, GetTargetPoseRequest
from detection_checks import PKG, Program, wait_until

SENSOR = (0.2, 0.0, 1.5)
DEFAULTS = {'box_x': 0.6, 'box_y': 0.2, 'box_yaw': 0.0, 'box_length': 0.1, 'box_width': 0.1, 'box_height': 0.1,
            'place_x': -0.8, 'place_y': -0.2}


def point_box(x, y, z):
    """A box of no size: six copies of one point, in the sensor frame"""
    return {'x': x, 'y': y, 'z': z, 'rx': 0.0, 'ry': 0.0, 'rz': 0.0, 'l': 0.0, 'w': 0.0, 'h': 0.0, 'resolution': 0.01}


# Six points 5 cm above the default box top, which the outlier removal takes away
STRAYS = point_box(0.4, 0.2, -1.35)
# (name, launch arguments, further boxes, far points among them)
SCENES = [
    ('default box', {}, [], 0),
    ('long box', {'box_length': 0.3, 'box_width': 0.08}, [], 0),
    ('long box turned 0.8', {'box_length': 0.3, 'box_width': 0.08, 'box_yaw': 0.8}, [], 0),
    ('long box turned a quarter', {'box_length': 0.3, 'box_width': 0.08, 'box_yaw': 1.5708}, [], 0),
    ('wider long box turned a quarter', {'box_length': 0.3, 'box_width': 0.1, 'box_yaw': 1.5708}, [], 0),
    ('narrow box turned 0.785', {'box_length': 0.2, 'box_width': 0.05, 'box_yaw': 0.785}, [], 0),
    ('long box turned back 2.5 elsewhere',
     {'box_x': 0.5, 'box_y': -0.3, 'box_length': 0.3, 'box_width': 0.08, 'box_yaw': -2.5}, [], 0),
    ('long box turned half round', {'box_length': 0.3, 'box_width': 0.08, 'box_yaw': 3.14159}, [], 0),
    ('tall turned box', {'box_length': 0.25, 'box_width': 0.12, 'box_height': 0.3, 'box_yaw': 0.6}, [], 0),
    ('strays above the top', {}, [STRAYS], 0),
    ('strays and a point at 3e19', {}, [STRAYS, point_box(3e19, 0.0, 0.0)], 6),
    ('strays and a point at 3e38 each way', {}, [STRAYS, point_box(3e38, 3e38, 3e38)], 6),
    # (..., and the cloud comes in a frame whose origin lies this far along the world's -x from the sensor [m])
    ('default box in a frame 15 km off', {}, [], 0, 15000.0),
    ('strays and a point at 3e19 in a frame 15 km off', {}, [STRAYS, point_box(3e19, 0.0, 0.0)], 6, 15000.0),
    ('long box turned 0.8 in a frame 100 km off', {'box_length': 0.3, 'box_width': 0.08, 'box_yaw': 0.8}, [], 0,
     100000.0),
]


def scene_arguments(args):
    values = dict(DEFAULTS, **args)
    values.update({'sensor_x': SENSOR[0], 'sensor_y': SENSOR[1], 'sensor_z': SENSOR[2]})
    return values


def launch_parameters(values):
    """The parameters simulated_cell.launch sets for these arguments"""
    out = subprocess.check_output(['roslaunch', '--dump-params', PKG, 'simulated_cell.launch'] +
                                  ['%s:=%r' % kv for kv in sorted(values.items())], universal_newlines=True)
    return yaml.safe_load(out)


def marker_transform(frame, values):
    t = TransformStamped()
    t.header.frame_id = 'world_frame'
    t.header.stamp = rospy.Time.now()
    t.child_frame_id = frame
    t.transform.translation.x, t.transform.translation.y = values['box_x'], values['box_y']
    t.transform.translation.z = values['box_height']
    t.transform.rotation.z = math.sin(values['box_yaw'] / 2)
    t.transform.rotation.w = math.cos(values['box_yaw'] / 2)
    return t


class Scene(object):
    def __init__(self, index, name, args, extra, far, frame_off=0.0):
        self.name, self.extra, self.far, self.frame_off = name, extra, far, frame_off
        self.ns = '/scene_%d' % index
        self.marker = 'scene_%d_marker' % index
        self.frame = 'scene_%d_map' % index if frame_off else None
        self.values = scene_arguments(args)
        self.params = None
        self.programs = []

    def start(self):
        source = self.ns + '/fake_scan_source_node/'
        descriptions = [dict(d, x=d['x'] + self.frame_off)
                        for d in self.params['/fake_scan_source_node/point_cloud_descriptions'] + self.extra]
        rospy.set_param(source + 'frame_id', self.frame or self.params['/fake_scan_source_node/frame_id'])
        rospy.set_param(source + 'point_cloud_descriptions', descriptions)
        for key in ('box_filter_scale', 'angle_tolerance'):
            rospy.set_param(self.ns + '/target_recognition_node/' + key, self.params['/target_recognition_node/' + key])
        self.locator = Program('crate_locator', namespace=self.ns)
        self.programs = [self.locator, Program('fake_scan_source', namespace=self.ns,
                                               args=['generated_cloud:=sensor_cloud'])]

    def request(self):
        req = GetTargetPoseRequest()
        req.world_frame_id = 'world_frame'
        req.ar_frame_id = self.marker
        req.box_shape.type = req.box_shape.BOX
        req.box_shape.dimensions = [self.values['box_length'], self.values['box_width'], self.values['box_height']]
        place = Pose()
        place.position.x, place.position.y = self.values['place_x'], self.values['place_y']
        place.position.z = self.values['box_height']
        place.orientation.w = 1.0
        req.exclusion_poses = [place]
        return req

    def stop(self):
        for program in self.programs:
            program.interrupt()
            program.kill()


class DetectionScenes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scenes = [Scene(i, *s) for i, s in enumerate(SCENES)]
        threads = [threading.Thread(target=cls.load, args=(s,)) for s in cls.scenes]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60.0)
        sensor = TransformStamped()
        sensor.header.frame_id, sensor.child_frame_id = 'world_frame', 'sensor_frame'
        sensor.header.stamp = rospy.Time.now()
        sensor.transform.translation.x, sensor.transform.translation.y, sensor.transform.translation.z = SENSOR
        sensor.transform.rotation.w = 1.0
        maps = []
        for s in cls.scenes:
            if s.frame:
                maps.append(TransformStamped(header=sensor.header, child_frame_id=s.frame))
                maps[-1].transform.translation.x = SENSOR[0] - s.frame_off
                maps[-1].transform.translation.y, maps[-1].transform.translation.z = SENSOR[1:]
                maps[-1].transform.rotation.w = 1.0
        cls.frames = tf2_ros.StaticTransformBroadcaster()
        cls.frames.sendTransform([sensor] + maps + [marker_transform(s.marker, s.values) for s in cls.scenes])
        for s in cls.scenes:
            if s.params is not None:
                s.start()

    @staticmethod
    def load(scene):
        try:
            scene.params = launch_parameters(scene.values)
        except (subprocess.CalledProcessError, OSError) as e:
            scene.error = str(e)

    @classmethod
    def tearDownClass(cls):
        for s in cls.scenes:
            s.stop()

    def answer(self, scene):
        """The first successful answer, once the scene's cloud has reached its node"""
        rospy.wait_for_service(scene.ns + '/target_recognition', timeout=30.0)
        call = rospy.ServiceProxy(scene.ns + '/target_recognition', GetTargetPose)
        answers = []
        wait_until(lambda: answers.append(call(scene.request())) or answers[-1].succeeded, 30.0)
        return answers[-1]

    def test_box_top_within_a_millimetre_at_the_marker(self):
        wrong = []
        for scene in self.scenes:
            self.assertIsNotNone(scene.params, '%s: %s' % (scene.name, getattr(scene, 'error', '')))
            res = self.answer(scene)
            v = scene.values
            self.assertTrue(res.succeeded, '%s: %s' % (scene.name, scene.locator.starting_with('[ERROR]')[-3:]))
            p, q = res.target_pose.position, res.target_pose.orientation
            if abs(p.z - v['box_height']) > 0.001:
                wrong.append('%s: top at %.4f, not %.4f' % (scene.name, p.z, v['box_height']))
            self.assertAlmostEqual(v['box_x'], p.x, places=9, msg=scene.name)
            self.assertAlmostEqual(v['box_y'], p.y, places=9, msg=scene.name)
            # the marker's rotation; tf may hand it on with the opposite sign
            same_turn = q.z * math.sin(v['box_yaw'] / 2) + q.w * math.cos(v['box_yaw'] / 2)
            self.assertAlmostEqual(1.0, abs(same_turn), places=9, msg=scene.name)
            self.assertAlmostEqual(0.0, math.hypot(q.x, q.y), places=9, msg=scene.name)
        self.assertEqual([], wrong)

    def test_far_points_are_counted_out(self):
        for scene in self.scenes:
            self.assertTrue(self.answer(scene).succeeded, scene.name)
            lines = [l for l in scene.locator.lines if 'farther than 10000 m from the marker' in l]
            if scene.far:
                self.assertTrue(lines, scene.name)
                self.assertTrue(lines[-1].startswith('[INFO] Dropped %d of ' % scene.far), lines[-1])
            else:
                self.assertEqual([], lines, scene.name)


if __name__ == '__main__':
    rospy.init_node('detection_scenes_check')
    rostest.rosrun(PKG, 'detection_scenes', DetectionScenes)
