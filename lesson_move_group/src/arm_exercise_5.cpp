// Plans to a random end-effector pose raised by 0.2 m, starts the motion without waiting for
// it and stops it after one second.
#include <geometry_msgs/Pose.h>
#include <moveit/move_group_interface/move_group.h>
#include <ros/ros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "lesson_move_group");
  ros::AsyncSpinner spinner(1);
  spinner.start();

  moveit::planning_interface::MoveGroup group("manipulator");

  geometry_msgs::Pose target = group.getRandomPose("").pose;
  target.position.z += 0.2;
  group.setPoseTarget(target, "");

  moveit::planning_interface::MoveGroup::Plan plan;
  if (!group.plan(plan))
  {
    ROS_FATAL("Unable to create motion plan.  Aborting.");
    // Leave without tearing anything down. exit() would run roscpp's static destructors while the
    // spinner threads still use them, and the process could abort instead of returning 255.
    ros::WallDuration(0.2).sleep();
    std::fflush(nullptr);
    std::_Exit(-1);
  }

  group.asyncExecute(plan);
  sleep(1);
  group.stop();
  sleep(1);

  return 0;
}
