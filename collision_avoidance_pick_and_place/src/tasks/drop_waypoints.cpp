/*
 * Derives the wrist poses for setting the box down from the configured place position: tool poses
 * for approach, place and retreat are built first, then each is carried over to the wrist link.
 * check_place tests poses from the same place_wrist_poses that drop_waypoints uses.
 */
#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
std::vector<geometry_msgs::Pose> PickAndPlace::place_wrist_poses()
{
  // Whatever way the box was picked, and whatever rotation the place transform holds
  const tf::Transform tcp_at_place_tf = create_place_contact_pose(config.box_place_tf.getOrigin());

  const std::vector<geometry_msgs::Pose> tcp_poses =
      create_manipulation_poses(config.retreat_distance, config.approach_distance, tcp_at_place_tf);
  const tf::StampedTransform tcp_to_wrist_tf = lookup_tcp_to_wrist(ros::Time(0));
  return transform_from_tcp_to_wrist(tcp_to_wrist_tf, tcp_poses);
}

std::vector<geometry_msgs::Pose> PickAndPlace::drop_waypoints()
{
  const std::vector<geometry_msgs::Pose> wrist_poses = place_wrist_poses();
  ROS_INFO_STREAM("tcp position at place: " << config.box_place_tf.getOrigin());
  // Index 1 is the place itself; 0 is the approach and 2 the retreat.
  ROS_INFO_STREAM("wrist position at place: " << point_message_text(wrist_poses[1].position));
  return wrist_poses;
}
}  // namespace collision_avoidance_pick_and_place
