// Gripper action server for the suction cup: each grasp command switches one digital output of
// the robot controller through its driver's "/set_io_state"; a grasp can be confirmed on one
// output state of the driver's "/io_states".

#include <actionlib/server/action_server.h>
#include <object_manipulation_msgs/GraspHandPostureExecutionAction.h>
#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetIO.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <boost/bind/bind.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

static const int32_t IO_PIN_COUNT = 8;
static const int32_t DEFAULT_SUCTION_COMMAND_PIN = 0;
static const int32_t DEFAULT_SUCTION_STATE_PIN = 1;
static const std::string INPUT_PIN_STATES_TOPIC = "/io_states";
static const std::string SET_OUTPUT_PIN_SERVICE = "/set_io_state";
/// Longest wait of the grasp check for an "/io_states" message, in ROS time and in wall time alike [s]
static const double GRASP_CHECK_TIMEOUT = 2.0;

namespace
{
const char* type_name(const XmlRpc::XmlRpcValue& value)
{
  switch (value.getType())
  {
    case XmlRpc::XmlRpcValue::TypeBoolean:
      return "a bool";
    case XmlRpc::XmlRpcValue::TypeInt:
      return "an integer";
    case XmlRpc::XmlRpcValue::TypeDouble:
      return "a floating-point number";
    case XmlRpc::XmlRpcValue::TypeString:
      return "a string";
    case XmlRpc::XmlRpcValue::TypeArray:
      return "a list";
    case XmlRpc::XmlRpcValue::TypeStruct:
      return "a dictionary";
    default:
      return "a value of another type";
  }
}
}  // namespace

class VacuumToolDriver
{
 public:
  typedef actionlib::ServerGoalHandle<object_manipulation_msgs::GraspHandPostureExecutionAction> GoalHandle;

  explicit VacuumToolDriver(ros::NodeHandle& nh)
      : nh_(nh),
        grasp_action_server_(nh_, "grasp_execution_action",
                             boost::bind(&VacuumToolDriver::action_goal_callback, this, boost::placeholders::_1),
                             boost::bind(&VacuumToolDriver::action_cancel_callback, this, boost::placeholders::_1),
                             false),
        suction_on_output_channel_(DEFAULT_SUCTION_COMMAND_PIN),
        suction_check_output_channel_(DEFAULT_SUCTION_STATE_PIN),
        use_sensor_feedback_(false)
  {
  }

  ~VacuumToolDriver() = default;

  bool init()
  {
    ros::NodeHandle nh;
    const std::string name = ros::this_node::getName();

    set_output_pin_client_ = nh.serviceClient<ur_msgs::SetIO>(SET_OUTPUT_PIN_SERVICE);
    while (!set_output_pin_client_.waitForExistence(ros::Duration(5.0)))
    {
      // a shutdown ends the wait as well; then there is nothing left to wait for
      if (!ros::ok())
      {
        return false;
      }
      ROS_INFO_STREAM(name << ": Waiting for " << SET_OUTPUT_PIN_SERVICE << " to start");
    }

    if (!load_parameters())
    {
      ROS_ERROR_STREAM(name << ": Did not find required ros parameters, exiting");
      return false;
    }
    ROS_INFO_STREAM(name << ": Loaded parameters.");

    if (!validate_pin_indices())
    {
      ROS_ERROR_STREAM(name << ": One or more parameter values are invalid");
      return false;
    }
    return true;
  }

  void start()
  {
    const std::string name = ros::this_node::getName();
    grasp_action_server_.start();
    ROS_INFO_STREAM(name << ": Grasp execution action node started");
  }

 private:
  /// What one known goal value does to the suction output, and the lines it logs
  struct SuctionCommand
  {
    float state;
    const char* accepted;
    const char* succeeded;
    const char* aborted;
  };

  /// Reads the bool `key` into `value`; false when it is not set, or (with a line naming it) holds another type
  static bool read_bool(const ros::NodeHandle& nh, const std::string& key, bool& value)
  {
    XmlRpc::XmlRpcValue found;
    if (!nh.getParam(key, found))
    {
      return false;
    }
    if (found.getType() != XmlRpc::XmlRpcValue::TypeBoolean)
    {
      refuse(nh, key, std::string(type_name(found)) + " is not a bool");
      return false;
    }
    value = static_cast<bool>(found);
    return true;
  }

  /// Reads the integer `key` into `value`; false when it is not set, or (with a line naming it) holds another type
  /// or a number that is not an integer. A floating-point number with an integer value is that integer.
  static bool read_integer(const ros::NodeHandle& nh, const std::string& key, int32_t& value)
  {
    XmlRpc::XmlRpcValue found;
    if (!nh.getParam(key, found))
    {
      return false;
    }
    if (found.getType() == XmlRpc::XmlRpcValue::TypeInt)
    {
      value = static_cast<int>(found);
      return true;
    }
    if (found.getType() != XmlRpc::XmlRpcValue::TypeDouble)
    {
      refuse(nh, key, std::string(type_name(found)) + " is not an integer");
      return false;
    }
    const double number = static_cast<double>(found);
    if (std::floor(number) != number)
    {
      std::ostringstream text;
      text << number << " is not an integer";
      refuse(nh, key, text.str());
      return false;
    }
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    {
      std::ostringstream text;
      text << number << " is beyond the 32-bit integers";
      refuse(nh, key, text.str());
      return false;
    }
    value = static_cast<int32_t>(number);
    return true;
  }

