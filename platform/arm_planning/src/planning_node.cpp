#include "planning_node.h"

#include <geometric_shapes/shapes.h>
#include <malloc.h>
#include <moveit/robot_model_loader/robot_model_loader.h>
#include <moveit/robot_state/conversions.h>
#include <sensor_msgs/JointState.h>
#include <tf2_eigen/tf2_eigen.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <sstream>
#include <thread>

namespace arm_planning
{
namespace
{
const double PUBLISH_PERIOD = 0.02;  // [s], 50 Hz
const double CONTROL_PERIOD = 0.02;  // [s] between two position updates of an execution
// Most an execution's clock goes on between two updates [s]: after a stall of the node (stopped, or starved of
// processor time) the arm goes on from where it stood, as a real arm would, instead of jumping ahead
const double MAX_CLOCK_STEP = 5 * CONTROL_PERIOD;
// Largest gap between the arm and a trajectory's first point [rad]
const double START_TOLERANCE = 0.01;
// Blocks of at least this size [bytes] are mapped apart from the heap
const int LARGE_BLOCK = 1 << 20;
// How long after answering a request that brought attached bodies the heaps give their free pages back [s]: by then
// the answer, which holds a copy of the bodies, has been sent and freed
const double TRIM_DELAY = 0.2;
// Longest wait for a goal's frame to come through tf [s]: shorter when less planning time is left
const double TF_WAIT = 0.2;
// Rounding allowed on a segment's speed: a share of the joint's velocity limit, and a distance [rad] that covers
// the rounding of positions and of nanosecond time stamps
const double VELOCITY_TOLERANCE = 1e-3;
const double POSITION_ROUNDING = 1e-6;
// Slowest execution accepted, as a share of real time: an ordinary motion then takes minutes, not hours
const double MIN_SPEED_FACTOR = 0.01;

typedef moveit_msgs::MoveItErrorCodes Codes;

// Succeeds only for an array of exactly count finite numbers. On false, out may still hold the
// entries read before the bad one, so it must not be used.
bool numbers(XmlRpc::XmlRpcValue& value, std::size_t count, std::vector<double>& out)
{
  out.clear();
  if (value.getType() != XmlRpc::XmlRpcValue::TypeArray || static_cast<std::size_t>(value.size()) != count)
  {
    return false;
  }
  for (int i = 0; i < value.size(); ++i)
  {
    // A parameter written as 1 arrives as an integer and 1.0 as a double. XmlRpcValue throws on
    // conversion to the wrong type, so the type is tested first.
    if (value[i].getType() == XmlRpc::XmlRpcValue::TypeDouble)
    {
      out.push_back(static_cast<double>(value[i]));
    }
    else if (value[i].getType() == XmlRpc::XmlRpcValue::TypeInt)
    {
      out.push_back(static_cast<int>(value[i]));
    }
    else
    {
      return false;
    }
    if (!std::isfinite(out.back()))
    {
      return false;
    }
  }
  return true;
}

// One world object of the scene: {id, shape: box|cylinder|sphere, dimensions, position, orientation (x y z w)}
bool readWorldObject(XmlRpc::XmlRpcValue& entry, std::string& id, shapes::ShapeConstPtr& shape, Eigen::Affine3d& pose,
                     std::string& why)
{
  // The order of these tests matters: operator[] would insert a missing key into the struct, so
  // hasMember() has to come before it.
  if (entry.getType() != XmlRpc::XmlRpcValue::TypeStruct || !entry.hasMember("id") || !entry.hasMember("shape") ||
      !entry.hasMember("dimensions") || !entry.hasMember("position") ||
      entry["id"].getType() != XmlRpc::XmlRpcValue::TypeString ||
      entry["shape"].getType() != XmlRpc::XmlRpcValue::TypeString)
  {
    why = "it needs the keys id, shape, dimensions and position";
    return false;
  }
  id = static_cast<std::string>(entry["id"]);
  const std::string kind = entry["shape"];
  // q starts as the identity rotation (w = 1) and keeps that value when the entry gives no
  // orientation.
  std::vector<double> d, p, q{0.0, 0.0, 0.0, 1.0};
  // Zero marks an unknown shape. The next condition then ends before min_element, whose result may
  // be dereferenced only when d is not empty.
  const std::size_t count = kind == "box" ? 3 : kind == "cylinder" ? 2 : kind == "sphere" ? 1 : 0;
  if (count == 0 || !numbers(entry["dimensions"], count, d) || *std::min_element(d.begin(), d.end()) <= 0.0)
  {
    why = "shape must be box (3 sizes), cylinder (radius, length) or sphere (radius), sizes > 0";
    return false;
  }
  if (!numbers(entry["position"], 3, p) || (entry.hasMember("orientation") && !numbers(entry["orientation"], 4, q)))
  {
    why = "position must be 3 numbers and orientation (if given) 4 numbers x y z w";
    return false;
  }
  geometry_msgs::Quaternion orientation;
  orientation.x = q[0];
  orientation.y = q[1];
  orientation.z = q[2];
  orientation.w = q[3];
  Eigen::Quaterniond rotation;
  std::string rotation_why;
  if (!moveit::core::quaternionMsgToRotation(orientation, rotation, rotation_why))
  {
    why = "orientation refused: " + rotation_why;
    return false;
  }
  // The rotation acts first, about the object's own origin, and the translation second, so the
  // position is not itself rotated.
  pose = Eigen::Translation3d(p[0], p[1], p[2]) * rotation;
  if (kind == "box")
  {
    shape.reset(new shapes::Box(d[0], d[1], d[2]));
  }
  else if (kind == "cylinder")
  {
    shape.reset(new shapes::Cylinder(d[0], d[1]));
  }
  else
  {
    shape.reset(new shapes::Sphere(d[0]));
  }
  return true;
}
}  // namespace

PlanningNode::PlanningNode() : pnh_("~") {}

PlanningNode::~PlanningNode()
{
  // No callback may run on the parts that go first
  if (state_spinner_)
  {
    state_spinner_->stop();
  }
  if (execute_spinner_)
  {
    execute_spinner_->stop();
  }
  publish_timer_.stop();
  {
    std::lock_guard<std::mutex> lock(trim_mutex_);
    trim_timer_.stop();
  }
  execute_server_.reset();
}

bool PlanningNode::init()
{
  // A request may bring a large mesh: its message, copies and collision geometry are blocks of megabytes. Each one
  // gets pages of its own that go back to the system when it is freed, instead of a place in a heap that keeps them.
  mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK);
  robot_model_loader::RobotModelLoader loader("robot_description");
  model_ = loader.getModel();
  if (!model_)
  {
    ROS_FATAL_STREAM("No robot model: the planning node cannot serve");
    return false;
  }
  planner_.reset(new planning::ArmPlanner(model_));

