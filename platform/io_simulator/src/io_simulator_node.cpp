// Stand-in for the robot controller's I/O driver: "/set_io_state" sets one of eight digital
// outputs, "/io_states" publishes them at a steady rate. A suction cup is simulated on two of
// the outputs: the check output follows the command output after a delay, or never sets.

#include <ros/ros.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetIO.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "io_simulator/io_board.h"

namespace io_simulator
{
static const std::string SET_IO_SERVICE = "/set_io_state";
static const std::string IO_STATES_TOPIC = "/io_states";
/// Longest time a ROS duration holds, and so a timer [s]
static const double LONGEST_DURATION = 2147483647.0;
/// Shortest period a timer can have: a ROS duration counts whole nanoseconds, and a shorter one would be zero [s]
static const double SHORTEST_PERIOD = 1e-9;

namespace
{
/// Leaves `value` at its default when the key is not set; false (with an error line) when the
/// key is set but not as the wanted type
template <typename T>
bool read_param(const ros::NodeHandle& nh, const std::string& key, T& value)
{
  // The order matters: an unset key ends the test at hasParam() and counts as success, so only a
  // key that is set but cannot be converted reaches the error.
  if (!nh.hasParam(key) || nh.getParam(key, value))
  {
    return true;
  }
  ROS_ERROR_STREAM("Parameter " << nh.resolveName(key) << " does not have the expected type");
  return false;
}

bool is_number(const XmlRpc::XmlRpcValue& value)
{
  return value.getType() == XmlRpc::XmlRpcValue::TypeInt || value.getType() == XmlRpc::XmlRpcValue::TypeDouble;
}

/// The number `value` as an integer; false when it is none. A floating-point number counts when it has an integer
/// value: roscpp would round any other one to the nearest integer without a word.
bool read_integer(XmlRpc::XmlRpcValue& value, int& integer)
{
  if (value.getType() == XmlRpc::XmlRpcValue::TypeInt)
  {
    integer = static_cast<int>(value);
    return true;
  }
  const double number = static_cast<double>(value);
  if (std::floor(number) != number || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max())
  {
    return false;
  }
  integer = static_cast<int>(number);
  return true;
}

/// The number in the fewest digits that read back as it: six digits would show 2.0000001 as an integer
std::string text_of(XmlRpc::XmlRpcValue& number)
{
  char text[32];
  const std::to_chars_result end = number.getType() == XmlRpc::XmlRpcValue::TypeInt
                                       ? std::to_chars(text, text + sizeof text, static_cast<int>(number))
                                       : std::to_chars(text, text + sizeof text, static_cast<double>(number));
  return std::string(text, end.ptr);
}

bool read_param(const ros::NodeHandle& nh, const std::string& key, int& value)
{
  XmlRpc::XmlRpcValue found;
  if (!nh.getParam(key, found))
  {
    return true;
  }
  if (!is_number(found))
  {
    ROS_ERROR_STREAM("Parameter " << nh.resolveName(key) << " does not have the expected type");
    return false;
  }
  if (!read_integer(found, value))
  {
    ROS_ERROR_STREAM("Parameter " << nh.resolveName(key) << " must be an integer, not " << text_of(found));
    return false;
  }
  return true;
}

/// A request's function code is a signed byte: a code beyond one can never be requested
bool read_param(const ros::NodeHandle& nh, const std::string& key, std::vector<int>& codes)
{
  XmlRpc::XmlRpcValue found;
  if (!nh.getParam(key, found))
  {
    return true;
  }
  if (found.getType() != XmlRpc::XmlRpcValue::TypeArray)
  {
    ROS_ERROR_STREAM("Parameter " << nh.resolveName(key) << " does not have the expected type");
    return false;
  }
  std::vector<int> read(found.size());
  for (int k = 0; k < found.size(); ++k)
  {
    if (!(is_number(found[k]) && read_integer(found[k], read[k]) && read[k] >= std::numeric_limits<int8_t>::min() &&
          read[k] <= std::numeric_limits<int8_t>::max()))
    {
      ROS_ERROR_STREAM("Parameter " << nh.resolveName(key) << " must be a list of function codes (integers from "
                                    << static_cast<int>(std::numeric_limits<int8_t>::min()) << " to "
                                    << static_cast<int>(std::numeric_limits<int8_t>::max()) << "), its entry " << k
                                    << " is " << (is_number(found[k]) ? text_of(found[k]) : "not a number"));
      return false;
    }
  }
  codes = read;
  return true;
}

// Steady time does not jump when the system clock is adjusted, so the differences between two
// calls stay usable as delays.
double steady_now()
{
  return ros::SteadyTime::now().toSec();
}
}  // namespace

class IoSimulator
{
 public:
  IoSimulator() : private_nh_("~") {}