  static void refuse(const ros::NodeHandle& nh, const std::string& key, const std::string& why)
  {
    ROS_ERROR_STREAM(ros::this_node::getName() << ": Parameter '" << nh.resolveName(key) << "' refused: " << why);
  }

  bool load_parameters()
  {
    ros::NodeHandle nh;
    bool found = read_bool(nh, "use_sensor_feedback", use_sensor_feedback_);
    if (found)
    {
      found = read_integer(nh, "suction_on_output_channel", suction_on_output_channel_);
    }
    if (found)
    {
      found = read_integer(nh, "suction_check_output_channel", suction_check_output_channel_);
    }
    return found;
  }

  bool validate_pin_indices()
  {
    ros::NodeHandle nh;
    bool valid = true;
    for (const auto& pin : {std::make_pair("suction_on_output_channel", suction_on_output_channel_),
                            std::make_pair("suction_check_output_channel", suction_check_output_channel_)})
    {
      if (!(static_cast<uint32_t>(pin.second) < static_cast<uint32_t>(IO_PIN_COUNT)))
      {
        std::ostringstream text;
        text << pin.second << " is not a pin from 0 to " << IO_PIN_COUNT - 1;
        refuse(nh, pin.first, text.str());
        valid = false;
      }
    }
    if (!valid)
    {
      return false;
    }
    // the suction output reads on as soon as it is switched, whether or not the vacuum builds up
    if (use_sensor_feedback_ && suction_on_output_channel_ == suction_check_output_channel_)
    {
      ROS_ERROR_STREAM(ros::this_node::getName() << ": The grasp check output " << suction_check_output_channel_
                                                 << " is the suction output itself and cannot confirm a grasp");
      return false;
    }
    return true;
  }

