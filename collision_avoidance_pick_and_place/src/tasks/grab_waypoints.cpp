/*
 * Turns the detected box pose into three wrist poses for picking. The box pose gives the tool's
 * contact pose, which is lifted for approach and retreat, and the tool-to-wrist transform then
 * converts all three. The same lookup also serves drop_waypoints.
 */
#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
tf::StampedTransform PickAndPlace::lookup_tcp_to_wrist(const ros::Time& wait_time)
{
  tf::StampedTransform tcp_to_wrist_tf;
  // Waits up to 3 s, polling every 10 ms. The result is not tested, because the lookup below
  // throws when no transform exists.
  tf_listener->waitForTransform(config.tcp_link_name, config.wrist_link_name, wait_time, ros::Duration(3.0),
                                ros::Duration(0.01));
  try
  {
    // Takes the newest transform whatever time was waited for. The result is the wrist's pose
    // expressed in the tool frame, the form transform_from_tcp_to_wrist multiplies by.
    tf_listener->lookupTransform(config.tcp_link_name, config.wrist_link_name, ros::Time(0), tcp_to_wrist_tf);
  }
  catch (const tf::TransformException& ex)
  {
    // Without it no wrist pose can be computed, and the cycle cannot go on.
    ROS_ERROR_STREAM("No transform from tool frame '" << config.tcp_link_name << "' to wrist frame '"
                                                      << config.wrist_link_name << "': " << ex.what());
    end_cycle(EXIT_STEP_FAILED);
  }
  // Reached only after a successful lookup, since end_cycle ends the process.
  return tcp_to_wrist_tf;
}

std::vector<geometry_msgs::Pose> PickAndPlace::grab_waypoints(geometry_msgs::Pose& box_pose)
{
  tf::Transform box_tf;
  tf::poseMsgToTF(box_pose, box_tf);

  const tf::Transform tcp_at_box_tf = create_pick_contact_pose(box_tf);

  const std::vector<geometry_msgs::Pose> tcp_poses =
      create_manipulation_poses(config.retreat_distance, config.approach_distance, tcp_at_box_tf);
  const tf::StampedTransform tcp_to_wrist_tf = lookup_tcp_to_wrist(ros::Time::now());
  const std::vector<geometry_msgs::Pose> wrist_poses = transform_from_tcp_to_wrist(tcp_to_wrist_tf, tcp_poses);

  ROS_INFO_STREAM("tcp position at pick: " << tcp_at_box_tf.getOrigin());
  ROS_INFO_STREAM("tcp z direction at pick: " << tcp_at_box_tf.getBasis().getColumn(2));
  ROS_INFO_STREAM("wrist position at pick: " << point_message_text(wrist_poses[1].position));
  return wrist_poses;
}
}  // namespace collision_avoidance_pick_and_place
