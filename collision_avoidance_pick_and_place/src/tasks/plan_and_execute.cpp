/*
 * Sets up the move group for wrist targets in the world frame and carries out single moves, each
 * planned first and then executed.
 */
#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
void PickAndPlace::prepare_moves()
{
  move_group->setEndEffectorLink(config.wrist_link_name);
  move_group->setPlanningTime(PLANNING_TIME);
  move_group->setPoseReferenceFrame(config.world_frame_id);
}

bool PickAndPlace::move_to(const geometry_msgs::Pose& pose, const moveit_msgs::RobotState& start_state)
{
  moveit::planning_interface::MoveGroup::Plan plan;
  if (!compose_trajectory(pose, start_state, plan))
  {
    return false;
  }
  // Only the execution needs run_motion: if the node began to end during planning, run_motion
  // blocks before a goal is sent.
  return run_motion([&] { return static_cast<bool>(move_group->execute(plan)); });
}
}  // namespace collision_avoidance_pick_and_place
