"""Small client of the planning node shared by the node's rostest checkers."""
import collections
import copy
import math
import threading
import xml.etree.ElementTree as ElementTree

import actionlib
import rospy
from geometry_msgs.msg import PoseStamped
from moveit_msgs.msg import (Constraints, ExecuteTrajectoryAction, ExecuteTrajectoryGoal, JointConstraint,
                             MotionPlanRequest, OrientationConstraint, PositionConstraint)
from moveit_msgs.srv import GetMotionPlan
from sensor_msgs.msg import JointState
from shape_msgs.msg import SolidPrimitive

JOINTS = ["joint_%d" % i for i in range(1, 7)]
TOLERANCE = 0.009999999776482582  # 0.01 as single precision, as the cell sends it


class PlanningClient(object):
    def __init__(self):
        rospy.wait_for_service("plan_kinematic_path", timeout=30.0)
        self.plan_service = rospy.ServiceProxy("plan_kinematic_path", GetMotionPlan)
        # The plain client: rospy's simple client drops a transition that arrives before its send_goal has
        # returned, so a goal that the node ends at once could look unfinished for ever.
        self.execute_client = actionlib.ActionClient("execute_trajectory", ExecuteTrajectoryAction)
        if not self.execute_client.wait_for_server(rospy.Duration(30.0)):
            raise RuntimeError("no execute_trajectory server")
        self._lock = threading.Lock()
        # The latest joint states and how many came in all: a count keeps growing while old messages are dropped
        self._states = collections.deque(maxlen=2000)
        self._count = 0
        self._sub = rospy.Subscriber("/joint_states", JointState, self._joint_state_cb)

    def _joint_state_cb(self, msg):
        with self._lock:
            self._states.append(msg)
            self._count += 1

    def latest_state(self, timeout=5.0):
        """The latest joint state message, waiting for one."""
        self.wait_for(lambda: self.state_count() > 0, timeout)
        with self._lock:
            return self._states[-1]

    def state_count(self):
        with self._lock:
            return self._count

    def states_since(self, count):
        """The messages that came after the first `count` (those still kept)."""
        with self._lock:
            newer = self._count - count
            return list(self._states)[-newer:] if newer > 0 else []

    def positions(self):
        msg = self.latest_state()
        return [msg.position[msg.name.index(j)] for j in JOINTS]

    @staticmethod
    def wait_for(condition, timeout):
        deadline = rospy.Time.now() + rospy.Duration(timeout)
        while not rospy.is_shutdown() and rospy.Time.now() < deadline:
            if condition():
                return True
            rospy.sleep(0.005)
        return bool(condition())

    def plan(self, request):
        return self.plan_service(request).motion_plan_response

    def send_trajectory(self, trajectory):
        """Starts executing `trajectory`; returns the goal's handle."""
        return self.execute_client.send_goal(ExecuteTrajectoryGoal(trajectory=trajectory))

    def wait_done(self, handle, timeout):
        """Waits for the goal to end; its final status and result."""
        if not self.wait_for(lambda: handle.get_comm_state() == actionlib.CommState.DONE, timeout):
            raise RuntimeError("execution did not finish")
        return handle.get_goal_status(), handle.get_result()

    def execute(self, trajectory, timeout=60.0):
        _, result = self.wait_done(self.send_trajectory(trajectory), timeout)
        return result.error_code.val


def pose_request(link, position, quaternion, frame="world_frame", group="manipulator"):
    """A goal for link at a pose, built the way the cell builds it (a box and three axis tolerances)."""
    pose = PoseStamped()
    pose.header.frame_id = frame
    pose.pose.position.x, pose.pose.position.y, pose.pose.position.z = position
    (pose.pose.orientation.x, pose.pose.orientation.y, pose.pose.orientation.z,
     pose.pose.orientation.w) = quaternion
    pc = PositionConstraint()
    pc.header = pose.header
    pc.link_name = link
    box = SolidPrimitive(type=SolidPrimitive.BOX, dimensions=[TOLERANCE] * 3)
    pc.constraint_region.primitives.append(box)
    pc.constraint_region.primitive_poses.append(pose.pose)
    pc.weight = 1.0
    oc = OrientationConstraint()
    oc.header = pose.header
    oc.link_name = link
    oc.orientation = pose.pose.orientation
    oc.absolute_x_axis_tolerance = oc.absolute_y_axis_tolerance = oc.absolute_z_axis_tolerance = TOLERANCE
    oc.weight = 1.0
    request = MotionPlanRequest(group_name=group, allowed_planning_time=5.0, num_planning_attempts=1)
    request.start_state.is_diff = True
    request.goal_constraints.append(Constraints(position_constraints=[pc], orientation_constraints=[oc]))
    return request


def hopeless_request(count, allowed_planning_time):
    """A request of `count` wrist goals below the table top across the pick area: every solution collides."""
    request = pose_request("ee_link", (0.6, 0.0, -0.1), (1.0, 0.0, 0.0, 0.0))
    request.allowed_planning_time = allowed_planning_time
    template = request.goal_constraints[0]
    request.goal_constraints = []
    for i in range(count):
        goal = copy.deepcopy(template)
        position = goal.position_constraints[0].constraint_region.primitive_poses[0].position
        position.x = 0.4 + 0.03 * (i % 10)
        position.y = -0.3 + 0.06 * (i // 10 % 10)
        position.z = -0.1 - 0.001 * (i // 100)
        request.goal_constraints.append(goal)
    return request


def joint_request(values, group="manipulator", names=None):
    request = MotionPlanRequest(group_name=group, allowed_planning_time=5.0, num_planning_attempts=1)
    request.start_state.is_diff = True
    goal = Constraints()
    for name, value in zip(names or JOINTS, values):
        goal.joint_constraints.append(JointConstraint(joint_name=name, position=value, tolerance_above=1e-4,
                                                      tolerance_below=1e-4, weight=1.0))
    request.goal_constraints.append(goal)
    return request


def normalised(q):
    n = math.sqrt(sum(c * c for c in q))
    return tuple(c / n for c in q)


def joint_limits(description="/robot_description"):
    """Lower and upper position limit and velocity limit of each limited joint, as the robot description on the
    parameter server gives them."""
    limits = {}
    for joint in ElementTree.fromstring(rospy.get_param(description)).iter("joint"):
        limit = joint.find("limit")
        if limit is not None and joint.get("type") in ("revolute", "prismatic"):
            limits[joint.get("name")] = (float(limit.get("lower")), float(limit.get("upper")),
                                         float(limit.get("velocity")))
    return limits
