// Steps that need the simulated arm: the carried box in the current state of the planning-group
// interface, and the move to the wait pose.
#include <collision_avoidance_pick_and_place/GetTargetPose.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <algorithm>

#include "task_log_capture.h"
#include "task_marker_recorder.h"

using collision_avoidance_pick_and_place::PickAndPlace;

namespace
{
// The move-group connection is shared by the whole suite, while each test gets a fresh cell_ with
// a newly loaded config. Settings made on the interface, such as the planning time, therefore
// carry over from one test to the next, so tests that check them set their own starting values.
class ArmSteps : public ::testing::Test
{
 protected:
  static void SetUpTestSuite()
  {
    move_group_.reset(new moveit::planning_interface::MoveGroup("manipulator"));
  }
  static void TearDownTestSuite()
  {
    // Frees the interface while ROS is still running; a static pointer left set would be destroyed
    // only after main has returned.
    move_group_.reset();
  }
  void SetUp() override
  {
    // A fatal failure here makes gtest skip the test body, so no test runs with a half-loaded
    // config.
    ASSERT_TRUE(cell_.config.init());
    cell_.move_group = move_group_;
  }

  static boost::shared_ptr<moveit::planning_interface::MoveGroup> move_group_;
  PickAndPlace cell_;
};
boost::shared_ptr<moveit::planning_interface::MoveGroup> ArmSteps::move_group_;

geometry_msgs::Pose box_pose()
{
  geometry_msgs::Pose p;
  p.position.x = 0.6;
  p.position.z = 0.1;
  p.orientation.w = 1.0;
  return p;
}
}  // namespace

TEST_F(ArmSteps, AttachThenDetachStartsFromAFreshState)
{
  moveit_msgs::RobotState attached;
  cell_.mount_payload(true, box_pose(), attached);
  ASSERT_EQ(1u, attached.attached_collision_objects.size());
  const moveit_msgs::AttachedCollisionObject& aco = attached.attached_collision_objects[0];
  EXPECT_EQ(cell_.config.tcp_link_name, aco.link_name);
  EXPECT_EQ(cell_.config.attached_object_link_name, aco.object.id);
  ASSERT_EQ(1u, aco.object.primitives.size());
  EXPECT_EQ(cell_.config.attached_box.primitives[0].dimensions, aco.object.primitives[0].dimensions);
  ASSERT_EQ(1u, aco.object.primitive_poses.size());
  EXPECT_NEAR(cell_.config.tcp_to_box_pose.position.z, aco.object.primitive_poses[0].position.z, 1e-12);
  // Sorted copies are compared, so the names and their number must match but not their order.
  std::vector<std::string> touch(aco.touch_links.begin(), aco.touch_links.end());
  std::sort(touch.begin(), touch.end());
  std::vector<std::string> configured = cell_.config.touch_links;
  std::sort(configured.begin(), configured.end());
  EXPECT_EQ(configured, touch);
  // One name per variable of the robot: the message carries the full joint state beside the box.
  EXPECT_EQ(move_group_->getCurrentState()->getVariableCount(), attached.joint_state.name.size());
  EXPECT_EQ(cell_.config.tcp_link_name, cell_.config.box_marker.header.frame_id);
  EXPECT_EQ(cell_.config.tcp_to_box_pose, cell_.config.box_marker.pose);

  // The pose argument does not enter the state
  moveit_msgs::RobotState attached_again;
  cell_.mount_payload(true, geometry_msgs::Pose(), attached_again);
  EXPECT_EQ(attached.attached_collision_objects, attached_again.attached_collision_objects);

  // The attach changed only that call's copy
  moveit_msgs::RobotState detached;
  // Starts with one entry so that the empty list below must come from the call and not from a new
  // message.
  detached.attached_collision_objects.resize(1);
  cell_.mount_payload(false, geometry_msgs::Pose(), detached);
  EXPECT_TRUE(detached.attached_collision_objects.empty());
  EXPECT_FALSE(move_group_->getCurrentState()->hasAttachedBody(cell_.config.attached_object_link_name));
  EXPECT_EQ(cell_.config.tcp_link_name, cell_.config.box_marker.header.frame_id);
}

