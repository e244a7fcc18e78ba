#ifndef MOVEIT_CORE_TEST_TEST_ROBOT_H
#define MOVEIT_CORE_TEST_TEST_ROBOT_H

#include <geometry_msgs/PoseStamped.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/MotionPlanRequest.h>

#include <string>
#include <vector>

/// Text of a file of the cell's robot description (relative to the description package)
std::string readDescriptionFile(const std::string& relative_path);

/// The cell's arm, loaded once
moveit::core::RobotModelConstPtr loadCellArm();

/// One move of the pick-and-place cycle: the wrist (ee_link) goal in world_frame and whether the box is carried
struct CycleMove
{
  std::string name;
  geometry_msgs::PoseStamped wrist;
  bool carrying;
};

/// The six moves of a cycle for a box whose top is at (x, y, 0.1) turned by yaw, placed at (-0.8, -0.2, 0.1), with
/// approach and retreat 0.05 m above, the tool pointing down
std::vector<CycleMove> cycleMoves(double box_x, double box_y, double box_yaw);

/// A pose goal request for ee_link as the cell sends it (tolerances 0.01, start state as a diff)
moveit_msgs::MotionPlanRequest poseRequest(const geometry_msgs::PoseStamped& wrist,
                                           const moveit::core::RobotState& start);

/// Attaches the cell's 0.1 m box under tcp_frame (touching the cup), with the given touch links
void attachCarriedBox(moveit::core::RobotState& state, const std::vector<std::string>& touch_links = {});

/// Wrist goal sets (as poseRequest builds them) that no motion reaches: below the table top across the pick area,
/// where every solution collides, or else out of reach
std::vector<moveit_msgs::Constraints> hopelessGoalSets(bool in_table, std::size_t count);

/// The pose as a stamped message in world_frame
geometry_msgs::PoseStamped stampedPose(const Eigen::Affine3d& pose);

#endif
