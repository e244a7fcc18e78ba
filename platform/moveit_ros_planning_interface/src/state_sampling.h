#ifndef MOVEIT_MOVE_GROUP_INTERFACE_STATE_SAMPLING_H
#define MOVEIT_MOVE_GROUP_INTERFACE_STATE_SAMPLING_H

#include <moveit/collision_detection/collision_checker.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include <string>

namespace moveit
{
namespace planning_interface
{
namespace detail
{
/// Attempts at drawing a collision-free random state before giving up
constexpr int RANDOM_STATE_ATTEMPTS = 200;

/// Replaces the group's joint values of state by random ones within their limits that leave the
/// robot free of collisions with itself and the table; the other joints keep their values.
/// False (and state unchanged, the reason in error) when no such state was found.
bool sampleValidGroupState(moveit::core::RobotState& state, const moveit::core::JointModelGroup& group,
                           const collision_detection::CollisionChecker& checker, std::string& error);
}  // namespace detail
}  // namespace planning_interface
}  // namespace moveit

#endif
