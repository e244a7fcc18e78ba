/*
 * Measures a running planning node from outside, through its service and a topic, on a ROS master
 * started for the purpose. benchPlanningNode brings up the master, the parameters and the node in
 * that order, watches the joint states while the node idles, loads it with rounds of simultaneous
 * requests, then with large attached bodies, and last interrupts it. Joint states arrive on a
 * spinner thread and meet the main thread in StateWatch; calls that must overlap run on threads of
 * their own, joined before their results are read. Unexpected error codes make the result false,
 * while timings are only printed.
 */
#include "node_load_bench.h"

#include <moveit_msgs/GetMotionPlan.h>
#include <moveit_msgs/MoveItErrorCodes.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <cell_bench/local_ports.h>

#include "child_process.h"
#include "large_requests.h"
#include "test_robot.h"

namespace
{
typedef std::chrono::steady_clock Clock;

double secondsSince(const Clock::time_point& since)
{
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Starts a ROS master on a free port, logging to log; its URI, or "" when none came up. Another program's XML-RPC
// server may take a port picked first before the master binds it, and would then answer in the master's place: the
// master counts as started once the program that answers on the port is the master, and another port is tried when
// it is not.
std::string startMaster(std::unique_ptr<ChildProcess>& master, const std::string& log)
{
  for (int attempt = 0; attempt < 5; ++attempt)
  {
    const int port = cell_bench::freePort();
    if (port < 0)
    {
      return "";
    }
    master.reset(new ChildProcess({"rosmaster", "--core", "-p", std::to_string(port)}, log));
    // 0 stands for no answer yet, and another value ends the wait. Waiting also ends once the
    // master has exited, which waitid reports through si_pid, or after 20 s.
    int answering = 0;
    siginfo_t ended{};
    const Clock::time_point since = Clock::now();
    // WNOWAIT: the process stays for ChildProcess to reap
    while (answering == 0 && waitid(P_PID, master->pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           ended.si_pid == 0 && secondsSince(since) < 20.0)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answering = cell_bench::listenerPid(port, "/arm_planning_bench");
    }
    if (answering == master->pid())
    {
      return "http://127.0.0.1:" + std::to_string(port);
    }
    // Dropped before any other way out, so that master is empty whenever the function gives back
    // an empty URI.
    master.reset();
    // Silence from a process that still runs ends the search; a foreign answer or a master that
    // has exited leads to the next of the five attempts.
    if (answering == 0 && ended.si_pid == 0)
    {
      return "";  // no answer at all within the bound
    }
    std::printf(
        "node under load: the ROS master did not get port %d: another program answers there or took it; "
        "trying another\n",
        port);
  }
  return "";
}

// Stamps and arrival times of "/joint_states"
class StateWatch
{
 public:
  void callback(const sensor_msgs::JointStateConstPtr& msg)
  {
    // The spinner thread appends here while the main thread reads, hence the lock on both sides.
    std::lock_guard<std::mutex> lock(mutex_);
    // The window passed to longestGaps is in wall-clock time, so the stamps compare with it only
    // while ROS time follows the wall clock.
    stamps_.push_back(msg->header.stamp.toSec());
    arrivals_.push_back(ros::WallTime::now().toSec());
  }
  /// The longest time without a message between the two wall-clock times, by stamps and by arrivals [s]
  void longestGaps(double since, double until, double& by_stamp, double& by_arrival)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    by_stamp = longest(stamps_, since, until);
    by_arrival = longest(arrivals_, since, until);
  }

 private:
  // Counts both ends of the window as if a message had come there. Between 10.0 and 12.0 the times
  // 10.5, 10.52 and 11.0 give gaps of 0.5, 0.02 and 0.48, and the silence up to 12.0 makes the
  // result 1.0. With no time inside the window the result is its whole length.
  static double longest(const std::vector<double>& times, double since, double until)
  {
    double last = since;
    double gap = 0.0;
    for (double t : times)
    {
      if (t >= since && t <= until)
      {
        gap = std::max(gap, t - last);
        last = t;
      }
    }
    return std::max(gap, until - last);
  }

  std::mutex mutex_;
  std::vector<double> stamps_;
  std::vector<double> arrivals_;
};

struct Answer
{
  // Stays 0 when the call fails, which is none of the codes the benchmark expects, so a lost
  // answer counts as a wrong one.
  int code = 0;
  double seconds = 0.0;
  double planning_time = 0.0;
};

// Blocks until the call returns and takes the time around all of it, transport included. The
// service is emptied afterwards, so a caller reads the returned Answer and not the response.
Answer callPlanner(moveit_msgs::GetMotionPlan& service)
{
  Answer answer;
  const Clock::time_point t0 = Clock::now();
  if (ros::service::call("/plan_kinematic_path", service))
  {
    answer.code = service.response.motion_plan_response.error_code.val;
    answer.planning_time = service.response.motion_plan_response.planning_time;
  }
  answer.seconds = secondsSince(t0);
  // A body of a million triangles comes back in the answer's start state
  service = moveit_msgs::GetMotionPlan();
  return answer;
}

void printAnswer(const std::string& what, const Answer& a, double allowed)
{
  std::printf("  %-58s %.3f s = %.2f x the allowance (planning time %.3f s), code %d\n", what.c_str(), a.seconds,
              a.seconds / allowed, a.planning_time, a.code);
}

// Large attached bodies, each with an ordinary request of another client sent while the node works on it, and the
// node's memory before and after; false when an answer had an unexpected code
bool benchLargeBodies(const LargeBodyCase& bodies, pid_t node)
{
  const double before = residentMemoryMb(node);
  std::printf("node, large attached bodies (%.1f s allowed each; target at most 1.2 x + 50 ms), the node at %.0f MB:\n",
              bodies.allowed, before);
  struct Body
  {
    std::string what;
    moveit_msgs::AttachedCollisionObject body;
    int code;
  };
  char beyond[80], within[80], meshes[80], boxes[80];
  std::snprintf(beyond, sizeof(beyond), "a mesh of %zu triangles, beyond the size limit", bodies.beyond_limit);
  std::snprintf(within, sizeof(within), "a mesh of %zu triangles, within it", bodies.within_limit);
  std::snprintf(meshes, sizeof(meshes), "%zu meshes of %zu triangles", bodies.meshes,
                bodies.within_limit / bodies.meshes);
  std::snprintf(boxes, sizeof(boxes), "a body of %zu boxes", bodies.boxes);
  const std::vector<Body> cases{
      {beyond, meshStrip(bodies.beyond_limit), moveit_msgs::MoveItErrorCodes::INVALID_ROBOT_STATE},
      {within, meshStrip(bodies.within_limit), moveit_msgs::MoveItErrorCodes::TIMED_OUT},
      {meshes, meshCloud(bodies.within_limit / bodies.meshes, bodies.meshes), moveit_msgs::MoveItErrorCodes::TIMED_OUT},
      {boxes, boxGrid(bodies.boxes), moveit_msgs::MoveItErrorCodes::SUCCESS}};
  unsigned int wrong_codes = 0;
  for (const Body& c : cases)
  {
    moveit_msgs::GetMotionPlan large = requestCarrying({c.body}, bodies.allowed);
    Answer large_answer;
    // The thread uses large and large_answer by reference, so both are declared outside it and
    // left alone until the join.
    std::thread sender([&] { large_answer = callPlanner(large); });
    // By default 0.3 s of the 1.0 s allowed, which puts the ordinary request inside the time spent
    // on a body that uses up its allowance.
    std::this_thread::sleep_for(std::chrono::duration<double>(bodies.ordinary_after));
    moveit_msgs::GetMotionPlan ordinary = requestCarrying({carriedBox()}, bodies.allowed);
    const Answer ordinary_answer = callPlanner(ordinary);
    sender.join();
    printAnswer(c.what + ":", large_answer, bodies.allowed);
    char after[80];
    std::snprintf(after, sizeof(after), "  another client's 0.1 m box, sent %.1f s after it:", bodies.ordinary_after);
    printAnswer(after, ordinary_answer, bodies.allowed);
    // Within the limit, a mesh may or may not be built in time on a fast machine; boxes may time out on a slow one
    const bool code_ok =
        large_answer.code == c.code || (c.code != moveit_msgs::MoveItErrorCodes::INVALID_ROBOT_STATE &&
                                        (large_answer.code == moveit_msgs::MoveItErrorCodes::SUCCESS ||
                                         large_answer.code == moveit_msgs::MoveItErrorCodes::TIMED_OUT));
    // SUCCESS and TIMED_OUT pass for each other here, but the body beyond the limit passes with
    // its own code alone; a failed call leaves 0 and passes for none.
    wrong_codes += code_ok ? 0 : 1;
    wrong_codes += ordinary_answer.code == moveit_msgs::MoveItErrorCodes::SUCCESS ? 0 : 1;
  }
  // The memory of the requests goes back to the system once they are answered: the free pages of the heaps shortly
  // after the last answer
  double after = residentMemoryMb(node);
  // Samples every half second for about 3 s and stops at the first reading that is no lower: 900,
  // 600, 420, 420 MB gives 420.
  for (const Clock::time_point since = Clock::now(); secondsSince(since) < 3.0;)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = residentMemoryMb(node);
    if (now >= after)
    {
      break;
    }
    after = now;
  }
  std::printf("  the node's memory: %.0f MB before, %.0f MB after (ratio %.2f), %.0f MB at its peak\n", before, after,
              before > 0.0 ? after / before : 0.0, residentMemoryMb(node, "VmHWM"));

