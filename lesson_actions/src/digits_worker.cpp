// Action server "calcPiAction": sums the Leibniz series to the requested number of digits of pi, streaming
// feedback on each new digit and on every 10,000,000th term, until done or cancelled.
#include <actionlib/server/simple_action_server.h>
#include <lesson_actions/CalcPiAction.h>
#include <lesson_actions/calcPi_helper.h>
#include <pthread.h>
#include <ros/poll_manager.h>
#include <ros/ros.h>
#include <ros/xmlrpc_manager.h>
#include <signal.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

typedef actionlib::SimpleActionServer<lesson_actions::CalcPiAction> Server;

/// Largest digit count whose series stays within the 32-bit term counter and denominator (about 10^9 terms).
static const int32_t MAX_DIGITS = 8;
/// Terms between two periodic feedbacks when no new digit comes.
static const int32_t FEEDBACK_PERIOD = 10000000;

static boost::shared_ptr<Server> as_;

namespace
{
typedef std::chrono::steady_clock Clock;

/// Longest wait for the goal under way to end once the node is to end [s]; it ends at its next term.
const double GOAL_END_TIMEOUT = 5.0;
/// Longest wait for ROS's poll thread to write out the last result [s]; it passes at least every 0.1 s.
const double RESULT_WRITE_TIMEOUT = 2.0;
/// Passes of the poll thread after a publish by which the message has been written to every connection: one that
/// may have begun before the publish, one that hands it to the connections and writes it, one to see that done.
const unsigned WRITE_PASSES = 3;

// Set once the node is to end: the goal under way and any later one end preempted.
std::atomic<bool> ending(false);
std::atomic<bool> ending_started(false);
std::mutex ending_mutex;
std::condition_variable ending_changed;
bool ending_done = false;

std::mutex goal_mutex;
std::condition_variable goal_changed;
bool goal_running = false;
unsigned long goals_ended = 0;

std::mutex pass_mutex;
std::condition_variable pass_seen;
unsigned long poll_passes = 0;

/// Marks the execute callback's goal as under way for as long as it lives.
class RunningGoal
{
 public:
  RunningGoal()
  {
    std::lock_guard<std::mutex> lock(goal_mutex);
    goal_running = true;
  }
  ~RunningGoal()
  {
    {
      std::lock_guard<std::mutex> lock(goal_mutex);
      goal_running = false;
      ++goals_ended;
    }
    goal_changed.notify_all();
  }
};

Clock::time_point after(double seconds)
{
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void countPollPass()
{
  {
    std::lock_guard<std::mutex> lock(pass_mutex);
    ++poll_passes;
  }
  pass_seen.notify_all();
}

/// Waits until ROS's poll thread has written out what was published so far, or the time-out has run out.
void waitForPublishedWritten()
{
  const boost::signals2::connection counter = ros::PollManager::instance()->addPollThreadListener(&countPollPass);
  std::unique_lock<std::mutex> lock(pass_mutex);
  const unsigned long target = poll_passes + WRITE_PASSES;
  pass_seen.wait_until(lock, after(RESULT_WRITE_TIMEOUT), [&] { return poll_passes >= target; });
  lock.unlock();
  ros::PollManager::instance()->removePollThreadListener(counter);
}

// An interrupt or a shutdown request from the master would shut ROS down at once, dropping the result of the goal
// under way before it reached its client: the goal is ended first, its result written out, and only then is the
// shutdown requested.
void endGoalsThenShutDown()
{
  if (ending_started.exchange(true))
  {
    return;
  }
  ending = true;
  const Clock::time_point deadline = after(GOAL_END_TIMEOUT);
  std::unique_lock<std::mutex> lock(goal_mutex);
  unsigned long written = goals_ended;
  // A goal that comes in meanwhile ends at its first term, and its result is written out as well.
  for (;;)
  {
    if (!goal_changed.wait_until(lock, deadline, [] { return !goal_running; }))
    {
      ROS_WARN("CalcPi goal still under way after %.0f s: shutting down without its result", GOAL_END_TIMEOUT);
      break;
    }
    if (goals_ended == written || ros::isShuttingDown() || Clock::now() > deadline)
    {
      break;
    }
    written = goals_ended;
    lock.unlock();
    waitForPublishedWritten();
    lock.lock();
  }
  lock.unlock();

  // ROS's own poll thread carries out the request, as it does for its own interrupt handler; a start of ROS still
  // under way drops a request made before it, so it is repeated until taken up.
  while (!ros::isShuttingDown())
  {
    ros::requestShutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard<std::mutex> done(ending_mutex);
    ending_done = true;
  }
  ending_changed.notify_all();
}

/// Once an ending has begun, waits for it to be through with ROS, which goes away when main returns.
void waitForEndingDone()
{
  if (ending_started)
  {
    std::unique_lock<std::mutex> lock(ending_mutex);
    ending_changed.wait(lock, [] { return ending_done; });
  }
}

// Takes the ending signals outside signal context, where locks and ROS calls are allowed.
void waitForEndingSignal(sigset_t taken)
{
  for (;;)
  {
    int sig = 0;
    if (sigwait(&taken, &sig) == 0)
    {
      endGoalsThenShutDown();
    }
  }
}

// In place of roscpp's own handler of the master's request, which shuts down at once; same lines.
void shutdownRequested(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
{
  if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1)
  {
    ROS_WARN("Shutdown request received.");
    if (params[1].getType() == XmlRpc::XmlRpcValue::TypeString)
    {
      ROS_WARN("Reason given for shutdown: [%s]", static_cast<std::string>(params[1]).c_str());
    }
    // Off the XML-RPC thread, so that the master has its answer at once.
    std::thread(endGoalsThenShutDown).detach();
  }
  result = ros::xmlrpc::responseInt(1, "", 0);
}
}  // namespace

void executeCB(const lesson_actions::CalcPiGoalConstPtr& goal)
{
  lesson_actions::CalcPiFeedback feedback;
  lesson_actions::CalcPiResult result;
  double calcPi = 0.0;
  double err = 1.0;
  int32_t iter = 0;
  int32_t validDigits = 0;
  bool newDigit = false;
  const RunningGoal running;

  if (goal->digits > MAX_DIGITS)
  {
    ROS_WARN("Refusing goal of %i digits: at most %i digits can be computed", goal->digits, MAX_DIGITS);
    as_->setAborted(result, "at most " + std::to_string(MAX_DIGITS) + " digits can be computed");
    return;
  }
  ROS_INFO("Calculating pi to %i digits", goal->digits);

  // In double, so that no digit count overflows the bound; a NaN logarithm fails the test and ends the loop.
  const double bound = -(static_cast<double>(goal->digits) + 1.0);
  while (std::log10(err) >= bound)
  {
    ++iter;
    // isPreemptRequested reads a flag without locking, so testing every term stays cheap.
    if (as_->isPreemptRequested() || !ros::ok() || ending.load(std::memory_order_relaxed))
    {
      ROS_INFO("CalcPi Canceled");
      as_->setPreempted(lesson_actions::CalcPiResult(), "");
      return;
    }
    if (iter > LAST_SAFE_SERIES_TERM)
    {
      // Only rounding could keep an 8-digit series from converging this far; stop before the denominator overflows.
      ROS_WARN("CalcPi stopped at term %i: the series cannot go further", LAST_SAFE_SERIES_TERM);
      as_->setAborted(lesson_actions::CalcPiResult(),
                      "series ended at term " + std::to_string(LAST_SAFE_SERIES_TERM) + " before reaching the digits");
      return;
    }
    err = updatePi(calcPi);
    newDigit = std::log10(err) < -(static_cast<double>(validDigits) + 2.0);
    if (!newDigit && iter % FEEDBACK_PERIOD != 0)
    {
      continue;
    }
    if (newDigit)
    {
      ++validDigits;
    }
    feedback.iter = iter;
    feedback.pi = toString(calcPi, validDigits);
    as_->publishFeedback(feedback);
    if (newDigit)
    {
      ROS_INFO_STREAM("new digit: " << feedback.pi);
    }
  }
  result.pi = feedback.pi;
  ROS_INFO("CalcPi Succeeded");
  as_->setSucceeded(result, "");
}

int main(int argc, char** argv)
{
  // Blocked before any thread exists, so that every thread ROS starts inherits the mask. The interrupt is taken
  // as ROS's own handler takes it, also when whoever started the node ignores it (a background job of a script);
  // the others stay ignored then (nohup).
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGINT);
  for (int sig : {SIGTERM, SIGHUP})
  {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
    {
      sigaddset(&taken, sig);
    }
  }
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  // It only waits or requests the shutdown, so it may outlive main.
  std::thread(waitForEndingSignal, taken).detach();

  ros::init(argc, argv, "digits_workerNode", ros::init_options::NoSigintHandler);
  as_.reset(new Server("calcPiAction", &executeCB, false));
  // ROS has started with the server's node handle; its handler of the master's shutdown request is bound by now.
  ros::XMLRPCManager::instance()->unbind("shutdown");
  if (!ros::XMLRPCManager::instance()->bind("shutdown", &shutdownRequested))
  {
    ROS_WARN("Could not take over the master's shutdown request: a goal under way then ends without its result");
  }
  as_->start();
  ROS_INFO("CalcPi server started");
  ros::spin();
  waitForEndingDone();
  // A goal may still be ending on the execute thread; join it before the pointer it reads goes away.
  as_->shutdown();
  as_.reset();
  return 0;
}
