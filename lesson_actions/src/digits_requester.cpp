// Command-line client of "calcPiAction": asks for pi to the digits given as first argument (default 10), logs the
// streamed feedback and the result, and cancels the goal when it is not done within 30 s.
#include <actionlib/client/simple_action_client.h>
#include <lesson_actions/CalcPiAction.h>
#include <ros/ros.h>

#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <limits>

typedef actionlib::SimpleActionClient<lesson_actions::CalcPiAction> ActionClient;

static const int32_t DEFAULT_DIGITS = 10;
static const double RESULT_TIMEOUT = 30.0;

/// Digit count of a command-line argument by atoi's rules (leading blanks, an optional sign, the leading decimal
/// digits, 0 without any), except that a count beyond the int32 range is clamped to its nearest end.
int32_t parseDigits(const char* arg)
{
  // strtoll saturates at the 64-bit ends, which lie outside the int32 range as well.
  const long long value = std::strtoll(arg, nullptr, 10);
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
  {
    return static_cast<int32_t>(value);
  }
  const int32_t clamped = value > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
  ROS_WARN("Digit count %s is outside the int32 range, using %i", arg, clamped);
  return clamped;
}

void activeCb()
{
  ROS_INFO("Action active");
}

void feedbackCb(const lesson_actions::CalcPiFeedbackConstPtr& feedback)
{
  ROS_INFO_STREAM("Pi estimate: " << feedback->pi << " (" << std::scientific << std::setprecision(1)
                                  << static_cast<double>(feedback->iter) << " iter)");
}

void doneCb(const actionlib::SimpleClientGoalState& state, const lesson_actions::CalcPiResultConstPtr& result)
{
  ROS_INFO_STREAM("Action finished: " << state.toString());
  // A goal lost with its server ends without a result.
  ROS_INFO_STREAM("Pi estimate: " << (result ? result->pi : std::string()));
}

int main(int argc, char** argv)
{
  ros::init(argc, argv, "digits_requesterNode");
  ActionClient ac("calcPiAction", true);

  ROS_INFO("Waiting for action server to start.");
  ac.waitForServer(ros::Duration(0));
  ROS_INFO("Action server started, sending goal.");

  lesson_actions::CalcPiGoal goal;
  goal.digits = argc > 1 ? parseDigits(argv[1]) : DEFAULT_DIGITS;
  ac.sendGoal(goal, &doneCb, &activeCb, &feedbackCb);

  const bool finished_before_timeout = ac.waitForResult(ros::Duration(RESULT_TIMEOUT));
  if (!finished_before_timeout)
  {
    ROS_INFO("Action did not finish before the time out.");
    ac.cancelGoal();
  }
  return 0;
}
