#include <actionlib/client/simple_action_client.h>
#include <fcntl.h>
#include <moveit/kinematic_constraints/utils.h>
#include <moveit/move_group_interface/move_group.h>
#include <moveit/robot_model_loader/robot_model_loader.h>
#include <moveit/robot_state/conversions.h>
#include <moveit_msgs/ExecuteTrajectoryAction.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <ros/xmlrpc_manager.h>
#include <sensor_msgs/JointState.h>
#include <tf/exceptions.h>
#include <tf/tf.h>
#include <tf/transform_datatypes.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "request_building.h"
#include "state_sampling.h"

namespace moveit
{
namespace planning_interface
{
namespace
{
const std::string PLAN_SERVICE_NAME = "plan_kinematic_path";
const std::string EXECUTE_ACTION_NAME = "execute_trajectory";
const std::string JOINT_STATES_TOPIC = "/joint_states";
/// How often the wait for the planning node says that it is still waiting [s]
const double WAIT_REPORT_PERIOD = 5.0;
/// How often a blocking execution checks that the planning node is still there [s]
const double EXECUTION_POLL_PERIOD = 0.1;
/// How long a plan waits for a fresh joint state [s]
const double START_STATE_WAIT = 1.0;
/// How long a finished execution waits for the joint states to show the trajectory's end [s]
const double ARRIVAL_WAIT = 1.0;
/// How close a joint must be to the trajectory's end to count as arrived [rad]
const double ARRIVAL_TOLERANCE = 1e-3;
/// A plan may take the planning time it asks for and this much more before the wait for the answer ends [s]
const double PLAN_MARGIN = 5.0;
/// An execution may take its trajectory's duration (in real time) times the scaling, plus the margin [s]
const double EXECUTION_SCALING = 1.2;
const double EXECUTION_MARGIN = 5.0;
/// Parameter, beside the execution action, in which a simulated arm says how many times faster than real time
/// it executes; without it executions run in real time, as on a real controller
const std::string EXECUTION_SPEED_PARAM = "execute_trajectory/speed_factor";
/// How long a stop waits for the execution to end and the arm to stand [s]
const double STOP_WAIT = 3.0;
/// The arm stands when no joint of the group moved more than the tolerance [rad] over the window [s]
const double STANDSTILL_TOLERANCE = 1e-4;
const double STANDSTILL_WINDOW = 0.1;
/// How often a wait that can be stopped looks whether it was [s]
const double WAIT_SLICE = 0.02;

typedef actionlib::SimpleActionClient<moveit_msgs::ExecuteTrajectoryAction> ExecuteClient;
typedef moveit_msgs::MoveItErrorCodes Codes;

MoveItErrorCode fail(int code)
{
  return MoveItErrorCode(code);
}

std::chrono::steady_clock::time_point after(double seconds)
{
  // A year stands for ever here: much longer waits would overflow the clock's count
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(std::min(seconds, 3.2e7)));
}

enum class CallOutcome
{
  ANSWERED,
  FAILED,
  TIMED_OUT,
  STOPPED
};

/// Calls the service on a thread of its own and waits for the answer until the deadline or until stopped()
/// says so. A call that is given up keeps its thread until the peer answers or the connection drops; it owns
/// everything it touches.
template <class Service>
CallOutcome callWithin(const ros::ServiceClient& client, Service& service,
                       std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped)
{
  struct Pending
  {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool answered = false;
    Service service;
  };
  auto pending = std::make_shared<Pending>();
  pending->service = service;
  ros::ServiceClient caller = client;
  std::thread(
      [pending, caller]() mutable
      {
        Service call = pending->service;
        const bool answered = caller.call(call);
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->service = call;
        pending->answered = answered;
        pending->done = true;
        pending->done_cv.notify_all();
      })
      .detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
  while (!pending->done)
  {
    if (std::chrono::steady_clock::now() >= deadline)
      return CallOutcome::TIMED_OUT;
    if (stopped())
      return CallOutcome::STOPPED;
    pending->done_cv.wait_for(lock, std::chrono::duration<double>(WAIT_SLICE));
  }
  service = pending->service;
  return pending->answered ? CallOutcome::ANSWERED : CallOutcome::FAILED;
}
}  // namespace

/// Programs that keep ROS's own SIGINT handling get the executions of their interfaces stopped before ROS shuts
/// down on SIGINT or on a shutdown request from the master: an execution that goes on after the program has gone
/// has no one left to stop it. A program that handles SIGINT itself ends its own motions (stop()). SIGTERM, SIGHUP
/// and SIGQUIT, where the program leaves them at their default action, stop the executions too, and then end the
/// program by that signal as they would have.
class ShutdownGuard
{
 public:
  /// Before ROS starts: takes ROS's place in answering a shutdown request, so that the answer need not be
  /// changed later while ROS's XML-RPC server runs
  static void prepare();
  static void enlist(MoveGroup::MoveGroupImpl* impl);
  static void withdraw(MoveGroup::MoveGroupImpl* impl);
};

class MoveGroup::MoveGroupImpl
{
 public:
  MoveGroupImpl(const std::string& group, const boost::shared_ptr<tf::Transformer>& tf,
                const ros::Duration& wait_for_server)
      : group_name_(group), tf_(tf)
  {
    nh_.setCallbackQueue(&queue_);
    // Replies and joint states arrive on a queue of our own, so that the interface works
    // whatever the program spins and however long the program blocks in a call.
    spinner_.reset(new ros::AsyncSpinner(1, &queue_));
    spinner_->start();

    plan_client_ = nh_.serviceClient<moveit_msgs::GetMotionPlan>(PLAN_SERVICE_NAME);
    // The execution client comes with the wait: it cannot be built before the ROS clock runs
    connected_ = waitForPlanningNode(wait_for_server);

    loadModel();
    if (model_)
      joint_state_sub_ = nh_.subscribe(JOINT_STATES_TOPIC, 10, &MoveGroupImpl::jointStateCallback, this);
    ShutdownGuard::enlist(this);
  }

  ~MoveGroupImpl()
  {
    ShutdownGuard::withdraw(this);
    stopOnExit("as its planning-group interface goes away");
    joint_state_sub_.shutdown();
    spinner_->stop();
    execute_client_.reset();
  }

  const std::string& getName() const
  {
    return group_name_;
  }
  const std::vector<std::string>& getJointNames() const
  {
    return jmg_ ? jmg_->getVariableNames() : no_names_;
  }
  const std::string& getPlanningFrame() const
  {
    return planning_frame_;
  }

  // Settings

