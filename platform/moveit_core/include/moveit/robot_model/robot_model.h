#ifndef MOVEIT_ROBOT_MODEL_ROBOT_MODEL_H
#define MOVEIT_ROBOT_MODEL_ROBOT_MODEL_H

#include <eigen_stl_containers/eigen_stl_vector_container.h>
#include <geometric_shapes/shapes.h>

#include <Eigen/Geometry>
#include <boost/shared_ptr.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace moveit
{
namespace core
{
/// Position and velocity limits of one joint variable [rad, rad/s for revolute joints; m, m/s for prismatic]
struct VariableBounds
{
  double min_position = 0.0;
  double max_position = 0.0;
  /// False for continuous joints: any position is allowed
  bool position_bounded = true;
  /// Largest speed; always > 0 (a description without one gets a default)
  double max_velocity = 1.0;

  /// Whether a position is finite and lies within the limits, JOINT_LIMIT_TOLERANCE beyond them included (any
  /// finite position of an unbounded joint). The one rule for the planner's start states and the executor's
  /// trajectories, so that the arm never ends a trajectory where the planner refuses to start.
  bool satisfiesPositionBounds(double position) const;
};

/// How far outside its position limits a joint value may lie and still be taken for the limit itself (the rounding
/// of a controller or of a trajectory's source) [rad for revolute joints, m for prismatic]
constexpr double JOINT_LIMIT_TOLERANCE = 1e-3;

/// A joint of the kinematic tree. Single-variable joints only: fixed, revolute, continuous, prismatic.
struct JointModel
{
  enum Type
  {
    FIXED,
    REVOLUTE,
    CONTINUOUS,
    PRISMATIC
  };

  std::string name;
  Type type = FIXED;
  int parent_link = -1;
  int child_link = -1;
  /// Pose of the joint frame in the parent link's frame (at zero joint value)
  Eigen::Affine3d origin = Eigen::Affine3d::Identity();
  /// Unit axis in the joint frame (unused for fixed joints)
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  /// Index of the joint's variable in the state, -1 for fixed joints
  int variable_index = -1;
  VariableBounds bounds;
};

/// A link of the kinematic tree with its collision geometry.
struct LinkModel
{
  std::string name;
  int index = -1;
  /// Joint that connects the link to its parent, -1 for the root link
  int parent_joint = -1;
  int parent_link = -1;
  /// Collision shapes and their poses in the link frame
  std::vector<shapes::ShapeConstPtr> shapes;
  EigenSTL::vector_Affine3d shape_poses;
};

/// A planning group of the semantic description: a chain of joints from a base link to a tip link.
class JointModelGroup
{
 public:
  const std::string& getName() const
  {
    return name_;
  }
  /// Names of the group's moving joints (one variable each), from base to tip
  const std::vector<std::string>& getVariableNames() const
  {
    return variable_names_;
  }
  const std::vector<std::string>& getActiveJointModelNames() const
  {
    return variable_names_;
  }
  std::size_t getVariableCount() const
  {
    return variable_names_.size();
  }
  /// Indices of the group's variables in the robot state
  const std::vector<int>& getVariableIndexList() const
  {
    return variable_indices_;
  }
  /// Links moved by the group's joints, from base to tip (fixed children included)
  const std::vector<std::string>& getLinkModelNames() const
  {
    return link_names_;
  }
  const std::string& getBaseLinkName() const
  {
    return base_link_;
  }
  const std::string& getTipLinkName() const
  {
    return tip_link_;
  }
  /// The link whose pose goals are meant when none is named (the tip link unless the description says otherwise)
  const std::string& getEndEffectorLinkName() const
  {
    return end_effector_link_;
  }
  /// Names of the group's named states, in the description's order
  const std::vector<std::string>& getDefaultStateNames() const
  {
    return state_names_;
  }
  /// Joint values of a named state; false when the name is unknown
  bool getVariableDefaultPositions(const std::string& name, std::map<std::string, double>& values) const;

 private:
  friend class RobotModel;
  std::string name_;
  std::vector<std::string> variable_names_;
  std::vector<int> variable_indices_;
  std::vector<std::string> link_names_;
  std::string base_link_;
  std::string tip_link_;
  std::string end_effector_link_;
  std::vector<std::string> state_names_;
  std::vector<std::map<std::string, double>> state_values_;
};

class RobotModel;
typedef boost::shared_ptr<const RobotModel> RobotModelConstPtr;
typedef boost::shared_ptr<RobotModel> RobotModelPtr;

/// The robot's kinematic tree (from URDF) and its planning configuration (from SRDF): links with collision
/// geometry, joints with limits, planning groups, named states and the link pairs that never need collision checks.
class RobotModel
{
 public:
  /// Parses both descriptions. Returns an empty pointer and a reason in error when either is malformed
  /// (bad XML, a joint type other than fixed/revolute/continuous/prismatic, a group that is not a chain, a named
  /// state of an unknown joint, ...).
  static RobotModelConstPtr load(const std::string& urdf_xml, const std::string& srdf_xml, std::string& error);

  const std::string& getName() const
  {
    return name_;
  }
  /// Name of the root link: the frame in which link poses are given
  const std::string& getModelFrame() const
  {
    return links_.front().name;
  }

  /// Joint variables (one per moving joint), in state order
  const std::vector<std::string>& getVariableNames() const
  {
    return variable_names_;
  }
  std::size_t getVariableCount() const
  {
    return variable_names_.size();
  }
  /// Index of a variable in the state, -1 when unknown
  int getVariableIndex(const std::string& name) const;
  bool hasVariable(const std::string& name) const
  {
    return getVariableIndex(name) >= 0;
  }
  const VariableBounds& getVariableBounds(std::size_t index) const
  {
    return variable_bounds_[index];
  }
  /// Bounds of a known variable (see hasVariable)
  const VariableBounds& getVariableBounds(const std::string& name) const;
  /// Default value of each variable: 0 clamped into its bounds
  const std::vector<double>& getDefaultPositions() const
  {
    return default_positions_;
  }

  /// Links in tree order: every parent before its children, the root first
  const std::vector<LinkModel>& getLinkModels() const
  {
    return links_;
  }
  const std::vector<std::string>& getLinkModelNames() const
  {
    return link_names_;
  }
  /// Null when unknown
  const LinkModel* getLinkModel(const std::string& name) const;
  bool hasLinkModel(const std::string& name) const
  {
    return getLinkModel(name) != nullptr;
  }
  const std::vector<JointModel>& getJointModels() const
  {
    return joints_;
  }

  bool hasJointModelGroup(const std::string& group) const
  {
    return getJointModelGroup(group) != nullptr;
  }
  /// Null when unknown
  const JointModelGroup* getJointModelGroup(const std::string& group) const;
  std::vector<std::string> getJointModelGroupNames() const;

  /// Link pairs whose collisions are never checked (each pair once, in the description's order)
  const std::vector<std::pair<std::string, std::string>>& getDisabledCollisionPairs() const
  {
    return disabled_pairs_;
  }

 private:
  RobotModel() = default;

  std::string name_;
  std::vector<LinkModel> links_;
  std::vector<std::string> link_names_;
  std::map<std::string, int> link_index_;
  std::vector<JointModel> joints_;
  std::vector<std::string> variable_names_;
  std::map<std::string, int> variable_index_;
  std::vector<VariableBounds> variable_bounds_;
  std::vector<double> default_positions_;
  std::vector<JointModelGroup> groups_;
  std::vector<std::pair<std::string, std::string>> disabled_pairs_;
};
}  // namespace core
}  // namespace moveit

namespace robot_model = moveit::core;

#endif
