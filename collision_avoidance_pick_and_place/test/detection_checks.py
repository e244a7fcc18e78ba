"""Helpers of the detection checkers: programs of the package started with their output collected, cloud
recorders, waiting on conditions."""
import os
import re
import signal
import subprocess
import threading
import time

import roslib.packages
import rospy
from sensor_msgs.msg import PointCloud2

PKG = 'collision_avoidance_pick_and_place'
COLOUR = re.compile(r'\x1b\[[0-9;]*m')
PADDING = re.compile(r'^\[ +(\w+)\]')


class Program(object):
    """A program of the package started in a namespace, its output lines collected as they come."""

    def __init__(self, name, namespace='/', args=()):
        path = roslib.packages.find_node(PKG, name)[0]
        env = dict(os.environ, ROS_NAMESPACE=namespace, ROSCONSOLE_FORMAT='[${severity}] ${message}',
                   ROSCONSOLE_STDOUT_LINE_BUFFERED='1')
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen([path] + list(args), env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, universal_newlines=True)
        self.reader = threading.Thread(target=self._read)
        self.reader.daemon = True
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                # rosconsole pads the shorter severities: "[ INFO]"
                self.lines.append(PADDING.sub(r'[\1]', COLOUR.sub('', line.rstrip('\n'))))

    def has(self, line):
        with self.lock:
            return line in self.lines

    def count(self, line):
        with self.lock:
            return self.lines.count(line)

    def starting_with(self, prefix):
        with self.lock:
            return [l for l in self.lines if l.startswith(prefix)]

    def wait_for(self, line, timeout=10.0):
        return wait_until(lambda: self.has(line), timeout)

    def exit_code(self, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            code = self.process.poll()
            if code is not None:
                self.reader.join(timeout=2.0)
                return code
            time.sleep(0.02)
        return None

    def interrupt(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.exit_code()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def wait_until(condition, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class CloudRecorder(object):
    def __init__(self, topic):
        self.messages = []
        self.lock = threading.Lock()
        self.sub = rospy.Subscriber(topic, PointCloud2, self._received, queue_size=10)

    def _received(self, msg):
        with self.lock:
            self.messages.append((rospy.Time.now(), msg))

    def since(self, n):
        with self.lock:
            return list(self.messages[n:])

    def count(self):
        with self.lock:
            return len(self.messages)
