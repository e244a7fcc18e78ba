#ifndef MOVEIT_MOVE_GROUP_INTERFACE_REQUEST_BUILDING_H
#define MOVEIT_MOVE_GROUP_INTERFACE_REQUEST_BUILDING_H

// The parts of the planning-group interface that need no ROS master: checking targets and
// turning them into the planning node's request.

#include <geometry_msgs/Pose.h>
#include <geometry_msgs/PoseStamped.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/Constraints.h>
#include <moveit_msgs/MotionPlanRequest.h>
#include <moveit_msgs/RobotState.h>

#include <Eigen/Geometry>
#include <map>
#include <string>

namespace moveit
{
namespace planning_interface
{
namespace detail
{
/// What a plan request carries besides its start state and goal
struct PlanSettings
{
  std::string group;
  std::string planner_id;
  /// Time the planner may take [s]
  double planning_time = 5.0;
  unsigned int attempts = 1;
  /// Scaling of the joints' velocity limits, in (0, 1]
  double velocity_scaling = 1.0;
};

/// Default goal tolerances: per-axis position [m], per-axis orientation [rad], per-joint [rad]
constexpr double DEFAULT_GOAL_POSITION_TOLERANCE = 1e-4;
constexpr double DEFAULT_GOAL_ORIENTATION_TOLERANCE = 1e-3;
constexpr double DEFAULT_GOAL_JOINT_TOLERANCE = 1e-4;

/// The symbolic name of a moveit_msgs/MoveItErrorCodes value ("SUCCESS", "PLANNING_FAILED", ...)
std::string errorCodeName(int code);

/// A pose with a finite position and its quaternion normalised, under moveit_core's rule for quaternions
/// (moveit::core::quaternionMsgToRotation). False (with the reason in error) when the pose cannot be made so.
bool normalisePose(const geometry_msgs::Pose& in, geometry_msgs::Pose& out, std::string& error);

/// The pose of an affine transform; the rotation part may be slightly off orthonormal
geometry_msgs::Pose affineToPose(const Eigen::Affine3d& transform);
Eigen::Affine3d poseToAffine(const geometry_msgs::Pose& pose);

/// Applies joint values to a target state. Every name must be a joint variable of the model and
/// every value finite and within the joint's limits; otherwise nothing is applied and error says why.
bool applyJointValues(const std::map<std::string, double>& values, moveit::core::RobotState& target,
                      std::string& error);

/// Sets the group's joints of target to a named state; false (and the known names in error) when unknown
bool applyNamedState(const moveit::core::JointModelGroup& group, const std::string& name,
                     moveit::core::RobotState& target, std::string& error);

/// The request for one goal from the given start state
moveit_msgs::MotionPlanRequest buildPlanRequest(const PlanSettings& settings, const moveit_msgs::RobotState& start,
                                                const moveit_msgs::Constraints& goal);
}  // namespace detail
}  // namespace planning_interface
}  // namespace moveit

#endif
