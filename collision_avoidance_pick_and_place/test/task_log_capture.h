#ifndef COLLISION_AVOIDANCE_PICK_AND_PLACE_TEST_TASK_LOG_CAPTURE_H
#define COLLISION_AVOIDANCE_PICK_AND_PLACE_TEST_TASK_LOG_CAPTURE_H

#include <ros/console.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

/// Collects the log lines written while it exists. rosconsole keeps a single extra appender:
/// have one of these at a time.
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
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(level, str);
  }
  /// The lines of the level given at construction
  std::vector<std::string> lines()
  {
    return lines(level_);
  }
  std::vector<std::string> lines(ros::console::Level level)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& line : lines_)
    {
      if (line.first == level)
      {
        texts.push_back(line.second);
      }
    }
    return texts;
  }

 private:
  ros::console::Level level_;
  std::mutex mutex_;
  std::vector<std::pair<ros::console::Level, std::string>> lines_;
};

#endif
