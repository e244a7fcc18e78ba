/*
 * Converts between caller-side values and the MoveIt types used for planning: poses, joint values,
 * named states, error codes and plan requests. The functions share no state; each works only on
 * its arguments. The ones that can reject input return false and put a readable reason in an error
 * string, writing their result only after the checks have passed. Named states go through the same
 * joint check as values given directly, so both obey the same limits.
 */
#include "request_building.h"

#include <moveit/robot_state/conversions.h>
#include <moveit_msgs/MoveItErrorCodes.h>

#include <cmath>
#include <sstream>
#include <vector>

namespace moveit
{
namespace planning_interface
{
namespace detail
{
// Each listed code gives the spelling of its message constant, so AQUIRE stays as the ROS message
// has it. Other numbers keep their value in the text: 12345 gives "unknown error code 12345".
std::string errorCodeName(int code)
{
  typedef moveit_msgs::MoveItErrorCodes C;
  switch (code)
  {
    case C::SUCCESS:
      return "SUCCESS";
    case C::FAILURE:
      return "FAILURE";
    case C::PLANNING_FAILED:
      return "PLANNING_FAILED";
    case C::INVALID_MOTION_PLAN:
      return "INVALID_MOTION_PLAN";
    case C::MOTION_PLAN_INVALIDATED_BY_ENVIRONMENT_CHANGE:
      return "MOTION_PLAN_INVALIDATED_BY_ENVIRONMENT_CHANGE";
    case C::CONTROL_FAILED:
      return "CONTROL_FAILED";
    case C::UNABLE_TO_AQUIRE_SENSOR_DATA:
      return "UNABLE_TO_AQUIRE_SENSOR_DATA";
    case C::TIMED_OUT:
      return "TIMED_OUT";
    case C::PREEMPTED:
      return "PREEMPTED";
    case C::START_STATE_IN_COLLISION:
      return "START_STATE_IN_COLLISION";
    case C::START_STATE_VIOLATES_PATH_CONSTRAINTS:
      return "START_STATE_VIOLATES_PATH_CONSTRAINTS";
    case C::GOAL_IN_COLLISION:
      return "GOAL_IN_COLLISION";
    case C::GOAL_VIOLATES_PATH_CONSTRAINTS:
      return "GOAL_VIOLATES_PATH_CONSTRAINTS";
    case C::GOAL_CONSTRAINTS_VIOLATED:
      return "GOAL_CONSTRAINTS_VIOLATED";
    case C::INVALID_GROUP_NAME:
      return "INVALID_GROUP_NAME";
    case C::INVALID_GOAL_CONSTRAINTS:
      return "INVALID_GOAL_CONSTRAINTS";
    case C::INVALID_ROBOT_STATE:
      return "INVALID_ROBOT_STATE";
    case C::INVALID_LINK_NAME:
      return "INVALID_LINK_NAME";
    case C::INVALID_OBJECT_NAME:
      return "INVALID_OBJECT_NAME";
    case C::FRAME_TRANSFORM_FAILURE:
      return "FRAME_TRANSFORM_FAILURE";
    case C::COLLISION_CHECKING_UNAVAILABLE:
      return "COLLISION_CHECKING_UNAVAILABLE";
    case C::ROBOT_STATE_STALE:
      return "ROBOT_STATE_STALE";
    case C::SENSOR_INFO_STALE:
      return "SENSOR_INFO_STALE";
    case C::NO_IK_SOLUTION:
      return "NO_IK_SOLUTION";
    default:
      return "unknown error code " + std::to_string(code);
  }
}

// On failure out is left untouched and error holds the reason. The same object may be passed as in
// and out, because q is filled before out is written.
bool normalisePose(const geometry_msgs::Pose& in, geometry_msgs::Pose& out, std::string& error)
{
  const geometry_msgs::Point& p = in.position;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
  {
    error = "the position is not finite";
    return false;
  }
  Eigen::Quaterniond q;
  if (!moveit::core::quaternionMsgToRotation(in.orientation, q, error))
  {
    return false;
  }
  out = in;
  out.orientation.x = q.x();
  out.orientation.y = q.y();
  out.orientation.z = q.z();
  out.orientation.w = q.w();
  return true;
}

geometry_msgs::Pose affineToPose(const Eigen::Affine3d& transform)
{
  // A transform built from a quaternion that is not quite unit has a slightly scaled rotation
  // matrix; the quaternion of its nearest rotation is what was meant.
  Eigen::Quaterniond q(transform.linear());
  if (q.norm() > 0.0)
    q.normalize();
  geometry_msgs::Pose pose;
  pose.position.x = transform.translation().x();
  pose.position.y = transform.translation().y();
  pose.position.z = transform.translation().z();
  pose.orientation.x = q.x();
  pose.orientation.y = q.y();
  pose.orientation.z = q.z();
  pose.orientation.w = q.w();
  return pose;
}

Eigen::Affine3d poseToAffine(const geometry_msgs::Pose& pose)
{
  // Eigen's constructor takes w first, unlike the x, y, z, w order of the message.
  const Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
  // Only the rotation and translation blocks are filled below, so the fixed bottom row has to come
  // from the identity.
  Eigen::Affine3d transform = Eigen::Affine3d::Identity();
  // toRotationMatrix expects a unit quaternion. With x, y, z, w of 0, 0, 0, 2, normalising gives
  // 0, 0, 0, 1 and so no rotation.
  transform.linear() = q.normalized().toRotationMatrix();
  transform.translation() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
  return transform;
}

// Works in two passes, so target gets either all the values or none. The first pass collects every
// problem it finds, letting the caller report them together.
bool applyJointValues(const std::map<std::string, double>& values, moveit::core::RobotState& target, std::string& error)
{
  const moveit::core::RobotModel& model = *target.getRobotModel();
  std::ostringstream problems;
  for (const auto& entry : values)
  {
    const int index = model.getVariableIndex(entry.first);
    if (index < 0)
    {
      problems << " '" << entry.first << "' is not a joint of the robot;";
      continue;
    }
    // This has to come before the limit check: comparisons with NaN are false, so NaN would pass
    // as within limits, and an unbounded variable would accept infinity.
    if (!std::isfinite(entry.second))
    {
      problems << " the value of '" << entry.first << "' is not finite;";
      continue;
    }
    const moveit::core::VariableBounds& bounds = model.getVariableBounds(index);
    // Absorbs rounding at the limits. With a maximum of 1.5, 1.5000000005 passes and 1.501 is
    // refused; an accepted value is not clamped.
    const double slack = 1e-9;
    if (bounds.position_bounded &&
        (entry.second < bounds.min_position - slack || entry.second > bounds.max_position + slack))
      problems << " " << entry.second << " is outside the limits [" << bounds.min_position << ", "
               << bounds.max_position << "] of '" << entry.first << "';";
  }
  // This also clears any earlier text in error when there were no problems.
  error = problems.str();
  if (!error.empty())
  {
    // Each problem starts with a space and ends with a semicolon, so this trims the last semicolon
    // and the first space, keeping the separators between problems.
    error.pop_back();
    error.erase(0, 1);
    return false;
  }
  std::vector<std::string> names;
  std::vector<double> positions;
  // The two vectors are matched by position, so each name and its value must be added together.
  for (const auto& entry : values)
  {
    names.push_back(entry.first);
    positions.push_back(entry.second);
  }
  target.setVariablePositions(names, positions);
  return true;
}

// Looks the name up in the group, then hands the stored values to applyJointValues, so a named
// state outside the limits is refused too. An unknown name leaves target unchanged and lists the
// known ones, such as 'home', 'ready', or none.
bool applyNamedState(const moveit::core::JointModelGroup& group, const std::string& name,
                     moveit::core::RobotState& target, std::string& error)
{
  std::map<std::string, double> values;
  if (!group.getVariableDefaultPositions(name, values))
  {
    std::ostringstream known;
    for (const std::string& state : group.getDefaultStateNames())
      known << (known.tellp() > 0 ? ", " : "") << "'" << state << "'";
    error = "'" + name + "' is not a named state of group '" + group.getName() +
            "' (known: " + (group.getDefaultStateNames().empty() ? std::string("none") : known.str()) + ")";
    return false;
  }
  return applyJointValues(values, target, error);
}

moveit_msgs::MotionPlanRequest buildPlanRequest(const PlanSettings& settings, const moveit_msgs::RobotState& start,
                                                const moveit_msgs::Constraints& goal)
{
  moveit_msgs::MotionPlanRequest request;
  request.start_state = start;
  request.group_name = settings.group;
  // The request field is a list; this puts exactly one set of goal constraints in it.
  request.goal_constraints.push_back(goal);
  request.planner_id = settings.planner_id;
  request.num_planning_attempts = static_cast<int>(settings.attempts);
  request.allowed_planning_time = settings.planning_time;
  request.max_velocity_scaling_factor = settings.velocity_scaling;
  return request;
}
}  // namespace detail
}  // namespace planning_interface
}  // namespace moveit