  void setPlanningTime(double seconds)
  {
    // NaN <= 0.0 is false, so without the isfinite test NaN would pass as a planning time.
    if (!std::isfinite(seconds) || seconds <= 0.0)
    {
      ROS_ERROR("Planning time must be a positive number of seconds, not %g; keeping %g s", seconds,
                settings_.planning_time);
      return;
    }
    settings_.planning_time = seconds;
  }
  double getPlanningTime() const
  {
    return settings_.planning_time;
  }
  void setPlannerId(const std::string& id)
  {
    settings_.planner_id = id;
  }
  const std::string& getPlannerId() const
  {
    return settings_.planner_id;
  }
  void setNumPlanningAttempts(unsigned int attempts)
  {
    settings_.attempts = std::max(1u, attempts);
  }
  void setMaxVelocityScalingFactor(double factor)
  {
    if (!std::isfinite(factor) || factor <= 0.0 || factor > 1.0)
    {
      ROS_ERROR("Velocity scaling factor must lie in (0, 1], not %g; keeping %g", factor, settings_.velocity_scaling);
      return;
    }
    settings_.velocity_scaling = factor;
  }
  void setGoalPositionTolerance(double value)
  {
    setTolerance(position_tolerance_, value, "position");
  }
  void setGoalOrientationTolerance(double value)
  {
    setTolerance(orientation_tolerance_, value, "orientation");
  }
  void setGoalJointTolerance(double value)
  {
    setTolerance(joint_tolerance_, value, "joint");
  }
  void setTolerance(double& tolerance, double value, const char* what)
  {
    if (!std::isfinite(value) || value <= 0.0)
    {
      ROS_ERROR("Goal %s tolerance must be positive, not %g; keeping %g", what, value, tolerance);
      return;
    }
    tolerance = value;
  }

  bool setEndEffectorLink(const std::string& link)
  {
    // An empty name goes back to the group's own end-effector link and reports success even
    // without a group, when the link becomes empty.
    if (link.empty())
    {
      end_effector_link_ = jmg_ ? jmg_->getEndEffectorLinkName() : std::string();
      return true;
    }
    if (!model_ || !model_->hasLinkModel(link))
    {
      ROS_ERROR("Cannot use '%s' as end-effector link: the robot model has no such link", link.c_str());
      return false;
    }
    end_effector_link_ = link;
    return true;
  }
  const std::string& getEndEffectorLink() const
  {
    return end_effector_link_;
  }
  void setPoseReferenceFrame(const std::string& frame)
  {
    // The name is not looked up here: a frame that cannot be resolved shows up as an error when a
    // pose is planned to or reported.
    pose_reference_frame_ = frame.empty() ? planning_frame_ : frame;
  }
  const std::string& getPoseReferenceFrame() const
  {
    return pose_reference_frame_;
  }

  // Targets

  void setRandomTarget()
  {
    // With no return value, a failure is recorded in the target: the next plan refuses and repeats
    // the reason.
    if (!usable("set a random target"))
      return invalidateTarget("the interface has no robot model or group");
    moveit::core::RobotStatePtr target = currentStateOrDefault();
    std::string error;
    if (!detail::sampleValidGroupState(*target, *jmg_, *checker_, error))
    {
      ROS_ERROR("No random target for group '%s': %s", group_name_.c_str(), error.c_str());
      return invalidateTarget(error);
    }
    setJointTarget(target);
  }

  bool setNamedTarget(const std::string& name)
  {
    // The comma operator runs invalidateTarget, which returns nothing, and then yields false.
    if (!usable("set a named target"))
      return invalidateTarget("the interface has no robot model or group"), false;
    moveit::core::RobotStatePtr target = currentStateOrDefault();
    std::string error;
    if (!detail::applyNamedState(*jmg_, name, *target, error))
    {
      ROS_ERROR("Cannot set the named target: %s", error.c_str());
      invalidateTarget(error);
      return false;
    }
    setJointTarget(target);
    return true;
  }

  std::vector<std::string> getNamedTargets() const
  {
    return jmg_ ? jmg_->getDefaultStateNames() : std::vector<std::string>();
  }

  // Successive calls add up: {joint_1: 0.5} followed by {joint_2: 0.3} gives a target with both
  // values. After a pose target or a refusal the earlier joint target no longer counts.
  bool setJointValueTarget(const std::map<std::string, double>& values)
  {
    if (!usable("set a joint value target"))
      return invalidateTarget("the interface has no robot model or group"), false;
    // Joints the map leaves out keep the earlier joint target, or else the current state
    moveit::core::RobotStatePtr target = target_kind_ == TargetKind::JOINT
                                             ? boost::make_shared<moveit::core::RobotState>(*joint_target_)
                                             : currentStateOrDefault();
    std::string error;
    if (values.empty())
      error = "no joint values given";
    if (!error.empty() || !detail::applyJointValues(values, *target, error))
    {
      ROS_ERROR("Cannot set the joint value target: %s", error.c_str());
      invalidateTarget(error);
      return false;
    }
    setJointTarget(target);
    return true;
  }

  // Pairs value i with name i in the order getJointNames returns, then leaves the rest to the map
  // overload. As every group variable is named, nothing of an earlier joint target for the group
  // remains.
  bool setJointValueTarget(const std::vector<double>& values)
  {
    if (!usable("set a joint value target"))
      return invalidateTarget("the interface has no robot model or group"), false;
    const std::vector<std::string>& names = jmg_->getVariableNames();
    if (values.size() != names.size())
    {
      ROS_ERROR("Cannot set the joint value target: group '%s' has %zu joints, %zu values given", group_name_.c_str(),
                names.size(), values.size());
      invalidateTarget("wrong number of joint values");
      return false;
    }
    std::map<std::string, double> map;
    for (std::size_t i = 0; i < names.size(); ++i)
      map[names[i]] = values[i];
    return setJointValueTarget(map);
  }

  // Checks the link and the pose at once but leaves the frame for buildGoal, so a pose in a moving
  // frame is resolved where that frame is when plan runs.
  bool setPoseTarget(const geometry_msgs::PoseStamped& target, const std::string& link_name)
  {
    const std::string link = link_name.empty() ? end_effector_link_ : link_name;
    if (!model_ || !model_->hasLinkModel(link))
    {
      const std::string error = "'" + link + "' is not a link of the robot model";
      ROS_ERROR("Cannot set the pose target: %s", error.c_str());
      invalidateTarget(error);
      return false;
    }
    geometry_msgs::PoseStamped pose = target;
    std::string error;
    if (!detail::normalisePose(target.pose, pose.pose, error))
    {
      ROS_ERROR("Cannot set the pose target of '%s': %s", link.c_str(), error.c_str());
      invalidateTarget(error);
      return false;
    }
    // Fixes the frame now; a later setPoseReferenceFrame does not move a target already stored.
    if (pose.header.frame_id.empty())
      pose.header.frame_id = pose_reference_frame_;
    pose_target_ = pose;
    pose_target_link_ = link;
    target_kind_ = TargetKind::POSE;
    return true;
  }

  bool setPoseTarget(const geometry_msgs::Pose& target, const std::string& link)
  {
    geometry_msgs::PoseStamped stamped;
    stamped.header.frame_id = pose_reference_frame_;
    stamped.pose = target;
    return setPoseTarget(stamped, link);
  }

  void clearPoseTargets()
  {
    // A joint target stays, and so does a refusal: after a refused pose, plan still reports the
    // reason until a new target is accepted.
    if (target_kind_ == TargetKind::POSE)
      target_kind_ = TargetKind::NONE;
  }

  // Start state

  void setStartState(const moveit_msgs::RobotState& start)
  {
    start_state_ = start;
    have_start_state_ = true;
  }
  void setStartStateToCurrentState()
  {
    have_start_state_ = false;
  }

