/*
 * Holds the cell's settings and the geometry that the pick-and-place steps share. The constructor
 * sets defaults, init overwrites many of them from private ROS parameters and builds the box
 * marker and the attached box from the result, and values_usable judges the numbers afterwards.
 * The free functions turn a tool target into approach, target and retreat poses and then into
 * wrist poses, check a pose for defects, print points and end the process.
 */
#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/parameter_type.h>
#include <collision_avoidance_pick_and_place/pick_and_place_config.h>
#include <ros/ros.h>
#include <shape_msgs/SolidPrimitive.h>
#include <tf/transform_datatypes.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

// Members are initialised in the order the class declares them, so box_size must stay declared
// before box_place_tf, which reads its height: the default place lies at z 0.1. init leaves the
// action, service and topic names at these values.
pick_and_place_config::pick_and_place_config()
    : arm_group_name("manipulator"),
      tcp_link_name("tcp_frame"),
      wrist_link_name("ee_link"),
      attached_object_link_name("attached_object_link"),
      world_frame_id("world_frame"),
      ar_frame_id("ar_frame"),
      home_pose_name("home"),
      wait_pose_name("wait"),
      box_size(0.1f, 0.1f, 0.1f),
      box_place_tf(tf::Quaternion::getIdentity(), tf::Vector3(-0.8f, -0.2f, box_size.getZ())),
      retreat_distance(0.05f),
      approach_distance(0.05f),
      grasp_action_name("grasp_execution_action"),
      marker_topic_name("pick_and_place_marker"),
      planning_scene_topic_name("planning_scene"),
      recognition_service_name("target_recognition"),
      motion_plan_service_name("plan_kinematic_path")
{
}

using collision_avoidance_pick_and_place::parameter_type_name;

namespace
{
const char* const TOUCH_LINKS_ERROR =
    "touch links list contains invalid data.  Provide an array of strings 'touch_links:{link_a,link_b,link_c ..}'";

// A key that is there with a value of another type reads as absent: the ERROR line names it, since "Parameters
// not found" alone would send the user looking for a key that exists.
template <class T>
bool read_param(const ros::NodeHandle& nh, const char* key, const char* expected, T& value)
{
  if (nh.getParam(key, value))
  {
    return true;
  }
  // An XmlRpcValue takes a value of any type, so success here means that the key exists but holds
  // the wrong type; a missing key stays silent.
  XmlRpc::XmlRpcValue found;
  if (nh.getParam(key, found))
  {
    ROS_ERROR_STREAM("Parameter '" << nh.resolveName(key) << "' refused: " << parameter_type_name(found) << " is not "
                                   << expected);
  }
  return false;
}
}  // namespace

// Meant to run once: it appends to touch_links and attached_box, so a second call would add the
// entries again. On false, the parameters read before the failing one are already stored.
bool pick_and_place_config::init()
{
  ros::NodeHandle nh("~");
  XmlRpc::XmlRpcValue list;
  double w, l, h, x, y, z;
  const char* const text = "a string";
  const char* const number = "a number";
  // The && chain stops at the first failure, so later keys are neither read nor reported.
  // touch_links is fetched as a raw value, and its type is checked further down.
  if (!(read_param(nh, "arm_group_name", text, arm_group_name) &&
        read_param(nh, "tcp_link_name", text, tcp_link_name) &&
        read_param(nh, "wrist_link_name", text, wrist_link_name) &&
        read_param(nh, "attached_object_link", text, attached_object_link_name) &&
        read_param(nh, "world_frame_id", text, world_frame_id) &&
        read_param(nh, "home_pose_name", text, home_pose_name) &&
        read_param(nh, "wait_pose_name", text, wait_pose_name) && read_param(nh, "ar_frame_id", text, ar_frame_id) &&
        read_param(nh, "box_width", number, w) && read_param(nh, "box_length", number, l) &&
        read_param(nh, "box_height", number, h) && read_param(nh, "box_place_x", number, x) &&
        read_param(nh, "box_place_y", number, y) && read_param(nh, "box_place_z", number, z) &&
        nh.getParam("touch_links", list) && read_param(nh, "retreat_distance", number, retreat_distance) &&
        read_param(nh, "approach_distance", number, approach_distance)))
  {
    return false;
  }

  // Length runs along x and width along y, although width is read first; values_usable maps them
  // back the same way.
  box_size = tf::Vector3(l, w, h);
  box_place_tf.setOrigin(tf::Vector3(x, y, z));

  // Anything but a list cannot name links: it is reported like a bad entry and ignored.
  if (list.getType() != XmlRpc::XmlRpcValue::TypeArray)
  {
    ROS_ERROR_STREAM(TOUCH_LINKS_ERROR);
  }
  else
  {
    for (int i = 0; i < list.size(); i++)
    {
      if (list[i].getType() == XmlRpc::XmlRpcValue::TypeString)
      {
        touch_links.push_back(static_cast<std::string>(list[i]));
      }
      else
      {
        ROS_ERROR_STREAM(TOUCH_LINKS_ERROR);
      }
    }
  }

  const shape_msgs::SolidPrimitive shape = create_box_shape(box_size);

  tcp_to_box_pose.position.x = 0;
  tcp_to_box_pose.position.y = 0;
  // Half the box height along the tool's z axis puts the tool point on the centre of a box face:
  // height 0.10 gives 0.05.
  tcp_to_box_pose.position.z = 0.5 * box_size.getZ();
  tcp_to_box_pose.orientation.x = 0;
  tcp_to_box_pose.orientation.y = 0;
  tcp_to_box_pose.orientation.z = 0;
  tcp_to_box_pose.orientation.w = 1;

  box_marker.header.frame_id = tcp_link_name;
  box_marker.type = visualization_msgs::Marker::CUBE;
  box_marker.pose = tcp_to_box_pose;
  box_marker.id = 0;
  box_marker.color.r = 0.0f;
  box_marker.color.g = 0.0f;
  box_marker.color.b = 1.0f;
  box_marker.color.a = 0.5f;
  box_marker.lifetime = ros::Duration(100.0);
  box_marker.frame_locked = true;
  box_marker.scale.x = shape.dimensions[0];
  box_marker.scale.y = shape.dimensions[1];
  box_marker.scale.z = shape.dimensions[2];

  attached_box.header.frame_id = tcp_link_name;
  attached_box.id = attached_object_link_name;
  attached_box.primitives.push_back(shape);
  attached_box.primitive_poses.push_back(tcp_to_box_pose);
  return true;
}

