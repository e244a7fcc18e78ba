/*
 * Walks the wrist through the approach, contact and retreat poses of grab_waypoints, planning
 * every move without an attached box.
 */
#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
void PickAndPlace::grab_crate(std::vector<geometry_msgs::Pose>& pick_poses, const geometry_msgs::Pose& /*box_pose*/)
{
  prepare_moves();
  for (unsigned int i = 0; i < pick_poses.size(); i++)
  {
    moveit_msgs::RobotState robot_state;
    mount_payload(false, geometry_msgs::Pose(), robot_state);
    if (move_to(pick_poses[i], robot_state))
    {
      ROS_INFO_STREAM("Pick Move " << i << " Succeeded");
      // The suction is already on at the approach pose, so the tool comes down on the box with it
      // running.
      if (i == 0)
      {
        actuate_tool(true);
      }
    }
    else
    {
      ROS_ERROR_STREAM("Pick Move " << i << " Failed");
      actuate_tool(false);
      end_cycle(EXIT_STEP_FAILED);
    }
  }
}
}  // namespace collision_avoidance_pick_and_place
