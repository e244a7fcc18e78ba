#!/usr/bin/python3
"""Configures a package that builds on collision_avoidance_pick_and_place and checks that the include folders
and libraries handed to it cover the task node's libraries and what their headers use."""
import os
import subprocess
import tempfile
import unittest

import rospkg
import rostest

PACKAGE = 'collision_avoidance_pick_and_place'
CONSUMER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'export_consumer')


class Exports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as build:
            exports = os.path.join(build, 'exports.txt')
            run = subprocess.run(['cmake', '-S', CONSUMER, '-B', build, '-DEXPORTS_FILE=' + exports],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
            if run.returncode != 0:
                raise AssertionError('the consumer did not configure:\n' + run.stdout[-3000:])
            with open(exports) as f:
                include_dirs, libraries = [line.split(';') for line in f.read().splitlines()]
        cls.include_dirs = [d for d in include_dirs if d]
        cls.libraries = [l for l in libraries if l]

    def library_names(self):
        return {os.path.basename(l) for l in self.libraries}

    def test_the_task_node_libraries_are_exported(self):
        for name in ('libpick_and_place_toolkit.so', 'libpick_and_place_tasks.so'):
            self.assertIn(name, self.library_names())
        for library in self.libraries:
            if os.path.isabs(library):
                self.assertTrue(os.path.exists(library), library)

    def test_what_the_headers_use_comes_along(self):
        rospack = rospkg.RosPack()
        self.assertIn(os.path.join(rospack.get_path(PACKAGE), 'include'), self.include_dirs)
        # the planning-group interface, the robot model and state, the grasp action client
        for name in ('libmoveit_move_group_interface.so', 'libmoveit_core.so', 'libactionlib.so'):
            self.assertIn(name, self.library_names())
        for package in ('moveit_core', 'moveit_ros_planning_interface'):
            self.assertIn(os.path.join(rospack.get_path(package), 'include'), self.include_dirs)


if __name__ == '__main__':
    rostest.rosrun(PACKAGE, 'exports', Exports)