  if (!pnh_.getParam("speed_factor", speed_factor_))
  {
    speed_factor_ = pnh_.hasParam("speed_factor") ? NAN : 1.0;
  }
  if (!(speed_factor_ > 0.0) || !std::isfinite(speed_factor_))
  {
    ROS_ERROR_STREAM("Parameter '" << pnh_.resolveName("speed_factor")
                                   << "' must be a positive number: executing in real time");
    speed_factor_ = 1.0;
  }
  else if (speed_factor_ < MIN_SPEED_FACTOR)
  {
    ROS_ERROR_STREAM("Parameter '" << pnh_.resolveName("speed_factor") << "' refused: " << speed_factor_ << " is below "
                                   << MIN_SPEED_FACTOR
                                   << ", at which a motion of a few seconds would take hours: executing in real time");
    speed_factor_ = 1.0;
  }
  // Beside the action, where a client that bounds its wait for an execution finds how long it really takes
  nh_.setParam("execute_trajectory/speed_factor", speed_factor_);
  std::string initial_state = "wait";
  if (pnh_.hasParam("initial_state") && !pnh_.getParam("initial_state", initial_state))
  {
    ROS_ERROR_STREAM("Parameter '" << pnh_.resolveName("initial_state") << "' must be a string: starting at '"
                                   << initial_state << "'");
  }
  state_.reset(new moveit::core::RobotState(model_));
  bool named = false;
  for (const std::string& group : model_->getJointModelGroupNames())
  {
    named = named || state_->setToDefaultValues(group, initial_state);
  }
  if (!named)
  {
    ROS_ERROR_STREAM("Initial state '" << initial_state
                                       << "' is not a named state of the robot: the arm starts at its default values");
  }
  velocities_.assign(model_->getVariableCount(), 0.0);
  loadWorldObjects();

