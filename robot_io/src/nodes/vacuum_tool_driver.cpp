// Gripper action server for the suction cup: each grasp command switches one digital output of
// the robot controller through its driver's "/set_io_state"; a grasp can be confirmed on one
// output state of the driver's "/io_states".

#include <actionlib/server/action_server.h>
#include <object_manipulation_msgs/GraspHandPostureExecutionAction.h>
#include <ros/callback_queue.h>
#include <ros/master.h>
#include <ros/ros.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetIO.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <boost/bind/bind.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iomanip>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "robot_io/grasp_action_queues.h"

static const int32_t IO_PIN_COUNT = 8;
static const int32_t DEFAULT_SUCTION_COMMAND_PIN = 0;
static const int32_t DEFAULT_SUCTION_STATE_PIN = 1;
static const std::string INPUT_PIN_STATES_TOPIC = "/io_states";
static const std::string SET_OUTPUT_PIN_SERVICE = "/set_io_state";
/// Longest wait for "/set_io_state" to answer one request [s]; below the task node's 4 s wait for a goal, so that
/// the task node learns of a stalled driver from the goal's end
static const double IO_ANSWER_TIMEOUT = 3.0;
/// Longest wait of the grasp check for an "/io_states" message, in ROS time and in wall time alike [s]
static const double GRASP_CHECK_TIMEOUT = 2.0;
/// How often the master is asked who serves "/set_io_state" while a request goes unanswered [s]
static const double STALL_LOOKUP_PERIOD = 1.0;
/// Most goals that wait for their turn behind the one being served; a goal beyond them is rejected
static const std::size_t MAX_WAITING_GOALS = 1000;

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

