// The running stand-in: requests it applies and refuses, and the outputs it then publishes; and stand-ins of their
// own that refuse settings they cannot run with.

#include <gtest/gtest.h>
#include <ros/ros.h>
#include <ros/topic.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetIO.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

extern char** environ;

namespace
{
bool call(int fun, int pin, float state)
{
  ur_msgs::SetIO srv;
  srv.request.fun = fun;
  srv.request.pin = pin;
  srv.request.state = state;
  EXPECT_TRUE(ros::service::call("/set_io_state", srv));
  return srv.response.success;
}

/// Waits for a message that shows `pin` in `state`; false when none does within the deadline
bool output_reaches(int pin, bool state)
{
  ros::NodeHandle nh;
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(5.0);
  while (ros::WallTime::now() < deadline)
  {
    ur_msgs::IOStatesConstPtr states =
        ros::topic::waitForMessage<ur_msgs::IOStates>("/io_states", nh, ros::Duration(1.0));
    if (states && states->digital_out_states.size() == 8 && states->digital_out_states[pin].state == state)
    {
      return true;
    }
  }
  return false;
}
}  // namespace

TEST(IoSimulatorNode, AppliesDigitalOutputRequests)
{
  ASSERT_TRUE(ros::service::waitForService("/set_io_state", ros::Duration(10.0)));
  EXPECT_TRUE(call(0, 2, 1.0f));
  EXPECT_TRUE(output_reaches(2, true));
  // the vacuum of the launch file's suction cup (command 4, check 6) follows at once
  EXPECT_TRUE(call(1, 4, 1.0f));
  EXPECT_TRUE(output_reaches(6, true));
  EXPECT_TRUE(call(0, 4, 0.0f));
  EXPECT_TRUE(output_reaches(6, false));
  EXPECT_TRUE(call(0, 2, 0.0f));
  EXPECT_TRUE(output_reaches(2, false));
}

TEST(IoSimulatorNode, RefusesRequestsItCannotApply)
{
  ASSERT_TRUE(ros::service::waitForService("/set_io_state", ros::Duration(10.0)));
  EXPECT_FALSE(call(0, 8, 1.0f));
  EXPECT_FALSE(call(0, -1, 1.0f));
  EXPECT_FALSE(call(3, 2, 1.0f));
  EXPECT_FALSE(call(0, 6, 1.0f));
  EXPECT_FALSE(call(0, 3, 0.5f));
  EXPECT_TRUE(output_reaches(3, false));
}

