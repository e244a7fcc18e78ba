// Terms per second of digits_worker's loop on a 7-digit goal, beside a bare loop of the same arithmetic (one series
// step and two base-10 logarithms a term, no ROS call), and their ratio. Starts a private ROS master and the real
// digits_worker next to this program, and stops both at the end. Both loops run pinned to the same processor, so that
// the figures compare the loops rather than two processors' load.
#include <actionlib/client/simple_action_client.h>
#include <lesson_actions/CalcPiAction.h>
#include <lesson_actions/calcPi_helper.h>
#include <ros/ros.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <cell_bench/local_ports.h>

extern char** environ;

namespace
{
typedef actionlib::SimpleActionClient<lesson_actions::CalcPiAction> Client;
typedef std::chrono::steady_clock Clock;

const int DIGITS = 7;
const int ROUNDS = 7;

struct LoopFigures
{
  long terms;
  double seconds;
};

/// The server's per-term arithmetic, feedback texts included, with nothing else.
LoopFigures bareLoop(int digits)
{
  const Clock::time_point start = Clock::now();
  double calcPi = 0.0;
  double err = 1.0;
  int32_t iter = 0;
  int32_t validDigits = 0;
  std::string text;
  const double bound = -(static_cast<double>(digits) + 1.0);
  while (std::log10(err) >= bound)
  {
    ++iter;
    err = updatePi(calcPi);
    const bool newDigit = std::log10(err) < -(static_cast<double>(validDigits) + 2.0);
    if (!newDigit && iter % 10000000 != 0)
    {
      continue;
    }
    if (newDigit)
    {
      ++validDigits;
    }
    text = toString(calcPi, validDigits);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (text.size() != static_cast<size_t>(digits + 1))
  {
    std::fprintf(stderr, "bare loop ended with \"%s\"\n", text.c_str());
  }
  return LoopFigures{iter, seconds};
}

/// Time from the goal's activation to its result, and the term count of its last feedback.
LoopFigures serverLoop(Client& client, int digits)
{
  std::atomic<long> lastIter(0);
  Clock::time_point active, done;
  lesson_actions::CalcPiGoal goal;
  goal.digits = digits;
  client.sendGoal(
      goal,
      [&](const actionlib::SimpleClientGoalState&, const lesson_actions::CalcPiResultConstPtr&)
      { done = Clock::now(); },
      [&]() { active = Clock::now(); }, [&](const lesson_actions::CalcPiFeedbackConstPtr& fb) { lastIter = fb->iter; });
  if (!client.waitForResult(ros::Duration(120.0)) || client.getState() != actionlib::SimpleClientGoalState::SUCCEEDED)
  {
    std::fprintf(stderr, "server goal did not succeed\n");
    return LoopFigures{0, 1.0};
  }
  return LoopFigures{lastIter, std::chrono::duration<double>(done - active).count()};
}

pid_t spawn(std::vector<std::string> args)
{
  std::vector<char*> argv;
  for (std::string& a : args)
  {
    argv.push_back(&a[0]);
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
  {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    return 0;
  }
  return pid;
}

void stop(pid_t pid)
{
  if (pid > 0)
  {
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
  }
}

// Starts a ROS master on a free port and points ROS_MASTER_URI at it; its pid, or 0. Another program's XML-RPC server
// may take a port picked first before the master binds it, and would then answer in the master's place: the master
// counts as started once the program that answers on the port is the master, and another port is tried when it is not.
pid_t startMaster()
{
  for (int attempt = 0; attempt < 5; ++attempt)
  {
    const int port = cell_bench::freePort();
    if (port < 0)
    {
      return 0;
    }
    const pid_t pid = spawn({"/usr/bin/rosmaster", "--core", "-p", std::to_string(port)});
    if (pid == 0)
    {
      return 0;
    }
    int answering = 0;
    bool ended = false;
    const Clock::time_point since = Clock::now();
    while (answering == 0 && !(ended = waitpid(pid, nullptr, WNOHANG) == pid) &&
           Clock::now() - since < std::chrono::seconds(20))
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answering = cell_bench::listenerPid(port, "/digits_worker_bench");
    }
    if (answering == pid)
    {
      setenv("ROS_MASTER_URI", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
      return pid;
    }
    if (!ended)
    {
      stop(pid);
    }
    if (answering == 0 && !ended)
    {
      break;  // no answer at all within the bound
    }
    std::fprintf(stderr,
                 "the ROS master did not get port %d: another program answers there or took it; trying "
                 "another\n",
                 port);
  }
  return 0;
}

std::string ownDirectory()
{
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string exe(path, n > 0 ? n : 0);
  return exe.substr(0, exe.rfind('/'));
}

double perSecond(const LoopFigures& f)
{
  return f.terms / f.seconds;
}
}  // namespace

int main(int argc, char** argv)
{
  // The server process inherits the pin; this program only waits while the server's loop runs.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof(one), &one);

  const pid_t masterPid = startMaster();
  if (masterPid == 0)
  {
    std::fprintf(stderr, "the ROS master did not start\n");
    return 1;
  }
  const pid_t workerPid = spawn({ownDirectory() + "/digits_worker", "__name:=digits_worker_bench_server"});

  ros::init(argc, argv, "digits_worker_bench", ros::init_options::NoSigintHandler);
  int status = 0;
  {
    Client client("calcPiAction", true);
    if (!client.waitForServer(ros::Duration(30.0)))
    {
      std::fprintf(stderr, "digits_worker did not come up\n");
      status = 1;
    }
    else
    {
      // Rounds alternate the two loops, so that a change of load between rounds shows in both.
      LoopFigures bestBare{0, 1.0}, bestServer{0, 1.0};
      std::vector<double> ratios;
      for (int round = 0; round < ROUNDS; ++round)
      {
        const LoopFigures bare = bareLoop(DIGITS);
        const LoopFigures server = serverLoop(client, DIGITS);
        ratios.push_back(perSecond(bare) / perSecond(server));
        std::printf("round %d: bare %ld terms in %.3f s, server %ld terms in %.3f s, ratio %.3f\n", round + 1,
                    bare.terms, bare.seconds, server.terms, server.seconds, ratios.back());
        if (perSecond(bare) > perSecond(bestBare))
        {
          bestBare = bare;
        }
        if (perSecond(server) > perSecond(bestServer))
        {
          bestServer = server;
        }
      }
      std::sort(ratios.begin(), ratios.end());
      std::printf("%d-digit goal, best of %d rounds\n", DIGITS, ROUNDS);
      std::printf("bare loop:   %.4g terms/s (%.2f ns a term)\n", perSecond(bestBare), 1e9 / perSecond(bestBare));
      std::printf("server loop: %.4g terms/s (%.2f ns a term)\n", perSecond(bestServer), 1e9 / perSecond(bestServer));
      // Under a changing load the median of the paired rounds is the steadier figure.
      std::printf(
          "server/bare time per term: %.3f median of the rounds, %.3f best against best (target at most 1.15)\n",
          ratios[ratios.size() / 2], perSecond(bestBare) / perSecond(bestServer));
    }
  }
  ros::shutdown();
  stop(workerPid);
  stop(masterPid);
  return status;
}
