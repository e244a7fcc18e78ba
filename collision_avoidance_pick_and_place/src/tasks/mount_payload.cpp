/*
 * Describes the carried box to MoveIt by attaching it to the tool link of a robot state and
 * turning that state into a message for the planner. mount_payload starts from the current state,
 * while place_reachable calls attach_box on states of its own.
 */
#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <geometric_shapes/shape_operations.h>
#include <moveit/robot_state/conversions.h>
#include <tf_conversions/tf_eigen.h>

namespace collision_avoidance_pick_and_place
{
void PickAndPlace::attach_box(moveit::core::RobotState& state) const
{
  // The shared pointer owns the shape built here. Index 0 is filled by config.init(), which must
  // have succeeded before.
  std::vector<shapes::ShapeConstPtr> shapes(
      1, shapes::ShapeConstPtr(shapes::constructShapeFromMsg(config.attached_box.primitives[0])));
  tf::Transform box_tf;
  tf::poseMsgToTF(config.attached_box.primitive_poses[0], box_tf);
  Eigen::Affine3d box_eigen;
  tf::transformTFToEigen(box_tf, box_eigen);
  EigenSTL::vector_Affine3d poses(1, box_eigen);

  state.attachBody(config.attached_object_link_name, shapes, poses, config.touch_links, config.tcp_link_name,
                   trajectory_msgs::JointTrajectory());
}

void PickAndPlace::apply_payload(bool attach, moveit::core::RobotState& state, moveit_msgs::RobotState& robot_state)
{
  if (attach)
  {
    attach_box(state);
    config.box_marker.header.frame_id = config.tcp_link_name;
    config.box_marker.pose = config.tcp_to_box_pose;
  }
  else if (state.hasAttachedBody(config.attached_object_link_name))
  {
    state.clearAttachedBody(config.attached_object_link_name);
  }
  // The last argument puts attached bodies into the message; without it the box would be missing
  // from the start state.
  moveit::core::robotStateToRobotStateMsg(state, robot_state, true);
}

void PickAndPlace::mount_payload(bool attach, const geometry_msgs::Pose& /*pose*/, moveit_msgs::RobotState& robot_state)
{
  // A fresh copy every call: the box is attached only in this call's message.
  const moveit::core::RobotStatePtr current_state = move_group->getCurrentState();
  apply_payload(attach, *current_state, robot_state);
}
}  // namespace collision_avoidance_pick_and_place
