/*
 * Pins the checksums and type names generated for SetIO and IOStates, and the byte layout of a
 * SetIO request, so that an edit to a definition fails here before two nodes refuse to connect.
 */
#include <gtest/gtest.h>
#include <ros/message_traits.h>
#include <ros/service_traits.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetIO.h>

#include <string>

// The controller driver and the gripper server only talk when both sides were built from
// definitions with these sums.
TEST(UrMsgs, SetIoSumAndType)
{
  EXPECT_EQ(std::string("9891d388d5518ebedde6430899d4897a"), ros::service_traits::md5sum<ur_msgs::SetIO>());
  EXPECT_EQ(std::string("ur_msgs/SetIO"), ros::service_traits::datatype<ur_msgs::SetIO>());
  // The request type reports the sum of the whole service, not one of its own.
  EXPECT_EQ(std::string("9891d388d5518ebedde6430899d4897a"), ros::service_traits::md5sum<ur_msgs::SetIORequest>());
}

TEST(UrMsgs, IoStatesSumAndType)
{
  EXPECT_EQ(std::string("0a5c7b73e3189e9a2caf8583d1bae2e2"), ros::message_traits::md5sum<ur_msgs::IOStates>());
  EXPECT_EQ(std::string("ur_msgs/IOStates"), ros::message_traits::datatype<ur_msgs::IOStates>());
}

TEST(UrMsgs, SetIoRequestWireOrder)
{
  ur_msgs::SetIORequest req;
  req.fun = 0;
  req.pin = 3;
  req.state = 1.0f;
  // One byte each for fun and pin plus four for the float state make 6, with state starting at
  // offset 2.
  EXPECT_EQ(6u, ros::serialization::serializationLength(req));
  std::vector<uint8_t> buf(6);
  ros::serialization::OStream out(buf.data(), buf.size());
  ros::serialization::serialize(out, req);
  EXPECT_EQ(0, buf[0]);
  EXPECT_EQ(3, buf[1]);
  float state;
  std::memcpy(&state, &buf[2], sizeof(state));
  EXPECT_EQ(1.0f, state);
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
