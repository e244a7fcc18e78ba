#ifndef MOVEIT_PLANNING_ARM_PLANNER_H
#define MOVEIT_PLANNING_ARM_PLANNER_H

#include <moveit/collision_detection/collision_checker.h>
#include <moveit/kinematic_constraints/constraint_check.h>
#include <moveit/kinematics/chain_kinematics.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/MotionPlanRequest.h>
#include <moveit_msgs/MotionPlanResponse.h>
#include <trajectory_msgs/JointTrajectory.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace planning
{
/// Pose in the model frame of a frame that the robot model does not know (for instance from tf). It may wait for
/// the frame to become known, but no longer than max_wait [s]: the planning time left.
typedef std::function<bool(const std::string& frame, double max_wait, Eigen::Affine3d& pose)> WaitingFrameResolver;

/// Tuning of the planner
struct PlannerSettings
{
  /// Largest joint-space step between two collision checks along a motion [rad]
  double check_resolution = 0.01;
  /// Inverse kinematics of a pose goal: at most this many attempts (the first seeded with the start state) ...
  unsigned int ik_attempts = 60;
  /// ... and this long [s]; three times both when every solution found collides
  double ik_timeout = 0.05 * kinematics::WORK_TIME_SCALE;
  /// Distinct collision-free solutions gathered before the search stops early
  unsigned int ik_solutions = 4;
  /// Attempts made after the first collision-free solution before the search stops
  unsigned int ik_attempts_after_first = 4;
  /// Planning time when a request asks for none (or for a value that is not positive) [s]
  double default_planning_time = 5.0;
  /// Longest planning time granted: a request asking for more gets this much [s]
  double max_planning_time = 300.0;
  /// Acceleration limit of every joint used by the time parameterisation [rad/s^2]
  double max_acceleration = 4.0;
  /// Largest time between two trajectory points of a short motion [s]; longer ones get fewer points a second ...
  double sample_period = 0.1;
  /// ... so that no trajectory has more points than this
  unsigned int max_points = 2000;
  /// Longest motion planned [s]: a slower one (a tiny velocity scaling) is refused with INVALID_MOTION_PLAN
  double max_duration = 3600.0;
};

/// Motion planning of one planning group in joint space: goals as joint values or as a link pose (solved by
/// inverse kinematics first), collision-checked RRTConnect (OMPL) when the straight segment is blocked,
/// shortcutting and time parameterisation within the joints' velocity limits. Plain class: no ROS node.
/// plan() is const and safe to call from several threads at once.
class ArmPlanner
{
 public:
  explicit ArmPlanner(const moveit::core::RobotModelConstPtr& model,
                      const PlannerSettings& settings = PlannerSettings());
  ~ArmPlanner();

  const moveit::core::RobotModelConstPtr& getRobotModel() const;
  const PlannerSettings& getSettings() const;
  /// World objects live here (not thread safe while planning)
  collision_detection::CollisionChecker& getCollisionChecker();
  const collision_detection::CollisionChecker& getCollisionChecker() const;
  /// Frames that the robot model does not know (tf); without one only model frames resolve
  void setFrameResolver(const WaitingFrameResolver& resolver);

  /// Plans the request from current (to which a start state with is_diff true is applied). Every failure sets
  /// the matching error code, leaves the trajectory empty and logs its reason on the logger "ros.moveit_core".
  /// Every stage keeps to the request's planning time, the build of the start state's collision geometry and the
  /// wait for its goal's frames included: past it the answer is TIMED_OUT. The work ends early, with PREEMPTED,
  /// once stop (when given) returns true; it is asked often, so it must be cheap.
  void plan(const moveit_msgs::MotionPlanRequest& request, const moveit::core::RobotState& current,
            moveit_msgs::MotionPlanResponse& response,
            const std::function<bool()>& stop = std::function<bool()>()) const;

  /// Whether the straight joint-space motion between two group configurations is collision-free (checked at
  /// the planner's resolution), with the other joints and the attached bodies as in state
  bool isMotionValid(const moveit::core::RobotState& state, const std::string& group, const std::vector<double>& from,
                     const std::vector<double>& to) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Duration [s] of the motion that timeParameterize makes of a path (infinite when it cannot be timed)
double pathDuration(const std::vector<std::vector<double>>& path,
                    const std::vector<moveit::core::VariableBounds>& bounds, double velocity_scaling,
                    double max_acceleration);

/// Times a joint-space path (waypoints of the listed joints): each segment a straight line, started and ended at
/// rest, with a trapezoidal speed profile within the velocity limits (scaled by velocity_scaling in (0, 1]) and
/// the acceleration limit. Points every sample_period at most, or further apart so that there are at most
/// max_points of them (but at least one a segment); the first at time 0, the last at the final waypoint.
/// False, with no points, when the motion cannot be timed (velocity_scaling not in (0, 1], or a duration
/// beyond what a trajectory's time stamps hold).
bool timeParameterize(const std::vector<std::vector<double>>& path,
                      const std::vector<moveit::core::VariableBounds>& bounds, double velocity_scaling,
                      double max_acceleration, double sample_period, trajectory_msgs::JointTrajectory& trajectory,
                      unsigned int max_points = PlannerSettings().max_points);

/// Random collision-free values for the group's joints (other joints as in state); false after max_attempts tries
bool setToRandomValidPositions(moveit::core::RobotState& state, const std::string& group,
                               const collision_detection::CollisionChecker& checker, unsigned int max_attempts = 1000);
}  // namespace planning

#endif
