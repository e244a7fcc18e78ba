#ifndef MOVEIT_CORE_POSE_MSG_H
#define MOVEIT_CORE_POSE_MSG_H

#include <geometry_msgs/Pose.h>
#include <moveit/robot_state/conversions.h>

#include <Eigen/Geometry>
#include <cmath>
#include <string>

namespace moveit
{
namespace core
{
inline geometry_msgs::Pose poseToMsg(const Eigen::Affine3d& pose)
{
  geometry_msgs::Pose msg;
  msg.position.x = pose.translation().x();
  msg.position.y = pose.translation().y();
  msg.position.z = pose.translation().z();
  const Eigen::Quaterniond q(pose.rotation());
  msg.orientation.x = q.x();
  msg.orientation.y = q.y();
  msg.orientation.z = q.z();
  msg.orientation.w = q.w();
  return msg;
}

/// False (the reason in why) for a position that is not finite or a quaternion that is not a rotation
/// (quaternionMsgToRotation); otherwise the pose with the quaternion normalised.
inline bool poseFromMsg(const geometry_msgs::Pose& msg, Eigen::Affine3d& pose, std::string& why)
{
  const geometry_msgs::Point& p = msg.position;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
  {
    why = "the position is not finite";
    return false;
  }
  Eigen::Quaterniond q;
  if (!quaternionMsgToRotation(msg.orientation, q, why))
  {
    return false;
  }
  pose = Eigen::Translation3d(p.x, p.y, p.z) * q;
  return true;
}
}  // namespace core
}  // namespace moveit

#endif