// refuse only logs and clears the flag, so one call reports each failed check instead of stopping
// at the first.
bool pick_and_place_config::values_usable() const
{
  const ros::NodeHandle nh("~");
  bool usable = true;
  const auto refuse = [&](const char* key, double value, const char* rule)
  {
    ROS_ERROR_STREAM("Parameter '" << nh.resolveName(key) << "' refused: " << value << " is not " << rule);
    usable = false;
  };
  // In the order init reads them
  const std::pair<const char*, double> sizes[] = {
      {"box_width", box_size.y()}, {"box_length", box_size.x()}, {"box_height", box_size.z()}};
  for (const auto& size : sizes)
  {
    // The detection measures in single precision: a size finite only as a double (1e39) is refused there, after
    // the arm has moved.
    if (!(std::isfinite(static_cast<float>(size.second)) && size.second > 0.0))
    {
      refuse(size.first, size.second, "a positive finite size [m]");
    }
  }
  const tf::Vector3& place = box_place_tf.getOrigin();
  const std::pair<const char*, double> numbers[] = {{"box_place_x", place.x()},
                                                    {"box_place_y", place.y()},
                                                    {"box_place_z", place.z()},
                                                    {"retreat_distance", retreat_distance},
                                                    {"approach_distance", approach_distance}};
  for (const auto& number : numbers)
  {
    if (!std::isfinite(number.second))
    {
      refuse(number.first, number.second, "a finite number [m]");
    }
  }
  // Below zero the approach and the retreat would lead the tool into the box
  const std::pair<const char*, double> distances[] = {{"retreat_distance", retreat_distance},
                                                      {"approach_distance", approach_distance}};
  for (const auto& distance : distances)
  {
    // The loop above has already reported values that are not finite; the finite test keeps minus
    // infinity from being reported twice. Zero is accepted.
    if (std::isfinite(distance.second) && distance.second < 0.0)
    {
      refuse(distance.first, distance.second, "a distance of at least 0 [m]");
    }
  }
  return usable;
}

