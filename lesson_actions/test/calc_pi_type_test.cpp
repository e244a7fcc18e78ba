/*
 * Pins the generated CalcPi messages to fixed type names, MD5 sums, default values and byte
 * layout, so that a change to the action definition shows up here. The checks read message traits
 * and serialize into a local buffer, which is why main starts no ROS node.
 */
#include <gtest/gtest.h>
#include <lesson_actions/CalcPiAction.h>
#include <ros/message_traits.h>
#include <ros/serialization.h>

#include <string>

namespace
{
// Holds the traits as strings because they come as C strings, and EXPECT_EQ on two of those would
// compare addresses instead of text.
struct WireType
{
  std::string datatype;
  std::string md5;
  std::string expected_datatype;
  std::string expected_md5;
};
}  // namespace

// A server and a client built from different definitions refuse each other on these sums.
TEST(CalcPiType, WireMessagesMatchPublishedSums)
{
  namespace mt = ros::message_traits;
  const WireType cases[] = {
      {mt::datatype<lesson_actions::CalcPiActionGoal>(), mt::md5sum<lesson_actions::CalcPiActionGoal>(),
       "lesson_actions/CalcPiActionGoal", "4b97bb14d369619614a94de31bc3d5c0"},
      {mt::datatype<lesson_actions::CalcPiActionResult>(), mt::md5sum<lesson_actions::CalcPiActionResult>(),
       "lesson_actions/CalcPiActionResult", "0358443bf12581e1fe58472657ab8192"},
      {mt::datatype<lesson_actions::CalcPiActionFeedback>(), mt::md5sum<lesson_actions::CalcPiActionFeedback>(),
       "lesson_actions/CalcPiActionFeedback", "e39263250120cf1a67552009e876bb8c"},
  };
  for (const WireType& c : cases)
  {
    EXPECT_EQ(c.expected_datatype, c.datatype);
    EXPECT_EQ(c.expected_md5, c.md5) << c.datatype;
  }
  EXPECT_TRUE(mt::hasHeader<lesson_actions::CalcPiActionGoal>());
  EXPECT_TRUE(mt::hasHeader<lesson_actions::CalcPiActionResult>());
  EXPECT_TRUE(mt::hasHeader<lesson_actions::CalcPiActionFeedback>());
}

TEST(CalcPiType, InnerTypesAndDefaults)
{
  namespace mt = ros::message_traits;
  EXPECT_EQ(std::string("lesson_actions/CalcPiGoal"), mt::datatype<lesson_actions::CalcPiGoal>());
  EXPECT_EQ(std::string("lesson_actions/CalcPiResult"), mt::datatype<lesson_actions::CalcPiResult>());
  EXPECT_EQ(std::string("lesson_actions/CalcPiFeedback"), mt::datatype<lesson_actions::CalcPiFeedback>());
  // A goal whose digits are left unset therefore asks for 0 digits, which digits_worker ends with
  // success and an empty text.
  EXPECT_EQ(0, lesson_actions::CalcPiGoal().digits);
  EXPECT_TRUE(lesson_actions::CalcPiResult().pi.empty());
  EXPECT_EQ(0, lesson_actions::CalcPiFeedback().iter);
}

TEST(CalcPiType, FeedbackWireForm)
{
  lesson_actions::CalcPiFeedback fb;
  fb.pi = "3.14";
  fb.iter = 10000;
  // The buffer is sized beforehand because OStream writes into memory it is given and cannot grow
  // it.
  std::vector<uint8_t> buf(ros::serialization::serializationLength(fb));
  ros::serialization::OStream out(buf.data(), buf.size());
  ros::serialization::serialize(out, fb);
  // Four bytes of string length, four characters without a terminator and a four-byte iter make
  // 12; a mismatch ends the case before the indexing below.
  ASSERT_EQ(4u + 4u + 4u, buf.size());
  EXPECT_EQ(4, buf[0]);
  EXPECT_EQ('3', buf[4]);
  EXPECT_EQ(0x10, buf[8]);  // 10000 = 0x2710, little-endian
  EXPECT_EQ(0x27, buf[9]);

  lesson_actions::CalcPiResult empty;
  // An empty string still sends its four-byte length.
  EXPECT_EQ(4u, ros::serialization::serializationLength(empty));
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
