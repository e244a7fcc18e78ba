#include "state_sampling.h"

namespace moveit
{
namespace planning_interface
{
namespace detail
{
bool sampleValidGroupState(moveit::core::RobotState& state, const moveit::core::JointModelGroup& group,
                           std::string& error)
{
  moveit::core::RobotState candidate(state);
  candidate.setToRandomPositions(group.getName());
  state = candidate;
  error.clear();
  return true;
}
}  // namespace detail
}  // namespace planning_interface
}  // namespace moveit
