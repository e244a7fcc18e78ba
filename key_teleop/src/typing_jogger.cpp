// Jogs the six arm joints from single key presses in a raw-mode terminal and publishes the commanded
// positions on "/joint_states".
#include <errno.h>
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
#include <string>

#include "key_teleop/jog_keys.h"

static int kfd = 0;
static struct termios cooked;
static struct termios raw;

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
    stopRobot();
  }

  ~KeyboardTeleopNode() {}

  void keyboardLoop();

  void stopRobot()
  {
    cmdjs_.header.stamp = ros::Time::now();
    pub_.publish(cmdjs_);
  }
};

void KeyboardTeleopNode::keyboardLoop()
{
  bool dirty = false;
  const std::array<double, key_teleop::JOINT_COUNT> steps = {{v_j1, v_j2, v_j3, v_j4, v_j5, v_j6}};

  // Keys act at once and are not echoed; signal characters stay active so Ctrl-C still ends the node.
  tcgetattr(kfd, &cooked);
  raw = cooked;
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VEOL] = 1;
  raw.c_cc[VEOF] = 2;
  tcsetattr(kfd, TCSANOW, &raw);

  puts("Reading from keyboard");
  puts("Use \"q,w, a,s, z,x, e,r, d,f, c,v\" keys to control the robot");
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

    dirty = key_teleop::applyJogKey(c, steps, cmdjs_.position);

    cmdjs_.header.stamp = ros::Time::now();
    pub_.publish(cmdjs_);
  }
}

namespace
{
std::atomic<bool> signal_waiter_done(false);

// Ctrl-C and SIGTERM are blocked in every thread and taken here, outside signal context, so they can shut
// ROS down and let main restore the terminal on its orderly end. Only a request, carried out by ROS's own poll
// thread as its own interrupt handler's is: a shutdown run from here while ROS is still starting (waiting for
// the master, say) tears down what the start is using.
void waitForEndSignals(sigset_t ending)
{
  while (!signal_waiter_done)
  {
    int sig = 0;
    if (sigwait(&ending, &sig) != 0)
    {
      return;
    }
    // The start of ROS drops a request made before it, so it is repeated until ROS takes it up.
    while (!signal_waiter_done && !ros::isShuttingDown())
    {
      ros::requestShutdown();
      ros::WallDuration(0.05).sleep();
    }
  }
}
}  // namespace

int main(int argc, char** argv)
{
  // Blocked before any thread exists, so every thread ROS starts inherits the mask.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  boost::thread signal_waiter(waitForEndSignals, ending);

  ros::init(argc, argv, "tbk", ros::init_options::NoSigintHandler | ros::init_options::AnonymousName);
  KeyboardTeleopNode tbk;

  boost::thread t(boost::bind(&KeyboardTeleopNode::keyboardLoop, &tbk));

  ros::spin();

  t.interrupt();
  t.join();
  tbk.stopRobot();
  tcsetattr(kfd, TCSANOW, &cooked);

  signal_waiter_done = true;
  pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();

  return 0;
}
