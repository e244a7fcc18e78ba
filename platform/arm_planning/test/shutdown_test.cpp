// An interrupt ends the planning node promptly while it works on a request with a huge mesh attached: SIGINT to the
// node itself, and Ctrl-C on the roslaunch that started it (which gives its nodes 15 s before it escalates).
#include <gtest/gtest.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <ros/ros.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "child_process.h"
#include "large_requests.h"

TEST(Shutdown, InterruptsEndTheNodeDuringAHugeRequest)
{
  const char* log_dir = std::getenv("ROS_LOG_DIR");
  const std::string log = std::string(log_dir ? log_dir : "/tmp") + "/arm_planning_shutdown_test_node.log";
  // 5,000,000 triangles: 180 MB on the wire; the old node took 15 s to time out with one second allowed
  const moveit_msgs::GetMotionPlan huge = requestCarrying({meshStrip(5000000)}, 1.0);
  const moveit_msgs::GetMotionPlan within = requestCarrying({meshStrip(1000000)}, 60.0);
  struct Case
  {
    const char* name;
    std::vector<std::string> command;
    const moveit_msgs::GetMotionPlan* request;
    double after;
  };
  const std::vector<std::string> rosrun{"rosrun", "arm_planning", "arm_planning_node", "__name:=move_group"};
  const std::vector<std::string> roslaunch{"roslaunch", "cell_description", "simulated_arm.launch"};
  const std::vector<Case> cases{
      {"SIGINT to the node, 0.1 s after a huge request", rosrun, &huge, 0.1},
      {"SIGINT to the node, 0.5 s after a huge request", rosrun, &huge, 0.5},
      {"SIGINT to the node while it builds a mesh with a minute allowed", rosrun, &within, 0.5},
      {"Ctrl-C on roslaunch, 0.3 s after a huge request", roslaunch, &huge, 0.3},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ChildProcess node(c.command, log);
    ASSERT_TRUE(node.started());
    ASSERT_TRUE(ros::service::waitForService("/plan_kinematic_path", ros::Duration(60.0)));
    moveit_msgs::GetMotionPlan request = *c.request;
    std::thread sender([&] { ros::service::call("/plan_kinematic_path", request); });
    std::this_thread::sleep_for(std::chrono::duration<double>(c.after));
    // Catches a node that finishes its work first: that took the old one 15 s and more, beyond roslaunch's patience
    EXPECT_LT(node.interrupt(), 5.0);
    sender.join();
    // Gone from the master before the next case starts its own
    const auto since = std::chrono::steady_clock::now();
    while (ros::service::exists("/plan_kinematic_path", false) &&
           std::chrono::steady_clock::now() - since < std::chrono::seconds(10))
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "shutdown_test");
  ros::AsyncSpinner spinner(1);
  spinner.start();
  return RUN_ALL_TESTS();
}
