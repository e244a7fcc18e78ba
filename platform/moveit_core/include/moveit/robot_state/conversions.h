#ifndef MOVEIT_ROBOT_STATE_CONVERSIONS_H
#define MOVEIT_ROBOT_STATE_CONVERSIONS_H

#include <geometry_msgs/Quaternion.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/AttachedCollisionObject.h>
#include <moveit_msgs/RobotState.h>
#include <moveit_msgs/RobotTrajectory.h>
#include <sensor_msgs/JointState.h>

#include <Eigen/Geometry>
#include <cstddef>
#include <string>

namespace moveit
{
namespace core
{
/// Joint values into joint_state (all variables, model order); attached bodies into
/// attached_collision_objects when copy_attached_bodies is true. is_diff is false.
void robotStateToRobotStateMsg(const RobotState& state, moveit_msgs::RobotState& msg, bool copy_attached_bodies = true);

/// Applies a state message: with is_diff false the attached bodies are replaced, with is_diff
/// true they are added to. False (and a log line naming it) for a joint the model does not know or one named twice,
/// a value that is not finite, or an attached body on an unknown link or with a bad shape (or one reaching
/// beyond MAX_ATTACHED_SHAPE_REACH), or attached bodies beyond the sizes below (refused before any is built).
bool robotStateMsgToRobotState(const moveit_msgs::RobotState& msg, RobotState& state, bool copy_attached_bodies = true);

bool jointStateToRobotState(const sensor_msgs::JointState& joint_state, RobotState& state);

void attachedBodyToMsg(const AttachedBody& body, moveit_msgs::AttachedCollisionObject& msg);

/// Farthest an attached shape may reach from its origin along any axis [m] (a box half its size, a mesh its
/// vertices): robotStateMsgToRobotState refuses larger ones
constexpr double MAX_ATTACHED_SHAPE_REACH = 1000.0;

/// Most shapes, mesh triangles and mesh vertices that the attached bodies of one state may hold in all. Collision
/// geometry takes about 600 bytes and 2.5 us (on a current core) to build a triangle, so a state at the limit
/// holds about 0.6 GB while it is planned for and takes about 2.5 s to build.
constexpr std::size_t MAX_ATTACHED_SHAPES = 100000;
constexpr std::size_t MAX_ATTACHED_MESH_TRIANGLES = 1000000;
constexpr std::size_t MAX_ATTACHED_MESH_VERTICES = 3 * MAX_ATTACHED_MESH_TRIANGLES;

/// Norms a quaternion may have and still be taken for a rotation: a unit quaternion off by rounding or by a
/// slip in typing it
constexpr double MIN_QUATERNION_NORM = 0.5;
constexpr double MAX_QUATERNION_NORM = 2.0;

/// The rotation of a quaternion message: with finite components and a norm within [MIN_QUATERNION_NORM,
/// MAX_QUATERNION_NORM], the quaternion normalised. Otherwise (a zero or non-finite quaternion among them) false,
/// rotation untouched and the reason in why. Every part of the platform that reads a quaternion goes through here.
bool quaternionMsgToRotation(const geometry_msgs::Quaternion& msg, Eigen::Quaterniond& rotation, std::string& why);
}  // namespace core
}  // namespace moveit

#endif
