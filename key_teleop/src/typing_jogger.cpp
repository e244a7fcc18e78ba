// Jogs the six arm joints from single key presses in a raw-mode terminal and publishes the commanded
// positions on "/joint_states".
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/thread/thread.hpp>
#include <mutex>
#include <string>

#include "key_teleop/jog_keys.h"
#include "key_teleop/jog_limits.h"

static int kfd = 0;
static struct termios cooked;
static struct termios raw;

namespace
{
// The keyboard thread switches the terminal when jogging starts, the signal thread on a stop and a continue,
// main at the end: one at a time.
std::mutex terminal_mutex;
// `cooked` holds the terminal's own settings and jogging wants `raw` in force
bool jogging = false;
bool raw_in_force = false;

// With terminal_mutex held: takes the terminal's present settings as the ones to restore, then jogs.
void enterRawMode()
{
  if (tcgetattr(kfd, &cooked) != 0)
  {
    return;  // no terminal: nothing to switch or restore
  }
  raw = cooked;
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VEOL] = 1;
  raw.c_cc[VEOF] = 2;
  tcsetattr(kfd, TCSANOW, &raw);
  jogging = raw_in_force = true;
}

// With terminal_mutex held
void restoreTerminal()
{
  if (raw_in_force)
  {
    tcsetattr(kfd, TCSANOW, &cooked);
    raw_in_force = false;
  }
}

// After a continue, or a stop that did not happen: jogging again, but only from the foreground, since a
// background process that sets the terminal is stopped for it.
void resumeRawMode()
{
  std::lock_guard<std::mutex> lock(terminal_mutex);
  if (jogging && !raw_in_force && tcgetpgrp(kfd) == getpgrp())
  {
    enterRawMode();
  }
}
}  // namespace

class KeyboardTeleopNode
{
 private:
  double v_j1;
  double v_j2;
  double v_j3;
  double v_j4;
  double v_j5;
  double v_j6;
  ros::NodeHandle n_;
  ros::Publisher pub_;
  sensor_msgs::JointState cmdjs_;
  key_teleop::JointLimitTable limits_;
  // What the joints stop at, for the operator; empty when only the key windows stop them
  std::string limitsLine_;

  // Whatever shows the jogged arm (tf, rviz) would otherwise show it past the limits of its description, since
  // some key windows reach beyond them.
  void loadJointLimits()
  {
    limits_ = key_teleop::noJointLimits();
    if (!n_.hasParam("robot_description"))
    {
      return;
    }
    std::string xml, summary, error = "not a text";
    if (n_.getParam("robot_description", xml) && key_teleop::readJointLimits(xml, cmdjs_.name, limits_, summary, error))
    {
      limitsLine_ = "Joints stop at the limits of robot_description: " + summary;
      return;
    }
    fprintf(stderr, "robot_description not used: %s; the joints stop only at the key windows\n", error.c_str());
  }

 public:
  KeyboardTeleopNode() : v_j1(0.02), v_j2(0.02), v_j3(0.02), v_j4(0.05), v_j5(0.05), v_j6(0.05), n_()
  {
    pub_ = n_.advertise<sensor_msgs::JointState>("/joint_states", 1000);
    cmdjs_.name.clear();
    for (std::size_t i = 1; i <= key_teleop::JOINT_COUNT; ++i)
    {
      cmdjs_.name.push_back("joint_" + std::to_string(i));
    }
    cmdjs_.position.clear();
    cmdjs_.position.resize(key_teleop::JOINT_COUNT, 0.0);
    loadJointLimits();
    stopRobot();
  }

  ~KeyboardTeleopNode() {}

  void keyboardLoop();

  void stopRobot()
  {
    cmdjs_.header.stamp = ros::Time::now();
    // a shutdown that came while ROS was starting leaves the publisher invalid, and publishing on it is a
    // fault that an assertion-checked build stops for
    if (pub_)
    {
      pub_.publish(cmdjs_);
    }
  }
};

