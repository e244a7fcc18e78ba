/*
 * Gives the tests a loaded arm, the poses of a pick-and-place cycle and planning requests made
 * from them. Description text is read from disk and loaded into one model kept for the whole
 * process. The cycle's poses are worked out for the tool tip and turned into wrist goals, which
 * then go into requests or goal sets.
 */
#include "test_robot.h"

#include <moveit/kinematic_constraints/utils.h>
#include <moveit/robot_state/conversions.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

std::string readDescriptionFile(const std::string& relative_path)
{
  std::ifstream in(std::string(CELL_DESCRIPTION_DIR) + "/" + relative_path);
  if (!in)
  {
    throw std::runtime_error("cannot read " + relative_path);
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

moveit::core::RobotModelConstPtr loadCellArm()
{
  // A failed load leaves this null and throws, so the next call tries again.
  static moveit::core::RobotModelConstPtr model;
  if (!model)
  {
    std::string error;
    model = moveit::core::RobotModel::load(readDescriptionFile("urdf/cell_arm.urdf"),
                                           readDescriptionFile("config/cell_arm.srdf"), error);
    if (!model)
    {
      throw std::runtime_error("cell arm not loaded: " + error);
    }
  }
  return model;
}

geometry_msgs::PoseStamped stampedPose(const Eigen::Affine3d& pose)
{
  geometry_msgs::PoseStamped p;
  p.header.frame_id = "world_frame";
  p.pose.position.x = pose.translation().x();
  p.pose.position.y = pose.translation().y();
  p.pose.position.z = pose.translation().z();
  const Eigen::Quaterniond q(pose.linear());
  p.pose.orientation.x = q.x();
  p.pose.orientation.y = q.y();
  p.pose.orientation.z = q.z();
  p.pose.orientation.w = q.w();
  return p;
}

std::vector<CycleMove> cycleMoves(double box_x, double box_y, double box_yaw)
{
  moveit::core::RobotState state(loadCellArm());
  // Goals are laid out for tcp_frame but requested for ee_link; multiplying a tcp_frame pose by
  // this offset on the right gives the matching ee_link pose.
  const Eigen::Affine3d tcp_to_wrist =
      state.getGlobalLinkTransform("tcp_frame").inverse() * state.getGlobalLinkTransform("ee_link");
  // The right-hand factor acts first: half a turn about x points the tool's z axis down, then the
  // yaw turns it about the vertical.
  const Eigen::Quaterniond pick(Eigen::AngleAxisd(box_yaw, Eigen::Vector3d::UnitZ()) *
                                Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()));
  // Eigen takes w first, so this is w = 0, x = y = 0.7071, z = 0 up to rounding: the same rotation
  // as pick with a yaw of 90 degrees.
  const Eigen::Quaterniond place(4.329780281177467e-17, 0.7071067811865475, 0.7071067811865476, 4.329780281177466e-17);
  auto wrist = [&](double x, double y, double z, const Eigen::Quaterniond& q)
  { return stampedPose(Eigen::Translation3d(x, y, z) * q * tcp_to_wrist); };
  const double top = 0.1, up = 0.05;
  // hopelessGoalSets takes the pick pose by index 1, so the order matters beyond the cycle itself.
  return {{"pick approach", wrist(box_x, box_y, top + up, pick), false},
          {"pick", wrist(box_x, box_y, top, pick), false},
          {"pick retreat", wrist(box_x, box_y, top + up, pick), false},
          {"place approach", wrist(-0.8, -0.2, top + up, place), true},
          {"place", wrist(-0.8, -0.2, top, place), true},
          {"place retreat", wrist(-0.8, -0.2, top + up, place), false}};
}

moveit_msgs::MotionPlanRequest poseRequest(const geometry_msgs::PoseStamped& wrist,
                                           const moveit::core::RobotState& start)
{
  // The float literal widened to double is about 0.00999999978, not the double 0.01.
  const std::vector<double> tolerance(3, static_cast<double>(0.01f));
  moveit_msgs::MotionPlanRequest request;
  request.group_name = "manipulator";
  request.goal_constraints.push_back(
      kinematic_constraints::constructGoalConstraints("ee_link", wrist, tolerance, tolerance));
  request.allowed_planning_time = 5.0;
  request.num_planning_attempts = 1;
  moveit::core::robotStateToRobotStateMsg(start, request.start_state, true);
  request.start_state.is_diff = true;
  return request;
}

void attachCarriedBox(moveit::core::RobotState& state, const std::vector<std::string>& touch_links)
{
  const shapes::ShapeConstPtr box(new shapes::Box(0.1, 0.1, 0.1));
  // Half the box's 0.1 m edge along tcp_frame's z axis, so the box reaches from 0 to 0.1 m and its
  // near face lies at the frame's origin.
  const EigenSTL::vector_Affine3d pose{Eigen::Affine3d(Eigen::Translation3d(0.0, 0.0, 0.05))};
  state.attachBody("attached_object_link", {box}, pose, touch_links, "tcp_frame");
}

std::vector<moveit_msgs::Constraints> hopelessGoalSets(bool in_table, std::size_t count)
{
  std::vector<moveit_msgs::Constraints> sets;
  const geometry_msgs::PoseStamped pick = cycleMoves(0.6, 0.0, 0.0)[1].wrist;
  const moveit::core::RobotState state(loadCellArm());
  for (std::size_t i = 0; i < count; ++i)
  {
    geometry_msgs::PoseStamped wrist = pick;
    if (in_table)
    {
      // The index walks a 10 by 10 grid in x and y and goes 1 mm deeper after each 100 goals, so
      // no two goals are alike: i = 123 gives x = 0.49, y = -0.18 and a z lowered by 0.201 m.
      wrist.pose.position.x = 0.4 + 0.3 * static_cast<double>(i % 10) / 10.0;
      wrist.pose.position.y = -0.3 + 0.6 * static_cast<double>(i / 10 % 10) / 10.0;
      wrist.pose.position.z -= 0.2 + 0.001 * static_cast<double>(i / 100);
    }
    else
    {
      wrist.pose.position.x = 2.0;
      wrist.pose.position.y = 0.001 * static_cast<double>(i);
    }
    sets.push_back(poseRequest(wrist, state).goal_constraints[0]);
  }
  return sets;
}
