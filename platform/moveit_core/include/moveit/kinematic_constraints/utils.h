#ifndef MOVEIT_KINEMATIC_CONSTRAINTS_UTILS_H
#define MOVEIT_KINEMATIC_CONSTRAINTS_UTILS_H

#include <geometry_msgs/PoseStamped.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/Constraints.h>

#include <string>
#include <vector>

namespace kinematic_constraints
{
/// A goal for a link at a pose: one position constraint (a box of the three per-axis position
/// tolerances [m] around the pose's position, in the pose's frame) and one orientation
/// constraint (the three per-axis tolerances [rad]), both weight 1.
moveit_msgs::Constraints constructGoalConstraints(const std::string& link_name, const geometry_msgs::PoseStamped& pose,
                                                  const std::vector<double>& tolerance_pos,
                                                  const std::vector<double>& tolerance_angle);

/// The same with one tolerance for all axes (a sphere of radius tolerance_pos).
moveit_msgs::Constraints constructGoalConstraints(const std::string& link_name, const geometry_msgs::PoseStamped& pose,
                                                  double tolerance_pos = 1e-3, double tolerance_angle = 1e-2);

/// One joint constraint per joint of the group at the state's values, with the given tolerances.
moveit_msgs::Constraints constructGoalConstraints(const moveit::core::RobotState& state, const std::string& group,
                                                  double tolerance_below = 1e-4, double tolerance_above = 1e-4);
}  // namespace kinematic_constraints

#endif
