#ifndef MOVEIT_ROBOT_STATE_ROBOT_STATE_H
#define MOVEIT_ROBOT_STATE_ROBOT_STATE_H

#include <eigen_stl_containers/eigen_stl_vector_container.h>
#include <geometric_shapes/shapes.h>
#include <trajectory_msgs/JointTrajectory.h>

#include <Eigen/Geometry>
#include <boost/shared_ptr.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace moveit
{
namespace core
{
class RobotModel;
typedef boost::shared_ptr<const RobotModel> RobotModelConstPtr;

/// A body rigidly fixed to a link of the robot, moving with it and checked for collisions as part of it.
class AttachedBody
{
 public:
  AttachedBody(const std::string& link_name, const std::string& id, const std::vector<shapes::ShapeConstPtr>& shapes,
               const EigenSTL::vector_Affine3d& attach_trans, const std::set<std::string>& touch_links,
               const trajectory_msgs::JointTrajectory& detach_posture);

  const std::string& getName() const
  {
    return id_;
  }
  const std::string& getAttachedLinkName() const
  {
    return link_name_;
  }
  const std::vector<shapes::ShapeConstPtr>& getShapes() const
  {
    return shapes_;
  }
  /// Poses of the shapes in the frame of the link they are attached to
  const EigenSTL::vector_Affine3d& getFixedTransforms() const
  {
    return attach_trans_;
  }
  const std::set<std::string>& getTouchLinks() const
  {
    return touch_links_;
  }
  const trajectory_msgs::JointTrajectory& getDetachPosture() const
  {
    return detach_posture_;
  }

 private:
  std::string link_name_;
  std::string id_;
  std::vector<shapes::ShapeConstPtr> shapes_;
  EigenSTL::vector_Affine3d attach_trans_;
  std::set<std::string> touch_links_;
  trajectory_msgs::JointTrajectory detach_posture_;
};

/// Joint values of a robot model [rad for revolute joints] and the bodies attached to its links.
class RobotState
{
 public:
  explicit RobotState(const RobotModelConstPtr& robot_model);
  RobotState(const RobotState& other);
  RobotState& operator=(const RobotState& other);
  ~RobotState();

  const RobotModelConstPtr& getRobotModel() const
  {
    return robot_model_;
  }

  /// Names of the state's variables, in the model's order
  const std::vector<std::string>& getVariableNames() const;
  std::size_t getVariableCount() const;

  void setToDefaultValues();
  /// Sets a named state of the model's semantic description; false when the group or name is unknown
  bool setToDefaultValues(const std::string& group, const std::string& state_name);
  /// Uniform random values within the joint limits of the group
  void setToRandomPositions(const std::string& group);

  void setVariablePosition(const std::string& name, double value);
  double getVariablePosition(const std::string& name) const;
  void setVariablePositions(const std::map<std::string, double>& values);
  void setVariablePositions(const std::vector<std::string>& names, const std::vector<double>& values);
  const double* getVariablePositions() const;

  /// Joint values of a group, in the group's joint order
  void copyJointGroupPositions(const std::string& group, std::vector<double>& values) const;
  void setJointGroupPositions(const std::string& group, const std::vector<double>& values);

  /// Pose of a link in the model's root frame
  const Eigen::Affine3d& getGlobalLinkTransform(const std::string& link_name) const;
  /// True when a link, or a frame fixed to one, of that name exists
  bool knowsFrameTransform(const std::string& frame) const;
  const Eigen::Affine3d& getFrameTransform(const std::string& frame) const;

  void attachBody(AttachedBody* body);
  void attachBody(const std::string& id, const std::vector<shapes::ShapeConstPtr>& shapes,
                  const EigenSTL::vector_Affine3d& attach_trans, const std::set<std::string>& touch_links,
                  const std::string& link_name,
                  const trajectory_msgs::JointTrajectory& detach_posture = trajectory_msgs::JointTrajectory());
  void attachBody(const std::string& id, const std::vector<shapes::ShapeConstPtr>& shapes,
                  const EigenSTL::vector_Affine3d& attach_trans, const std::vector<std::string>& touch_links,
                  const std::string& link_name,
                  const trajectory_msgs::JointTrajectory& detach_posture = trajectory_msgs::JointTrajectory());
  bool hasAttachedBody(const std::string& id) const;
  const AttachedBody* getAttachedBody(const std::string& id) const;
  void getAttachedBodies(std::vector<const AttachedBody*>& bodies) const;
  bool clearAttachedBody(const std::string& id);
  void clearAttachedBodies();

  /// Recomputes link transforms after joint values changed (the setters above call it)
  void update(bool force = false);

 private:
  void copyFrom(const RobotState& other);
  void markDirty()
  {
    dirty_ = true;
  }

  RobotModelConstPtr robot_model_;
  std::vector<double> positions_;
  mutable std::vector<Eigen::Affine3d, Eigen::aligned_allocator<Eigen::Affine3d>> link_transforms_;
  mutable bool dirty_;
  std::map<std::string, AttachedBody*> attached_bodies_;
  // Poses of the attached bodies' frames (their first shape), filled on request
  mutable std::map<std::string, Eigen::Affine3d, std::less<std::string>,
                   Eigen::aligned_allocator<std::pair<const std::string, Eigen::Affine3d>>>
      attached_frames_;
};

typedef boost::shared_ptr<RobotState> RobotStatePtr;
typedef boost::shared_ptr<const RobotState> RobotStateConstPtr;
}  // namespace core
}  // namespace moveit

namespace robot_state = moveit::core;

#endif
