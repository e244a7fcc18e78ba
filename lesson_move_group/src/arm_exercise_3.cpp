// Moves the arm once to six given joint values [rad].
#include <moveit/move_group_interface/move_group.h>
#include <ros/ros.h>

#include <map>
#include <string>

int main(int argc, char** argv)
{
  // Joint values are in radians and pass by name, so their order here is free.
  ros::init(argc, argv, "lesson_move_group");
  ros::AsyncSpinner spinner(1);
  // The spinner thread must run before the group is used: move() blocks this thread while replies
  // arrive as callbacks.
  spinner.start();

  moveit::planning_interface::MoveGroup group("manipulator");

  std::map<std::string, double> joints;
  joints["joint_1"] = -0.4;
  joints["joint_2"] = 0.27;
  joints["joint_3"] = 0.48;
  joints["joint_4"] = 0.07;
  joints["joint_5"] = 0.75;
  joints["joint_6"] = -0.19;
  group.setJointValueTarget(joints);
  group.move();

  return 0;
}
