#!/usr/bin/env python3
"""crate_locator and fake_scan_source on a simulated clock that still reads less than 0.5 s."""
import os
import subprocess
import threading
import time
import unittest

import roslib.packages
import rospy
import rostest
import sensor_msgs.point_cloud2 as pc2
from rosgraph_msgs.msg import Clock
from sensor_msgs.msg import PointCloud2
from shape_msgs.msg import SolidPrimitive
from std_msgs.msg import Header

from collision_avoidance_pick_and_place.srv import GetTargetPose, GetTargetPoseRequest
from detection_checks import PKG, CloudRecorder, wait_until

START = 0.05  # [s] simulated
RATE = 0.05  # simulated seconds per real second: 0.5 s is reached only after 9 s


class SlowClock(object):
    def __init__(self):
        self.pub = rospy.Publisher('/clock', Clock, queue_size=1)
        self.began = time.time()
        self.running = True
        self.thread = threading.Thread(target=self._run)
        self.thread.daemon = True
        self.thread.start()

    def now(self):
        return START + RATE * (time.time() - self.began)

    def _run(self):
        while self.running:
            self.pub.publish(Clock(clock=rospy.Time.from_sec(self.now())))
            time.sleep(0.005)


def box_top_cloud():
    """The box top at 0.1 in the world, 30 by 30 points at 0.01, in the sensor frame 1.5 above the table."""
    points = [(0.4 + (i - 15) * 0.01, 0.2 + (j - 15) * 0.01, -1.4) for i in range(30) for j in range(30)]
    return pc2.create_cloud_xyz32(Header(frame_id='sensor_frame'), points)


class SimulatedTimeNearZero(unittest.TestCase):
    def test_stamps_clamped_at_zero_and_nodes_keep_running(self):
        clock = SlowClock()
        clouds = rospy.Publisher('/sensor_cloud', PointCloud2, queue_size=1, latch=True)
        clouds.publish(box_top_cloud())
        filtered = CloudRecorder('/filtered_cloud')
        generated = CloudRecorder('/sim/generated_cloud')
        rospy.set_param('/sim/fake_scan_source_node/frame_id', 'sensor_frame')
        rospy.set_param('/sim/fake_scan_source_node/point_cloud_descriptions',
                        [{'x': 0.0, 'y': 0.0, 'z': 0.0, 'rx': 0.0, 'ry': 0.0, 'rz': 0.0, 'l': 0.1, 'w': 0.1,
                          'h': 0.1, 'resolution': 0.05}])
        source = subprocess.Popen([roslib.packages.find_node(PKG, 'fake_scan_source')[0]],
                                  env=dict(os.environ, ROS_NAMESPACE='/sim'))
        try:
            started_at = clock.now()
            rospy.wait_for_service('/target_recognition', timeout=20.0)
            call = rospy.ServiceProxy('/target_recognition', GetTargetPose)
            req = GetTargetPoseRequest(world_frame_id='world_frame', ar_frame_id='ar_frame')
            req.box_shape.type = SolidPrimitive.BOX
            req.box_shape.dimensions = [0.2, 0.2, 0.1]

            self.assertTrue(wait_until(lambda: call(req).succeeded, 16.0))
            self.assertLess(clock.now(), 0.5, 'the clock passed 0.5 s before the first success')
            self.assertTrue(wait_until(lambda: filtered.count() > 0, 5.0))
            self.assertEqual(rospy.Time(0), filtered.since(0)[0][1].header.stamp)
            res = call(req)
            self.assertTrue(res.succeeded)
            self.assertAlmostEqual(0.1, res.target_pose.position.z, places=5)

            # fake_scan_source published first at a time below 0.4 s; it must live on and publish later ones
            # stamped 0.4 s back.
            self.assertLess(started_at, 0.3)
            self.assertTrue(wait_until(lambda: any(m.header.stamp > rospy.Time(0) for _, m in generated.since(0)),
                                       30.0))
            self.assertIsNone(source.poll())
            later = [m for _, m in generated.since(0) if m.header.stamp > rospy.Time(0)][0]
            self.assertEqual('sensor_frame', later.header.frame_id)
            self.assertEqual(6 * 9, later.width)
        finally:
            clock.running = False
            source.kill()
            source.wait()


if __name__ == '__main__':
    rospy.init_node('detection_sim_time_check')
    rostest.rosrun(PKG, 'detection_sim_time', SimulatedTimeNearZero)