  void action_goal_callback(GoalHandle gh)
  {
    static const SuctionCommand PRE_GRASP_COMMAND = {1.0f, ": Pre-grasp command accepted",
                                                     ": Pre-grasp command succeeded", ": Pre-grasp command aborted"};
    static const SuctionCommand GRASP_COMMAND = {1.0f, ": Grasp command accepted", ": Grasp command succeeded",
                                                 ": Grasp command aborted"};
    static const SuctionCommand RELEASE_COMMAND = {0.0f, ": Release command accepted", ": Release command succeeded",
                                                   ": Release command aborted"};

    const std::string name = ros::this_node::getName();
    ROS_INFO("%s", (name + ": Received grasping goal").c_str());

    ur_msgs::SetIO::Request request;
    ur_msgs::SetIO::Response response;

    typedef object_manipulation_msgs::GraspHandPostureExecutionGoal Goal;
    const int32_t value = gh.getGoal()->goal;
    const SuctionCommand* command = nullptr;
    if (value == Goal::PRE_GRASP)
    {
      command = &PRE_GRASP_COMMAND;
    }
    else if (value == Goal::GRASP)
    {
      command = &GRASP_COMMAND;
    }
    else if (value == Goal::RELEASE)
    {
      command = &RELEASE_COMMAND;
    }

    const std::string id = gh.getGoalID().id;
    {
      std::lock_guard<std::mutex> lock(goals_mutex_);
      // a goal canceled before it was taken up is ended by the cancel callback, with nothing switched
      const bool pending = gh.getGoalStatus().status == actionlib_msgs::GoalStatus::PENDING;
      if (command == nullptr)
      {
        ROS_WARN_STREAM(name + ": Unidentified grasp request, rejecting request");
        if (pending)
        {
          gh.setRejected(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
        }
        return;
      }
      if (!pending)
      {
        return;
      }
      gh.setAccepted("");
      ROS_INFO_STREAM(name + command->accepted);
      switching_goals_.insert(id);
    }

    request.pin = suction_on_output_channel_;
    request.state = command->state;
    // a driver that answers but refuses the new state has not switched the suction either
    const bool switched = set_output_pin_client_.call(request, response) && response.success;
    const bool confirmed = !switched || value != Goal::GRASP || !use_sensor_feedback_ || check_sensor_state();

    // a cancel that came meanwhile cannot take back the request: the goal ends as its command did
    std::lock_guard<std::mutex> lock(goals_mutex_);
    switching_goals_.erase(id);
    if (!switched)
    {
      gh.setAborted(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
      ROS_INFO_STREAM(name + command->aborted);
    }
    else if (!confirmed)
    {
      gh.setAborted(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
      ROS_INFO_STREAM(name + ": Grasp check failed");
    }
    else
    {
      gh.setSucceeded(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
      ROS_INFO_STREAM(name + command->succeeded);
    }
  }

  void action_cancel_callback(GoalHandle gh)
  {
    const std::string name = ros::this_node::getName();
    std::lock_guard<std::mutex> lock(goals_mutex_);
    ROS_INFO_STREAM(name + ": Canceling current grasp action");
    const uint8_t status = gh.getGoalStatus().status;
    if (switching_goals_.count(gh.getGoalID().id) != 0)
    {
      ROS_INFO_STREAM(name + ": Suction output request already sent, the goal ends as its command does");
    }
    else if (status == actionlib_msgs::GoalStatus::RECALLING || status == actionlib_msgs::GoalStatus::PREEMPTING)
    {
      gh.setCanceled(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
      ROS_INFO_STREAM(name + ": Current grasp action has been canceled");
    }
    else
    {
      ROS_INFO_STREAM(name + ": Current grasp action had already ended");
    }
  }

  /// One "/io_states" message, or none once GRASP_CHECK_TIMEOUT has passed on the ROS clock or on the wall clock,
  /// whichever comes first: a simulated clock that stands or runs slowly does not hold the check up
  ur_msgs::IOStatesConstPtr wait_for_io_states()
  {
    ros::CallbackQueue queue;
    ros::NodeHandle nh;
    nh.setCallbackQueue(&queue);
    ur_msgs::IOStatesConstPtr received;
    ros::Subscriber subscriber = nh.subscribe<ur_msgs::IOStates>(
        INPUT_PIN_STATES_TOPIC, 1,
        boost::function<void(const ur_msgs::IOStatesConstPtr&)>([&received](const ur_msgs::IOStatesConstPtr& message)
                                                                { received = message; }));
    const ros::SteadyTime wall_end = ros::SteadyTime::now() + ros::WallDuration(GRASP_CHECK_TIMEOUT);
    // without simulated time the ROS clock is the wall clock, and the steady wall bound alone is the check's bound
    const bool simulated = ros::Time::isSimTime();
    const ros::Time start = ros::Time::now();
    while (!received && ros::ok())
    {
      if (simulated && !start.isZero() && ros::Time::now() - start >= ros::Duration(GRASP_CHECK_TIMEOUT))
      {
        break;
      }
      if (ros::SteadyTime::now() >= wall_end)
      {
        if (simulated && ros::Time::now() == start)
        {
          ROS_WARN_STREAM(ros::this_node::getName()
                          << ": Simulated time does not run (ROS time stood at " << start.toSec()
                          << " s): the grasp check ends after " << GRASP_CHECK_TIMEOUT << " s of wall time");
        }
        break;
      }
      queue.callAvailable(ros::WallDuration(0.01));
    }
    return received;
  }

  /// true when the vacuum is reported on the check output; a missing message or a message without the check
  /// output cannot confirm the grasp
  bool check_sensor_state()
  {
    const ur_msgs::IOStatesConstPtr states = wait_for_io_states();
    const std::string name = ros::this_node::getName();
    if (!states)
    {
      ROS_ERROR_STREAM(name << ": IOStates message not received");
      return false;
    }
    // the driver need not list its outputs in the order of their pins
    std::size_t entries = 0;
    std::size_t set = 0;
    for (const ur_msgs::Digital& output : states->digital_out_states)
    {
      if (static_cast<int32_t>(output.pin) == suction_check_output_channel_)
      {
        ++entries;
        set += output.state ? 1 : 0;
      }
    }
    if (entries == 0)
    {
      ROS_ERROR_STREAM(name << ": IOStates message has no digital output state of pin " << suction_check_output_channel_
                            << ", its digital_out_states hold " << states->digital_out_states.size() << " elements");
      return false;
    }
    if (set != 0 && set != entries)
    {
      ROS_ERROR_STREAM(name << ": IOStates message gives pin " << suction_check_output_channel_ << " " << entries
                            << " digital output states that disagree");
      return false;
    }
    return set != 0;
  }

  ros::NodeHandle nh_;
  actionlib::ActionServer<object_manipulation_msgs::GraspHandPostureExecutionAction> grasp_action_server_;
  ros::ServiceClient set_output_pin_client_;
  int32_t suction_on_output_channel_;
  int32_t suction_check_output_channel_;
  bool use_sensor_feedback_;
  /// Guards the goals' state changes against a cancel handled on another spinner thread
  std::mutex goals_mutex_;
  /// Ids of the goals whose "/set_io_state" request has been sent and whose end is not yet set
  std::set<std::string> switching_goals_;
};

int main(int argc, char** argv)
{
  ros::init(argc, argv, "grasp_execution_action_node");
  ros::AsyncSpinner spinner(4);
  spinner.start();

  ros::NodeHandle nh;
  VacuumToolDriver driver(nh);
  if (!driver.init())
  {
    return 0;
  }
  driver.start();

  ros::waitForShutdown();
  // a goal may still be ending on a spinner thread (its grasp check ends with the shutdown); it uses the driver
  spinner.stop();
  return 0;
}
