#ifndef COLLISION_AVOIDANCE_PICK_AND_PLACE_TEST_TASK_LOG_CAPTURE_H
#define COLLISION_AVOIDANCE_PICK_AND_PLACE_TEST_TASK_LOG_CAPTURE_H

#include <ros/console.h>

#include <mutex>
#include <string>
#include <vector>

/// Collects the log lines of one level written while it exists
class LogCapture : public ros::console::LogAppender
{
 public:
  explicit LogCapture(ros::console::Level level) : level_(level)
  {
    ros::console::register_appender(this);
  }
  ~LogCapture() override
  {
    ros::console::deregister_appender(this);
  }
  void log(ros::console::Level level, const char* str, const char*, const char*, int) override
  {
    if (level == level_)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(str);
    }
  }
  std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  ros::console::Level level_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

#endif
