// A service of this type, offered and called across a real master.
#include <collision_avoidance_pick_and_place/GetTargetPose.h>
#include <gtest/gtest.h>
#include <ros/ros.h>

using collision_avoidance_pick_and_place::GetTargetPose;

namespace
{
bool answer(GetTargetPose::Request& req, GetTargetPose::Response& res)
{
  // The answer depends on the request, so success on the client side shows that the string and all
  // three dimensions crossed the connection.
  res.succeeded = req.ar_frame_id == "ar_frame" && req.box_shape.dimensions.size() == 3;
  // back() needs a non-empty vector, hence the guard; for {0.1, 0.1, 0.3} the last entry 0.3 comes
  // back as z.
  res.target_pose.position.z = req.box_shape.dimensions.empty() ? 0.0 : req.box_shape.dimensions.back();
  res.target_pose.orientation.w = 1.0;
  return true;
}
}  // namespace

TEST(GetTargetPoseCall, ServedAndCalledThroughTheMaster)
{
  ros::NodeHandle nh;
  ros::ServiceServer server = nh.advertiseService("target_recognition", answer);
  ros::ServiceClient client = nh.serviceClient<GetTargetPose>("target_recognition");
  ASSERT_TRUE(client.waitForExistence(ros::Duration(10.0)));

  GetTargetPose srv;
  srv.request.world_frame_id = "world_frame";
  srv.request.ar_frame_id = "ar_frame";
  srv.request.box_shape.type = shape_msgs::SolidPrimitive::BOX;
  srv.request.box_shape.dimensions = {0.1, 0.1, 0.3};
  ASSERT_TRUE(client.call(srv));
  EXPECT_TRUE(srv.response.succeeded);
  EXPECT_EQ(0.3, srv.response.target_pose.position.z);
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "get_target_pose_call_test");
  // client.call blocks the test's thread until the reply arrives, so answer has to run on this
  // spinner's thread; without it the call would never return.
  ros::AsyncSpinner spinner(1);
  spinner.start();
  return RUN_ALL_TESTS();
}