  for (double allowed : {0.001, 0.05})
  {
    moveit_msgs::GetMotionPlan unknown = requestCarrying({}, allowed);
    unknown.request.motion_plan_request.goal_constraints[0].position_constraints[0].header.frame_id = "no_frame";
    unknown.request.motion_plan_request.goal_constraints[0].orientation_constraints[0].header.frame_id = "no_frame";
    const Answer a = callPlanner(unknown);
    char what[80];
    std::snprintf(what, sizeof(what), "a goal in a frame tf does not know, %g s allowed:", allowed);
    std::printf("  %-58s %.3f s (planning time %.3f s = %.2f x the allowance), code %d\n", what, a.seconds,
                a.planning_time, a.planning_time / allowed, a.code);
    wrong_codes += a.code == moveit_msgs::MoveItErrorCodes::FRAME_TRANSFORM_FAILURE ? 0 : 1;
  }
  if (wrong_codes > 0)
  {
    std::printf("  %u answers had an unexpected error code\n", wrong_codes);
  }
  return wrong_codes == 0;
}

// An ordinary request whose goal is swapped for sets below the table top, so the planner finds no
// valid solution and works until its time is up.
moveit_msgs::GetMotionPlan hopelessService(std::size_t goal_sets, double allowed)
{
  moveit_msgs::GetMotionPlan service = requestCarrying({}, allowed);
  service.request.motion_plan_request.goal_constraints = hopelessGoalSets(true, goal_sets);
  return service;
}
}  // namespace

