#include <collision_avoidance_pick_and_place/GetTargetPose.h>
#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <moveit_msgs/PlanningScene.h>
#include <pthread.h>
#include <ros/network.h>
#include <ros/xmlrpc_manager.h>
#include <unistd.h>
#include <xmlrpcpp/XmlRpcClient.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using collision_avoidance_pick_and_place::GraspActionClient;
using collision_avoidance_pick_and_place::PickAndPlace;
namespace cell = collision_avoidance_pick_and_place;

namespace
{
// Guards the two below: main's object must not go away while an ending is being handled with it
std::mutex ending_mutex;
PickAndPlace* running_cell = nullptr;
bool main_returning = false;

/// Signals that end the node as SIGTERM does: release a held box, then 128 + the signal
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
/// Longest wait for a node that had this node's name before to end [s]: its stop, gripper goal and release
const double PREDECESSOR_TIMEOUT = 15.0;
/// Longest wait for that node to say its process id [s]
const double PREDECESSOR_ANSWER_TIMEOUT = 1.0;

const char* signal_name(int sig)
{
  switch (sig)
  {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGQUIT";
  }
}

/// Every way the node is ended from outside comes here, on a thread of its own
void end_by(const std::string& cause, int code)
{
  std::lock_guard<std::mutex> lock(ending_mutex);
  if (main_returning)
  {
    return;
  }
  ROS_ERROR_STREAM("Ended by " << cause);
  if (running_cell)
  {
    running_cell->end_cycle(code);
  }
  end_process(code);
}

// The ending signals are blocked in every thread and taken here, outside signal context: the release of a held box
// needs the action client, which a shutdown of ROS (the default reaction to SIGINT) would stop first.
void end_on_signal(sigset_t ending)
{
  int sig = 0;
  while (sigwait(&ending, &sig) != 0)
  {
  }
  end_by(signal_name(sig), 128 + sig);
}

// ROS's own answer to a shutdown request from the master (rosnode kill, or a node started under the same name)
// shuts ROS down at once, and the box could no longer be released: it is taken as SIGINT is.
void on_shutdown_request(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
{
  std::string reason;
  if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1 &&
      params[1].getType() == XmlRpc::XmlRpcValue::TypeString)
  {
    reason = static_cast<std::string>(params[1]);
  }
  std::thread(end_by, "a shutdown request from the master (" + reason + ")", 128 + SIGINT).detach();
  result = ros::xmlrpc::responseInt(1, "", 0);
}

/// What a node's XML-RPC server says when asked for its process id
struct PidAnswer
{
  /// Nothing within the timeout: the node is there, but stalled or too busy to say
  bool silent = false;
  /// Its process id; 0 when the call failed (nothing serves at the address any more)
  int pid = 0;
};

/// Asks the node at this XML-RPC address for its process id, waiting at most the timeout [s]
PidAnswer ask_pid(const std::string& uri, double timeout)
{
  PidAnswer answer;
  std::string host;
  uint32_t port = 0;
  if (!ros::network::splitURI(uri, host, port))
  {
    return answer;
  }
  // -1 while the call is under way; it owns what it touches, and may outlive the wait
  auto pid = std::make_shared<std::atomic<int>>(-1);
  const std::string caller = ros::this_node::getName();
  std::thread(
      [pid, host, port, caller]
      {
        XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
        XmlRpc::XmlRpcValue args, result;
        args[0] = caller;
        int found = 0;
        if (client.execute("getPid", args, result) && result.getType() == XmlRpc::XmlRpcValue::TypeArray &&
            result.size() == 3 && result[0].getType() == XmlRpc::XmlRpcValue::TypeInt &&
            static_cast<int>(result[0]) == 1 && result[2].getType() == XmlRpc::XmlRpcValue::TypeInt)
        {
          found = static_cast<int>(result[2]);
        }
        *pid = found;
      })
      .detach();
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(timeout);
  while (*pid < 0 && ros::WallTime::now() < deadline)
  {
    ros::WallDuration(0.01).sleep();
  }
  answer.pid = std::max(0, static_cast<int>(*pid));
  answer.silent = *pid < 0;
  return answer;
}

/// The process of a node on this host that runs under this node's name, before this one registers; 0 for none.
/// A node under this name that does not say its process id ends this one here, before it registers and tells
/// the master to shut that one down: nothing would tell when that one had let go of its box.
int predecessor_pid()
{
  XmlRpc::XmlRpcValue args, response, uri;
  args[0] = ros::this_node::getName();
  args[1] = ros::this_node::getName();
  if (!ros::master::execute("lookupNode", args, response, uri, false) ||
      uri.getType() != XmlRpc::XmlRpcValue::TypeString)
  {
    return 0;
  }
  std::string host;
  uint32_t port = 0;
  if (!ros::network::splitURI(static_cast<std::string>(uri), host, port) || host != ros::network::getHost())
  {
    return 0;
  }
  const PidAnswer answer = ask_pid(static_cast<std::string>(uri), PREDECESSOR_ANSWER_TIMEOUT);
  if (answer.silent)
  {
    ROS_ERROR_STREAM("The node that runs as '" << ros::this_node::getName() << "' at " << static_cast<std::string>(uri)
                                               << " did not answer within " << PREDECESSOR_ANSWER_TIMEOUT
                                               << " s: not starting beside it");
    end_process(cell::EXIT_STEP_FAILED);
  }
  return answer.pid == getpid() ? 0 : answer.pid;
}

bool process_runs(int pid)
{
  // A process that has ended but was not yet waited for by its parent is a zombie: it runs no more
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
  {
    return false;
  }
  const std::size_t end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] != 'Z';
}

/// The node that had this name is told by the master to shut down once this one registers: it stops its motion
/// and lets go of its box first, and this node moves only after it has gone. One that has not gone within the
/// timeout ends this one instead.
void wait_for_predecessor(int pid)
{
  if (pid == 0 || !process_runs(pid))
  {
    return;
  }
  ROS_INFO_STREAM("Waiting for the node that ran as '" << ros::this_node::getName() << "' before (process " << pid
                                                       << ") to end");
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(PREDECESSOR_TIMEOUT);
  while (process_runs(pid))
  {
    if (ros::WallTime::now() >= deadline)
    {
      // It may still hold the box, and let go of it once the arm moves for this node
      ROS_ERROR_STREAM("The node that ran as '" << ros::this_node::getName() << "' before (process " << pid
                                                << ") still runs after " << PREDECESSOR_TIMEOUT
                                                << " s: not starting beside it");
      end_process(cell::EXIT_STEP_FAILED);
    }
    ros::WallDuration(0.05).sleep();
  }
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
  // A place that cannot work is found before the box is lifted
  application.check_place();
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
  for (int sig : ENDING_SIGNALS)
  {
    // One ignored by the starter (nohup) stays ignored: a blocked signal would reach sigwait all the same
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
    {
      sigaddset(&ending, sig);
    }
  }
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread(end_on_signal, ending).detach();

  geometry_msgs::Pose box_pose;
  std::vector<geometry_msgs::Pose> pick_poses, place_poses;

  ros::init(argc, argv, "transfer_cell", ros::init_options::NoSigintHandler);
  const int predecessor = predecessor_pid();
  // Bound before ROS starts its XML-RPC server, which then keeps this answer in place of its own
  ros::XMLRPCManager::instance()->bind("shutdown", on_shutdown_request);
  ros::NodeHandle nh;
  wait_for_predecessor(predecessor);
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
