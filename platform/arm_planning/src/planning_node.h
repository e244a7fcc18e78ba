#ifndef ARM_PLANNING_PLANNING_NODE_H
#define ARM_PLANNING_PLANNING_NODE_H

#include <actionlib/server/simple_action_server.h>
#include <moveit/planning/arm_planner.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/ExecuteTrajectoryAction.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace arm_planning
{
/// The simulated arm's planning node: plans on "plan_kinematic_path", executes on "execute_trajectory" (in
/// real time times ~speed_factor) and publishes the arm's state on "/joint_states" at 50 Hz. Planning requests are
/// served by whoever spins the global callback queue; the state publication and the executions (goals and
/// cancels) have queues and threads of their own, so that planning never holds them up.
class PlanningNode
{
 public:
  PlanningNode();
  ~PlanningNode();

  /// Loads the model and the parameters and starts serving; false (with a log line) without a usable model
  bool init();

 private:
  bool planCB(moveit_msgs::GetMotionPlan::Request& request, moveit_msgs::GetMotionPlan::Response& response);
  void executeCB(const moveit_msgs::ExecuteTrajectoryGoalConstPtr& goal);
  void publishCB(const ros::SteadyTimerEvent& event);
  /// A frame's pose in the model frame through tf, waited for briefly but no longer than max_wait [s]
  bool resolveFrame(const std::string& frame, double max_wait, Eigen::Affine3d& pose) const;
  /// World objects of the scene from the private parameter world_objects (bad entries are skipped with a log line)
  void loadWorldObjects();

  /// A copy of the arm's current state
  moveit::core::RobotState currentState() const;
  void setCurrentPositions(const std::vector<int>& indices, const std::vector<double>& values,
                           const std::vector<double>& velocities);

  /// Checks a trajectory before it runs: known joints, positions within the limits, stated velocities finite and
  /// within the joints' velocity limits, stated accelerations finite, time stamps that increase, segments within
  /// the joints' velocity limits, a sane duration and a first point where the arm is. The variable index of each
  /// of its joints in indices.
  bool checkTrajectory(const moveit_msgs::RobotTrajectory& trajectory, std::vector<int>& indices,
                       std::string& why) const;

  ros::CallbackQueue state_queue_;
  ros::CallbackQueue execute_queue_;
  ros::NodeHandle nh_;
  ros::NodeHandle pnh_;
  ros::NodeHandle state_nh_;
  ros::NodeHandle execute_nh_;
  moveit::core::RobotModelConstPtr model_;
  std::unique_ptr<planning::ArmPlanner> planner_;
  double speed_factor_ = 1.0;

  mutable std::mutex state_mutex_;
  std::unique_ptr<moveit::core::RobotState> state_;
  std::vector<double> velocities_;

  std::unique_ptr<tf2_ros::Buffer> tf_buffer_;
  std::unique_ptr<tf2_ros::TransformListener> tf_listener_;
  ros::ServiceServer plan_server_;
  std::unique_ptr<actionlib::SimpleActionServer<moveit_msgs::ExecuteTrajectoryAction>> execute_server_;
  ros::Publisher joint_state_pub_;
  ros::SteadyTimer publish_timer_;
  /// Gives the heaps' free pages back to the system shortly after a request with attached bodies was answered
  ros::SteadyTimer trim_timer_;
  std::mutex trim_mutex_;
  std::unique_ptr<ros::AsyncSpinner> state_spinner_;
  std::unique_ptr<ros::AsyncSpinner> execute_spinner_;
};
}  // namespace arm_planning

#endif
