#include <ros/ros.h>

#include "planning_node.h"

int main(int argc, char** argv)
{
  ros::init(argc, argv, "move_group");
  arm_planning::PlanningNode node;
  if (!node.init())
  {
    return 1;
  }
  // Planning requests, the state publisher and tf are served side by side; execution has its own thread
  ros::AsyncSpinner spinner(3);
  spinner.start();
  ros::waitForShutdown();
  return 0;
}