  tf_buffer_.reset(new tf2_ros::Buffer());
  tf_listener_.reset(new tf2_ros::TransformListener(*tf_buffer_));
  planner_->setFrameResolver([this](const std::string& frame, double max_wait, Eigen::Affine3d& pose)
                             { return resolveFrame(frame, max_wait, pose); });

  // The arm's state and its executions never wait behind planning: each has a queue and a thread of its own,
  // while planning requests take the node's spinner threads (and queue for them)
  state_nh_.setCallbackQueue(&state_queue_);
  execute_nh_.setCallbackQueue(&execute_queue_);
  joint_state_pub_ = state_nh_.advertise<sensor_msgs::JointState>("/joint_states", 10);
  publish_timer_ = state_nh_.createSteadyTimer(ros::WallDuration(PUBLISH_PERIOD), &PlanningNode::publishCB, this);
  execute_server_.reset(new actionlib::SimpleActionServer<moveit_msgs::ExecuteTrajectoryAction>(
      execute_nh_, "execute_trajectory",
      [this](const moveit_msgs::ExecuteTrajectoryGoalConstPtr& goal) { executeCB(goal); }, false));
  execute_server_->start();
  state_spinner_.reset(new ros::AsyncSpinner(1, &state_queue_));
  state_spinner_->start();
  execute_spinner_.reset(new ros::AsyncSpinner(1, &execute_queue_));
  execute_spinner_->start();
  plan_server_ = nh_.advertiseService("plan_kinematic_path", &PlanningNode::planCB, this);
  ROS_INFO_STREAM("Planning node ready for robot '" << model_->getName() << "' at '" << initial_state
                                                    << "', executing at " << speed_factor_ << " times real time");
  return true;
}

// A missing parameter is normal and leaves the scene without configured objects. A bad entry costs
// only itself; the entries after it are still loaded. planner_ must already exist.
void PlanningNode::loadWorldObjects()
{
  XmlRpc::XmlRpcValue objects;
  if (!pnh_.getParam("world_objects", objects))
  {
    return;
  }
  if (objects.getType() != XmlRpc::XmlRpcValue::TypeArray)
  {
    ROS_ERROR_STREAM("Parameter '" << pnh_.resolveName("world_objects") << "' must be a list: no world objects");
    return;
  }
  for (int i = 0; i < objects.size(); ++i)
  {
    std::string id, why;
    shapes::ShapeConstPtr shape;
    Eigen::Affine3d pose;
    if (!readWorldObject(objects[i], id, shape, pose, why))
    {
      ROS_ERROR_STREAM("World object " << i << " of '" << pnh_.resolveName("world_objects") << "' skipped: " << why);
      continue;
    }
    planner_->getCollisionChecker().addWorldObject(id, {shape}, {pose});
    ROS_INFO_STREAM("World object '" << id << "' added to the planning scene");
  }
}

bool PlanningNode::resolveFrame(const std::string& frame, double max_wait, Eigen::Affine3d& pose) const
{
  try
  {
    const geometry_msgs::TransformStamped t = tf_buffer_->lookupTransform(
        model_->getModelFrame(), frame, ros::Time(0), ros::Duration(std::max(0.0, std::min(TF_WAIT, max_wait))));
    pose = tf2::transformToEigen(t);
    return true;
  }
  catch (const std::exception& e)
  {
    ROS_WARN_STREAM("Frame '" << frame << "' not resolved through tf: " << e.what());
    return false;
  }
}

// Returns a copy so that planning and checking can work on a fixed snapshot without holding the
// lock while the arm moves on.
moveit::core::RobotState PlanningNode::currentState() const
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  return *state_;
}

