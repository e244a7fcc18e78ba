#ifndef MOVEIT_KINEMATICS_CHAIN_KINEMATICS_H
#define MOVEIT_KINEMATICS_CHAIN_KINEMATICS_H

#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include <Eigen/Geometry>
#include <memory>
#include <string>
#include <vector>

namespace kinematics
{
/// How many times longer the same work takes in this build. Unoptimised code and code built with AddressSanitizer
/// run many times slower, and the wall-clock limits below stand for an amount of work, not for a reaction time.
#if !defined(__OPTIMIZE__)
static const double WORK_TIME_SCALE = 20.0;
#elif defined(__SANITIZE_ADDRESS__)
static const double WORK_TIME_SCALE = 5.0;
#else
static const double WORK_TIME_SCALE = 1.0;
#endif

/// Settings of one inverse kinematics search
struct IKOptions
{
  /// Solves from the seed first, then from this many random joint values at most
  unsigned int random_restarts = 30;
  /// Wall-clock limit of the whole search [s]
  double timeout = 0.05 * WORK_TIME_SCALE;
  /// Largest remaining position error of a solution [m]
  double position_tolerance = 1e-7;
  /// Largest remaining orientation error of a solution [rad]
  double orientation_tolerance = 1e-7;
  /// Point of the link, in the link's frame, that is put at the target's position [m]: the link's origin by
  /// default. With the orientation ignored it may lie anywhere on the link's body for the solution to be right.
  Eigen::Vector3d target_point = Eigen::Vector3d::Zero();
  /// Solve for the position only (any orientation) or the orientation only
  bool ignore_orientation = false;
  bool ignore_position = false;
  /// Solve as if the joints had no position limits (to tell which limit makes a pose unreachable)
  bool ignore_limits = false;
};

/// Forward and inverse kinematics of a planning group's chain (Orocos KDL), within the joint limits.
/// Poses are in the model frame; the chain's base pose and the joints outside the group come from a robot state.
/// All methods are const and safe to call from several threads at once.
class ChainKinematics
{
 public:
  /// isValid() is false when the group is unknown
  ChainKinematics(const moveit::core::RobotModelConstPtr& model, const std::string& group);
  ~ChainKinematics();

  bool isValid() const;
  const std::string& getGroupName() const;
  /// The group's joints, in the order of all joint value vectors here
  const std::vector<std::string>& getJointNames() const;
  /// True for the chain's tip link and the links fixed below it (tool frames)
  bool canSolveFor(const std::string& link) const;

  /// Pose of a link the kinematics can solve for, with the group's joints at values and the rest as in state
  bool getPositionFK(const moveit::core::RobotState& state, const std::vector<double>& values, const std::string& link,
                     Eigen::Affine3d& pose) const;

  /// Searches joint values that put link at target (its target_point at the target's position, its orientation the
  /// target's, as the options say): first from seed, then from random values. A solution
  /// lies within the joint limits; revolute joints are wrapped by whole turns towards the seed. The optional
  /// accept function can reject a solution (for instance one in collision) and make the search go on.
  bool searchPositionIK(const moveit::core::RobotState& state, const std::string& link, const Eigen::Affine3d& target,
                        const std::vector<double>& seed, std::vector<double>& solution,
                        const IKOptions& options = IKOptions(),
                        const std::function<bool(const std::vector<double>&)>& accept = nullptr) const;

  /// Moves each revolute joint of values by whole turns as close to reference as the limits allow (the same
  /// poses); false when a value cannot be brought within the limits
  bool wrapTowards(std::vector<double>& values, const std::vector<double>& reference) const;

  /// Uniform random joint values within the limits
  std::vector<double> randomValues() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace kinematics

#endif
