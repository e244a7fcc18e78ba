// Moves the arm once to a random joint state of the group.
#include <moveit/move_group_interface/move_group.h>
#include <ros/ros.h>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "lesson_move_group");
  ros::AsyncSpinner spinner(1);
  spinner.start();

  moveit::planning_interface::MoveGroup group("manipulator");

  group.setRandomTarget();
  group.move();

  return 0;
}
