// Drives the running digits_worker through a plain client on the action's raw topics, so that every feedback of a
// goal is seen even when it reaches this process after the goal's result.
#include <actionlib_msgs/GoalID.h>
#include <actionlib_msgs/GoalStatus.h>
#include <gtest/gtest.h>
#include <lesson_actions/CalcPiAction.h>
#include <ros/network.h>
#include <ros/ros.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <algorithm>
#include <boost/thread/mutex.hpp>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace
{
typedef std::vector<std::pair<int, std::string>> FeedbackLog;

const double CONNECT_TIMEOUT = 20.0;
const double GOAL_TIMEOUT = 20.0;
const double LATE_FEEDBACK_TIMEOUT = 2.0;

bool waitFor(const std::function<bool()>& condition, double timeout)
{
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(timeout);
  while (!condition())
  {
    if (ros::WallTime::now() > deadline)
    {
      return false;
    }
    ros::WallDuration(0.001).sleep();
  }
  return true;
}

struct Outcome
{
  uint8_t status;
  std::string text;
  std::string pi;
  FeedbackLog feedback;
};

/// Sends goals with ids of its own and keeps, per id, every feedback and the result.
class PlainClient
{
 public:
  explicit PlainClient(const std::string& action)
  {
    ros::NodeHandle nh;
    goalPub_ = nh.advertise<lesson_actions::CalcPiActionGoal>(action + "/goal", 10);
    cancelPub_ = nh.advertise<actionlib_msgs::GoalID>(action + "/cancel", 10);
    feedbackSub_ = nh.subscribe(action + "/feedback", 100, &PlainClient::onFeedback, this);
    resultSub_ = nh.subscribe(action + "/result", 100, &PlainClient::onResult, this);
  }

  bool connect()
  {
    return waitFor(
        [this]
        {
          return goalPub_.getNumSubscribers() > 0 && cancelPub_.getNumSubscribers() > 0 &&
                 feedbackSub_.getNumPublishers() > 0 && resultSub_.getNumPublishers() > 0;
        },
        CONNECT_TIMEOUT);
  }

  std::string send(int digits)
  {
    lesson_actions::CalcPiActionGoal msg;
    msg.header.stamp = ros::Time::now();
    msg.goal_id.stamp = msg.header.stamp;
    msg.goal_id.id = "plain-" + std::to_string(++sent_);
    msg.goal.digits = digits;
    goalPub_.publish(msg);
    return msg.goal_id.id;
  }

  void cancel(const std::string& id)
  {
    actionlib_msgs::GoalID msg;
    msg.id = id;
    cancelPub_.publish(msg);
  }

  size_t feedbackCount(const std::string& id)
  {
    boost::mutex::scoped_lock lock(mutex_);
    return feedback_[id].size();
  }

  /// The goal's end; then waits a little for feedback that is still under way, up to `expectedFeedback` of them.
  Outcome finish(const std::string& id, size_t expectedFeedback = 0)
  {
    EXPECT_TRUE(waitFor(
        [&]
        {
          boost::mutex::scoped_lock lock(mutex_);
          return results_.count(id) > 0;
        },
        GOAL_TIMEOUT))
        << "no result for " << id;
    waitFor([&] { return feedbackCount(id) >= expectedFeedback; }, LATE_FEEDBACK_TIMEOUT);
    boost::mutex::scoped_lock lock(mutex_);
    Outcome out{actionlib_msgs::GoalStatus::LOST, "<no result>", "<no result>", feedback_[id]};
    if (results_.count(id))
    {
      const lesson_actions::CalcPiActionResult& r = results_[id];
      out.status = r.status.status;
      out.text = r.status.text;
      out.pi = r.result.pi;
    }
    return out;
  }

  Outcome run(int digits, size_t expectedFeedback = 0)
  {
    return finish(send(digits), expectedFeedback);
  }

 private:
  void onFeedback(const lesson_actions::CalcPiActionFeedback& msg)
  {
    boost::mutex::scoped_lock lock(mutex_);
    feedback_[msg.status.goal_id.id].emplace_back(msg.feedback.iter, msg.feedback.pi);
  }

  void onResult(const lesson_actions::CalcPiActionResult& msg)
  {
    boost::mutex::scoped_lock lock(mutex_);
    results_[msg.status.goal_id.id] = msg;
  }

  boost::mutex mutex_;
  std::map<std::string, FeedbackLog> feedback_;
  std::map<std::string, lesson_actions::CalcPiActionResult> results_;
  int sent_ = 0;
  // Declared last, so that the callbacks stop before the data they fill goes away.
  ros::Publisher goalPub_;
  ros::Publisher cancelPub_;
  ros::Subscriber feedbackSub_;
  ros::Subscriber resultSub_;
};

// One client for all cases: re-advertising the same topics in one process would race with the old connections.
class DigitsWorker : public testing::Test
{
 protected:
  static void SetUpTestSuite()
  {
    shared_ = new PlainClient("calcPiAction");
  }

  static void TearDownTestSuite()
  {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override
  {
    ASSERT_TRUE(shared_->connect());
  }

  static PlainClient* shared_;
  PlainClient& client_ = *shared_;
};

PlainClient* DigitsWorker::shared_ = nullptr;

struct ScheduleCase
{
  int digits;
  FeedbackLog feedback;
  std::string pi;
};

const FeedbackLog TO_THREE = {{100, "3."}, {1000, "3.1"}, {10000, "3.14"}};
const uint8_t SUCCEEDED = actionlib_msgs::GoalStatus::SUCCEEDED;
const uint8_t PREEMPTED = actionlib_msgs::GoalStatus::PREEMPTED;
const uint8_t ABORTED = actionlib_msgs::GoalStatus::ABORTED;
}  // namespace

// Goals run back to back, so each also shows that a goal starts a fresh series.
TEST_F(DigitsWorker, FeedbackScheduleAndResultPerDigitCount)
{
  const ScheduleCase cases[] = {
      {-2, {}, ""},
      {-1, {}, ""},
      {0, {}, ""},
      {1, {{100, "3."}}, "3."},
      {2, {{100, "3."}, {1000, "3.1"}}, "3.1"},
      {3, TO_THREE, "3.14"},
      {6,
       {{100, "3."},
        {1000, "3.1"},
        {10000, "3.14"},
        {100001, "3.141"},
        {1000001, "3.1415"},
        {10000000, "3.1415"},
        {10000001, "3.14159"}},
       "3.14159"},
      {2, {{100, "3."}, {1000, "3.1"}}, "3.1"},
  };
  for (const ScheduleCase& c : cases)
  {
    const Outcome out = client_.run(c.digits, c.feedback.size());
    EXPECT_EQ(SUCCEEDED, out.status) << c.digits << " digits";
    EXPECT_EQ("", out.text) << c.digits << " digits";
    EXPECT_EQ(c.feedback, out.feedback) << c.digits << " digits";
    EXPECT_EQ(c.pi, out.pi) << c.digits << " digits";
  }
}

TEST_F(DigitsWorker, CancelEndsPreemptedWithoutThePartialEstimate)
{
  const std::string id = client_.send(8);
  ASSERT_TRUE(waitFor([&] { return client_.feedbackCount(id) > 0; }, GOAL_TIMEOUT));
  client_.cancel(id);
  const Outcome out = client_.finish(id);
  EXPECT_EQ(PREEMPTED, out.status);
  EXPECT_EQ("", out.pi);
  EXPECT_EQ("", out.text);

  const Outcome next = client_.run(3, TO_THREE.size());
  EXPECT_EQ(SUCCEEDED, next.status);
  EXPECT_EQ(TO_THREE, next.feedback);
}

TEST_F(DigitsWorker, NewGoalPreemptsTheRunningOne)
{
  const std::string first = client_.send(8);
  ASSERT_TRUE(waitFor([&] { return client_.feedbackCount(first) > 0; }, GOAL_TIMEOUT));
  const Outcome second = client_.run(3, TO_THREE.size());
  const Outcome out = client_.finish(first);
  EXPECT_EQ(PREEMPTED, out.status);
  EXPECT_EQ("", out.pi);
  EXPECT_EQ(SUCCEEDED, second.status);
  EXPECT_EQ(TO_THREE, second.feedback);
  EXPECT_EQ("3.14", second.pi);
}

TEST_F(DigitsWorker, GoalsBeyondEightDigitsAreAbortedAtOnce)
{
  for (const int digits : {9, 10, INT_MAX})
  {
    const Outcome out = client_.run(digits);
    EXPECT_EQ(ABORTED, out.status) << digits;
    EXPECT_NE(std::string::npos, out.text.find('8')) << out.text;
    EXPECT_TRUE(out.feedback.empty()) << digits;
    EXPECT_EQ("", out.pi);
  }
  EXPECT_EQ("3.14", client_.run(3).pi);
}

/// The log of a server process of its own, one message a line, colour codes removed.
std::vector<std::string> readLog(const std::string& path)
{
  std::ifstream file(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line))
  {
    std::string plain;
    for (size_t k = 0; k < line.size(); ++k)
    {
      if (line[k] == '\x1b')
      {
        k = line.find('m', k);
        if (k == std::string::npos)
        {
          break;
        }
        continue;
      }
      plain += line[k];
    }
    lines.push_back(plain);
  }
  return lines;
}