/// `number` in the fewest digits that read back as it: six digits would show 2.0000001 as an integer
std::string number_text(double number)
{
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, number).ptr);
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

  ~VacuumToolDriver()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    goal_arrived_.notify_all();
    io_changed_.notify_all();
    // the goal thread ends once its request is answered or its wait is over; a request under way ends with the
    // shutdown, which drops every service connection
    if (goal_thread_.joinable())
    {
      goal_thread_.join();
    }
    // the stall watcher may start another I/O thread until it ends
    if (stall_thread_.joinable())
    {
      stall_thread_.join();
    }
    if (io_thread_.joinable())
    {
      io_thread_.join();
    }
    for (std::thread& left : left_io_threads_)
    {
      left.join();
    }
  }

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
    io_thread_ = std::thread(&VacuumToolDriver::send_requests, this, io_generation_);
    stall_thread_ = std::thread(&VacuumToolDriver::watch_stalled_requests, this);
    goal_thread_ = std::thread(&VacuumToolDriver::serve_goals, this);
    robot_io::deepen_action_queues(nh_, "grasp_execution_action");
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

  /// A goal that waits for its turn
  struct WaitingGoal
  {
    GoalHandle gh;
    int32_t value;
    const SuctionCommand* command;
  };

  /// One "/set_io_state" request on its way from the goal thread to the I/O thread and back
  struct IoRequest
  {
    ur_msgs::SetIO::Request request;
    bool answered = false;
    /// the driver answered and set the output
    bool switched = false;
    /// its goal has ended without the answer
    bool abandoned = false;
  };

  enum class SwitchResult
  {
    SWITCHED,
    NOT_SWITCHED,
    /// no answer within IO_ANSWER_TIMEOUT
    NO_ANSWER,
    /// not waited for: an earlier request has had no answer for longer than IO_ANSWER_TIMEOUT
    STALLED,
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
      refuse(nh, key, number_text(number) + " is not an integer");
      return false;
    }
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    {
      refuse(nh, key, number_text(number) + " is beyond the 32-bit integers");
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

  // Goals are served one after another on a thread of their own, so that this callback never blocks: a goal
  // subscription whose callback waits drops the goals that arrive meanwhile.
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

    std::lock_guard<std::mutex> lock(mutex_);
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
    if (waiting_goals_.size() >= MAX_WAITING_GOALS)
    {
      ROS_WARN_STREAM(name << ": " << waiting_goals_.size() << " goals wait already, rejecting request");
      if (pending)
      {
        gh.setRejected(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
      }
      return;
    }
    waiting_goals_.push_back(WaitingGoal{gh, value, command});
    goal_arrived_.notify_all();
  }

  void serve_goals()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true)
    {
      goal_arrived_.wait(lock, [this] { return stopping_ || !waiting_goals_.empty(); });
      // after a shutdown no goal can be served, nor its end be published
      if (stopping_ || !ros::ok())
      {
        return;
      }
      const WaitingGoal goal = waiting_goals_.front();
      waiting_goals_.pop_front();
      lock.unlock();
      execute_goal(goal);
      lock.lock();
    }
  }

  void execute_goal(WaitingGoal goal)
  {
    typedef object_manipulation_msgs::GraspHandPostureExecutionGoal Goal;
    const std::string name = ros::this_node::getName();
    GoalHandle& gh = goal.gh;
    const std::string id = gh.getGoalID().id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (gh.getGoalStatus().status != actionlib_msgs::GoalStatus::PENDING)
      {
        return;
      }
      gh.setAccepted("");
      ROS_INFO_STREAM(name + goal.command->accepted);
      switching_goals_.insert(id);
    }

    double stalled_for = 0.0;
    const SwitchResult result = switch_suction(goal.command->state, stalled_for);
    const bool switched = result == SwitchResult::SWITCHED;
    const bool confirmed = !switched || goal.value != Goal::GRASP || !use_sensor_feedback_ || check_sensor_state();

    // a cancel that came meanwhile cannot take back the request: the goal ends as its command did
    std::lock_guard<std::mutex> lock(mutex_);
    switching_goals_.erase(id);
    if (!switched)
    {
      const char* const may_switch = goal.command->state == 1.0f ? " may still switch on" : " may still switch off";
      if (result == SwitchResult::NO_ANSWER)
      {
        ROS_WARN_STREAM(name << ": " << SET_OUTPUT_PIN_SERVICE << " did not answer within " << IO_ANSWER_TIMEOUT
                             << " s: output " << suction_on_output_channel_ << may_switch);
      }
      else if (result == SwitchResult::STALLED)
      {
        ROS_WARN_STREAM(name << ": " << SET_OUTPUT_PIN_SERVICE << " has not answered an earlier request for "
                             << std::fixed << std::setprecision(1) << stalled_for << " s: output "
                             << suction_on_output_channel_ << may_switch);
      }
      gh.setAborted(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
      ROS_INFO_STREAM(name + goal.command->aborted);
    }
    else if (!confirmed)
    {
      gh.setAborted(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
      ROS_INFO_STREAM(name + ": Grasp check failed");
    }
    else
    {
      gh.setSucceeded(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
      ROS_INFO_STREAM(name + goal.command->succeeded);
    }
  }

  /// Hands the request for the suction output to the I/O thread and waits for its answer, IO_ANSWER_TIMEOUT at most.
  /// While an earlier request has had no answer for longer than that, the request only joins the queue and is not
  /// waited for, so that goals sent to a stalled driver end at once instead of one per IO_ANSWER_TIMEOUT; for how
  /// long the earlier request has gone unanswered goes to `stalled_for` [s].
  SwitchResult switch_suction(float state, double& stalled_for)
  {
    std::shared_ptr<IoRequest> io = std::make_shared<IoRequest>();
    io->request.pin = static_cast<int8_t>(suction_on_output_channel_);
    io->request.state = state;
    std::unique_lock<std::mutex> lock(mutex_);
    // a request of an ended goal that still waits need not go out before this one for the same output; so while
    // the driver stalls, requests do not pile up
    for (auto waiting = io_requests_.begin(); waiting != io_requests_.end();)
    {
      if ((*waiting)->abandoned)
      {
        waiting = io_requests_.erase(waiting);
        ++dropped_requests_;
      }
      else
      {
        ++waiting;
      }
    }
    io_requests_.push_back(io);
    io_changed_.notify_all();
    if (io_calling_)
    {
      stalled_for = stalled_call_seconds();
      if (stalled_for >= IO_ANSWER_TIMEOUT)
      {
        io->abandoned = true;
        return SwitchResult::STALLED;
      }
    }
    if (!io_changed_.wait_for(lock, std::chrono::duration<double>(IO_ANSWER_TIMEOUT), [&io] { return io->answered; }))
    {
      io->abandoned = true;
      return SwitchResult::NO_ANSWER;
    }
    return io->switched ? SwitchResult::SWITCHED : SwitchResult::NOT_SWITCHED;
  }

  /// For how long the request under way has gone unanswered [s]; with `mutex_` held and a request under way
  double stalled_call_seconds() const
  {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - io_call_started_).count();
  }

  /// Where the master finds SET_OUTPUT_PIN_SERVICE now; empty when nowhere
  static std::string set_io_provider()
  {
    XmlRpc::XmlRpcValue args, result, payload;
    args[0] = ros::this_node::getName();
    args[1] = SET_OUTPUT_PIN_SERVICE;
    if (!ros::master::execute("lookupService", args, result, payload, false) ||
        payload.getType() != XmlRpc::XmlRpcValue::TypeString)
    {
      return "";
    }
    return payload;
  }

  // While a request has gone unanswered for longer than IO_ANSWER_TIMEOUT, looks every STALL_LOOKUP_PERIOD for
  // another driver serving SET_OUTPUT_PIN_SERVICE (one started in place of a stalled one). The stalled request can
  // no longer reach it, so it is left behind on its thread, which ends with the shutdown at the latest, and the
  // requests after it go to the new driver on a new I/O thread. The master is asked from here, never from the goal
  // thread, which a master that stalls as well would hold up.
  void watch_stalled_requests()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_)
    {
      if (!io_calling_)
      {
        io_changed_.wait(lock);
        continue;
      }
      const auto stalls_at = io_call_started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    std::chrono::duration<double>(IO_ANSWER_TIMEOUT));
      if (std::chrono::steady_clock::now() < stalls_at)
      {
        io_changed_.wait_until(lock, stalls_at);
        continue;
      }
      lock.unlock();
      const std::string serving = set_io_provider();
      lock.lock();
      // the request may have been answered meanwhile and another one be under way; one whose driver is not known
      // yet has not gone out, as its look-up waits for the master
      if (!stopping_ && io_calling_ && stalled_call_seconds() >= IO_ANSWER_TIMEOUT && !io_call_provider_.empty() &&
          !serving.empty() && serving != io_call_provider_)
      {
        ROS_WARN_STREAM(ros::this_node::getName()
                        << ": " << SET_OUTPUT_PIN_SERVICE << " is served by " << serving << " now; the request to "
                        << io_call_provider_ << ", unanswered for " << std::fixed << std::setprecision(1)
                        << stalled_call_seconds()
                        << " s, is left behind and the requests after it go to the new driver");
        ++io_generation_;
        io_calling_ = false;
        left_io_threads_.push_back(std::move(io_thread_));
        io_thread_ = std::thread(&VacuumToolDriver::send_requests, this, io_generation_);
        continue;
      }
      io_changed_.wait_for(lock, std::chrono::duration<double>(STALL_LOOKUP_PERIOD), [this] { return stopping_; });
    }
  }

  // One thread sends every request, in the order the goals made them: a driver that stalls and then answers
  // again applies them in that order, so the output ends as the last goal set it. A thread whose request was left
  // behind (`generation` is no longer the current one) ends once that request is answered.
  void send_requests(unsigned generation)
  {
    const std::string name = ros::this_node::getName();
    std::unique_lock<std::mutex> lock(mutex_);
    while (true)
    {
      io_changed_.wait(
          lock, [this, generation] { return stopping_ || generation != io_generation_ || !io_requests_.empty(); });
      if (stopping_ || generation != io_generation_)
      {
        return;
      }
      if (dropped_requests_ != 0)
      {
        ROS_INFO_STREAM(name << ": " << dropped_requests_ << " requests of ended goals for output "
                             << suction_on_output_channel_ << " are not sent, a later request follows them");
        dropped_requests_ = 0;
      }
      const std::shared_ptr<IoRequest> io = io_requests_.front();
      io_requests_.pop_front();
      io_calling_ = true;
      io_call_started_ = std::chrono::steady_clock::now();
      io_call_provider_.clear();
      io_changed_.notify_all();
      lock.unlock();
      // the call looks the service up as well; a driver that takes over in between is found at the next stall
      const std::string provider = set_io_provider();
      lock.lock();
      io_call_provider_ = provider;
      lock.unlock();
      ur_msgs::SetIO::Response response;
      // a driver that answers but refuses the new state has not switched the suction either
      const bool switched = set_output_pin_client_.call(io->request, response) && response.success;
      lock.lock();
      const bool left_behind = generation != io_generation_;
      if (!left_behind)
      {
        io_calling_ = false;
      }
      io->answered = true;
      io->switched = switched;
      if (left_behind)
      {
        ROS_WARN_STREAM(
            name << ": " << provider << ", which no longer serves " << SET_OUTPUT_PIN_SERVICE
                 << ", answered the request of an ended goal: its output " << suction_on_output_channel_
                 << (switched ? (io->request.state == 1.0f ? " switched on" : " switched off") : " not switched"));
      }
      else if (io->abandoned)
      {
        ROS_WARN_STREAM(
            name << ": " << SET_OUTPUT_PIN_SERVICE << " answered the request of an ended goal: output "
                 << suction_on_output_channel_
                 << (switched ? (io->request.state == 1.0f ? " switched on" : " switched off") : " not switched"));
      }
      io_changed_.notify_all();
    }
  }

  void action_cancel_callback(GoalHandle gh)
  {
    const std::string name = ros::this_node::getName();
    std::lock_guard<std::mutex> lock(mutex_);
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
  /// Guards everything below against the callbacks on the spinner threads and the two threads of the driver
  std::mutex mutex_;
  std::condition_variable goal_arrived_;
  std::condition_variable io_changed_;
  bool stopping_ = false;
  /// Goals in the order they came, each waiting for the one before it to end
  std::deque<WaitingGoal> waiting_goals_;
  /// Ids of the goals whose "/set_io_state" request has been sent and whose end is not yet set
  std::set<std::string> switching_goals_;
  /// Requests in the order they were made, not yet sent
  std::deque<std::shared_ptr<IoRequest>> io_requests_;
  /// Requests of ended goals taken out of `io_requests_` since the I/O thread last sent one
  std::size_t dropped_requests_ = 0;
  /// Whether the I/O thread waits for an answer, and since when
  bool io_calling_ = false;
  std::chrono::steady_clock::time_point io_call_started_;
  /// Where the master found SET_OUTPUT_PIN_SERVICE for the request under way; empty while looked up, or when nowhere
  std::string io_call_provider_;
  /// Counts the I/O threads started; only the latest sends requests, the others each wait for a request left behind
  unsigned io_generation_ = 0;
  std::vector<std::thread> left_io_threads_;
  std::thread stall_thread_;
  std::thread goal_thread_;
  std::thread io_thread_;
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
  // a goal may still be ending on the goal thread (its grasp check ends with the shutdown); it uses the driver
  spinner.stop();
  return 0;
}
