#ifndef MOVEIT_MOVE_GROUP_INTERFACE_MOVE_GROUP_H
#define MOVEIT_MOVE_GROUP_INTERFACE_MOVE_GROUP_H

#include <Eigen/Geometry>
#include <boost/shared_ptr.hpp>
#include <geometry_msgs/Pose.h>
#include <geometry_msgs/PoseStamped.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/MoveItErrorCodes.h>
#include <moveit_msgs/RobotState.h>
#include <moveit_msgs/RobotTrajectory.h>
#include <ros/duration.h>

#include <map>
#include <string>
#include <vector>

namespace tf
{
class Transformer;
}

namespace moveit
{
namespace planning_interface
{
/// An error code that converts to true only for SUCCESS.
class MoveItErrorCode : public moveit_msgs::MoveItErrorCodes
{
public:
  MoveItErrorCode()
  {
    val = 0;
  }
  MoveItErrorCode(int code)
  {
    val = code;
  }
  MoveItErrorCode(const moveit_msgs::MoveItErrorCodes& code)
  {
    val = code.val;
  }
  explicit operator bool() const
  {
    return val == moveit_msgs::MoveItErrorCodes::SUCCESS;
  }
  bool operator==(const int c) const
  {
    return val == c;
  }
  bool operator!=(const int c) const
  {
    return val != c;
  }
};

/// Client of the planning node for one planning group: sets targets, plans through
/// "plan_kinematic_path", executes through the node's trajectory execution action and keeps
/// the current state from "/joint_states".
class MoveGroup
{
public:
  /// A planned motion: the state it starts from, the trajectory and the time planning took [s]
  struct Plan
  {
    moveit_msgs::RobotState start_state_;
    moveit_msgs::RobotTrajectory trajectory_;
    double planning_time_ = 0.0;
  };

  /// Connects to the planning node for the group. A zero wait_for_server waits for as long as
  /// ROS runs, logging while it waits; otherwise it gives up after that long (the interface
  /// then fails every request).
  MoveGroup(const std::string& group, const boost::shared_ptr<tf::Transformer>& tf = boost::shared_ptr<tf::Transformer>(),
            const ros::Duration& wait_for_server = ros::Duration(0, 0));
  ~MoveGroup();

  MoveGroup(const MoveGroup&) = delete;
  MoveGroup& operator=(const MoveGroup&) = delete;

  const std::string& getName() const;
  const std::vector<std::string>& getJointNames() const;
  /// The model's root frame, in which poses are given unless a pose reference frame is set
  const std::string& getPlanningFrame() const;

  // Settings
  void setPlanningTime(double seconds);
  double getPlanningTime() const;
  void setPlannerId(const std::string& planner_id);
  const std::string& getPlannerId() const;
  void setNumPlanningAttempts(unsigned int num_planning_attempts);
  void setMaxVelocityScalingFactor(double factor);
  void setGoalPositionTolerance(double tolerance);
  void setGoalOrientationTolerance(double tolerance);
  void setGoalJointTolerance(double tolerance);
  /// False when the link is not part of the model
  bool setEndEffectorLink(const std::string& link_name);
  const std::string& getEndEffectorLink() const;
  void setPoseReferenceFrame(const std::string& pose_reference_frame);
  const std::string& getPoseReferenceFrame() const;

  // Targets
  void setRandomTarget();
  bool setNamedTarget(const std::string& name);
  std::vector<std::string> getNamedTargets() const;
  bool setJointValueTarget(const std::map<std::string, double>& variable_values);
  bool setJointValueTarget(const std::vector<double>& group_variable_values);
  bool setJointValueTarget(const std::string& joint_name, double value);
  bool setPoseTarget(const Eigen::Affine3d& end_effector_pose, const std::string& end_effector_link = "");
  bool setPoseTarget(const geometry_msgs::Pose& target, const std::string& end_effector_link = "");
  bool setPoseTarget(const geometry_msgs::PoseStamped& target, const std::string& end_effector_link = "");
  void clearPoseTargets();

  // Start state (the current state unless set)
  void setStartState(const moveit_msgs::RobotState& start_state);
  void setStartStateToCurrentState();

  // State
  /// The latest state received on "/joint_states" (a copy the caller may change)
  robot_state::RobotStatePtr getCurrentState(double wait_seconds = 1.0);
  std::vector<double> getCurrentJointValues();
  geometry_msgs::PoseStamped getCurrentPose(const std::string& end_effector_link = "");
  /// The link's pose, in the pose reference frame, for a random collision-free state of the group
  geometry_msgs::PoseStamped getRandomPose(const std::string& end_effector_link = "");

  // Motion
  MoveItErrorCode plan(Plan& plan);
  MoveItErrorCode move();
  MoveItErrorCode asyncMove();
  MoveItErrorCode execute(const Plan& plan);
  MoveItErrorCode asyncExecute(const Plan& plan);
  void stop();

  class MoveGroupImpl;

private:
  MoveGroupImpl* impl_;
};
}  // namespace planning_interface
}  // namespace moveit

#endif
