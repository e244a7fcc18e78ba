/*
 * Plans and runs the move to the named wait pose inside run_motion, so that stop_motion can
 * interrupt it, and returns only on success: a failure ends the process.
 */
#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
void PickAndPlace::park_arm()
{
  move_group->setNamedTarget(config.wait_pose_name);
  move_group->setPlanningTime(PLANNING_TIME);
  if (run_motion([&] { return static_cast<bool>(move_group->move()); }))
  {
    ROS_INFO_STREAM("Move " << config.wait_pose_name << " Succeeded");
  }
  else
  {
    ROS_ERROR_STREAM("Move " << config.wait_pose_name << " Failed");
    end_cycle(EXIT_STEP_FAILED);
  }
}
}  // namespace collision_avoidance_pick_and_place
