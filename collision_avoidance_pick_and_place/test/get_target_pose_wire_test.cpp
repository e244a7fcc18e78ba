/*
 * Checks the generated GetTargetPose types against the ROS wire format in memory, without a node
 * or master. The tests turn messages into byte buffers through serialize, then look at sizes and
 * offsets or read the buffer back through deserialize. Strings and arrays carry a four-byte count
 * before their contents, while fixed fields take their plain width, and the expected sizes are
 * sums of these parts.
 */
#include <collision_avoidance_pick_and_place/GetTargetPose.h>
#include <gtest/gtest.h>
#include <ros/serialization.h>
#include <ros/service_traits.h>

#include <cstring>
#include <string>
#include <vector>

using collision_avoidance_pick_and_place::GetTargetPose;
using collision_avoidance_pick_and_place::GetTargetPoseRequest;
using collision_avoidance_pick_and_place::GetTargetPoseResponse;

namespace
{
template <typename M>
std::vector<uint8_t> serialize(const M& m)
{
  // The buffer is sized up front because OStream writes into memory it does not own and throws
  // when a write passes the end.
  std::vector<uint8_t> buf(ros::serialization::serializationLength(m));
  ros::serialization::OStream out(buf.data(), buf.size());
  ros::serialization::serialize(out, m);
  return buf;
}

// buf is taken by value because IStream needs a pointer to mutable bytes; the message owns its
// data, so it outlives the buffer.
template <typename M>
M deserialize(std::vector<uint8_t> buf)
{
  M m;
  ros::serialization::IStream in(buf.data(), buf.size());
  ros::serialization::deserialize(in, m);
  return m;
}

// memcpy avoids a misaligned read, since counts can start at odd offsets such as 9 or 13. The
// caller must leave four bytes after at, and the value is taken in the host's byte order.
uint32_t readU32(const std::vector<uint8_t>& b, size_t at)
{
  uint32_t v;
  std::memcpy(&v, &b[at], sizeof(v));
  return v;
}

GetTargetPoseRequest taskNodeRequest()
{
  GetTargetPoseRequest req;
  req.world_frame_id = "world_frame";
  req.ar_frame_id = "ar_frame";
  req.box_shape.type = shape_msgs::SolidPrimitive::BOX;
  req.box_shape.dimensions = {0.1, 0.2, 0.3};
  geometry_msgs::Pose p;
  p.position.x = -0.8;
  p.position.y = -0.2;
  p.position.z = 0.1;
  p.orientation.w = 1.0;
  req.exclusion_poses.push_back(p);
  return req;
}
}  // namespace

TEST(GetTargetPose, NamesAndSums)
{
  EXPECT_EQ(std::string("collision_avoidance_pick_and_place/GetTargetPose"),
            ros::service_traits::datatype<GetTargetPose>());
  EXPECT_EQ(std::string("collision_avoidance_pick_and_place/GetTargetPoseRequest"),
            ros::message_traits::datatype<GetTargetPoseRequest>());
  EXPECT_EQ(std::string("collision_avoidance_pick_and_place/GetTargetPoseResponse"),
            ros::message_traits::datatype<GetTargetPoseResponse>());
  // Both halves carry the service's sum, which roscpp compares on connect.
  const std::string sum = ros::service_traits::md5sum<GetTargetPose>();
  EXPECT_EQ(32u, sum.size());
  EXPECT_EQ(sum, ros::service_traits::md5sum<GetTargetPoseRequest>());
  EXPECT_EQ(sum, ros::service_traits::md5sum<GetTargetPoseResponse>());
}

TEST(GetTargetPose, FreshInstanceIsEmpty)
{
  GetTargetPose srv;
  EXPECT_TRUE(srv.request.world_frame_id.empty());
  EXPECT_TRUE(srv.request.ar_frame_id.empty());
  EXPECT_EQ(0, srv.request.box_shape.type);
  EXPECT_TRUE(srv.request.box_shape.dimensions.empty());
  EXPECT_TRUE(srv.request.exclusion_poses.empty());
  EXPECT_FALSE(srv.response.succeeded);
  EXPECT_EQ(0.0, srv.response.target_pose.orientation.w);
}

