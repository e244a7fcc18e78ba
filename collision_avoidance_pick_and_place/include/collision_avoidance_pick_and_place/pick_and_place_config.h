#ifndef COLLISION_AVOIDANCE_PICK_AND_PLACE_PICK_AND_PLACE_CONFIG_H
#define COLLISION_AVOIDANCE_PICK_AND_PLACE_PICK_AND_PLACE_CONFIG_H

#include <geometry_msgs/Pose.h>
#include <moveit_msgs/CollisionObject.h>
#include <tf/transform_datatypes.h>
#include <visualization_msgs/Marker.h>

#include <string>
#include <vector>

/// Settings of the task node transfer_cell, read from its private parameters, and the box
/// marker, the attached box and the box centre pose derived from them.
struct pick_and_place_config
{
  pick_and_place_config();

  /// Reads the 17 private parameters in a fixed order and derives the rest; false at the first
  /// parameter that is absent or of the wrong type (no later one is read). One of the wrong type is named with
  /// its type in an ERROR line.
  bool init();

  /// Checks the values init read, before anything moves: the box length, width and height positive and
  /// finite as single-precision numbers, the place position finite, the two distances finite and not negative.
  /// Logs one ERROR naming the parameter and its value for each refused value; true when none is refused.
  bool values_usable() const;

  /// Planning group of the arm
  std::string arm_group_name;
  /// Tool (suction cup) frame
  std::string tcp_link_name;
  /// Link whose poses are planned
  std::string wrist_link_name;
  /// Name of the box body attached to the tool
  std::string attached_object_link_name;
  /// Reference frame of planning, poses and the recognition request
  std::string world_frame_id;
  /// Frame of the marker on the box
  std::string ar_frame_id;
  /// Named robot state; no step moves to it
  std::string home_pose_name;
  /// Named robot state taken at the start and the end of the cycle
  std::string wait_pose_name;
  /// Box length, width and height along x, y, z [m]
  tf::Vector3 box_size;
  /// Where the box is put down: its origin is the place position [m], its rotation the identity
  tf::Transform box_place_tf;
  /// Links that may touch the carried box
  std::vector<std::string> touch_links;
  /// Height of the retreat pose above the contact pose [m]
  double retreat_distance;
  /// Height of the approach pose above the contact pose [m]
  double approach_distance;

  // Fixed ROS names
  std::string grasp_action_name;
  std::string marker_topic_name;
  std::string planning_scene_topic_name;
  std::string recognition_service_name;
  std::string motion_plan_service_name;

  /// The box shown as a cube; in the tool frame until the box is detected
  visualization_msgs::Marker box_marker;
  /// The box as a collision body on the tool link
  moveit_msgs::CollisionObject attached_box;
  /// Box centre in the tool frame: half a box height along the tool's z axis
  geometry_msgs::Pose tcp_to_box_pose;
};

#endif