// values[i], and velocities[i] if given, belong to the variable indices[i]; an empty velocities
// means the joints stand still. Joints not listed keep their values. Positions and velocities
// change under one lock, so a published message does not mix two updates.
void PlanningNode::setCurrentPositions(const std::vector<int>& indices, const std::vector<double>& values,
                                       const std::vector<double>& velocities)
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  for (std::size_t i = 0; i < indices.size(); ++i)
  {
    state_->setVariablePosition(model_->getVariableNames()[static_cast<std::size_t>(indices[i])], values[i]);
    velocities_[static_cast<std::size_t>(indices[i])] = velocities.empty() ? 0.0 : velocities[i];
  }
}

bool PlanningNode::planCB(moveit_msgs::GetMotionPlan::Request& request, moveit_msgs::GetMotionPlan::Response& response)
{
  try
  {
    // A node shutting down does not finish its requests' planning time first
    planner_->plan(request.motion_plan_request, currentState(), response.motion_plan_response,
                   [] { return !ros::ok(); });
  }
  catch (const std::exception& e)
  {
    ROS_ERROR_STREAM("Planning request for group '" << request.motion_plan_request.group_name
                                                    << "' failed on an internal error: " << e.what());
    response.motion_plan_response = moveit_msgs::MotionPlanResponse();
    response.motion_plan_response.error_code.val = Codes::FAILURE;
  }
  if (!request.motion_plan_request.start_state.attached_collision_objects.empty())
  {
    // A body of many small shapes or meshes leaves hundreds of megabytes in small blocks, free again but kept in the
    // heap of the thread that planned, which gives back only what lies at its top
    std::lock_guard<std::mutex> lock(trim_mutex_);
    trim_timer_ = nh_.createSteadyTimer(
        ros::WallDuration(TRIM_DELAY), [](const ros::SteadyTimerEvent&) { malloc_trim(0); }, true);
  }
  return true;
}

void PlanningNode::publishCB(const ros::SteadyTimerEvent&)
{
  // The lock covers only the copying; publishing happens after it is released, so an execution
  // step does not wait for it.
  sensor_msgs::JointState msg;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    msg.name = model_->getVariableNames();
    msg.position.assign(state_->getVariablePositions(), state_->getVariablePositions() + state_->getVariableCount());
    msg.velocity = velocities_;
  }
  msg.header.stamp = ros::Time::now();
  joint_state_pub_.publish(msg);
}

