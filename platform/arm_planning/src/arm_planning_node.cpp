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
  // Planning requests, three at a time (more wait their turn); the arm's state, executions and tf have threads
  // of their own
  ros::AsyncSpinner spinner(3);
  spinner.start();
  ros::waitForShutdown();
  return 0;
}
