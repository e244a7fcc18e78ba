// The running stand-in: requests it applies and refuses, and the outputs it then publishes.

#include <gtest/gtest.h>
#include <ros/ros.h>
#include <ros/topic.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetIO.h>

namespace
{
bool call(int fun, int pin, float state)
{
  ur_msgs::SetIO srv;
  srv.request.fun = fun;
  srv.request.pin = pin;
  srv.request.state = state;
  EXPECT_TRUE(ros::service::call("/set_io_state", srv));
  return srv.response.success;
}

/// Waits for a message that shows `pin` in `state`; false when none does within the deadline
bool output_reaches(int pin, bool state)
{
  ros::NodeHandle nh;
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(5.0);
  while (ros::WallTime::now() < deadline)
  {
    ur_msgs::IOStatesConstPtr states =
        ros::topic::waitForMessage<ur_msgs::IOStates>("/io_states", nh, ros::Duration(1.0));
    if (states && states->digital_out_states.size() == 8 && states->digital_out_states[pin].state == state)
    {
      return true;
    }
  }
  return false;
}
}  // namespace

TEST(IoSimulatorNode, AppliesDigitalOutputRequests)
{
  ASSERT_TRUE(ros::service::waitForService("/set_io_state", ros::Duration(10.0)));
  EXPECT_TRUE(call(0, 2, 1.0f));
  EXPECT_TRUE(output_reaches(2, true));
  // the vacuum of the launch file's suction cup (command 4, check 6) follows at once
  EXPECT_TRUE(call(1, 4, 1.0f));
  EXPECT_TRUE(output_reaches(6, true));
  EXPECT_TRUE(call(0, 4, 0.0f));
  EXPECT_TRUE(output_reaches(6, false));
  EXPECT_TRUE(call(0, 2, 0.0f));
  EXPECT_TRUE(output_reaches(2, false));
}

TEST(IoSimulatorNode, RefusesRequestsItCannotApply)
{
  ASSERT_TRUE(ros::service::waitForService("/set_io_state", ros::Duration(10.0)));
  EXPECT_FALSE(call(0, 8, 1.0f));
  EXPECT_FALSE(call(0, -1, 1.0f));
  EXPECT_FALSE(call(3, 2, 1.0f));
  EXPECT_FALSE(call(0, 6, 1.0f));
  EXPECT_FALSE(call(0, 3, 0.5f));
  EXPECT_TRUE(output_reaches(3, false));
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "io_simulator_node_test");
  ros::NodeHandle nh;
  return RUN_ALL_TESTS();
}