bool PlanningNode::checkTrajectory(const moveit_msgs::RobotTrajectory& trajectory, std::vector<int>& indices,
                                   std::string& why) const
{
  std::ostringstream s;
  if (!trajectory.multi_dof_joint_trajectory.joint_names.empty())
  {
    why = "multi-dof joint trajectories are not supported";
    return false;
  }
  const trajectory_msgs::JointTrajectory& jt = trajectory.joint_trajectory;
  indices.clear();
  std::vector<std::string> units;
  for (const std::string& name : jt.joint_names)
  {
    const int index = model_->getVariableIndex(name);
    if (index < 0 || std::find(indices.begin(), indices.end(), index) != indices.end())
    {
      why = "joint '" + name + "' is unknown or listed twice";
      return false;
    }
    indices.push_back(index);
    units.push_back("rad");
    for (const moveit::core::JointModel& j : model_->getJointModels())
    {
      if (j.variable_index == index && j.type == moveit::core::JointModel::PRISMATIC)
      {
        units.back() = "m";
      }
    }
  }
  for (std::size_t k = 0; k < jt.points.size(); ++k)
  {
    const trajectory_msgs::JointTrajectoryPoint& p = jt.points[k];
    if (p.positions.size() != indices.size())
    {
      s << "point " << k << " has " << p.positions.size() << " positions for " << indices.size() << " joints";
      why = s.str();
      return false;
    }
    if (!p.velocities.empty() && p.velocities.size() != indices.size())
    {
      s << "point " << k << " has " << p.velocities.size() << " velocities for " << indices.size() << " joints";
      why = s.str();
      return false;
    }
    if (!p.accelerations.empty() && p.accelerations.size() != indices.size())
    {
      s << "point " << k << " has " << p.accelerations.size() << " accelerations for " << indices.size() << " joints";
      why = s.str();
      return false;
    }
    for (std::size_t i = 0; i < indices.size(); ++i)
    {
      const moveit::core::VariableBounds& b = model_->getVariableBounds(static_cast<std::size_t>(indices[i]));
      const double v = p.positions[i];
      // The planner's own rule: the arm never ends where it may not start
      if (!b.satisfiesPositionBounds(v))
      {
        s << "point " << k << ": joint '" << jt.joint_names[i] << "' value " << v
          << " is not finite or out of its limits [" << b.min_position << ", " << b.max_position << "]";
        why = s.str();
        return false;
      }
      // What a point states is what a controller would follow
      const double velocity = p.velocities.empty() ? 0.0 : p.velocities[i];
      const double acceleration = p.accelerations.empty() ? 0.0 : p.accelerations[i];
      if (!std::isfinite(velocity) || std::abs(velocity) > b.max_velocity * (1.0 + VELOCITY_TOLERANCE))
      {
        s << "point " << k << ": joint '" << jt.joint_names[i] << "' has the velocity " << velocity << " " << units[i]
          << "/s, ";
        if (std::isfinite(velocity))
        {
          s << "above its limit of " << b.max_velocity << " " << units[i] << "/s";
        }
        else
        {
          s << "which is not finite";
        }
        why = s.str();
        return false;
      }
      if (!std::isfinite(acceleration))
      {
        s << "point " << k << ": joint '" << jt.joint_names[i] << "' has the acceleration " << acceleration << " "
          << units[i] << "/s^2, which is not finite";
        why = s.str();
        return false;
      }
    }
  }
  if (jt.points.empty())
  {
    return true;
  }
  if (jt.points[0].time_from_start.toSec() < 0.0)
  {
    s << "point 0 comes before the start (at " << jt.points[0].time_from_start.toSec() << " s)";
    why = s.str();
    return false;
  }
  const double duration = jt.points.back().time_from_start.toSec();
  if (duration > planner_->getSettings().max_duration)
  {
    s << "it lasts " << duration << " s, longer than the " << planner_->getSettings().max_duration
      << " s a trajectory may last";
    why = s.str();
    return false;
  }
  // Each segment at most at the joints' velocity limits; the step from where the arm is to the first point is
  // bounded by the start tolerance instead
  for (std::size_t k = 1; k < jt.points.size(); ++k)
  {
    const trajectory_msgs::JointTrajectoryPoint& a = jt.points[k - 1];
    const trajectory_msgs::JointTrajectoryPoint& b = jt.points[k];
    const double t0 = a.time_from_start.toSec();
    const double t1 = b.time_from_start.toSec();
    const double dt = t1 - t0;
    std::size_t worst = 0;
    double worst_excess = -INFINITY;
    for (std::size_t i = 0; i < indices.size(); ++i)
    {
      const double limit = model_->getVariableBounds(static_cast<std::size_t>(indices[i])).max_velocity;
      const double excess =
          std::abs(b.positions[i] - a.positions[i]) - limit * (1.0 + VELOCITY_TOLERANCE) * std::max(dt, 0.0);
      if (excess > worst_excess)
      {
        worst_excess = excess;
        worst = i;
      }
    }
    if (dt > 0.0 && worst_excess <= POSITION_ROUNDING)
    {
      continue;
    }
    s << "segment " << k - 1 << "-" << k << " (" << t0 << " s to " << t1 << " s): ";
    if (dt <= 0.0)
    {
      s << "the time stamps do not increase";
    }
    if (worst_excess > POSITION_ROUNDING)
    {
      const double distance = std::abs(b.positions[worst] - a.positions[worst]);
      const std::string& unit = units[worst];
      s << (dt <= 0.0 ? ", and " : "") << "joint '" << jt.joint_names[worst] << "' would move " << distance << " "
        << unit << " at ";
      if (dt > 0.0)
      {
        s << distance / dt << " " << unit << "/s";
      }
      else
      {
        s << "infinite speed";
      }
      s << ", above its limit of " << model_->getVariableBounds(static_cast<std::size_t>(indices[worst])).max_velocity
        << " " << unit << "/s";
    }
    why = s.str();
    return false;
  }
  const moveit::core::RobotState now = currentState();
  for (std::size_t i = 0; i < indices.size(); ++i)
  {
    const double at = now.getVariablePositions()[indices[i]];
    if (std::abs(jt.points[0].positions[i] - at) > START_TOLERANCE)
    {
      s << "the trajectory starts with joint '" << jt.joint_names[i] << "' at " << jt.points[0].positions[i]
        << " but the arm is at " << at << " (more than " << START_TOLERANCE << " " << units[i] << " away)";
      why = s.str();
      return false;
    }
  }
  return true;
}

