/*
 * Rejection sampling on a copy: each attempt redraws the whole group, and the first draw that the
 * checker finds free replaces the caller's state and clears the error.
 */
#include "state_sampling.h"

namespace moveit
{
namespace planning_interface
{
namespace detail
{
bool sampleValidGroupState(moveit::core::RobotState& state, const moveit::core::JointModelGroup& group,
                           const collision_detection::CollisionChecker& checker, std::string& error)
{
  moveit::core::RobotState candidate(state);
  collision_detection::CollisionResult last;
  for (int attempt = 0; attempt < RANDOM_STATE_ATTEMPTS; ++attempt)
  {
    candidate.setToRandomPositions(group.getName());
    // last is handed to each check, and its two names end up in the message when the attempts run
    // out.
    if (!checker.isColliding(candidate, &last))
    {
      state = candidate;
      error.clear();
      return true;
    }
  }
  error = "every one of " + std::to_string(RANDOM_STATE_ATTEMPTS) + " random states collided (last: '" + last.first +
          "' with '" + last.second + "')";
  return false;
}
}  // namespace detail
}  // namespace planning_interface
}  // namespace moveit
