#ifndef MOVEIT_CORE_POSE_MSG_H
#define MOVEIT_CORE_POSE_MSG_H

#include <geometry_msgs/Pose.h>

#include <Eigen/Geometry>
#include <cmath>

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

/// False for values that are not finite or a quaternion too far from unit length to be a typing slip
/// (norm outside [0.5, 2]); otherwise the quaternion is normalised.
inline bool poseFromMsg(const geometry_msgs::Pose& msg, Eigen::Affine3d& pose)
{
  const geometry_msgs::Point& p = msg.position;
  const geometry_msgs::Quaternion& o = msg.orientation;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(o.x) || !std::isfinite(o.y) ||
      !std::isfinite(o.z) || !std::isfinite(o.w))
  {
    return false;
  }
  Eigen::Quaterniond q(o.w, o.x, o.y, o.z);
  const double norm = q.norm();
  if (norm < 0.5 || norm > 2.0)
  {
    return false;
  }
  pose = Eigen::Translation3d(p.x, p.y, p.z) * Eigen::Quaterniond(q.coeffs() / norm);
  return true;
}
}  // namespace core
}  // namespace moveit

#endif