// The master is declared first and the node after it: locals are destroyed in reverse, so on every
// way out the node goes before the master it is registered with.
bool benchPlanningNode(const NodeLoadCase& load, const LargeBodyCase& bodies, const std::string& log_dir)
{
  std::unique_ptr<ChildProcess> master;
  const std::string uri = startMaster(master, log_dir + "/arm_planning_bench_master.log");
  if (uri.empty())
  {
    std::printf("node under load: skipped, the ROS master did not come up\n");
    return false;
  }
  // The node started below is told of no master on its command line, so the environment has to
  // name this one before the node is spawned; this process gets the same URI through the
  // remapping.
  setenv("ROS_MASTER_URI", uri.c_str(), 1);
  ros::M_string remappings{{"__master", uri}};
  ros::init(remappings, "arm_planning_bench", ros::init_options::NoSigintHandler | ros::init_options::AnonymousName);
  ros::NodeHandle nh;
  nh.setParam("/robot_description", readDescriptionFile("urdf/cell_arm.urdf"));
  nh.setParam("/robot_description_semantic", readDescriptionFile("config/cell_arm.srdf"));
  ChildProcess node({"rosrun", "arm_planning", "arm_planning_node", "__name:=move_group"},
                    log_dir + "/arm_planning_bench_node.log");
  const Clock::time_point spawned = Clock::now();
  while (!ros::service::exists("/plan_kinematic_path", false) && secondsSince(spawned) < 60.0)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ros::service::exists("/plan_kinematic_path", false))
  {
    std::printf("node under load: skipped, the planning node did not come up (see %s/arm_planning_bench_node.log)\n",
                log_dir.c_str());
    return false;
  }
  // Declared before the subscription and the spinner that lead to it, as the callback is bound to
  // its address.
  StateWatch watch;
  ros::Subscriber sub = nh.subscribe("/joint_states", 100, &StateWatch::callback, &watch);
  // One background thread runs the callbacks, so messages keep being recorded while this thread
  // sleeps or waits for an answer.
  ros::AsyncSpinner spinner(1);
  spinner.start();

  // The yardstick: the same topic while the node is idle
  const double idle_since = ros::WallTime::now().toSec();
  std::this_thread::sleep_for(std::chrono::duration<double>(load.idle_seconds));
  double idle_stamp = 0.0, idle_arrival = 0.0;
  // The first 0.2 s are left out, as the new subscription may still be connecting then;
  // idle_seconds has to be longer than that.
  watch.longestGaps(idle_since + 0.2, ros::WallTime::now().toSec(), idle_stamp, idle_arrival);

  double worst_stamp = 0.0, worst_arrival = 0.0, slowest = 0.0, fastest = INFINITY, extra_worst = 0.0;
  unsigned int wrong_codes = 0;
  for (unsigned int round = 0; round < load.rounds; ++round)
  {
    // Sized in full before a thread starts: the threads hold references to these vectors and each
    // touches its own element only, so no lock is needed.
    std::vector<moveit_msgs::GetMotionPlan> services(load.requests, hopelessService(load.goal_sets, load.allowed));
    std::vector<double> took(load.requests, 0.0);
    std::vector<std::thread> threads;
    const double busy_since = ros::WallTime::now().toSec();
    for (unsigned int i = 0; i < load.requests; ++i)
    {
      // i is captured by value, because the loop changes it while the threads run.
      threads.emplace_back(
          [&, i]
          {
            const Clock::time_point t0 = Clock::now();
            if (!ros::service::call("/plan_kinematic_path", services[i]))
            {
              services[i].response.motion_plan_response.error_code.val = 0;
            }
            took[i] = secondsSince(t0);
          });
    }
    // A good request behind them: it waits for a planning thread
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    moveit::core::RobotState wait(loadCellArm());
    wait.setToDefaultValues("manipulator", "wait");
    moveit_msgs::GetMotionPlan good;
    good.request.motion_plan_request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, wait);
    // Sent 0.1 s after the others: with three requests of 1.0 s on three planning threads it waits
    // about 0.9 s before its own planning begins, and extra_worst takes in both.
    const Clock::time_point t0 = Clock::now();
    const bool good_ok = ros::service::call("/plan_kinematic_path", good) &&
                         good.response.motion_plan_response.error_code.val == moveit_msgs::MoveItErrorCodes::SUCCESS;
    extra_worst = std::max(extra_worst, secondsSince(t0));
    wrong_codes += good_ok ? 0 : 1;
    for (std::thread& t : threads)
    {
      t.join();
    }
    const double busy_until = ros::WallTime::now().toSec();
    for (unsigned int i = 0; i < load.requests; ++i)
    {
      slowest = std::max(slowest, took[i]);
      fastest = std::min(fastest, took[i]);
      // A hopeless request has to use up its allowance; any other code counts as wrong, an early
      // refusal included.
      wrong_codes +=
          services[i].response.motion_plan_response.error_code.val == moveit_msgs::MoveItErrorCodes::TIMED_OUT ? 0 : 1;
    }
    double by_stamp = 0.0, by_arrival = 0.0;
    watch.longestGaps(busy_since, busy_until, by_stamp, by_arrival);
    worst_stamp = std::max(worst_stamp, by_stamp);
    worst_arrival = std::max(worst_arrival, by_arrival);
  }
  std::printf("node, %u x (%zu colliding goals, %.1f s allowed) at once, %u rounds, on 3 planning threads:\n",
              load.requests, load.goal_sets, load.allowed, load.rounds);
  std::printf("  answers in %.3f to %.3f s: %.2f to %.2f x the allowance (target at most 1.2 x + 50 ms)\n", fastest,
              slowest, fastest / load.allowed, slowest / load.allowed);
  std::printf("  a good request sent behind them waited for a thread, answered within %.3f s\n", extra_worst);
  std::printf(
      "  longest /joint_states gap: %.1f ms by stamps, %.1f ms as received; idle yardstick %.1f ms, %.1f ms"
      " (ratio %.2f by stamps; 20 ms period)\n",
      worst_stamp * 1e3, worst_arrival * 1e3, idle_stamp * 1e3, idle_arrival * 1e3,
      idle_stamp > 0.0 ? worst_stamp / idle_stamp : 0.0);
  if (wrong_codes > 0)
  {
    std::printf("  %u answers had an unexpected error code\n", wrong_codes);
  }
  const bool bodies_ok = benchLargeBodies(bodies, node.pid());

  // Last, since it ends the node: SIGINT while it builds the geometry of a large mesh, with a minute allowed
  moveit_msgs::GetMotionPlan large = requestCarrying({meshStrip(bodies.within_limit)}, 60.0);
  std::thread sender([&] { callPlanner(large); });
  std::this_thread::sleep_for(std::chrono::duration<double>(bodies.ordinary_after));
  // The signal goes out while the arguments are evaluated, so the line appears once the node has
  // ended.
  std::printf("node, SIGINT %.1f s after a request with a mesh of %zu triangles (60 s allowed): ended after %.3f s\n",
              bodies.ordinary_after, bodies.within_limit, node.interrupt());
  sender.join();
  sub.shutdown();
  spinner.stop();
  ros::shutdown();
  return wrong_codes == 0 && bodies_ok;
}
