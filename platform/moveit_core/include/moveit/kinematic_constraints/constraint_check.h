#ifndef MOVEIT_KINEMATIC_CONSTRAINTS_CONSTRAINT_CHECK_H
#define MOVEIT_KINEMATIC_CONSTRAINTS_CONSTRAINT_CHECK_H

#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/Constraints.h>

#include <Eigen/Geometry>
#include <functional>
#include <string>
#include <vector>

namespace kinematic_constraints
{
/// Pose of a frame in the model frame, for frames the robot state does not know (for instance from tf)
typedef std::function<bool(const std::string& frame, Eigen::Affine3d& pose)> FrameResolver;

/// A goal's pose part resolved into the model frame
struct PoseGoal
{
  std::string link;
  bool has_position = false;
  bool has_orientation = false;
  /// Centre of the position region [m] and the region itself (BOX, SPHERE or CYLINDER of shape_msgs)
  Eigen::Affine3d region_pose = Eigen::Affine3d::Identity();
  int region_type = 0;
  std::vector<double> region_dimensions;
  /// Point of the link that must lie in the region, in the link frame [m]
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  /// Wanted orientation of the link and the per-axis tolerances [rad] about the link's own axes
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d orientation_tolerance = Eigen::Vector3d::Zero();

  /// The link pose at the centre of the goal (orientation of the state when the goal has none)
  Eigen::Affine3d centre(const Eigen::Quaterniond& fallback_orientation) const;
};

/// Reads the position and orientation constraints of a goal (both for the same link, at most one of each).
/// Returns a moveit_msgs/MoveItErrorCodes value: SUCCESS, or INVALID_GOAL_CONSTRAINTS, INVALID_LINK_NAME,
/// FRAME_TRANSFORM_FAILURE with the reason in why.
int readPoseGoal(const moveit_msgs::Constraints& goal, const moveit::core::RobotState& state,
                 const FrameResolver& resolver, PoseGoal& pose_goal, std::string& why);

/// Whether the state's link satisfies the pose goal; why names the violated part
bool isSatisfied(const PoseGoal& goal, const moveit::core::RobotState& state, std::string* why = nullptr);

/// Whether the state satisfies every joint, position and orientation constraint of the goal (with a 1e-6 slack)
bool isSatisfied(const moveit_msgs::Constraints& goal, const moveit::core::RobotState& state,
                 const FrameResolver& resolver = FrameResolver(), std::string* why = nullptr);
}  // namespace kinematic_constraints

#endif
