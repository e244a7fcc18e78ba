// Action server "calcPiAction": sums the Leibniz series to the requested number of digits of pi, streaming
// feedback on each new digit and on every 10,000,000th term, until done or cancelled.
#include <actionlib/server/simple_action_server.h>
#include <lesson_actions/CalcPiAction.h>
#include <lesson_actions/calcPi_helper.h>
#include <ros/ros.h>

#include <boost/shared_ptr.hpp>
#include <cmath>
#include <cstdint>
#include <string>

typedef actionlib::SimpleActionServer<lesson_actions::CalcPiAction> Server;

/// Largest digit count whose series stays within the 32-bit term counter and denominator (about 10^9 terms).
static const int32_t MAX_DIGITS = 8;
/// Terms between two periodic feedbacks when no new digit comes.
static const int32_t FEEDBACK_PERIOD = 10000000;

static boost::shared_ptr<Server> as_;

void executeCB(const lesson_actions::CalcPiGoalConstPtr& goal)
{
  lesson_actions::CalcPiFeedback feedback;
  lesson_actions::CalcPiResult result;
  double calcPi = 0.0;
  double err = 1.0;
  int32_t iter = 0;
  int32_t validDigits = 0;
  bool newDigit = false;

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
    if (as_->isPreemptRequested() || !ros::ok())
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
  ros::init(argc, argv, "digits_workerNode");
  as_.reset(new Server("calcPiAction", &executeCB, false));
  as_->start();
  ROS_INFO("CalcPi server started");
  ros::spin();
  // A goal may still be ending on the execute thread; join it before the pointer it reads goes away.
  as_->shutdown();
  as_.reset();
  return 0;
}
