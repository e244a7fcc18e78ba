/*
 * Asks the planning service for one arm trajectory that brings the wrist link to a pose, starting
 * from a robot state the caller supplies. The pose becomes a goal constraint, the request goes out
 * under a deadline, and the caller's plan is filled only from an answer that reports success.
 * Nothing moves here: move_to executes the plan afterwards.
 */
#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <geometry_msgs/PoseStamped.h>
#include <moveit/kinematic_constraints/utils.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <moveit_msgs/MoveItErrorCodes.h>

namespace collision_avoidance_pick_and_place
{
bool PickAndPlace::compose_trajectory(const geometry_msgs::Pose& pose_target,
                                      const moveit_msgs::RobotState& start_robot_state,
                                      moveit::planning_interface::MoveGroup::Plan& plan)
{
  // One tolerance per axis: 0.01 m for the position and 0.01 rad, about 0.57 degrees, for the
  // orientation.
  const std::vector<double> position_tolerances(3, 0.01f);
  const std::vector<double> orientation_tolerances(3, 0.01f);

  geometry_msgs::PoseStamped p;
  p.header.frame_id = config.world_frame_id;
  p.pose = pose_target;
  const moveit_msgs::Constraints pose_goal = kinematic_constraints::constructGoalConstraints(
      config.wrist_link_name, p, position_tolerances, orientation_tolerances);

  moveit_msgs::GetMotionPlan motion_plan;
  moveit_msgs::MotionPlanRequest& req = motion_plan.request.motion_plan_request;
  req.start_state = start_robot_state;
  // The start state is the robot's current state plus, at most, the carried box.
  req.start_state.is_diff = true;
  req.group_name = config.arm_group_name;
  req.goal_constraints.push_back(pose_goal);
  req.allowed_planning_time = PLANNING_TIME;
  req.num_planning_attempts = 1;

  bool timed_out = false;
  // The deadline adds a margin to the time the planner may use, so a search that runs to its limit
  // can still answer.
  const bool answered = call_within(planning_client, motion_plan, PLANNING_TIME + PLANNING_MARGIN, timed_out);
  if (timed_out)
  {
    ROS_ERROR_STREAM("Planning service '" << planning_client.getService() << "' did not answer within "
                                          << PLANNING_TIME + PLANNING_MARGIN << " s");
  }
  else if (!answered)
  {
    // No planning node serves it any more, or the call broke off
    ROS_ERROR_STREAM("Planning service '" << planning_client.getService() << "' could not be called");
  }
  // An answer alone is not a plan: a failed search also comes back as an answered call, with
  // another error code, and yields false without a log line here.
  if (answered && motion_plan.response.motion_plan_response.error_code.val == moveit_msgs::MoveItErrorCodes::SUCCESS)
  {
    plan.start_state_ = motion_plan.response.motion_plan_response.trajectory_start;
    plan.trajectory_ = motion_plan.response.motion_plan_response.trajectory;
    return true;
  }
  return false;
}
}  // namespace collision_avoidance_pick_and_place