namespace
{
struct RefusedSetting
{
  const char* key;
  XmlRpc::XmlRpcValue value;
  /// The stand-in's only line, with its parameter resolved under "/refused"
  std::string line;
};

XmlRpc::XmlRpcValue list(const std::vector<XmlRpc::XmlRpcValue>& entries)
{
  XmlRpc::XmlRpcValue value;
  value.setSize(static_cast<int>(entries.size()));
  for (size_t k = 0; k < entries.size(); ++k)
  {
    value[static_cast<int>(k)] = entries[k];
  }
  return value;
}

/// Runs a stand-in named "/refused" with `setting` as its one private parameter until it ends; its exit status (-1
/// when it had to be killed) and the lines of its standard error
int runRefused(const RefusedSetting& setting, std::vector<std::string>& lines)
{
  ros::param::del("/refused");
  ros::param::set(std::string("/refused/") + setting.key, setting.value);
  char errPath[] = "/tmp/io_simulator_refused_XXXXXX";
  const int errFd = mkstemp(errPath);
  EXPECT_GE(errFd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  std::string program = IO_SIMULATOR_PATH;
  std::string name = "__name:=refused";
  char* argv[] = {&program[0], &name[0], nullptr};
  setenv("ROSCONSOLE_FORMAT", "${message}", 1);
  pid_t pid = 0;
  EXPECT_EQ(0, posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&actions);
  close(errFd);

  int status = 0;
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(20.0);
  while (waitpid(pid, &status, WNOHANG) != pid)
  {
    if (ros::WallTime::now() > deadline)
    {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    ros::WallDuration(0.01).sleep();
  }
  std::ifstream file(errPath);
  for (std::string line; std::getline(file, line);)
  {
    // without the colour codes around each message
    std::string plain;
    for (size_t k = 0; k < line.size(); ++k)
    {
      if (line[k] != '\x1b')
      {
        plain += line[k];
      }
      else if ((k = line.find('m', k)) == std::string::npos)
      {
        break;
      }
    }
    lines.push_back(plain);
  }
  unlink(errPath);
  return status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
}  // namespace

// A timer's period is a ROS duration, whole nanoseconds up to 2^31 - 1 s: a rate or a start delay beyond that is
// refused, as any other setting the stand-in cannot run with, with exit status 1 and one line.
TEST(IoSimulatorStart, RefusesSettingsItCannotRun)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<RefusedSetting> cases = {
      {"publish_rate", 0.0, "Parameter /refused/publish_rate must be above 0 Hz, not 0"},
      {"publish_rate", nan, "Parameter /refused/publish_rate must be above 0 Hz, not nan"},
      {"publish_rate", 1e-10, "Parameter /refused/publish_rate must be from 4.65661e-10 to 1e+09 Hz, not 1e-10"},
      {"publish_rate", 1e12, "Parameter /refused/publish_rate must be from 4.65661e-10 to 1e+09 Hz, not 1e+12"},
      {"publish_rate", "fast", "Parameter /refused/publish_rate does not have the expected type"},
      // a pin or function code that is not an integer is refused, not rounded to the nearest one
      {"suction_command_pin", 2.6, "Parameter /refused/suction_command_pin must be an integer, not 2.6"},
      {"suction_check_pin", 0.4, "Parameter /refused/suction_check_pin must be an integer, not 0.4"},
      {"suction_command_pin", 1e10, "Parameter /refused/suction_command_pin must be an integer, not 1e+10"},
      {"suction_command_pin", 2.0000001, "Parameter /refused/suction_command_pin must be an integer, not 2.0000001"},
      {"suction_command_pin", "0", "Parameter /refused/suction_command_pin does not have the expected type"},
      {"suction_check_pin", true, "Parameter /refused/suction_check_pin does not have the expected type"},
      {"suction_command_pin", 9, "Unusable vacuum settings: suction command pin 9 is not an output (0 to 7)"},
      {"digital_out_functions", list({0.5, 1.0}),
       "Parameter /refused/digital_out_functions must be a list of function codes (integers from -128 to 127), its "
       "entry 0 is 0.5"},
      {"digital_out_functions", list({1, "2"}),
       "Parameter /refused/digital_out_functions must be a list of function codes (integers from -128 to 127), its "
       "entry 1 is not a number"},
      {"digital_out_functions", list({0, 1.0000001}),
       "Parameter /refused/digital_out_functions must be a list of function codes (integers from -128 to 127), its "
       "entry 1 is 1.0000001"},
      {"digital_out_functions", list({300}),
       "Parameter /refused/digital_out_functions must be a list of function codes (integers from -128 to 127), its "
       "entry 0 is 300"},
      {"digital_out_functions", 1, "Parameter /refused/digital_out_functions does not have the expected type"},
      {"service_start_delay", -1.0, "Parameter /refused/service_start_delay must be 0 s or more, not -1"},
      {"service_start_delay", 1e10, "Parameter /refused/service_start_delay must be at most 2147483647 s, not 1e+10"},
      {"suction_check_pin", 0, "Unusable vacuum settings: suction command and check pin are both 0"},
  };
  for (const RefusedSetting& c : cases)
  {
    std::vector<std::string> lines;
    EXPECT_EQ(1, runRefused(c, lines)) << c.line;
    EXPECT_EQ(std::vector<std::string>{c.line}, lines);
  }
  ros::param::del("/refused");
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "io_simulator_node_test");
  ros::NodeHandle nh;
  return RUN_ALL_TESTS();
}