TEST_F(ArmSteps, ParkArmMovesToTheWaitPose)
{
  // A value other than 60, so the check at the end shows that park_arm set it.
  move_group_->setPlanningTime(5.0);
  LogCapture info(ros::console::levels::Info);
  cell_.park_arm();
  const std::vector<std::string> lines = info.lines();
  // The outcome is read from the log, and find needs the whole line to be equal.
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Move wait Succeeded"));
  EXPECT_EQ(60.0, move_group_->getPlanningTime());
}

TEST_F(ArmSteps, EmptyPoseListsOnlySetUpTheInterface)
{
  move_group_->setPlanningTime(5.0);
  move_group_->setEndEffectorLink("tcp_frame");
  LogCapture log(ros::console::levels::Info);
  std::vector<geometry_msgs::Pose> none;
  // With no poses there is nothing to move to, so the link, reference frame and planning time must
  // be set without a success or error line being logged.
  cell_.grab_crate(none, box_pose());
  EXPECT_EQ(cell_.config.wrist_link_name, move_group_->getEndEffectorLink());
  EXPECT_EQ(cell_.config.world_frame_id, move_group_->getPoseReferenceFrame());
  EXPECT_EQ(60.0, move_group_->getPlanningTime());
  // Set back so that the next 60.0 comes from drop_crate and not from grab_crate.
  move_group_->setPlanningTime(5.0);
  cell_.drop_crate(none, box_pose());
  EXPECT_EQ(60.0, move_group_->getPlanningTime());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(log.lines(ros::console::levels::Error).empty());
}

namespace
{
bool answer_box(collision_avoidance_pick_and_place::GetTargetPose::Request&,
                collision_avoidance_pick_and_place::GetTargetPose::Response& res)
{
  res.succeeded = true;
  res.target_pose = box_pose();
  return true;
}
}  // namespace

TEST_F(ArmSteps, ClearSceneDeletesTheMarkerAfterAnOptionalDetection)
{
  ros::NodeHandle nh;
  cell_.marker_pub = nh.advertise<visualization_msgs::Marker>(cell_.config.marker_topic_name, 1);
  cell_.recognition_client =
      nh.serviceClient<collision_avoidance_pick_and_place::GetTargetPose>(cell_.config.recognition_service_name);
  ros::ServiceServer server = nh.advertiseService(cell_.config.recognition_service_name, answer_box);
  MarkerRecorder recorder;
  ros::Subscriber sub = nh.subscribe(cell_.config.marker_topic_name, 10, &MarkerRecorder::on_marker, &recorder);
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(5.0);
  // A marker published before the subscriber is connected would be lost. The wait ends after 5 s
  // at the latest, and a missing marker then shows in the count below.
  while (cell_.marker_pub.getNumSubscribers() == 0 && ros::WallTime::now() < deadline)
  {
    ros::WallDuration(0.01).sleep();
  }
  ASSERT_TRUE(cell_.recognition_client.waitForExistence(ros::Duration(5.0)));

  cell_.clear_scene(false);
  // The first call gives one DELETE; the second detects the box, which publishes an ADD, and then
  // deletes: three markers in all.
  cell_.clear_scene(true);
  const std::vector<visualization_msgs::Marker> markers = recorder.wait_for(3);
  ASSERT_EQ(3u, markers.size());
  EXPECT_EQ(visualization_msgs::Marker::DELETE, markers[0].action);
  // No detection has run yet, so the marker still has the tcp link as its frame; the detection
  // then moves it to the world frame, and the last DELETE keeps that.
  EXPECT_EQ(cell_.config.tcp_link_name, markers[0].header.frame_id);
  EXPECT_EQ(visualization_msgs::Marker::ADD, markers[1].action);
  EXPECT_EQ(cell_.config.world_frame_id, markers[1].header.frame_id);
  EXPECT_EQ(visualization_msgs::Marker::DELETE, markers[2].action);
  EXPECT_EQ(cell_.config.world_frame_id, markers[2].header.frame_id);
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "task_arm_test");
  ros::AsyncSpinner spinner(2);
  spinner.start();
  return RUN_ALL_TESTS();
}