  // State

  /// A copy of the latest state; waits up to wait_seconds for one received after the call
  moveit::core::RobotStatePtr getCurrentState(double wait_seconds)
  {
    if (!model_)
    {
      ROS_ERROR("No current state: the robot model could not be loaded");
      return moveit::core::RobotStatePtr();
    }
    std::unique_lock<std::mutex> lock(state_mutex_);
    // Comparing with the count at entry tells a new message from older ones: with seen = 7, the
    // wait ends when the callback makes it 8.
    const unsigned long seen = state_count_;
    // A zero, negative or non-finite wait returns the latest state at once.
    if (wait_seconds > 0.0 && std::isfinite(wait_seconds))
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
      // wait_until gives up the mutex while it sleeps, so the callback can store a state. A
      // spurious wake-up finds the count unchanged and sleeps on to the same deadline; at the
      // deadline the older state is used without an error.
      while (state_count_ == seen && ros::ok() && state_cv_.wait_until(lock, deadline) != std::cv_status::timeout)
      {
      }
    }
    // Both cases just log: the caller still gets a state, partly or wholly made of default values.
    if (state_count_ == 0)
      ROS_ERROR("No joint states received on '%s' yet; the current state holds default values",
                JOINT_STATES_TOPIC.c_str());
    else if (!missingJoints().empty())
      ROS_ERROR("The joint states on '%s' never named %s; the current state holds default values for them",
                JOINT_STATES_TOPIC.c_str(), missingJoints().c_str());
    return boost::make_shared<moveit::core::RobotState>(*current_state_);
  }

  std::vector<double> getCurrentJointValues()
  {
    std::vector<double> values;
    moveit::core::RobotStatePtr state = getCurrentState(START_STATE_WAIT);
    if (state && jmg_)
      state->copyJointGroupPositions(group_name_, values);
    return values;
  }

  geometry_msgs::PoseStamped getCurrentPose(const std::string& link_name)
  {
    // On failure this goes back as constructed; its empty frame_id tells the caller so.
    geometry_msgs::PoseStamped pose;
    moveit::core::RobotStatePtr state = getCurrentState(START_STATE_WAIT);
    if (state)
      linkPoseInReferenceFrame(*state, link_name, "current pose", pose);
    return pose;
  }

  geometry_msgs::PoseStamped getRandomPose(const std::string& link_name)
  {
    geometry_msgs::PoseStamped pose;
    if (!usable("make a random pose"))
      return pose;
    moveit::core::RobotStatePtr state = currentStateOrDefault();
    std::string error;
    if (!detail::sampleValidGroupState(*state, *jmg_, *checker_, error))
    {
      ROS_ERROR("No random pose for group '%s': %s", group_name_.c_str(), error.c_str());
      return pose;
    }
    linkPoseInReferenceFrame(*state, link_name, "random pose", pose);
    return pose;
  }

  // Motion

  MoveItErrorCode plan(Plan& plan)
  {
    return this->plan(plan, stopCount());
  }

  /// Plans unless stop() is called after the stop count given (the count when the caller began)
  MoveItErrorCode plan(Plan& plan, unsigned long stops_seen)
  {
    if (!connected_)
    {
      ROS_ERROR("Cannot plan: the planning node was not reached when the interface started");
      return fail(Codes::FAILURE);
    }
    if (!usable("plan"))
      return fail(Codes::INVALID_GROUP_NAME);

    moveit_msgs::Constraints goal;
    const MoveItErrorCode goal_result = buildGoal(goal);
    if (!goal_result)
      return goal_result;

    moveit_msgs::RobotState start;
    if (have_start_state_)
      start = start_state_;
    else
    {
      if (!waitForFirstState())
      {
        ROS_ERROR("Cannot plan: no joint states received on '%s'", JOINT_STATES_TOPIC.c_str());
        return fail(Codes::ROBOT_STATE_STALE);
      }
      moveit::core::robotStateToRobotStateMsg(*getCurrentState(START_STATE_WAIT), start, false);
      start.is_diff = true;
    }

    moveit_msgs::GetMotionPlan service;
    service.request.motion_plan_request = detail::buildPlanRequest(settings_, start, goal);
    // The planning node keeps to the planning time; past it and the margin it is taken not to answer
    const double bound = settings_.planning_time + PLAN_MARGIN;
    switch (callWithin(plan_client_, service, after(bound), [&] { return stopCount() != stops_seen; }))
    {
      case CallOutcome::ANSWERED:
        break;
      case CallOutcome::FAILED:
        ROS_ERROR("Cannot plan: the call of '%s' failed", plan_client_.getService().c_str());
        return fail(Codes::FAILURE);
      case CallOutcome::TIMED_OUT:
        ROS_ERROR(
            "Cannot plan: the planning node did not answer on '%s' within %.1f s (the planning time of %.1f s "
            "and %.1f s more)",
            plan_client_.getService().c_str(), bound, settings_.planning_time, PLAN_MARGIN);
        return fail(Codes::TIMED_OUT);
      case CallOutcome::STOPPED:
        ROS_INFO("Planning for group '%s' given up: the motion was stopped", group_name_.c_str());
        return fail(Codes::PREEMPTED);
    }
    const moveit_msgs::MotionPlanResponse& response = service.response.motion_plan_response;
    if (response.error_code.val != Codes::SUCCESS)
    {
      ROS_ERROR("Planning for group '%s' failed: %s", group_name_.c_str(),
                detail::errorCodeName(response.error_code.val).c_str());
      return MoveItErrorCode(response.error_code);
    }
    if (response.trajectory.joint_trajectory.points.empty())
    {
      ROS_ERROR("Planning for group '%s' reported success but returned no trajectory points", group_name_.c_str());
      return fail(Codes::INVALID_MOTION_PLAN);
    }
    plan.start_state_ = response.trajectory_start;
    plan.trajectory_ = response.trajectory;
    plan.planning_time_ = response.planning_time;
    ROS_INFO("Planned a motion of group '%s': %zu points, %.2f s long, found in %.3f s", group_name_.c_str(),
             response.trajectory.joint_trajectory.points.size(),
             response.trajectory.joint_trajectory.points.back().time_from_start.toSec(), response.planning_time);
    return MoveItErrorCode(Codes::SUCCESS);
  }

  MoveItErrorCode execute(const Plan& plan, bool wait)
  {
    return execute(plan, wait, stopCount());
  }

  /// Executes unless stop() is called after the stop count given (the count when the caller began)
  MoveItErrorCode execute(const Plan& plan, bool wait, unsigned long stops_seen)
  {
    if (!connected_)
    {
      ROS_ERROR("Cannot execute: the planning node was not reached when the interface started");
      return fail(Codes::FAILURE);
    }
    if (plan.trajectory_.joint_trajectory.points.empty())
    {
      ROS_ERROR("Cannot execute: the plan holds no trajectory points");
      return fail(Codes::INVALID_MOTION_PLAN);
    }
    if (!execute_client_->isServerConnected())
    {
      ROS_ERROR("Cannot execute: the action '%s' is not served", EXECUTE_ACTION_NAME.c_str());
      return fail(Codes::CONTROL_FAILED);
    }
    moveit_msgs::ExecuteTrajectoryGoal goal;
    goal.trajectory = plan.trajectory_;
    {
      // A stop from another thread either comes before the goal leaves, and no goal leaves, or finds it running
      std::lock_guard<std::mutex> lock(goal_mutex_);
      if (stop_count_ != stops_seen)
      {
        ROS_INFO("Execution of group '%s' not started: the motion was stopped", group_name_.c_str());
        return fail(Codes::PREEMPTED);
      }
      execute_client_->sendGoal(goal);
      goal_sent_ = true;
    }
    if (!wait)
      return MoveItErrorCode(Codes::SUCCESS);
    return waitForExecution(plan.trajectory_.joint_trajectory, stops_seen);
  }

