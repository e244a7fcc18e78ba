/*
 * With detect set, recognition runs first and its show_box(true) is undone by the final call; its
 * pose is dropped.
 */
#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
void PickAndPlace::clear_scene(bool detect)
{
  moveit_msgs::RobotState robot_state;
  mount_payload(false, geometry_msgs::Pose(), robot_state);
  if (detect)
  {
    query_crate_pose();
  }
  show_box(false);
}
}  // namespace collision_avoidance_pick_and_place
