// Drives the running digits_worker through a plain client on the action's raw topics, so that every feedback of a
// goal is seen even when it reaches this process after the goal's result.
#include <actionlib_msgs/GoalID.h>
#include <actionlib_msgs/GoalStatus.h>
#include <gtest/gtest.h>
#include <lesson_actions/CalcPiAction.h>
#include <ros/ros.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A server process of its own: its log lines for a finished and a cancelled goal, then an interrupt during a goal,
// which must end the goal and the process with exit code 0.
TEST(DigitsWorkerProcess, LogLinesAndCleanExitOnInterrupt)
{
  // Apart, because standard output is buffered and standard error is not.
  char infoPath[] = "/tmp/digits_worker_info_XXXXXX";
  char warnPath[] = "/tmp/digits_worker_warn_XXXXXX";
  const int infoFd = mkstemp(infoPath);
  const int warnFd = mkstemp(warnPath);
  ASSERT_GE(infoFd, 0);
  ASSERT_GE(warnFd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, infoFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, warnFd, STDERR_FILENO);
  std::string program = DIGITS_WORKER_PATH;
  std::string ns = "__ns:=/process_case";
  char* argv[] = {&program[0], &ns[0], nullptr};
  // Plain messages in the server's log; this process has read its own format already.
  setenv("ROSCONSOLE_FORMAT", "${message}", 1);
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&actions);
  close(infoFd);
  close(warnFd);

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
  }
  ASSERT_EQ(0, kill(pid, SIGINT));

  int status = 0;
  const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, GOAL_TIMEOUT);
  if (!ended)
  {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "digits_worker did not end after the interrupt";
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));

  const std::vector<std::string> log = readLog(infoPath);
  const std::vector<std::string> warnings = readLog(warnPath);
  unlink(infoPath);
  unlink(warnPath);
  EXPECT_EQ(std::vector<std::string>{"Refusing goal of 9 digits: at most 8 digits can be computed"}, warnings);
  // The cancelled goal's own digits depend on how far it got; only the lines up to its start are fixed.
  const std::vector<std::string> expected = {
      "CalcPi server started", "Calculating pi to 6 digits", "new digit: 3.",     "new digit: 3.1",
      "new digit: 3.14",       "new digit: 3.141",           "new digit: 3.1415", "new digit: 3.14159",
      "CalcPi Succeeded",      "Calculating pi to 8 digits"};
  ASSERT_GE(log.size(), expected.size());
  EXPECT_EQ(expected, std::vector<std::string>(log.begin(), log.begin() + expected.size()));
  // The cancelled goal ends on its own line; the goal under way at the interrupt ends after logging has shut down.
  EXPECT_NE(log.end(), std::find(log.begin() + expected.size(), log.end(), "CalcPi Canceled"));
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
