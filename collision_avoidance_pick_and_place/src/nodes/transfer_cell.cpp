#include <collision_avoidance_pick_and_place/GetTargetPose.h>
#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <moveit_msgs/PlanningScene.h>
#include <pthread.h>

#include <csignal>
#include <mutex>
#include <thread>

using collision_avoidance_pick_and_place::GraspActionClient;
using collision_avoidance_pick_and_place::PickAndPlace;
namespace cell = collision_avoidance_pick_and_place;

namespace
{
// Guards the two below: main's object must not go away while a signal is being handled with it
std::mutex ending_mutex;
PickAndPlace* running_cell = nullptr;
bool main_returning = false;

// SIGINT and SIGTERM are blocked in every thread and taken here, outside signal context: the release of a held
// box needs the action client, which a shutdown of ROS (the default reaction to SIGINT) would stop first.
void end_on_signal(sigset_t ending)
{
  int sig = 0;
  while (sigwait(&ending, &sig) != 0)
  {
  }
  std::lock_guard<std::mutex> lock(ending_mutex);
  if (main_returning)
  {
    return;
  }
  ROS_ERROR_STREAM("Ended by " << (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  if (running_cell)
  {
    running_cell->end_cycle(128 + sig);
  }
  end_process(128 + sig);
}

int run(PickAndPlace& application, ros::NodeHandle& nh, geometry_msgs::Pose& box_pose,
        std::vector<geometry_msgs::Pose>& pick_poses, std::vector<geometry_msgs::Pose>& place_poses)
{
  if (!application.config.init())
  {
    ROS_ERROR_STREAM("Parameters not found");
    return cell::EXIT_BAD_CONFIGURATION;
  }
  // A value that cannot work is found here, not after the box was lifted
  if (!application.config.values_usable())
  {
    return cell::EXIT_BAD_CONFIGURATION;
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
  return cell::EXIT_CYCLE_DONE;
}
}  // namespace

int main(int argc, char** argv)
{
  // Blocked before any thread exists, so that every thread ROS starts inherits the mask
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread(end_on_signal, ending).detach();

  geometry_msgs::Pose box_pose;
  std::vector<geometry_msgs::Pose> pick_poses, place_poses;

  ros::init(argc, argv, "transfer_cell", ros::init_options::NoSigintHandler);
  ros::NodeHandle nh;
  ros::AsyncSpinner spinner(2);
  spinner.start();

  PickAndPlace application;
  {
    std::lock_guard<std::mutex> lock(ending_mutex);
    running_cell = &application;
  }
  const int code = application.guard_cycle([&] { return run(application, nh, box_pose, pick_poses, place_poses); });
  {
    std::lock_guard<std::mutex> lock(ending_mutex);
    main_returning = true;
  }
  return code;
}
