"""Runs one lesson program under the test's ROS master and watches the planning node's
execution goals and cancels while it runs."""
import subprocess
import threading
import time

import roslib.packages
import rospy
from actionlib_msgs.msg import GoalID
from moveit_msgs.msg import ExecuteTrajectoryActionGoal
from sensor_msgs.msg import JointState


class LessonRun(object):
    def __init__(self):
        self.lock = threading.Lock()
        self.goals = []
        self.cancels = []
        self.joint_states = []
        rospy.Subscriber('/execute_trajectory/goal', ExecuteTrajectoryActionGoal, self._goal)
        rospy.Subscriber('/execute_trajectory/cancel', GoalID, self._cancel)
        rospy.Subscriber('/joint_states', JointState, self._joints)

    def _goal(self, msg):
        with self.lock:
            self.goals.append((time.monotonic(), msg))

    def _cancel(self, msg):
        with self.lock:
            self.cancels.append((time.monotonic(), msg))

    def _joints(self, msg):
        with self.lock:
            self.joint_states.append((time.monotonic(), dict(zip(msg.name, msg.position))))

    def wait_for_joint_states(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.joint_states:
                    return True
            time.sleep(0.05)
        return False

    def latest_joints(self):
        with self.lock:
            return dict(self.joint_states[-1][1]) if self.joint_states else {}

    def joints_since(self, start):
        with self.lock:
            return [(t, j) for t, j in self.joint_states if t >= start]

    def run(self, program, timeout):
        """Runs the program to its end; returns (exit status, output, start time, end time)"""
        path = roslib.packages.find_node('lesson_move_group', program)
        assert path, 'program %s not built' % program
        start = time.monotonic()
        done = subprocess.run([path[0]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        end = time.monotonic()
        return done.returncode, done.stdout.decode('utf-8', 'replace'), start, end