void PlanningNode::executeCB(const moveit_msgs::ExecuteTrajectoryGoalConstPtr& goal)
{
  moveit_msgs::ExecuteTrajectoryResult result;
  std::vector<int> indices;
  std::string why;
  if (!checkTrajectory(goal->trajectory, indices, why))
  {
    ROS_ERROR_STREAM("Trajectory refused: " << why);
    result.error_code.val = Codes::INVALID_MOTION_PLAN;
    execute_server_->setAborted(result, why);
    return;
  }
  const trajectory_msgs::JointTrajectory& jt = goal->trajectory.joint_trajectory;
  if (jt.points.empty())
  {
    result.error_code.val = Codes::SUCCESS;
    execute_server_->setSucceeded(result, "empty trajectory");
    return;
  }
  // Motion from where the arm is to the first point when that point lies in the future
  std::vector<double> origin;
  {
    const moveit::core::RobotState now = currentState();
    for (int index : indices)
    {
      origin.push_back(now.getVariablePositions()[index]);
    }
  }
  std::vector<double> last = origin;
  const double duration = jt.points.back().time_from_start.toSec();
  moveit_msgs::ExecuteTrajectoryFeedback feedback;
  feedback.state = "MONITOR";
  execute_server_->publishFeedback(feedback);
  const std::chrono::steady_clock::duration period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(CONTROL_PERIOD));
  std::chrono::steady_clock::time_point previous = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next = previous;
  // Time into the trajectory [s]
  double t = 0.0;
  std::size_t segment = 0;
  for (;;)
  {
    if (execute_server_->isPreemptRequested() || !ros::ok())
    {
      // The arm stays where the last update put it
      setCurrentPositions(indices, last, std::vector<double>());
      ROS_INFO_STREAM("Trajectory execution stopped on request");
      result.error_code.val = Codes::PREEMPTED;
      execute_server_->setPreempted(result, "stopped");
      return;
    }
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    t += std::min(std::chrono::duration<double>(now - previous).count(), MAX_CLOCK_STEP) * speed_factor_;
    previous = now;
    if (t >= duration)
    {
      break;
    }
    while (segment < jt.points.size() && jt.points[segment].time_from_start.toSec() <= t)
    {
      ++segment;
    }
    const double t1 = jt.points[segment].time_from_start.toSec();
    const double t0 = segment == 0 ? 0.0 : jt.points[segment - 1].time_from_start.toSec();
    const double f = t1 > t0 ? (t - t0) / (t1 - t0) : 1.0;
    std::vector<double> q(indices.size());
    std::vector<double> v(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i)
    {
      const double a = segment == 0 ? origin[i] : jt.points[segment - 1].positions[i];
      const double b = jt.points[segment].positions[i];
      q[i] = a + f * (b - a);
      v[i] = t1 > t0 ? (b - a) / (t1 - t0) * speed_factor_ : 0.0;
    }
    setCurrentPositions(indices, q, v);
    last.swap(q);
    // Updates keep to their period; after a stall they start again from now instead of making up the missed ones
    next = std::max(next + period, now);
    std::this_thread::sleep_until(next);
  }
  setCurrentPositions(indices, jt.points.back().positions, std::vector<double>());
  result.error_code.val = Codes::SUCCESS;
  execute_server_->setSucceeded(result);
}
}  // namespace arm_planning
