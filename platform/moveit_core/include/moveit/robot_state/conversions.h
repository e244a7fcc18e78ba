#ifndef MOVEIT_ROBOT_STATE_CONVERSIONS_H
#define MOVEIT_ROBOT_STATE_CONVERSIONS_H

#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/AttachedCollisionObject.h>
#include <moveit_msgs/RobotState.h>
#include <moveit_msgs/RobotTrajectory.h>
#include <sensor_msgs/JointState.h>

namespace moveit
{
namespace core
{
/// Joint values into joint_state (all variables, model order); attached bodies into
/// attached_collision_objects when copy_attached_bodies is true. is_diff is false.
void robotStateToRobotStateMsg(const RobotState& state, moveit_msgs::RobotState& msg, bool copy_attached_bodies = true);

/// Applies a state message: with is_diff false the attached bodies are replaced, with is_diff
/// true they are added to. False (and a log line naming it) for a joint the model does not know,
/// a value that is not finite, or an attached body on an unknown link or with a bad shape.
bool robotStateMsgToRobotState(const moveit_msgs::RobotState& msg, RobotState& state, bool copy_attached_bodies = true);

bool jointStateToRobotState(const sensor_msgs::JointState& joint_state, RobotState& state);

void attachedBodyToMsg(const AttachedBody& body, moveit_msgs::AttachedCollisionObject& msg);
}  // namespace core
}  // namespace moveit

#endif