/// A digits_worker process of its own in a namespace of its own, its INFO and WARN lines kept apart (standard output
/// is buffered and standard error is not).
class ServerProcess
{
 public:
  /// `ignoringInterrupt`: started as a background job of a script starts it, with the interrupt ignored.
  explicit ServerProcess(const std::string& ns, bool ignoringInterrupt = false) : ns_(ns)
  {
    const int infoFd = mkstemp(&infoPath_[0]);
    const int warnFd = mkstemp(&warnPath_[0]);
    if (infoFd < 0 || warnFd < 0)
    {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, infoFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, warnFd, STDERR_FILENO);
    std::string program = DIGITS_WORKER_PATH;
    std::string remap = "__ns:=" + ns;
    char* argv[] = {&program[0], &remap[0], nullptr};
    // Plain messages in the server's log; this process has read its own format already.
    setenv("ROSCONSOLE_FORMAT", "${message}", 1);
    // An ignored signal stays ignored across exec; this process takes no interrupt meanwhile.
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    if (ignoringInterrupt)
    {
      sigaction(SIGINT, &ignore, &before);
    }
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
    {
      pid_ = 0;
    }
    if (ignoringInterrupt)
    {
      sigaction(SIGINT, &before, nullptr);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(infoFd);
    close(warnFd);
  }

  ~ServerProcess()
  {
    int status = 0;
    if (pid_ > 0 && !waitForExit(status))
    {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    unlink(infoPath_.c_str());
    unlink(warnPath_.c_str());
  }

  bool started() const
  {
    return pid_ > 0;
  }

  pid_t pid() const
  {
    return pid_;
  }

  std::string nodeName() const
  {
    return ns_ + "/digits_workerNode";
  }

  /// The process's wait status once it has ended; false when it is still running after the time-out.
  bool waitForExit(int& status)
  {
    if (!ended_)
    {
      ended_ = waitFor([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, GOAL_TIMEOUT);
    }
    status = status_;
    return ended_;
  }

  /// Waits for the end, which must be an exit with code 0.
  void expectCleanExit()
  {
    int status = 0;
    EXPECT_TRUE(waitForExit(status)) << "digits_worker did not end";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
  }

  std::vector<std::string> info() const
  {
    return readLog(infoPath_);
  }

  std::vector<std::string> warnings() const
  {
    return readLog(warnPath_);
  }

 private:
  std::string ns_;
  std::string infoPath_ = "/tmp/digits_worker_info_XXXXXX";
  std::string warnPath_ = "/tmp/digits_worker_warn_XXXXXX";
  pid_t pid_ = 0;
  bool ended_ = false;
  int status_ = 0;
};

/// A goal under way when its node was ended: preempted, neither estimate nor text.
void expectEndedByTheNodesEnd(const Outcome& out)
{
  EXPECT_EQ(PREEMPTED, out.status);
  EXPECT_EQ("", out.pi);
  EXPECT_EQ("", out.text);
}

/// Asks the node through its own XML-RPC interface to shut down, as the master's tools do.
bool requestNodeShutdown(const std::string& node)
{
  XmlRpc::XmlRpcValue args, result, uri;
  args[0] = ros::this_node::getName();
  args[1] = node;
  if (!ros::master::execute("lookupNode", args, result, uri, true))
  {
    return false;
  }
  std::string host;
  uint32_t port = 0;
  if (!ros::network::splitURI(uri, host, port))
  {
    return false;
  }
  XmlRpc::XmlRpcClient client(host.c_str(), port, "/");
  XmlRpc::XmlRpcValue request, response;
  request[0] = ros::this_node::getName();
  request[1] = "test over";
  return client.execute("shutdown", request, response);
}

// A server process of its own: its log lines for a finished and a cancelled goal, then an interrupt during a goal,
// which must end the goal, seen by its client, and then the process with exit code 0.
TEST(DigitsWorkerProcess, LogLinesAndCleanExitOnInterrupt)
{
  ServerProcess server("/process_case");
  ASSERT_TRUE(server.started());
  {
    PlainClient client("/process_case/calcPiAction");
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(SUCCEEDED, client.run(6).status);
    const std::string cancelled = client.send(8);
    ASSERT_TRUE(waitFor([&] { return client.feedbackCount(cancelled) > 0; }, GOAL_TIMEOUT));
    client.cancel(cancelled);
    EXPECT_EQ(PREEMPTED, client.finish(cancelled).status);
    EXPECT_EQ(ABORTED, client.run(9).status);

    const std::string running = client.send(8);
    ASSERT_TRUE(waitFor([&] { return client.feedbackCount(running) > 0; }, GOAL_TIMEOUT));
    ASSERT_EQ(0, kill(server.pid(), SIGINT));
    expectEndedByTheNodesEnd(client.finish(running));
  }
  server.expectCleanExit();

  const std::vector<std::string> log = server.info();
  EXPECT_EQ(std::vector<std::string>{"Refusing goal of 9 digits: at most 8 digits can be computed"}, server.warnings());
  // The cancelled goal's own digits depend on how far it got; only the lines up to its start are fixed.
  const std::vector<std::string> expected = {
      "CalcPi server started", "Calculating pi to 6 digits", "new digit: 3.",     "new digit: 3.1",
      "new digit: 3.14",       "new digit: 3.141",           "new digit: 3.1415", "new digit: 3.14159",
      "CalcPi Succeeded",      "Calculating pi to 8 digits"};
  ASSERT_GE(log.size(), expected.size());
  EXPECT_EQ(expected, std::vector<std::string>(log.begin(), log.begin() + expected.size()));
  // The cancelled goal and the one under way at the interrupt each end on their line, the last one of all.
  EXPECT_EQ(1, std::count(log.begin() + expected.size(), log.end(), "Calculating pi to 8 digits"));
  EXPECT_EQ(2, std::count(log.begin() + expected.size(), log.end(), "CalcPi Canceled"));
  EXPECT_EQ("CalcPi Canceled", log.back());
}

enum class Ending
{
  INTERRUPT,
  INTERRUPT_IGNORED_BY_STARTER,
  TERMINATE,
  HANG_UP,
  MASTER_REQUEST,
};

struct EndingCase
{
  const char* name;
  Ending ending;
  bool goalUnderWay;
};

// Every way of ending the node: the goal under way ends preempted, its client sees that, and the node ends with 0.
TEST(DigitsWorkerProcess, EveryEndingLetsTheGoalUnderWayEndFirst)
{
  const EndingCase cases[] = {
      {"interrupt", Ending::INTERRUPT, true},
      {"interrupt, no goal", Ending::INTERRUPT, false},
      {"interrupt ignored by the starter", Ending::INTERRUPT_IGNORED_BY_STARTER, true},
      {"SIGTERM", Ending::TERMINATE, true},
      {"SIGHUP", Ending::HANG_UP, true},
      {"shutdown request", Ending::MASTER_REQUEST, true},
      {"shutdown request, no goal", Ending::MASTER_REQUEST, false},
  };
  int n = 0;
  for (const EndingCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string ns = "/ending_" + std::to_string(++n);
    ServerProcess server(ns, c.ending == Ending::INTERRUPT_IGNORED_BY_STARTER);
    ASSERT_TRUE(server.started());
    PlainClient client(ns + "/calcPiAction");
    ASSERT_TRUE(client.connect());
    std::string running;
    if (c.goalUnderWay)
    {
      running = client.send(8);
      ASSERT_TRUE(waitFor([&] { return client.feedbackCount(running) > 0; }, GOAL_TIMEOUT));
    }

    switch (c.ending)
    {
      case Ending::INTERRUPT:
      case Ending::INTERRUPT_IGNORED_BY_STARTER:
        ASSERT_EQ(0, kill(server.pid(), SIGINT));
        break;
      case Ending::TERMINATE:
        ASSERT_EQ(0, kill(server.pid(), SIGTERM));
        break;
      case Ending::HANG_UP:
        ASSERT_EQ(0, kill(server.pid(), SIGHUP));
        break;
      case Ending::MASTER_REQUEST:
        ASSERT_TRUE(requestNodeShutdown(server.nodeName()));
        break;
    }

    if (c.goalUnderWay)
    {
      expectEndedByTheNodesEnd(client.finish(running));
    }
    server.expectCleanExit();

    const std::vector<std::string> log = server.info();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(c.goalUnderWay ? "CalcPi Canceled" : "CalcPi server started", log.back());
    const std::vector<std::string> warnings = server.warnings();
    if (c.ending == Ending::MASTER_REQUEST)
    {
      EXPECT_EQ((std::vector<std::string>{"Shutdown request received.", "Reason given for shutdown: [test over]"}),
                warnings);
    }
    else
    {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
  }
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "digits_worker_test");
  ros::NodeHandle nh;
  ros::AsyncSpinner spinner(1);
  spinner.start();
  const int failed = RUN_ALL_TESTS();
  ros::shutdown();
  return failed;
}
