// Test double of the pi server on "calcPiAction": accepts every goal and never ends it. With the private parameter
// "~keep_goals" false it also lets go of the goal, which the server then drops from its status list, so the client
// loses the goal without a result.
#include <actionlib/server/action_server.h>
#include <lesson_actions/CalcPiAction.h>
#include <ros/ros.h>

#include <vector>

typedef actionlib::ActionServer<lesson_actions::CalcPiAction> Server;

int main(int argc, char** argv)
{
  ros::init(argc, argv, "stalling_pi_server");
  bool keepGoals = true;
  ros::NodeHandle("~").param("keep_goals", keepGoals, true);

  std::vector<Server::GoalHandle> held;
  ros::NodeHandle nh;
  Server server(
      nh, "calcPiAction",
      [&](Server::GoalHandle gh)
      {
        gh.setAccepted();
        ROS_INFO("stalling_pi_server: accepted a goal of %i digits", gh.getGoal()->digits);
        if (keepGoals)
        {
          held.push_back(gh);
        }
      },
      [](Server::GoalHandle) { ROS_INFO("stalling_pi_server: cancel request, goal left running"); }, false);
  server.start();
  ros::spin();
  return 0;
}
