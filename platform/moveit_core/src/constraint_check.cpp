/*
 * Turns goal constraint messages into something that can be tested against a robot state, and runs
 * the tests. readPoseGoal validates at most one position and one orientation constraint and
 * converts them into a PoseGoal, placed in the same frame as the state's global link transforms.
 * The message overload of isSatisfied checks joint constraints first and then hands such a
 * PoseGoal to the other overload, which measures the link against it. A PoseGoal may be used only
 * after readPoseGoal returned SUCCESS, because an error can leave it half filled.
 */
#include <moveit/kinematic_constraints/constraint_check.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit_msgs/MoveItErrorCodes.h>

#include <cmath>
#include <sstream>

#include "pose_msg.h"

namespace kinematic_constraints
{
namespace
{
// Added to every limit below, in metres or radians alike, so that rounding does not reject a state
// lying exactly on a boundary. It also means that a zero tolerance still accepts an error of 1e-6.
const double SLACK = 1e-6;

// An empty name means the global frame itself, hence the identity. Frames the state knows take
// precedence over the resolver, and an unset resolver just makes the remaining frames unknown.
bool resolveFrame(const std::string& frame, const moveit::core::RobotState& state, const FrameResolver& resolver,
                  Eigen::Affine3d& pose)
{
  if (frame.empty())
  {
    pose.setIdentity();
    return true;
  }
  if (state.knowsFrameTransform(frame))
  {
    pose = state.getFrameTransform(frame);
    return true;
  }
  return resolver && resolver(frame, pose);
}

bool finite(double v)
{
  return std::isfinite(v);
}
}  // namespace

// Solves region centre = t + R * offset for the link position t, so the rotation has to be set
// before the translation is computed. With identity rotation, a region at (1, 0, 0) and an offset
// of (0, 0, 0.1), the link goes to (1, 0, -0.1). Without a position constraint the translation
// stays zero.
Eigen::Affine3d PoseGoal::centre(const Eigen::Quaterniond& fallback_orientation) const
{
  const Eigen::Quaterniond q = has_orientation ? orientation : fallback_orientation;
  Eigen::Affine3d pose = Eigen::Affine3d::Identity();
  pose.linear() = q.toRotationMatrix();
  if (has_position)
  {
    pose.translation() = region_pose.translation() - pose.linear() * offset;
  }
  return pose;
}

// The result is reset first, so nothing from an earlier goal survives in it. If both lists are
// empty the return value is SUCCESS and neither has_position nor has_orientation is set here.
int readPoseGoal(const moveit_msgs::Constraints& goal, const moveit::core::RobotState& state,
                 const FrameResolver& resolver, PoseGoal& pose_goal, std::string& why)
{
  typedef moveit_msgs::MoveItErrorCodes Codes;
  pose_goal = PoseGoal();
  if (goal.position_constraints.size() > 1 || goal.orientation_constraints.size() > 1)
  {
    why = "more than one position or orientation constraint in one goal";
    return Codes::INVALID_GOAL_CONSTRAINTS;
  }
  // PoseGoal holds a single link name for both parts, so the two constraints have to agree on it.
  if (!goal.position_constraints.empty() && !goal.orientation_constraints.empty() &&
      goal.position_constraints[0].link_name != goal.orientation_constraints[0].link_name)
  {
    why = "the position and the orientation constraint name different links";
    return Codes::INVALID_GOAL_CONSTRAINTS;
  }
  if (!goal.position_constraints.empty())
  {
    const moveit_msgs::PositionConstraint& pc = goal.position_constraints[0];
    pose_goal.link = pc.link_name;
    if (!state.getRobotModel()->hasLinkModel(pc.link_name))
    {
      why = "position constraint of unknown link '" + pc.link_name + "'";
      return Codes::INVALID_LINK_NAME;
    }
    Eigen::Affine3d frame;
    if (!resolveFrame(pc.header.frame_id, state, resolver, frame))
    {
      why = "position constraint in unknown frame '" + pc.header.frame_id + "'";
      return Codes::FRAME_TRANSFORM_FAILURE;
    }
    // Primitives and poses are paired by index, so their counts must match before entry 0 of each
    // is used.
    if (pc.constraint_region.primitives.empty() ||
        pc.constraint_region.primitives.size() != pc.constraint_region.primitive_poses.size())
    {
      why = "position constraint of '" + pc.link_name + "' without a region primitive and its pose";
      return Codes::INVALID_GOAL_CONSTRAINTS;
    }
    const shape_msgs::SolidPrimitive& region = pc.constraint_region.primitives[0];
    // How many sizes isSatisfied will index for this type. Zero marks an unsupported type such as
    // a cone, which is then refused.
    std::size_t needed = region.type == shape_msgs::SolidPrimitive::BOX        ? 3
                         : region.type == shape_msgs::SolidPrimitive::SPHERE   ? 1
                         : region.type == shape_msgs::SolidPrimitive::CYLINDER ? 2
                                                                               : 0;
    bool ok = needed > 0 && region.dimensions.size() >= needed;
    // Testing ok before each access keeps the loop from reading a list that is too short. A size
    // of zero is accepted, so a region may shrink to a point.
    for (std::size_t i = 0; ok && i < needed; ++i)
    {
      ok = finite(region.dimensions[i]) && region.dimensions[i] >= 0.0;
    }
    if (!ok)
    {
      why = "position constraint of '" + pc.link_name + "': region must be a box, sphere or cylinder of finite sizes";
      return Codes::INVALID_GOAL_CONSTRAINTS;
    }
    Eigen::Affine3d region_pose;
    std::string pose_why;
    if (!moveit::core::poseFromMsg(pc.constraint_region.primitive_poses[0], region_pose, pose_why))
    {
      why = "position constraint of '" + pc.link_name + "' refused: region pose: " + pose_why;
      return Codes::INVALID_GOAL_CONSTRAINTS;
    }
    if (!finite(pc.target_point_offset.x) || !finite(pc.target_point_offset.y) || !finite(pc.target_point_offset.z))
    {
      why = "position constraint of '" + pc.link_name + "' has a target point offset that is not finite";
      return Codes::INVALID_GOAL_CONSTRAINTS;
    }
    pose_goal.has_position = true;
    // The frame is resolved with the state passed in and then frozen. If it moves with the robot,
    // later states are still compared with where it was at this moment.
    pose_goal.region_pose = frame * region_pose;
    pose_goal.region_type = region.type;
    pose_goal.region_dimensions.assign(region.dimensions.begin(), region.dimensions.begin() + needed);
    pose_goal.offset = Eigen::Vector3d(pc.target_point_offset.x, pc.target_point_offset.y, pc.target_point_offset.z);
  }
  if (!goal.orientation_constraints.empty())
  {
    const moveit_msgs::OrientationConstraint& oc = goal.orientation_constraints[0];
    pose_goal.link = oc.link_name;
    if (!state.getRobotModel()->hasLinkModel(oc.link_name))
    {
      why = "orientation constraint of unknown link '" + oc.link_name + "'";
      return Codes::INVALID_LINK_NAME;
    }
    Eigen::Affine3d frame;
    if (!resolveFrame(oc.header.frame_id, state, resolver, frame))
    {
      why = "orientation constraint in unknown frame '" + oc.header.frame_id + "'";
      return Codes::FRAME_TRANSFORM_FAILURE;
    }
    Eigen::Quaterniond o;
    std::string rotation_why;
    if (!moveit::core::quaternionMsgToRotation(oc.orientation, o, rotation_why))
    {
      why = "orientation constraint of '" + oc.link_name + "' refused: " + rotation_why;
      return Codes::INVALID_GOAL_CONSTRAINTS;
    }
    const Eigen::Vector3d tol(oc.absolute_x_axis_tolerance, oc.absolute_y_axis_tolerance, oc.absolute_z_axis_tolerance);
    // NaN compares false with everything and would slip through the negative test alone, so
    // finiteness is tested as well. This also refuses infinite tolerances.
    if (!tol.allFinite() || (tol.array() < 0.0).any())
    {
      std::ostringstream s;
      s << "orientation constraint of '" << oc.link_name << "' has tolerances that are not finite and >= 0 (" << tol.x()
        << ", " << tol.y() << ", " << tol.z() << ")";
      why = s.str();
      return Codes::INVALID_GOAL_CONSTRAINTS;
    }
    pose_goal.has_orientation = true;
    // Only the rotation of the frame matters for an orientation, so its translation is left out.
    pose_goal.orientation = Eigen::Quaterniond(frame.linear() * o.toRotationMatrix());
    pose_goal.orientation_tolerance = tol;
  }
  return Codes::SUCCESS;
}

// Position is tested before orientation, so when both miss, only the position is reported. The
// text is written only on a miss, and why may be null.
bool isSatisfied(const PoseGoal& goal, const moveit::core::RobotState& state, std::string* why)
{
  const Eigen::Affine3d& link = state.getGlobalLinkTransform(goal.link);
  std::ostringstream s;
  if (goal.has_position)
  {
    // Expresses the target point, which is the offset carried along by the link, in the region's
    // own frame. There the region is centred on the origin and aligned with the axes, so plain
    // size comparisons are enough even for a rotated region.
    const Eigen::Vector3d p = goal.region_pose.inverse() * (link * goal.offset);
    const std::vector<double>& d = goal.region_dimensions;
    bool inside = true;
    if (goal.region_type == shape_msgs::SolidPrimitive::BOX)
    {
      // Box sizes are full edge lengths, so half of each counts: an edge of 0.1 allows 0.05 to
      // either side.
      inside = (p.cwiseAbs().array() <= Eigen::Array3d(d[0], d[1], d[2]) * 0.5 + SLACK).all();
    }
    else if (goal.region_type == shape_msgs::SolidPrimitive::SPHERE)
    {
      inside = p.norm() <= d[0] + SLACK;
    }
    else
    {
      // For a cylinder the first size is the height along z, centred on the origin, and the second
      // is the radius.
      inside = std::abs(p.z()) <= d[0] * 0.5 + SLACK && p.head<2>().norm() <= d[1] + SLACK;
    }
    if (!inside)
    {
      s << "position of '" << goal.link << "' is " << p.norm() << " m from the goal region's centre";
      if (why)
      {
        *why = s.str();
      }
      return false;
    }
  }
  if (goal.has_orientation)
  {
    // The transpose is the inverse of the goal rotation, so diff is the remaining rotation seen
    // from the goal's axes. Axis times angle splits it per axis: a link turned 0.1 rad about the
    // goal's z gives (0, 0, 0.1) and is held against the z tolerance only.
    const Eigen::AngleAxisd diff(goal.orientation.toRotationMatrix().transpose() * link.linear());
    const Eigen::Vector3d err = (diff.axis() * diff.angle()).cwiseAbs();
    if ((err.array() > goal.orientation_tolerance.array() + SLACK).any())
    {
      s << "orientation of '" << goal.link << "' is off by " << diff.angle() << " rad";
      if (why)
      {
        *why = s.str();
      }
      return false;
    }
  }
  return true;
}

bool isSatisfied(const moveit_msgs::Constraints& goal, const moveit::core::RobotState& state,
                 const FrameResolver& resolver, std::string* why)
{
  for (const moveit_msgs::JointConstraint& jc : goal.joint_constraints)
  {
    if (!state.getRobotModel()->hasVariable(jc.joint_name))
    {
      if (why)
      {
        *why = "unknown joint '" + jc.joint_name + "'";
      }
      return false;
    }
    const double v = state.getVariablePosition(jc.joint_name);
    // Written as a negated range test so that a NaN in the value or the limits counts as a miss. A
    // goal of 1.0 with 0.1 below and 0.2 above accepts 0.9 to 1.2.
    if (!(v >= jc.position - jc.tolerance_below - SLACK && v <= jc.position + jc.tolerance_above + SLACK))
    {
      if (why)
      {
        std::ostringstream s;
        s << "joint '" << jc.joint_name << "' is at " << v << ", the goal is " << jc.position;
        *why = s.str();
      }
      return false;
    }
  }
  // A goal with joint constraints only, or with none of the three kinds, is met at this point.
  // Going on would ask the state for the transform of a link that no constraint named.
  if (goal.position_constraints.empty() && goal.orientation_constraints.empty())
  {
    return true;
  }
  PoseGoal pose_goal;
  std::string reason;
  if (readPoseGoal(goal, state, resolver, pose_goal, reason) != moveit_msgs::MoveItErrorCodes::SUCCESS)
  {
    if (why)
    {
      *why = reason;
    }
    return false;
  }
  return isSatisfied(pose_goal, state, why);
}
}  // namespace kinematic_constraints
