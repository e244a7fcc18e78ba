/*
 * Measures how the planning node copes with several hopeless requests at once. It picks a loopback
 * port, starts a ROS master and the node there as child processes, and waits until the planning
 * service exists. A subscriber on a spinner thread records "/joint_states", first while the node
 * is idle and then while threads call the service in parallel. The order of the setup matters: the
 * master's address goes into the environment before the first fork, and the robot description onto
 * the parameter server before the node starts. On return the node is stopped before the master, as
 * the children are destroyed in reverse order.
 */
#include "node_load_bench.h"

#include <fcntl.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <moveit_msgs/MoveItErrorCodes.h>
#include <netinet/in.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "test_robot.h"

namespace
{
// Monotonic, so durations and time limits do not jump when the system time is set. The gaps in
// "/joint_states" use wall time instead, to be comparable with message stamps.
typedef std::chrono::steady_clock Clock;

double secondsSince(const Clock::time_point& since)
{
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A port nobody listens on just now
int freePort()
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind() lets the kernel pick a free one; getsockname() then tells
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Stays -1 when a step fails, which the caller takes as the sign to skip the benchmark.
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
  {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0)
  {
    close(fd);
  }
  return port;
}

// A program of the workspace, its output into a log file; it ends with this process
class Child
{
 public:
  Child(const std::vector<std::string>& argv, const std::string& log)
  {
    // These pointers borrow the strings of argv. The child has its own copy of that memory after
    // fork(), so they hold until execvp().
    std::vector<char*> args;
    for (const std::string& a : argv)
    {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    // execvp() finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0)
    {
      // Covers the case where the parent dies without running the destructor. The setting outlasts
      // execvp().
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0)
      {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
      execvp(args[0], args.data());
      // Reached only when execvp() fails. _exit() leaves out the exit handlers and buffered output
      // copied from the parent, which would otherwise run or appear twice.
      _exit(127);
    }
  }
  ~Child()
  {
    // After a failed fork() pid_ is -1, and kill(-1, ...) would signal every process this user may
    // signal.
    if (pid_ <= 0)
    {
      return;
    }
    kill(pid_, SIGINT);
    const Clock::time_point since = Clock::now();
    // waitpid() with WNOHANG returns 0 while the child still runs; another value ends the wait. A
    // child that ignores SIGINT for 10 s is killed, and the blocking waitpid() then reaps it so
    // that no zombie stays.
    while (waitpid(pid_, nullptr, WNOHANG) == 0)
    {
      if (secondsSince(since) > 10.0)
      {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool started() const
  {
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
};

// Stamps and arrival times of "/joint_states"
class StateWatch
{
 public:
  // Runs on the spinner's thread while the benchmark's own thread reads the lists, hence the
  // mutex.
  void callback(const sensor_msgs::JointStateConstPtr& msg)
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  // The ends of the window count as well: in a window from 0 to 1 with messages at 0.2, 0.3 and
  // 0.9 the result is 0.6, and with no message at all it is the whole 1.0.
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

moveit_msgs::GetMotionPlan hopelessService(std::size_t goal_sets, double allowed)
{
  moveit::core::RobotState wait(loadCellArm());
  wait.setToDefaultValues("manipulator", "wait");
  moveit_msgs::GetMotionPlan service;
  moveit_msgs::MotionPlanRequest& request = service.request.motion_plan_request;
  request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, wait);
  // Drops the start state that poseRequest() was given: an empty state marked as a diff changes
  // nothing, so the node plans from its own current state.
  request.start_state = moveit_msgs::RobotState();
  request.start_state.is_diff = true;
  request.goal_constraints = hopelessGoalSets(true, goal_sets);
  request.allowed_planning_time = allowed;
  return service;
}
}  // namespace

bool benchPlanningNodeUnderLoad(const NodeLoadCase& load, const std::string& log_dir)
{
  const int port = freePort();
  if (port < 0)
  {
    std::printf("node under load: skipped, no free port for a ROS master\n");
    return false;
  }
  const std::string uri = "http://localhost:" + std::to_string(port);
  // The children inherit the environment at fork(), so this has to come before the first Child.
  setenv("ROS_MASTER_URI", uri.c_str(), 1);
  Child master({"rosmaster", "--core", "-p", std::to_string(port)}, log_dir + "/arm_planning_bench_master.log");
  ros::M_string remappings{{"__master", uri}};
  ros::init(remappings, "arm_planning_bench", ros::init_options::NoSigintHandler | ros::init_options::AnonymousName);
  const Clock::time_point since = Clock::now();
  // The node handle's parameter calls below need a master that answers.
  while (!ros::master::check())
  {
    if (secondsSince(since) > 20.0)
    {
      std::printf("node under load: skipped, the ROS master did not come up\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ros::NodeHandle nh;
  nh.setParam("/robot_description", readDescriptionFile("urdf/cell_arm.urdf"));
  nh.setParam("/robot_description_semantic", readDescriptionFile("config/cell_arm.srdf"));
  Child node({"rosrun", "arm_planning", "arm_planning_node", "__name:=move_group"},
             log_dir + "/arm_planning_bench_node.log");
  const Clock::time_point spawned = Clock::now();
  // The second argument keeps the probe quiet while the service is not there yet.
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
  StateWatch watch;
  // The subscription keeps a plain pointer to watch, so it has to end before watch does; the
  // shutdown at the end sees to that.
  ros::Subscriber sub = nh.subscribe("/joint_states", 100, &StateWatch::callback, &watch);
  ros::AsyncSpinner spinner(1);
  spinner.start();

  // The yardstick: the same topic while the node is idle
  const double idle_since = ros::WallTime::now().toSec();
  std::this_thread::sleep_for(std::chrono::duration<double>(load.idle_seconds));
  double idle_stamp = 0.0, idle_arrival = 0.0;
  // The first 0.2 s are left out: the connection to the publisher may still be coming up, and that
  // wait would count as a gap.
  watch.longestGaps(idle_since + 0.2, ros::WallTime::now().toSec(), idle_stamp, idle_arrival);

  double worst_stamp = 0.0, worst_arrival = 0.0, slowest = 0.0, fastest = INFINITY, extra_worst = 0.0;
  unsigned int wrong_codes = 0;
  for (unsigned int round = 0; round < load.rounds; ++round)
  {
    // Sized before the threads start and not resized after. A thread touches only its own element,
    // so no lock is needed.
    std::vector<moveit_msgs::GetMotionPlan> services(load.requests, hopelessService(load.goal_sets, load.allowed));
    std::vector<double> took(load.requests, 0.0);
    std::vector<std::thread> threads;
    const double busy_since = ros::WallTime::now().toSec();
    for (unsigned int i = 0; i < load.requests; ++i)
    {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back(
          [&, i]
          {
            const Clock::time_point t0 = Clock::now();
            if (!ros::service::call("/plan_kinematic_path", services[i]))
            {
              // A call that failed has no answer; 0 is not TIMED_OUT, so it is counted as a wrong
              // code below.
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
    const Clock::time_point t0 = Clock::now();
    const bool good_ok = ros::service::call("/plan_kinematic_path", good) &&
                         good.response.motion_plan_response.error_code.val == moveit_msgs::MoveItErrorCodes::SUCCESS;
    extra_worst = std::max(extra_worst, secondsSince(t0));
    wrong_codes += good_ok ? 0 : 1;
    // The answers and times may be read only once their threads have ended.
    for (std::thread& t : threads)
    {
      t.join();
    }
    const double busy_until = ros::WallTime::now().toSec();
    for (unsigned int i = 0; i < load.requests; ++i)
    {
      slowest = std::max(slowest, took[i]);
      fastest = std::min(fastest, took[i]);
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
  // Stops the callbacks while watch still exists and the master still runs.
  sub.shutdown();
  spinner.stop();
  ros::shutdown();
  // Only the error codes decide the result; times and gaps are printed but not judged.
  return wrong_codes == 0;
}
