// Moves the group's default end-effector link once to a Cartesian pose.
#include <moveit/move_group_interface/move_group.h>
#include <ros/ros.h>

#include <Eigen/Geometry>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "lesson_move_group");
  ros::AsyncSpinner spinner(1);
  spinner.start();

  moveit::planning_interface::MoveGroup group("manipulator");

  // Eigen's constructor takes w first; the interface normalises the slightly short quaternion (squared norm 0.999985).
  Eigen::Quaterniond rotation(-0.014, 0.733, 0.68, -0.01);
  Eigen::Translation3d position(0.028, 0.793, 0.39);
  Eigen::Isometry3d pose = position * rotation;
  Eigen::Affine3d target(pose.matrix());
  group.setPoseTarget(target, "");
  group.move();

  return 0;
}