// The response has only fixed fields: 1 byte for succeeded and 7 doubles for the pose, 1 + 7 * 8 =
// 57, whatever the values.
TEST(GetTargetPose, ResponseIsAlways57Bytes)
{
  GetTargetPoseResponse res;
  EXPECT_EQ(57u, serialize(res).size());
  res.succeeded = true;
  res.target_pose.position.z = 0.25;
  const std::vector<uint8_t> buf = serialize(res);
  ASSERT_EQ(57u, buf.size());
  EXPECT_EQ(1, buf[0]);
  double z;
  // z is the third double after the flag, so it starts at byte 1 + 2 * 8 = 17.
  std::memcpy(&z, &buf[1 + 2 * 8], sizeof(z));
  EXPECT_EQ(0.25, z);
}

TEST(GetTargetPose, TaskNodeRequestSize)
{
  const GetTargetPoseRequest req = taskNodeRequest();
  // Two counted strings, the type byte, counted dimensions (3 * 8 = 24) and one counted pose (7 *
  // 8 = 56): 4 + 11 + 4 + 8 + 1 + 4 + 24 + 4 + 56 = 116 bytes.
  const size_t expected = 4 + req.world_frame_id.size() + 4 + req.ar_frame_id.size() + 1 + 4 + 24 + 4 + 56;
  const std::vector<uint8_t> buf = serialize(req);
  ASSERT_EQ(expected, buf.size());
  EXPECT_EQ(req.world_frame_id.size(), readU32(buf, 0));
  EXPECT_EQ(std::string("world_frame"), std::string(buf.begin() + 4, buf.begin() + 4 + 11));
}

TEST(GetTargetPose, EmptyFieldsAreCountsOfZero)
{
  GetTargetPoseRequest req;
  const std::vector<uint8_t> buf = serialize(req);
  // two empty strings, the type byte, no dimensions, no poses
  ASSERT_EQ(4u + 4u + 1u + 4u + 4u, buf.size());
  EXPECT_EQ(0u, readU32(buf, 0));
  EXPECT_EQ(0u, readU32(buf, 4));
  // Offset 8 holds the type byte, so the dimension count starts at 9 and the pose count at 13.
  EXPECT_EQ(0u, readU32(buf, 9));
  EXPECT_EQ(0u, readU32(buf, 13));
}

TEST(GetTargetPose, RoundTripKeepsEveryField)
{
  GetTargetPoseRequest req = taskNodeRequest();
  req.exclusion_poses[0].orientation.x = 0.5;
  const GetTargetPoseRequest back = deserialize<GetTargetPoseRequest>(serialize(req));
  EXPECT_EQ(req.world_frame_id, back.world_frame_id);
  EXPECT_EQ(req.ar_frame_id, back.ar_frame_id);
  EXPECT_EQ(req.box_shape.type, back.box_shape.type);
  EXPECT_EQ(req.box_shape.dimensions, back.box_shape.dimensions);
  ASSERT_EQ(1u, back.exclusion_poses.size());
  EXPECT_EQ(req.exclusion_poses[0], back.exclusion_poses[0]);

  GetTargetPoseResponse res;
  res.succeeded = true;
  res.target_pose.position.x = 1.5;
  res.target_pose.position.y = -2.25;
  res.target_pose.position.z = 0.125;
  res.target_pose.orientation.z = 0.7071067811865476;
  res.target_pose.orientation.w = 0.7071067811865476;
  const GetTargetPoseResponse rback = deserialize<GetTargetPoseResponse>(serialize(res));
  EXPECT_EQ(res.succeeded, rback.succeeded);
  EXPECT_EQ(res.target_pose, rback.target_pose);
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