  /// Reads the settings and starts publishing; false (after an error line) for unusable settings
  bool init()
  {
    std::vector<int> functions = {0, 1};
    VacuumSettings vacuum;
    bool publish_states = true;
    double rate = 10.0;
    double start_delay = 0.0;
    if (!(read_param(private_nh_, "digital_out_functions", functions) &&
          read_param(private_nh_, "suction_command_pin", vacuum.command_pin) &&
          read_param(private_nh_, "suction_check_pin", vacuum.check_pin) &&
          read_param(private_nh_, "vacuum_builds_up", vacuum.builds_up) &&
          read_param(private_nh_, "vacuum_delay", vacuum.delay) &&
          read_param(private_nh_, "publish_io_states", publish_states) &&
          read_param(private_nh_, "publish_rate", rate) && read_param(private_nh_, "service_start_delay", start_delay)))
    {
      return false;
    }
    const std::string problem = validate(vacuum);
    if (!problem.empty())
    {
      ROS_ERROR_STREAM("Unusable vacuum settings: " << problem);
      return false;
    }
    if (!std::isfinite(rate) || rate <= 0.0)
    {
      ROS_ERROR_STREAM("Parameter " << private_nh_.resolveName("publish_rate") << " must be above 0 Hz, not " << rate);
      return false;
    }
    if (1.0 / rate < SHORTEST_PERIOD || 1.0 / rate > LONGEST_DURATION)
    {
      ROS_ERROR_STREAM("Parameter " << private_nh_.resolveName("publish_rate") << " must be from "
                                    << 1.0 / LONGEST_DURATION << " to " << 1.0 / SHORTEST_PERIOD << " Hz, not "
                                    << rate);
      return false;
    }
    if (!std::isfinite(start_delay) || start_delay < 0.0)
    {
      ROS_ERROR_STREAM("Parameter " << private_nh_.resolveName("service_start_delay") << " must be 0 s or more, not "
                                    << start_delay);
      return false;
    }
    if (start_delay > LONGEST_DURATION)
    {
      ROS_ERROR_STREAM("Parameter " << private_nh_.resolveName("service_start_delay") << " must be at most "
                                    << static_cast<int64_t>(LONGEST_DURATION) << " s, not " << start_delay);
      return false;
    }
    board_.reset(new IoBoard(functions, vacuum));

    if (publish_states)
    {
      io_states_pub_ = nh_.advertise<ur_msgs::IOStates>(IO_STATES_TOPIC, 10);
      publish_timer_ = nh_.createSteadyTimer(ros::WallDuration(1.0 / rate), &IoSimulator::publish, this);
      ROS_INFO("Publishing %s at %g Hz", IO_STATES_TOPIC.c_str(), rate);
    }
    else
    {
      ROS_INFO("Not publishing %s", IO_STATES_TOPIC.c_str());
    }
    ROS_INFO("Suction on output %d, vacuum reported on output %d (%s)", vacuum.command_pin, vacuum.check_pin,
             vacuum.builds_up ? "builds up" : "never builds up");

    if (start_delay > 0.0)
    {
      ROS_INFO("Serving %s in %g s", SET_IO_SERVICE.c_str(), start_delay);
      start_timer_ = nh_.createSteadyTimer(
          ros::WallDuration(start_delay), [this](const ros::SteadyTimerEvent&) { start_service(); }, true);
    }
    else
    {
      start_service();
    }
    return true;
  }

 private:
  void start_service()
  {
    set_io_server_ = nh_.advertiseService(SET_IO_SERVICE, &IoSimulator::set_io, this);
    ROS_INFO("Serving %s", SET_IO_SERVICE.c_str());
  }

  bool set_io(ur_msgs::SetIO::Request& request, ur_msgs::SetIO::Response& response)
  {
    const SetOutcome outcome = board_->set_output(request.fun, request.pin, request.state, steady_now());
    response.success = outcome == SetOutcome::APPLIED;
    if (response.success)
    {
      ROS_INFO("Set request fun %d, pin %d, state %g: output %d %s", request.fun, request.pin, request.state,
               request.pin, request.state == 1.0f ? "on" : "off");
    }
    else
    {
      ROS_WARN("Set request fun %d, pin %d, state %g refused: %s", request.fun, request.pin, request.state,
               describe(outcome, request.fun, request.pin, request.state).c_str());
    }
    // A refusal is still an answered call: returning false would make the call itself fail and the
    // client would not receive the response with success unset.
    return true;
  }

  void publish(const ros::SteadyTimerEvent&)
  {
    ur_msgs::IOStates message;
    // One snapshot for the whole message, so the command and check outputs belong to the same
    // moment.
    const std::vector<bool> outputs = board_->outputs(steady_now());
    for (int pin = 0; pin < OUTPUT_COUNT; ++pin)
    {
      // Inputs are not simulated: only the pin is filled in, and the state keeps the message
      // default, false.
      ur_msgs::Digital input;
      input.pin = pin;
      message.digital_in_states.push_back(input);
      ur_msgs::Digital output;
      output.pin = pin;
      output.state = outputs[pin];
      message.digital_out_states.push_back(output);
    }
    io_states_pub_.publish(message);
  }

  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;
  // Declared before the server and the timers, so it is destroyed after the callbacks that use it
  // are gone.
  std::unique_ptr<IoBoard> board_;
  ros::Publisher io_states_pub_;
  ros::ServiceServer set_io_server_;
  ros::SteadyTimer publish_timer_;
  ros::SteadyTimer start_timer_;
};

}  // namespace io_simulator

int main(int argc, char** argv)
{
  ros::init(argc, argv, "io_simulator");
  io_simulator::IoSimulator simulator;
  if (!simulator.init())
  {
    return 1;
  }
  ros::spin();
  return 0;
}
