#include <collision_avoidance_pick_and_place/GetTargetPose.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <moveit_msgs/PlanningScene.h>

using collision_avoidance_pick_and_place::GraspActionClient;
using collision_avoidance_pick_and_place::PickAndPlace;

int main(int argc, char** argv)
{
  geometry_msgs::Pose box_pose;
  std::vector<geometry_msgs::Pose> pick_poses, place_poses;

  ros::init(argc, argv, "transfer_cell");
  ros::NodeHandle nh;
  ros::AsyncSpinner spinner(2);
  spinner.start();

  PickAndPlace application;
  if (!application.config.init())
  {
    ROS_ERROR_STREAM("Parameters not found");
    return 0;
  }
  ROS_INFO_STREAM("Parameters successfully read");

  application.marker_pub = nh.advertise<visualization_msgs::Marker>(application.config.marker_topic_name, 1);
  application.scene_pub = nh.advertise<moveit_msgs::PlanningScene>(application.config.planning_scene_topic_name, 1);
  application.move_group.reset(new moveit::planning_interface::MoveGroup(
      application.config.arm_group_name, boost::shared_ptr<tf::Transformer>(), ros::Duration(0, 0)));
  application.move_group->setPlannerId("RRTConnectkConfigDefault");
  application.planning_client =
      nh.serviceClient<moveit_msgs::GetMotionPlan>(application.config.motion_plan_service_name);
  application.tf_listener.reset(new tf::TransformListener(ros::Duration(tf::Transformer::DEFAULT_CACHE_TIME), true));
  application.recognition_client =
      nh.serviceClient<collision_avoidance_pick_and_place::GetTargetPose>(application.config.recognition_service_name);
  application.grasp_client.reset(new GraspActionClient(nh, application.config.grasp_action_name, true));

  while (ros::ok() && !application.grasp_client->waitForServer(ros::Duration(2.0)))
  {
    ROS_INFO_STREAM("Waiting for grasp action servers");
  }
  if (ros::ok() && !application.recognition_client.waitForExistence(ros::Duration(2.0)))
  {
    ROS_INFO_STREAM("Waiting for service'" << application.config.recognition_service_name << "'");
  }

  application.park_arm();
  application.actuate_tool(false);
  box_pose = application.query_crate_pose();
  pick_poses = application.grab_waypoints(box_pose);
  application.grab_crate(pick_poses, box_pose);
  place_poses = application.drop_waypoints();
  application.drop_crate(place_poses, box_pose);
  application.park_arm();
  return 0;
}
