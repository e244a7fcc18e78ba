/*
 * Walks the wrist through the approach, contact and retreat poses of drop_waypoints, planning each
 * move from the state the last one left. The box counts as attached until it is released at pose
 * 1.
 */
#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
void PickAndPlace::drop_crate(std::vector<geometry_msgs::Pose>& place_poses, const geometry_msgs::Pose& box_pose)
{
  prepare_moves();
  for (unsigned int i = 0; i < place_poses.size(); i++)
  {
    moveit_msgs::RobotState robot_state;
    // The box is still on the tool while approaching and lowering; pose 2 leaves without it.
    if (i == 0 || i == 1)
    {
      mount_payload(true, box_pose, robot_state);
      show_box(true);
    }
    else
    {
      mount_payload(false, geometry_msgs::Pose(), robot_state);
      show_box(false);
    }

    if (move_to(place_poses[i], robot_state))
    {
      ROS_INFO_STREAM("Place Move " << i << " Succeeded");
      if (i == 1)
      {
        actuate_tool(false);
      }
    }
    else
    {
      ROS_ERROR_STREAM("Place Move " << i << " Failed");
      actuate_tool(false);
      end_cycle(EXIT_STEP_FAILED);
    }
  }
}
}  // namespace collision_avoidance_pick_and_place