void end_process(int code)
{
  // exit() would run static destructors while the spinner, tf and action client threads still use
  // roscpp's statics (a crash, seen as an abort instead of the exit code).
  ros::WallDuration(0.2).sleep();
  // _Exit runs no exit handlers and need not flush stdio, so buffered output is written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

// Returns an empty text for a usable pose, otherwise the reason. The orientation is looked at only
// when the position is finite, so one defect is named at a time.
std::string pose_defect(const geometry_msgs::Pose& pose)
{
  const geometry_msgs::Point& p = pose.position;
  const geometry_msgs::Quaternion& q = pose.orientation;
  std::ostringstream why;
  if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
  {
    why << "position " << p << " is not finite";
  }
  else
  {
    const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // The negated <= also refuses a NaN norm, for which the comparison is false. A norm of 1.0005
    // passes; an all-zero quaternion has norm 0 and is refused.
    if (!(std::fabs(norm - 1.0) <= 1e-3))
    {
      why << "orientation (" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ") is not a unit quaternion";
    }
  }
  return why.str();
}

shape_msgs::SolidPrimitive create_box_shape(const tf::Vector3& box_size)
{
  // BOX dimensions are full edge lengths in the order x, y, z, the order box_size uses.
  shape_msgs::SolidPrimitive shape;
  shape.type = shape_msgs::SolidPrimitive::BOX;
  shape.dimensions.resize(3);
  shape.dimensions[0] = box_size.getX();
  shape.dimensions[1] = box_size.getY();
  shape.dimensions[2] = box_size.getZ();
  return shape;
}

// The half turn about the box's own x axis points the tool's z against the box's z: for an
// unrotated box the tool looks straight down. Multiplied on the right, it still follows the box's
// yaw.
tf::Transform create_pick_contact_pose(const tf::Transform& box_tf)
{
  return tf::Transform(box_tf.getRotation() * tf::Quaternion(tf::Vector3(1, 0, 0), M_PI), box_tf.getOrigin());
}

tf::Transform create_place_contact_pose(const tf::Vector3& place_position)
{
  // Yaw about y, pitch about x, roll about z: Ry(pi) * Rz(pi/2)
  tf::Quaternion rotation;
  // The half turn about y points the tool's z down; the quarter turn about z lays the tool's x
  // along the y axis of the reference frame.
  rotation.setEuler(M_PI, 0, M_PI / 2);
  return tf::Transform(rotation, place_position);
}

std::vector<geometry_msgs::Pose> create_manipulation_poses(double retreat_dis, double approach_dis,
                                                           const tf::Transform& target_tf)
{
  // Multiplied on the left, the offset goes up the reference frame's z axis however the tool is
  // turned, and the orientation stays that of the target. A target at z 0.10 with an approach of
  // 0.05 gives z 0.15.
  const tf::Transform approach_tf =
      tf::Transform(tf::Quaternion::getIdentity(), tf::Vector3(0, 0, approach_dis)) * target_tf;
  const tf::Transform retreat_tf =
      tf::Transform(tf::Quaternion::getIdentity(), tf::Vector3(0, 0, retreat_dis)) * target_tf;

  // The order approach, target, retreat is relied on: place_reachable treats indices 0 and 1 as
  // moves with the box held.
  std::vector<geometry_msgs::Pose> poses(3);
  tf::poseTFToMsg(approach_tf, poses[0]);
  tf::poseTFToMsg(target_tf, poses[1]);
  tf::poseTFToMsg(retreat_tf, poses[2]);
  return poses;
}

std::vector<geometry_msgs::Pose> transform_from_tcp_to_wrist(tf::Transform tcp_to_wrist_tf,
                                                             std::vector<geometry_msgs::Pose> tcp_poses)
{
  std::vector<geometry_msgs::Pose> wrist_poses(tcp_poses.size());
  for (std::size_t i = 0; i < tcp_poses.size(); i++)
  {
    tf::Transform tcp_tf;
    tf::poseMsgToTF(tcp_poses[i], tcp_tf);
    // Multiplied on the right, the offset is taken in the tool's own axes: with the tool looking
    // down at z 0.10, an offset of -0.20 along its z puts the wrist at z 0.30.
    tf::poseTFToMsg(tcp_tf * tcp_to_wrist_tf, wrist_poses[i]);
  }
  return wrist_poses;
}

std::ostream& operator<<(std::ostream& os, tf::Vector3 v)
{
  return os << "[" << v.x() << ", " << v.y() << ", " << v.z() << "]";
}

std::ostream& operator<<(std::ostream& os, geometry_msgs::Point p)
{
  return os << "[" << p.x << ", " << p.y << ", " << p.z << "]";
}

std::string point_message_text(const geometry_msgs::Point& p)
{
  // Qualified: the bracket printer above would otherwise be picked
  std::ostringstream text;
  geometry_msgs::operator<<(text, p);
  return text.str();
}

// The reference orientation is the identity in 'world_frame', whatever the goal pose; the
// tolerances are radians about each axis.
moveit_msgs::Constraints create_path_orientation_constraints(const geometry_msgs::Pose& /*goal_pose*/,
                                                             float x_tolerance, float y_tolerance, float z_tolerance,
                                                             std::string link_name)
{
  moveit_msgs::OrientationConstraint orientation;
  orientation.header.frame_id = "world_frame";
  orientation.orientation.x = 0;
  orientation.orientation.y = 0;
  orientation.orientation.z = 0;
  orientation.orientation.w = 1;
  orientation.link_name = link_name;
  orientation.absolute_x_axis_tolerance = x_tolerance;
  orientation.absolute_y_axis_tolerance = y_tolerance;
  orientation.absolute_z_axis_tolerance = z_tolerance;
  orientation.weight = 1.0;

  moveit_msgs::Constraints constraints;
  constraints.name = "tcp_orientation_constraint";
  constraints.orientation_constraints.push_back(orientation);
  return constraints;
}
