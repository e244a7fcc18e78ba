// Collects the lines the code under test logs through rosconsole, so tests can check texts and their order.
#ifndef COLLISION_AVOIDANCE_PICK_AND_PLACE_TEST_DETECTION_LOG_CAPTURE_H
#define COLLISION_AVOIDANCE_PICK_AND_PLACE_TEST_DETECTION_LOG_CAPTURE_H

#include <ros/console.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

class LogCapture : public ros::console::LogAppender
{
 public:
  LogCapture()
  {
    ros::console::register_appender(this);
  }

  ~LogCapture() override
  {
    ros::console::deregister_appender(this);
  }

  void log(ros::console::Level level, const char* str, const char*, const char*, int) override
  {
    lines.emplace_back(level, str);
  }

  /// Lines at the given level, in the order they were logged
  std::vector<std::string> at(ros::console::Level level) const
  {
    std::vector<std::string> out;
    for (const auto& line : lines)
    {
      if (line.first == level)
      {
        out.push_back(line.second);
      }
    }
    return out;
  }

  /// Number of lines, of any level, that start with the prefix
  int count(const std::string& prefix) const
  {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::pair<ros::console::Level, std::string>& l)
                                          { return l.second.compare(0, prefix.size(), prefix) == 0; }));
  }

  std::vector<std::pair<ros::console::Level, std::string>> lines;
};

#endif
