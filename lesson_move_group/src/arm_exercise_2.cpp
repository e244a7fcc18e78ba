// Moves the arm once to the named state "straight_up" of the robot's semantic description.
#include <moveit/move_group_interface/move_group.h>
#include <ros/ros.h>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "lesson_move_group");
  ros::AsyncSpinner spinner(1);
  spinner.start();

  moveit::planning_interface::MoveGroup group("manipulator");

  group.setNamedTarget("straight_up");
  group.move();

  return 0;
}
