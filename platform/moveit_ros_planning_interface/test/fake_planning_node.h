/*
 * Plays the planning node's side of the ROS interface inside a test process, so that a client can
 * plan and execute without a robot. A plan request is recorded and answered with a fixed two-point
 * trajectory or an error code; a goal then runs on the action server's own thread, and its last
 * point becomes the joint state that a wall timer publishes. Tests steer this through the public
 * atomics, while the mutex guards the request list and joint vectors shared between threads. A ROS
 * spinner must be running, or neither plans nor joint states are served.
 */
#ifndef MOVEIT_MOVE_GROUP_INTERFACE_TEST_FAKE_PLANNING_NODE_H
#define MOVEIT_MOVE_GROUP_INTERFACE_TEST_FAKE_PLANNING_NODE_H

#include <actionlib/server/simple_action_server.h>
#include <moveit_msgs/ExecuteTrajectoryAction.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Matched index by index with every position vector here, so a change of order or length must be
// made in PUBLISHED and in the trajectory points too.
const std::vector<std::string> JOINTS = {"joint_1", "joint_2", "joint_3", "joint_4", "joint_5", "joint_6"};
/// The joint values the stand-in publishes [rad]
const std::vector<double> PUBLISHED = {0.1, -0.2, 0.6, 0.05, 0.97, -0.3};

/// Stand-in planning node: records plan requests and answers them with a fixed code; executes
/// goals by succeeding, aborting, or holding them until cancelled.
class FakePlanningNode
{
 public:
  enum class Execution
  {
    SUCCEED,
    ABORT,
    HOLD
  };

  // The false keeps the action server from starting by itself: a goal could otherwise reach
  // execute() before the members declared after server_ exist.
  FakePlanningNode()
      : server_(
            nh_, "execute_trajectory",
            [this](const moveit_msgs::ExecuteTrajectoryGoalConstPtr& goal) { execute(goal); }, false)
  {
    service_ = nh_.advertiseService("plan_kinematic_path", &FakePlanningNode::plan, this);
    server_.start();
    joint_pub_ = nh_.advertise<sensor_msgs::JointState>("/joint_states", 10);
    // A wall timer keeps joint states coming even when the ROS clock stands still.
    timer_ = nh_.createWallTimer(ros::WallDuration(0.02), &FakePlanningNode::publish, this);
  }

  // Returns a copy made under the lock, as plan() may append from a spinner thread meanwhile.
  std::vector<moveit_msgs::MotionPlanRequest> requests()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int goals() const
  {
    return goals_;
  }
  bool cancelled() const
  {
    return cancelled_;
  }
  bool executing() const
  {
    return executing_;
  }

  std::atomic<int> plan_code{moveit_msgs::MoveItErrorCodes::SUCCESS};
  /// While true, a plan request gets no answer (it is answered once this is false again)
  std::atomic<bool> hold_plans{false};
  std::atomic<Execution> execution{Execution::SUCCEED};
  /// How long a succeeding execution takes [s]
  std::atomic<double> execution_time{0.1};
  /// How long after a successful execution the joint states show its end [s]
  std::atomic<double> arrival_delay{0.0};

  /// Back to the joint values PUBLISHED, with nothing executing
  void reset()
  {
    // The goal count and recorded requests are left to grow, so a test compares them with values
    // it took earlier.
    plan_code = moveit_msgs::MoveItErrorCodes::SUCCESS;
    hold_plans = false;
    execution = Execution::SUCCEED;
    execution_time = 0.1;
    cancelled_ = false;
    arrival_delay = 0.0;
    std::lock_guard<std::mutex> lock(mutex_);
    published_ = PUBLISHED;
    arrival_.clear();
  }

 private:
  bool plan(moveit_msgs::GetMotionPlan::Request& req, moveit_msgs::GetMotionPlan::Response& res)
  {
    {
      // Recorded before any hold, so a test can tell that a request has arrived while it is still
      // unanswered. The lock ends here, leaving publish() and requests() free during the wait.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.motion_plan_request);
    }
    while (hold_plans && ros::ok())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.motion_plan_response.error_code.val = plan_code;
    // The service call itself still succeeds; the failure travels in the error code, with no
    // trajectory filled in.
    if (plan_code != moveit_msgs::MoveItErrorCodes::SUCCESS)
      return true;
    res.motion_plan_response.trajectory_start.joint_state.name = JOINTS;
    res.motion_plan_response.trajectory_start.joint_state.position = PUBLISHED;
    trajectory_msgs::JointTrajectory& t = res.motion_plan_response.trajectory.joint_trajectory;
    t.joint_names = JOINTS;
    t.points.resize(2);
    t.points[0].positions = PUBLISHED;
    t.points[1].positions = std::vector<double>(6, 0.0);
    t.points[1].time_from_start = ros::Duration(1.5);
    res.motion_plan_response.planning_time = 0.25;
    return true;
  }

  void execute(const moveit_msgs::ExecuteTrajectoryGoalConstPtr& goal)
  {
    ++goals_;
    moveit_msgs::ExecuteTrajectoryResult result;
    if (execution == Execution::ABORT)
    {
      result.error_code.val = moveit_msgs::MoveItErrorCodes::CONTROL_FAILED;
      server_.setAborted(result);
      return;
    }
    executing_ = true;
    // The deadline is fixed once, on the steady clock, so later changes to execution_time do not
    // affect a running goal.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(execution_time.load()));
    while (ros::ok() && (execution == Execution::HOLD || std::chrono::steady_clock::now() < end))
    {
      if (server_.isPreemptRequested())
      {
        // Both flags change before the result goes out, so a client that has the result already
        // sees them.
        cancelled_ = true;
        executing_ = false;
        result.error_code.val = moveit_msgs::MoveItErrorCodes::PREEMPTED;
        server_.setPreempted(result);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    executing_ = false;
    {
      // the arm ends at the trajectory's last point, seen on the joint states a little later
      std::lock_guard<std::mutex> lock(mutex_);
      const std::vector<trajectory_msgs::JointTrajectoryPoint>& points = goal->trajectory.joint_trajectory.points;
      // A trajectory without points leaves the arm where it is.
      arrival_ = points.empty() ? published_ : points.back().positions;
      arrival_time_ =
          std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(arrival_delay.load()));
    }
    result.error_code.val = moveit_msgs::MoveItErrorCodes::SUCCESS;
    server_.setSucceeded(result);
  }

  void publish(const ros::WallTimerEvent&)
  {
    sensor_msgs::JointState msg;
    msg.header.stamp = ros::Time::now();
    msg.name = JOINTS;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // An empty arrival_ means no move is pending. With a delay of 0.5 s, the first tick at least
      // 0.5 s after the execution shows the new position.
      if (!arrival_.empty() && std::chrono::steady_clock::now() >= arrival_time_)
      {
        published_ = arrival_;
        arrival_.clear();
      }
      msg.position = published_;
    }
    joint_pub_.publish(msg);
  }

  ros::NodeHandle nh_;
  actionlib::SimpleActionServer<moveit_msgs::ExecuteTrajectoryAction> server_;
  ros::ServiceServer service_;
  ros::Publisher joint_pub_;
  ros::WallTimer timer_;
  std::mutex mutex_;
  std::vector<moveit_msgs::MotionPlanRequest> requests_;
  std::vector<double> published_ = PUBLISHED;
  std::vector<double> arrival_;
  std::chrono::steady_clock::time_point arrival_time_;
  std::atomic<int> goals_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> executing_{false};
};

#endif