void KeyboardTeleopNode::keyboardLoop()
{
  bool dirty = false;
  const std::array<double, key_teleop::JOINT_COUNT> steps = {{v_j1, v_j2, v_j3, v_j4, v_j5, v_j6}};

  // Keys act at once and are not echoed; signal characters stay active so Ctrl-C still ends the node.
  {
    std::lock_guard<std::mutex> lock(terminal_mutex);
    enterRawMode();
  }

  puts("Reading from keyboard");
  puts("Use \"q,w, a,s, z,x, e,r, d,f, c,v\" keys to control the robot");
  if (!limitsLine_.empty())
  {
    puts(limitsLine_.c_str());
  }
  fflush(stdout);

  struct pollfd ufd;
  ufd.fd = kfd;
  ufd.events = POLLIN;

  for (;;)
  {
    boost::this_thread::interruption_point();

    const int num = poll(&ufd, 1, 250);
    if (num < 0)
    {
      perror("poll():");
      return;
    }
    if (num == 0)
    {
      if (dirty)
      {
        stopRobot();
        dirty = false;
      }
      continue;
    }

    char c = 0;
    const ssize_t got = read(kfd, &c, 1);
    if (got < 0)
    {
      perror("read():");
      return;
    }
    if (got == 0)
    {
      // Without this, poll reports the closed input as readable forever and the loop would spin.
      fputs("read(): end of input, no more keys are read\n", stderr);
      return;
    }

    dirty = key_teleop::applyJogKey(c, steps, cmdjs_.position, limits_);

    // every byte publishes the state stamped now, as a stop does
    stopRobot();
  }
}

namespace
{
std::atomic<bool> signal_waiter_done(false);

// Lets `sig` take its default action, a stop or the end of the process, as if it had never been blocked.
void takeDefaultAction(int sig)
{
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  signal(sig, SIG_DFL);
  raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // back here after a stop, once continued
  pthread_sigmask(SIG_BLOCK, &only, nullptr);
}

// The signals that concern the terminal are blocked in every thread and taken here, outside signal context,
// where locks and ROS calls are allowed. Ctrl-C, SIGTERM and SIGHUP only request the shutdown that lets main
// restore the terminal on its orderly end; the request is carried out by ROS's own poll thread, as its own
// interrupt handler's is: a shutdown run from here while ROS is still starting (waiting for the master, say)
// tears down what the start is using. A stop (Ctrl-Z) gives the terminal back before it happens and a continue
// takes it again; Ctrl-\ gives it back and ends the process at once, as the signal means.
void waitForSignals(sigset_t taken)
{
  bool shutdown_wanted = false;
  while (!signal_waiter_done)
  {
    // The start of ROS drops a request made before it, so it is repeated until ROS takes it up.
    if (shutdown_wanted && ros::isShuttingDown())
    {
      shutdown_wanted = false;
    }
    int sig = 0;
    if (shutdown_wanted)
    {
      ros::requestShutdown();
      const struct timespec retry = {0, 50 * 1000 * 1000};
      sig = sigtimedwait(&taken, nullptr, &retry);
      if (sig < 0)
      {
        continue;
      }
    }
    else if (sigwait(&taken, &sig) != 0)
    {
      return;
    }

    if (sig == SIGTSTP)
    {
      {
        std::lock_guard<std::mutex> lock(terminal_mutex);
        restoreTerminal();
      }
      takeDefaultAction(SIGTSTP);
      // also when the stop did not happen, as in a process group that no shell would continue
      resumeRawMode();
    }
    else if (sig == SIGCONT)
    {
      resumeRawMode();
    }
    else if (sig == SIGQUIT)
    {
      {
        std::lock_guard<std::mutex> lock(terminal_mutex);
        jogging = false;
        restoreTerminal();
      }
      takeDefaultAction(SIGQUIT);
    }
    else
    {
      shutdown_wanted = true;
    }
  }
}
}  // namespace

int main(int argc, char** argv)
{
  // Started without standard input, the first descriptor ROS opens would take its number and the keyboard loop
  // would read that connection's bytes as keys; /dev/null takes the place instead, an input that ends at once.
  if (fcntl(kfd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDONLY) != kfd)
  {
    perror("open(/dev/null):");
    return 1;
  }

  // Blocked before any thread exists, so every thread ROS starts inherits the mask.
  sigset_t taken;
  sigemptyset(&taken);
  // A continue, ignored or not, only takes the terminal back in the foreground; it is also what wakes the signal
  // thread at the end, so it is always taken.
  sigaddset(&taken, SIGCONT);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
  {
    // one ignored by whoever started us stays ignored (nohup, a background job of a shell without job
    // control): a blocked signal is kept for sigwait even when ignored
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
    {
      continue;
    }
    sigaddset(&taken, sig);
  }
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  boost::thread signal_waiter(waitForSignals, taken);

  ros::init(argc, argv, "tbk", ros::init_options::NoSigintHandler | ros::init_options::AnonymousName);
  KeyboardTeleopNode tbk;

  boost::thread t(boost::bind(&KeyboardTeleopNode::keyboardLoop, &tbk));

  ros::spin();

  t.interrupt();
  t.join();
  tbk.stopRobot();
  {
    std::lock_guard<std::mutex> lock(terminal_mutex);
    jogging = false;
    restoreTerminal();
  }

  signal_waiter_done = true;
  pthread_kill(signal_waiter.native_handle(), SIGCONT);
  signal_waiter.join();

  return 0;
}