  MoveItErrorCode move(bool wait)
  {
    const unsigned long stops_seen = stopCount();
    Plan motion;
    const MoveItErrorCode planned = plan(motion, stops_seen);
    if (!planned)
      return planned;
    return execute(motion, wait, stops_seen);
  }

  /// Cancels the execution this interface started, if it still runs, and gives up a plan or an execution that a
  /// blocking call of another thread is about to start; returns once the arm stands (at most STOP_WAIT)
  void stop()
  {
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(goal_mutex_);
      ++stop_count_;
      if (execute_client_ && goal_sent_ && goalRunning())
      {
        ROS_INFO("Stopping the running motion of group '%s'", group_name_.c_str());
        execute_client_->cancelGoal();
        cancelled = true;
      }
    }
    if (cancelled)
      waitUntilStopped();
  }

  /// Stops an execution this interface started that still runs (when ROS still runs to send the cancel)
  void stopOnExit(const char* why)
  {
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(goal_mutex_);
      running = execute_client_ && goal_sent_ && goalRunning();
    }
    if (!running)
      return;
    if (!ros::ok())
    {
      ROS_ERROR("The motion of group '%s' may still run: ROS shut down before it could be stopped (%s)",
                group_name_.c_str(), why);
      return;
    }
    ROS_WARN("The motion of group '%s' still runs %s: stopping it", group_name_.c_str(), why);
    stop();
  }

 private:
  // The kind says which target members count: joint_target_ for JOINT, pose_target_ with its link
  // for POSE, target_error_ for INVALID. INVALID is kept apart from NONE so that plan can say why
  // the last target was refused.
  enum class TargetKind
  {
    NONE,
    JOINT,
    POSE,
    INVALID
  };

  bool waitForPlanningNode(const ros::Duration& wait_for_server)
  {
    const bool forever = wait_for_server <= ros::Duration(0, 0);
    const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(wait_for_server.toSec());
    bool have_clock = false;
    bool have_service = false;
    bool have_action = false;
    while (ros::ok())
    {
      double step = WAIT_REPORT_PERIOD;
      if (!forever)
        step = std::min(step, (deadline - ros::WallTime::now()).toSec());
      const ros::WallTime step_end = ros::WallTime::now() + ros::WallDuration(std::max(step, 0.01));
      if (!have_clock)
        have_clock = waitForClock(step_end);
      // Built only once the clock runs: the action client waits for that silently, for as long as it takes
      if (have_clock && !execute_client_)
        execute_client_.reset(new ExecuteClient(nh_, EXECUTE_ACTION_NAME, false));
      if (!have_service)
        have_service =
            plan_client_.waitForExistence(ros::Duration(std::max((step_end - ros::WallTime::now()).toSec(), 0.01)));
      if (have_service && execute_client_ && !have_action)
        have_action = waitForActionServer(step_end);
      if (have_service && have_action)
        return true;
      std::string missing;
      const auto add = [&](bool have, const std::string& what)
      { missing += have ? "" : (missing.empty() ? "" : " and ") + what; };
      add(have_clock, "ROS clock on '/clock' (use_sim_time is set)");
      add(have_service, "service '" + plan_client_.getService() + "'");
      add(have_action, "action '" + nh_.resolveName(EXECUTE_ACTION_NAME) + "'");
      if (!forever && ros::WallTime::now() >= deadline)
      {
        ROS_ERROR("Gave up waiting for the planning node after %.1f s (no %s); every request will fail",
                  wait_for_server.toSec(), missing.c_str());
        return false;
      }
      ROS_INFO("Waiting for the planning node: %s not yet available", missing.c_str());
    }
    return false;
  }

  /// Waits until then for the ROS clock to run (it always does without use_sim_time)
  bool waitForClock(const ros::WallTime& until)
  {
    while (ros::ok())
    {
      if (ros::Time::isValid())
        return true;
      if (ros::WallTime::now() >= until)
        return false;
      ros::WallDuration(WAIT_SLICE).sleep();
    }
    return false;
  }

  /// Waits until then for the execution action's server; on the wall clock, whatever the ROS clock does
  bool waitForActionServer(const ros::WallTime& until)
  {
    while (ros::ok())
    {
      if (execute_client_->isServerConnected())
        return true;
      if (ros::WallTime::now() >= until)
        return false;
      ros::WallDuration(WAIT_SLICE).sleep();
    }
    return false;
  }

  /// Waits up to the time [s] for the goal last sent to end; on the wall clock, whatever the ROS clock does
  bool waitForGoalEnd(double seconds)
  {
    const auto deadline = after(seconds);
    for (;;)
    {
      {
        std::lock_guard<std::mutex> lock(goal_mutex_);
        if (!goalRunning())
          return true;
      }
      if (std::chrono::steady_clock::now() >= deadline || !ros::ok())
        return false;
      std::this_thread::sleep_for(std::chrono::duration<double>(WAIT_SLICE));
    }
  }

  // The members that need just the model come before the group lookup, so with an unknown group
  // name the current state is still kept, while usable makes plan refuse.
  void loadModel()
  {
    robot_model_loader::RobotModelLoader loader("robot_description");
    model_ = loader.getModel();
    if (!model_)
    {
      ROS_ERROR("Planning-group interface for '%s' has no robot model: every request will fail", group_name_.c_str());
      return;
    }
    planning_frame_ = model_->getModelFrame();
    checker_.reset(new collision_detection::CollisionChecker(model_));
    pose_reference_frame_ = planning_frame_;
    current_state_.reset(new moveit::core::RobotState(model_));
    current_state_->setToDefaultValues();
    seen_.assign(model_->getVariableCount(), false);
    jmg_ = model_->getJointModelGroup(group_name_);
    if (!jmg_)
    {
      ROS_ERROR("'%s' is not a planning group of the robot model: every request will fail", group_name_.c_str());
      return;
    }
    settings_.group = group_name_;
    end_effector_link_ = jmg_->getEndEffectorLinkName();
  }

  // Runs on the spinner's thread. The message is first sorted into local lists and then stored in
  // one step, so a non-finite position of a known joint refuses it whole and no reader sees half
  // of it. Joints it does not name keep their values.
  void jointStateCallback(const sensor_msgs::JointStateConstPtr& msg)
  {
    if (msg->name.size() != msg->position.size())
    {
      ROS_WARN_THROTTLE(5.0, "Ignoring a joint state with %zu names but %zu positions", msg->name.size(),
                        msg->position.size());
      return;
    }
    std::vector<std::string> names;
    std::vector<double> positions;
    std::vector<int> indices;
    for (std::size_t i = 0; i < msg->name.size(); ++i)
    {
      // A negative index marks a joint this model does not have, such as one of another device on
      // the same topic.
      const int index = model_->getVariableIndex(msg->name[i]);
      if (index < 0)
        continue;
      if (!std::isfinite(msg->position[i]))
      {
        ROS_WARN_THROTTLE(5.0, "Ignoring a joint state with a non-finite position of '%s'", msg->name[i].c_str());
        return;
      }
      names.push_back(msg->name[i]);
      positions.push_back(msg->position[i]);
      indices.push_back(index);
    }
    // A message with none of the model's joints must not count as a fresh state.
    if (names.empty())
      return;
    {
      // Values, flags and counter change under one lock, since waiters judge the state by the
      // counter.
      std::lock_guard<std::mutex> lock(state_mutex_);
      current_state_->setVariablePositions(names, positions);
      for (int index : indices)
        seen_[index] = true;
      ++state_count_;
    }
    state_cv_.notify_all();
  }

  /// Names of group joints that no joint state has named yet (caller holds state_mutex_)
  std::string missingJoints() const
  {
    std::string missing;
    if (!jmg_)
      return missing;
    // Builds a list such as 'joint_2', 'joint_5'; variables outside the group are not reported.
    for (int index : jmg_->getVariableIndexList())
      if (!seen_[index])
        missing += (missing.empty() ? "'" : ", '") + model_->getVariableNames()[index] + "'";
    return missing;
  }

  bool waitForFirstState()
  {
    // Returns at once when a state has ever arrived; otherwise waits up to START_STATE_WAIT. The
    // count is read again at the end, so a state that comes just as time runs out still counts.
    std::unique_lock<std::mutex> lock(state_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(START_STATE_WAIT);
    while (state_count_ == 0 && ros::ok() && state_cv_.wait_until(lock, deadline) != std::cv_status::timeout)
    {
    }
    return state_count_ > 0;
  }

  /// The current state to build targets on, or the default state while none has arrived
  moveit::core::RobotStatePtr currentStateOrDefault()
  {
    // Has to finish before the lock below is taken: it locks the same mutex, which is not
    // recursive.
    waitForFirstState();
    std::lock_guard<std::mutex> lock(state_mutex_);
    return boost::make_shared<moveit::core::RobotState>(*current_state_);
  }

  bool usable(const char* what) const
  {
    if (model_ && jmg_)
      return true;
    ROS_ERROR("Cannot %s: the interface has no robot model or no group '%s'", what, group_name_.c_str());
    return false;
  }

  void invalidateTarget(const std::string& why)
  {
    target_kind_ = TargetKind::INVALID;
    target_error_ = why;
  }

  void setJointTarget(const moveit::core::RobotStatePtr& target)
  {
    // Keeps the pointer without copying the state, so a caller must hand over one it will not
    // change afterwards.
    joint_target_ = target;
    target_kind_ = TargetKind::JOINT;
  }

  MoveItErrorCode buildGoal(moveit_msgs::Constraints& goal)
  {
    switch (target_kind_)
    {
      case TargetKind::NONE:
        ROS_ERROR("Cannot plan: no target is set for group '%s'", group_name_.c_str());
        return fail(Codes::INVALID_GOAL_CONSTRAINTS);
      case TargetKind::INVALID:
        ROS_ERROR("Cannot plan: the last target given was refused (%s)", target_error_.c_str());
        return fail(Codes::INVALID_GOAL_CONSTRAINTS);
      case TargetKind::JOINT:
        // The same tolerance is allowed above and below the joint value: 0.01 around a target of
        // 0.5 accepts 0.49 to 0.51.
        goal = kinematic_constraints::constructGoalConstraints(*joint_target_, group_name_, joint_tolerance_,
                                                               joint_tolerance_);
        return MoveItErrorCode(Codes::SUCCESS);
      case TargetKind::POSE:
        break;
    }
    geometry_msgs::PoseStamped pose;
    std::string error;
    if (!toPlanningFrame(pose_target_, pose, error))
    {
      ROS_ERROR("Cannot plan: the pose target of '%s' is in frame '%s': %s", pose_target_link_.c_str(),
                pose_target_.header.frame_id.c_str(), error.c_str());
      return fail(Codes::FRAME_TRANSFORM_FAILURE);
    }
    goal = kinematic_constraints::constructGoalConstraints(pose_target_link_, pose,
                                                           std::vector<double>(3, position_tolerance_),
                                                           std::vector<double>(3, orientation_tolerance_));
    return MoveItErrorCode(Codes::SUCCESS);
  }

  /// Pose of a frame in the planning frame: the planning frame itself, a frame of the robot at its
  /// current state, or whatever the transformer knows
  bool framePose(const std::string& frame, Eigen::Affine3d& pose, std::string& error)
  {
    // The planning frame needs no joint state, so this answer comes without the wait that
    // currentStateOrDefault may bring. After it, a frame of the robot takes precedence over one of
    // the same name in the transformer.
    if (frame == planning_frame_)
    {
      pose = Eigen::Affine3d::Identity();
      return true;
    }
    moveit::core::RobotStatePtr state = currentStateOrDefault();
    if (state->knowsFrameTransform(frame))
    {
      pose = state->getFrameTransform(frame);
      return true;
    }
    if (!tf_)
    {
      error = "not a frame of the robot model, and the interface has no transformer";
      return false;
    }
    try
    {
      tf::StampedTransform transform;
      // Time zero asks for the latest transform there is; the stamp of the pose is not used. The
      // target frame comes first, so the result maps coordinates of frame into the planning frame.
      tf_->lookupTransform(planning_frame_, frame, ros::Time(0), transform);
      tf::Transform t = transform;
      geometry_msgs::Pose msg;
      tf::poseTFToMsg(t, msg);
      pose = detail::poseToAffine(msg);
      return true;
    }
    catch (const tf::TransformException& e)
    {
      error = e.what();
      return false;
    }
  }

  bool toPlanningFrame(const geometry_msgs::PoseStamped& in, geometry_msgs::PoseStamped& out, std::string& error)
  {
    Eigen::Affine3d frame;
    if (!framePose(in.header.frame_id, frame, error))
      return false;
    out.header.frame_id = planning_frame_;
    out.header.stamp = in.header.stamp;
    // Chains the two poses: a frame at x = 1.0 without rotation and a pose at x = 0.2 in it give x
    // = 1.2 in the planning frame.
    out.pose = detail::affineToPose(frame * detail::poseToAffine(in.pose));
    return true;
  }

  void linkPoseInReferenceFrame(const moveit::core::RobotState& state, const std::string& link_name, const char* what,
                                geometry_msgs::PoseStamped& pose)
  {
    const std::string link = link_name.empty() ? end_effector_link_ : link_name;
    if (!model_ || !model_->hasLinkModel(link))
    {
      ROS_ERROR("No %s: '%s' is not a link of the robot model", what, link.c_str());
      return;
    }
    // A reference frame on the robot is taken at the current state, even when state is a random
    // one.
    Eigen::Affine3d reference;
    std::string error;
    if (!framePose(pose_reference_frame_, reference, error))
    {
      ROS_ERROR("No %s of '%s' in frame '%s': %s", what, link.c_str(), pose_reference_frame_.c_str(), error.c_str());
      return;
    }
    // The output is written from here on, so the failures above leave it unchanged.
    pose.header.frame_id = pose_reference_frame_;
    pose.header.stamp = ros::Time::now();
    // The reverse of toPlanningFrame: a link at x = 1.2 and an unrotated reference frame at x =
    // 1.0 give x = 0.2.
    pose.pose = detail::affineToPose(reference.inverse() * state.getGlobalLinkTransform(link));
  }

  unsigned long stopCount()
  {
    std::lock_guard<std::mutex> lock(goal_mutex_);
    return stop_count_;
  }

  /// Whether the goal last sent has not ended (caller holds goal_mutex_)
  bool goalRunning() const
  {
    const actionlib::SimpleClientGoalState state = execute_client_->getState();
    return state == actionlib::SimpleClientGoalState::ACTIVE || state == actionlib::SimpleClientGoalState::PENDING;
  }

  /// How many times faster than real time the executing node runs trajectories: what it states beside its
  /// action, or real time
  double executionSpeed()
  {
    double speed = 1.0;
    if (nh_.getParam(EXECUTION_SPEED_PARAM, speed) && std::isfinite(speed) && speed > 0.0)
      return speed;
    return 1.0;
  }

  /// After a cancel: waits for the execution to end and for the joint states to show the arm standing
  void waitUntilStopped()
  {
    const auto deadline = after(STOP_WAIT);
    bool ended = false;
    while (ros::ok())
    {
      {
        std::lock_guard<std::mutex> lock(goal_mutex_);
        ended = !goalRunning();
      }
      if (ended || std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(std::chrono::duration<double>(WAIT_SLICE));
    }
    if (!ended)
      ROS_WARN("The planning node did not confirm the stop of group '%s' within %.1f s", group_name_.c_str(),
               STOP_WAIT);
    else if (!waitForStandstill(deadline))
      ROS_WARN("The motion of group '%s' was stopped, but '%s' did not show the arm standing within %.1f s",
               group_name_.c_str(), JOINT_STATES_TOPIC.c_str(), STOP_WAIT);
  }

  /// True once two or more joint states in a row, over STANDSTILL_WINDOW, show no joint of the group moving
  bool waitForStandstill(std::chrono::steady_clock::time_point deadline)
  {
    if (!model_ || !jmg_)
      return false;
    const std::chrono::steady_clock::duration window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(STANDSTILL_WINDOW));
    std::unique_lock<std::mutex> lock(state_mutex_);
    std::vector<double> reference;
    current_state_->copyJointGroupPositions(group_name_, reference);
    unsigned long reference_count = state_count_;
    unsigned long seen = state_count_;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    for (;;)
    {
      const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
      if (state_count_ >= reference_count + 2 && now - since >= window)
        return true;
      if (now >= deadline || !ros::ok())
        return false;
      state_cv_.wait_until(lock, since + window > now ? std::min(deadline, since + window) : deadline);
      if (state_count_ == seen)
        continue;
      seen = state_count_;
      std::vector<double> positions;
      current_state_->copyJointGroupPositions(group_name_, positions);
      for (std::size_t i = 0; i < positions.size() && i < reference.size(); ++i)
        if (std::abs(positions[i] - reference[i]) > STANDSTILL_TOLERANCE)
        {
          reference = positions;
          reference_count = state_count_;
          since = std::chrono::steady_clock::now();
          break;
        }
    }
  }

  MoveItErrorCode waitForExecution(const trajectory_msgs::JointTrajectory& trajectory, unsigned long stops_seen)
  {
    // A simulated arm may run slower than real time: the bound follows the time the execution really takes
    const double duration = trajectory.points.back().time_from_start.toSec();
    const double speed = executionSpeed();
    const double bound = duration / speed * EXECUTION_SCALING + EXECUTION_MARGIN;
    const auto deadline = after(bound);
    while (ros::ok())
    {
      if (waitForGoalEnd(EXECUTION_POLL_PERIOD))
        break;
      if (!execute_client_->isServerConnected())
      {
        ROS_ERROR("The planning node went away during the execution");
        if (!waitForStandstill(after(STOP_WAIT)))
          ROS_WARN("'%s' did not show the arm standing within %.1f s", JOINT_STATES_TOPIC.c_str(), STOP_WAIT);
        return fail(Codes::CONTROL_FAILED);
      }
      if (std::chrono::steady_clock::now() >= deadline)
      {
        ROS_ERROR(
            "The planning node did not end the execution on '%s' within %.1f s (a trajectory of %.2f s at %g "
            "times real time, and a margin): stopping it",
            nh_.resolveName(EXECUTE_ACTION_NAME).c_str(), bound, duration, speed);
        stop();
        return fail(Codes::TIMED_OUT);
      }
    }
    if (!ros::ok())
    {
      ROS_ERROR("ROS shut down during the execution");
      return fail(Codes::PREEMPTED);
    }
    const actionlib::SimpleClientGoalState state = execute_client_->getState();
    const moveit_msgs::ExecuteTrajectoryResultConstPtr result = execute_client_->getResult();
    const int code = result ? result->error_code.val : 0;
    if (state == actionlib::SimpleClientGoalState::SUCCEEDED && code == Codes::SUCCESS)
    {
      waitForStateAt(trajectory.joint_names, trajectory.points.back().positions);
      return MoveItErrorCode(Codes::SUCCESS);
    }
    if (state == actionlib::SimpleClientGoalState::PREEMPTED && stopCount() != stops_seen)
    {
      // stopped by this program: no failure to report
      ROS_INFO("Execution of the motion of group '%s' stopped", group_name_.c_str());
      return fail(Codes::PREEMPTED);
    }
    int reported = code;
    if (reported == 0 || reported == Codes::SUCCESS)
      reported = state == actionlib::SimpleClientGoalState::PREEMPTED ? Codes::PREEMPTED : Codes::CONTROL_FAILED;
    ROS_ERROR("Execution of the motion of group '%s' ended %s: %s%s%s%s", group_name_.c_str(), state.toString().c_str(),
              detail::errorCodeName(reported).c_str(), state.getText().empty() ? "" : " (", state.getText().c_str(),
              state.getText().empty() ? "" : ")");
    return fail(reported);
  }

  /// Waits until "/joint_states" shows the joints at the given positions, so that a caller who
  /// looks at the arm (or plans on) after a finished execution sees where it ended
  void waitForStateAt(const std::vector<std::string>& names, const std::vector<double>& positions)
  {
    if (!model_)
      return;
    std::unique_lock<std::mutex> lock(state_mutex_);
    // Called with state_mutex_ held, as it reads current_state_. Joints the model lacks are
    // skipped; for an end at 0.5 rad, 0.5008 has arrived and 0.502 has not.
    const auto arrived = [&]
    {
      for (std::size_t i = 0; i < names.size() && i < positions.size(); ++i)
        if (model_->hasVariable(names[i]) &&
            std::abs(current_state_->getVariablePosition(names[i]) - positions[i]) > ARRIVAL_TOLERANCE)
          return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(ARRIVAL_WAIT);
    // Tests before the first wait, so an arm already there costs no time. Running out of time
    // brings just a warning; the execution remains a success.
    while (!arrived())
      if (!ros::ok() || state_cv_.wait_until(lock, deadline) == std::cv_status::timeout)
      {
        ROS_WARN("The execution of group '%s' finished, but '%s' does not show the trajectory's end yet",
                 group_name_.c_str(), JOINT_STATES_TOPIC.c_str());
        return;
      }
  }

  std::string group_name_;
  boost::shared_ptr<tf::Transformer> tf_;
  ros::CallbackQueue queue_;
  ros::NodeHandle nh_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
  ros::ServiceClient plan_client_;
  std::unique_ptr<ExecuteClient> execute_client_;
  ros::Subscriber joint_state_sub_;
  bool connected_ = false;
  /// Guards the goal handle of execute_client_ and the two below, so that stop() may come from any thread
  std::mutex goal_mutex_;
  bool goal_sent_ = false;
  /// Calls of stop() so far: a plan or execution begun before the latest one is given up
  unsigned long stop_count_ = 0;

  moveit::core::RobotModelConstPtr model_;
  // Owned by model_, so valid as long as that is held.
  const moveit::core::JointModelGroup* jmg_ = nullptr;
  std::unique_ptr<collision_detection::CollisionChecker> checker_;
  const std::vector<std::string> no_names_;
  std::string planning_frame_;

  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  moveit::core::RobotStatePtr current_state_;
  // One flag per model variable, set once a joint state has named it and indexed as by
  // getVariableIndex.
  std::vector<bool> seen_;
  unsigned long state_count_ = 0;

  detail::PlanSettings settings_;
  double position_tolerance_ = detail::DEFAULT_GOAL_POSITION_TOLERANCE;
  double orientation_tolerance_ = detail::DEFAULT_GOAL_ORIENTATION_TOLERANCE;
  double joint_tolerance_ = detail::DEFAULT_GOAL_JOINT_TOLERANCE;
  std::string end_effector_link_;
  std::string pose_reference_frame_;

  TargetKind target_kind_ = TargetKind::NONE;
  std::string target_error_;
  moveit::core::RobotStatePtr joint_target_;
  geometry_msgs::PoseStamped pose_target_;
  std::string pose_target_link_;

  bool have_start_state_ = false;
  moveit_msgs::RobotState start_state_;
};

namespace
{
// Held while the guard stops the interfaces, so that none goes away meanwhile
std::mutex guard_mutex;
std::set<MoveGroup::MoveGroupImpl*> guarded;
bool guard_looked = false;
int guard_pipe[2] = {-1, -1};
// The process the pipe's reader runs in: a child forked without exec has no guard thread of its own
pid_t guard_pid = 0;
// The SIGINT handler the guard stands in front of
struct sigaction ros_sigint;
// SIGINT and a shutdown request go through the guard
std::atomic<bool> sigint_guarded{false};
// The answer to a shutdown request is ours since before ROS started
bool shutdown_answered = false;
std::atomic<bool> guard_stopping{false};

/// Signals whose default action ends the program; guarded where the program leaves them at that default
const int ENDING_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT};
// What the guard thread reads besides the number of an ending signal
const char CAUSE_SIGINT = 'S';
const char CAUSE_SHUTDOWN_REQUEST = 'X';

void forwardSigint(int sig)
{
  if (ros_sigint.sa_flags & SA_SIGINFO)
  {
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    ros_sigint.sa_sigaction(sig, &info, nullptr);
  }
  else
  {
    ros_sigint.sa_handler(sig);
  }
}

/// Hands the cause to the guard thread (async-signal-safe); false when it cannot take it
bool tellGuard(char cause)
{
  if (guard_stopping || getpid() != guard_pid)
    return false;
  const int saved = errno;
  const bool told = write(guard_pipe[1], &cause, 1) == 1;
  errno = saved;
  return told;
}

void onSigint(int sig)
{
  // A second Ctrl-C while the motions are being stopped goes straight on
  if (!tellGuard(CAUSE_SIGINT))
    forwardSigint(sig);
}

/// Ends the program by the signal, as its default action does
void endBySignal(int sig)
{
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void onEndingSignal(int sig)
{
  // A second one while the motions are being stopped ends the program at once, as it would have
  if (!tellGuard(static_cast<char>(sig)))
    endBySignal(sig);
}

void onShutdownRequest(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
{
  if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1)
  {
    const std::string reason =
        params[1].getType() == XmlRpc::XmlRpcValue::TypeString ? static_cast<std::string>(params[1]) : "";
    ROS_WARN("Shutdown request received.");
    ROS_WARN("Reason given for shutdown: [%s]", reason.c_str());
    // Where the guard does not stand in front of ROS's handling, this is ROS's own answer
    if (!sigint_guarded || !tellGuard(CAUSE_SHUTDOWN_REQUEST))
      ros::requestShutdown();
  }
  result = ros::xmlrpc::responseInt(1, "", 0);
}

void guardLoop()
{
  for (;;)
  {
    char cause = 0;
    const ssize_t n = read(guard_pipe[0], &cause, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n != 1)
      return;
    guard_stopping = true;
    const std::string why = cause == CAUSE_SIGINT             ? "at SIGINT"
                            : cause == CAUSE_SHUTDOWN_REQUEST ? "at a shutdown request"
                                                              : std::string("at SIG") + sigabbrev_np(cause);
    {
      std::lock_guard<std::mutex> lock(guard_mutex);
      for (MoveGroup::MoveGroupImpl* impl : guarded)
        impl->stopOnExit(why.c_str());
      // Still holding the lock: a program that returns meanwhile waits here for its interfaces, so that its own
      // end does not come before the signal's
      if (cause != CAUSE_SIGINT && cause != CAUSE_SHUTDOWN_REQUEST)
        endBySignal(cause);
    }
    if (cause == CAUSE_SIGINT)
      forwardSigint(SIGINT);
    else
      ros::requestShutdown();
  }
}

/// Whether the signal is at its default action and not blocked in the calling thread
bool atDefault(int sig)
{
  struct sigaction current;
  sigaction(sig, nullptr, &current);
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL && !sigismember(&blocked, sig);
}

void handleWith(int sig, void (*handler)(int))
{
  struct sigaction ours;
  std::memset(&ours, 0, sizeof(ours));
  ours.sa_handler = handler;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  sigaction(sig, &ours, nullptr);
}

/// Stands in front of ROS's SIGINT handler and its answer to a shutdown request, once, when the program kept
/// ROS's handling, and takes the ending signals left at their default action (caller holds guard_mutex)
void installGuard()
{
  struct sigaction current;
  sigaction(SIGINT, nullptr, &current);
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  const bool sigint_handled = (current.sa_flags & SA_SIGINFO)
                                  ? current.sa_sigaction != nullptr
                                  : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  const bool guard_sigint = sigint_handled && !sigismember(&blocked, SIGINT);
  std::vector<int> ending;
  for (int sig : ENDING_SIGNALS)
    if (atDefault(sig))
      ending.push_back(sig);
  if ((!guard_sigint && ending.empty()) || pipe2(guard_pipe, O_CLOEXEC) != 0)
    return;
  guard_pid = getpid();
  if (guard_sigint)
  {
    ros_sigint = current;
    sigint_guarded = true;
  }
  std::thread(guardLoop).detach();
  for (int sig : ending)
    handleWith(sig, onEndingSignal);
  if (!guard_sigint)
    return;
  handleWith(SIGINT, onSigint);
  if (!shutdown_answered)
  {
    // ROS started before the first interface: its answer is replaced while its server runs
    ros::XMLRPCManager::instance()->unbind("shutdown");
    ros::XMLRPCManager::instance()->bind("shutdown", onShutdownRequest);
  }
}
}  // namespace

void ShutdownGuard::prepare()
{
  std::lock_guard<std::mutex> lock(guard_mutex);
  // ROS keeps a method bound before its XML-RPC server starts in place of its own
  if (!guard_looked && !shutdown_answered && !ros::isStarted())
    shutdown_answered = ros::XMLRPCManager::instance()->bind("shutdown", onShutdownRequest);
}

void ShutdownGuard::enlist(MoveGroup::MoveGroupImpl* impl)
{
  std::lock_guard<std::mutex> lock(guard_mutex);
  if (!guard_looked)
  {
    guard_looked = true;
    installGuard();
  }
  guarded.insert(impl);
}

void ShutdownGuard::withdraw(MoveGroup::MoveGroupImpl* impl)
{
  std::lock_guard<std::mutex> lock(guard_mutex);
  guarded.erase(impl);
}

MoveGroup::MoveGroup(const std::string& group, const boost::shared_ptr<tf::Transformer>& tf,
                     const ros::Duration& wait_for_server)
    : impl_((ShutdownGuard::prepare(), new MoveGroupImpl(group, tf, wait_for_server)))
{
}

MoveGroup::~MoveGroup()
{
  delete impl_;
}

const std::string& MoveGroup::getName() const
{
  return impl_->getName();
}
const std::vector<std::string>& MoveGroup::getJointNames() const
{
  return impl_->getJointNames();
}
const std::string& MoveGroup::getPlanningFrame() const
{
  return impl_->getPlanningFrame();
}
void MoveGroup::setPlanningTime(double seconds)
{
  impl_->setPlanningTime(seconds);
}
double MoveGroup::getPlanningTime() const
{
  return impl_->getPlanningTime();
}
void MoveGroup::setPlannerId(const std::string& planner_id)
{
  impl_->setPlannerId(planner_id);
}
const std::string& MoveGroup::getPlannerId() const
{
  return impl_->getPlannerId();
}
void MoveGroup::setNumPlanningAttempts(unsigned int num_planning_attempts)
{
  impl_->setNumPlanningAttempts(num_planning_attempts);
}
void MoveGroup::setMaxVelocityScalingFactor(double factor)
{
  impl_->setMaxVelocityScalingFactor(factor);
}
void MoveGroup::setGoalPositionTolerance(double tolerance)
{
  impl_->setGoalPositionTolerance(tolerance);
}
void MoveGroup::setGoalOrientationTolerance(double tolerance)
{
  impl_->setGoalOrientationTolerance(tolerance);
}
void MoveGroup::setGoalJointTolerance(double tolerance)
{
  impl_->setGoalJointTolerance(tolerance);
}
bool MoveGroup::setEndEffectorLink(const std::string& link_name)
{
  return impl_->setEndEffectorLink(link_name);
}
const std::string& MoveGroup::getEndEffectorLink() const
{
  return impl_->getEndEffectorLink();
}
void MoveGroup::setPoseReferenceFrame(const std::string& pose_reference_frame)
{
  impl_->setPoseReferenceFrame(pose_reference_frame);
}
const std::string& MoveGroup::getPoseReferenceFrame() const
{
  return impl_->getPoseReferenceFrame();
}
void MoveGroup::setRandomTarget()
{
  impl_->setRandomTarget();
}
bool MoveGroup::setNamedTarget(const std::string& name)
{
  return impl_->setNamedTarget(name);
}
std::vector<std::string> MoveGroup::getNamedTargets() const
{
  return impl_->getNamedTargets();
}
bool MoveGroup::setJointValueTarget(const std::map<std::string, double>& variable_values)
{
  return impl_->setJointValueTarget(variable_values);
}
bool MoveGroup::setJointValueTarget(const std::vector<double>& group_variable_values)
{
  return impl_->setJointValueTarget(group_variable_values);
}
bool MoveGroup::setJointValueTarget(const std::string& joint_name, double value)
{
  // Goes through the map overload, so joints set by earlier calls are kept while a joint target is
  // in force.
  return impl_->setJointValueTarget(std::map<std::string, double>{{joint_name, value}});
}
bool MoveGroup::setPoseTarget(const Eigen::Affine3d& end_effector_pose, const std::string& end_effector_link)
{
  // The pose carries no frame, so the overload it goes to applies the current pose reference
  // frame.
  return impl_->setPoseTarget(detail::affineToPose(end_effector_pose), end_effector_link);
}
bool MoveGroup::setPoseTarget(const geometry_msgs::Pose& target, const std::string& end_effector_link)
{
  return impl_->setPoseTarget(target, end_effector_link);
}
bool MoveGroup::setPoseTarget(const geometry_msgs::PoseStamped& target, const std::string& end_effector_link)
{
  return impl_->setPoseTarget(target, end_effector_link);
}
void MoveGroup::clearPoseTargets()
{
  impl_->clearPoseTargets();
}
void MoveGroup::setStartState(const moveit_msgs::RobotState& start_state)
{
  impl_->setStartState(start_state);
}
void MoveGroup::setStartStateToCurrentState()
{
  impl_->setStartStateToCurrentState();
}
robot_state::RobotStatePtr MoveGroup::getCurrentState(double wait_seconds)
{
  return impl_->getCurrentState(wait_seconds);
}
std::vector<double> MoveGroup::getCurrentJointValues()
{
  return impl_->getCurrentJointValues();
}
geometry_msgs::PoseStamped MoveGroup::getCurrentPose(const std::string& end_effector_link)
{
  return impl_->getCurrentPose(end_effector_link);
}
geometry_msgs::PoseStamped MoveGroup::getRandomPose(const std::string& end_effector_link)
{
  return impl_->getRandomPose(end_effector_link);
}
MoveItErrorCode MoveGroup::plan(Plan& plan)
{
  return impl_->plan(plan);
}
MoveItErrorCode MoveGroup::move()
{
  return impl_->move(true);
}
MoveItErrorCode MoveGroup::asyncMove()
{
  return impl_->move(false);
}
MoveItErrorCode MoveGroup::execute(const Plan& plan)
{
  return impl_->execute(plan, true);
}
MoveItErrorCode MoveGroup::asyncExecute(const Plan& plan)
{
  return impl_->execute(plan, false);
}
void MoveGroup::stop()
{
  impl_->stop();
}
}  // namespace planning_interface
}  // namespace moveit
