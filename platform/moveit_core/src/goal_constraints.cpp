/*
 * Builds goal constraint messages, either for the pose of a link or for the joint values of a
 * group as found in a state. The pose overload taking tolerance lists lets the scalar overload
 * fill in the whole message, then swaps the sphere for a box and sets the angle tolerances per
 * axis. Poses and tolerances are copied as given, without a check.
 */
#include <moveit/kinematic_constraints/utils.h>
#include <moveit/robot_model/robot_model.h>
#include <ros/console.h>

namespace kinematic_constraints
{
namespace
{
// One value per axis; a shorter list repeats its last value (an empty one gives the fallback)
double axisValue(const std::vector<double>& values, std::size_t axis, double fallback)
{
  if (values.empty())
  {
    return fallback;
  }
  // The empty case must be gone by now, or size() - 1 would wrap around. For {0.01, 0.02}, axis 2
  // is cut to index 1 and gives 0.02.
  return values[std::min(axis, values.size() - 1)];
}
}  // namespace

moveit_msgs::Constraints constructGoalConstraints(const std::string& link_name, const geometry_msgs::PoseStamped& pose,
                                                  const std::vector<double>& tolerance_pos,
                                                  const std::vector<double>& tolerance_angle)
{
  // Supplies headers, link name, weights and region centre. The tolerances passed here are
  // placeholders that the lines below overwrite.
  moveit_msgs::Constraints goal =
      constructGoalConstraints(link_name, pose, axisValue(tolerance_pos, 0, 1e-3), axisValue(tolerance_angle, 0, 1e-2));
  shape_msgs::SolidPrimitive& region = goal.position_constraints[0].constraint_region.primitives[0];
  // The same number means different things in the two overloads: 0.02 as a box edge allows 0.01 to
  // either side, as a sphere radius it allows 0.02.
  region.type = shape_msgs::SolidPrimitive::BOX;
  region.dimensions.resize(3);
  moveit_msgs::OrientationConstraint& oc = goal.orientation_constraints[0];
  for (std::size_t axis = 0; axis < 3; ++axis)
  {
    region.dimensions[axis] = axisValue(tolerance_pos, axis, 1e-3);
  }
  oc.absolute_x_axis_tolerance = axisValue(tolerance_angle, 0, 1e-2);
  oc.absolute_y_axis_tolerance = axisValue(tolerance_angle, 1, 1e-2);
  oc.absolute_z_axis_tolerance = axisValue(tolerance_angle, 2, 1e-2);
  return goal;
}

moveit_msgs::Constraints constructGoalConstraints(const std::string& link_name, const geometry_msgs::PoseStamped& pose,
                                                  double tolerance_pos, double tolerance_angle)
{
  moveit_msgs::Constraints goal;
  moveit_msgs::PositionConstraint pc;
  pc.header = pose.header;
  pc.link_name = link_name;
  shape_msgs::SolidPrimitive sphere;
  sphere.type = shape_msgs::SolidPrimitive::SPHERE;
  sphere.dimensions.push_back(tolerance_pos);
  pc.constraint_region.primitives.push_back(sphere);
  geometry_msgs::Pose centre;
  centre.position = pose.pose.position;
  // Message fields start at zero, which is no rotation, so w has to be set. The identity also
  // means that the box of the list overload lines up with the axes of the header's frame, not with
  // the goal orientation.
  centre.orientation.w = 1.0;
  pc.constraint_region.primitive_poses.push_back(centre);
  pc.weight = 1.0;
  goal.position_constraints.push_back(pc);

  moveit_msgs::OrientationConstraint oc;
  oc.header = pose.header;
  oc.link_name = link_name;
  oc.orientation = pose.pose.orientation;
  oc.absolute_x_axis_tolerance = tolerance_angle;
  oc.absolute_y_axis_tolerance = tolerance_angle;
  oc.absolute_z_axis_tolerance = tolerance_angle;
  oc.weight = 1.0;
  goal.orientation_constraints.push_back(oc);
  return goal;
}

// An unknown group gives an empty goal, which isSatisfied accepts for any state, so callers have
// to look for that case themselves.
moveit_msgs::Constraints constructGoalConstraints(const moveit::core::RobotState& state, const std::string& group,
                                                  double tolerance_below, double tolerance_above)
{
  moveit_msgs::Constraints goal;
  const moveit::core::JointModelGroup* g = state.getRobotModel()->getJointModelGroup(group);
  if (!g)
  {
    ROS_ERROR_STREAM("No joint goal built: unknown group '" << group << "'");
    return goal;
  }
  for (const std::string& joint : g->getVariableNames())
  {
    moveit_msgs::JointConstraint jc;
    jc.joint_name = joint;
    jc.position = state.getVariablePosition(joint);
    jc.tolerance_below = tolerance_below;
    jc.tolerance_above = tolerance_above;
    jc.weight = 1.0;
    goal.joint_constraints.push_back(jc);
  }
  return goal;
}
}  // namespace kinematic_constraints
