// crate_locator's reading of its private parameters, against a real parameter server.
#include <gtest/gtest.h>

#include "../src/services/crate_locator.cpp"
#include "detection_log_capture.h"

struct TargetRecognitionProbe
{
  TargetRecognition node;

  double scale() const
  {
    return node.box_filter_scale_;
  }
  double tolerance() const
  {
    return node.angle_tolerance_;
  }
};

namespace
{
const char* const READ = "target recognition read parameters successfully";
const char* const DEFAULTS = "target recognition did not find one or more parameters, using defaults";

void clear_parameters()
{
  for (const char* key : {"~box_filter_scale", "~angle_tolerance", "/box_filter_scale", "/angle_tolerance"})
  {
    ros::param::del(key);
  }
}
}  // namespace

TEST(CrateLocatorParameters, TableOfCases)
{
  struct Case
  {
    const char* what;
    std::map<std::string, XmlRpc::XmlRpcValue> set;
    double scale, tolerance;
    const char* line;  // the INFO or WARN line that reports the outcome
    ros::console::Level level;
    int warnings;
  };
  const double scale = 1.2000000476837158;
  const double tolerance = 0.0017453292780017621;
  const Case cases[] = {
      {"none", {}, scale, tolerance, DEFAULTS, ros::console::levels::Warn, 1},
      {"both", {{"~box_filter_scale", 1.5}, {"~angle_tolerance", 0.1}}, 1.5, 0.1, READ, ros::console::levels::Info, 0},
      {"only the tolerance", {{"~angle_tolerance", 0.1}}, scale, tolerance, DEFAULTS, ros::console::levels::Warn, 1},
      {"only the scale", {{"~box_filter_scale", 1.5}}, 1.5, tolerance, DEFAULTS, ros::console::levels::Warn, 1},
      {"global keys",
       {{"/box_filter_scale", 1.5}, {"/angle_tolerance", 0.1}},
       scale,
       tolerance,
       DEFAULTS,
       ros::console::levels::Warn,
       1},
      {"integer scale",
       {{"~box_filter_scale", 2}, {"~angle_tolerance", 0.1}},
       2.0,
       0.1,
       READ,
       ros::console::levels::Info,
       0},
      {"zero scale refused",
       {{"~box_filter_scale", 0.0}, {"~angle_tolerance", 0.1}},
       scale,
       0.1,
       READ,
       ros::console::levels::Info,
       1},
      {"negative scale refused",
       {{"~box_filter_scale", -1.0}},
       scale,
       tolerance,
       DEFAULTS,
       ros::console::levels::Warn,
       2},
  };
  for (const Case& c : cases)
  {
    clear_parameters();
    for (const auto& s : c.set)
    {
      ros::param::set(s.first, s.second);
    }
    LogCapture log;
    TargetRecognitionProbe probe;
    EXPECT_TRUE(probe.node.init()) << c.what;
    EXPECT_EQ(c.scale, probe.scale()) << c.what;
    EXPECT_EQ(c.tolerance, probe.tolerance()) << c.what;
    const std::vector<std::string> lines = log.at(c.level);
    EXPECT_FALSE(lines.empty()) << c.what;
    if (!lines.empty())
    {
      EXPECT_EQ(c.line, lines.back()) << c.what;
    }
    EXPECT_EQ(c.warnings, static_cast<int>(log.at(ros::console::levels::Warn).size())) << c.what;
  }
  clear_parameters();
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "crate_locator_params_test");
  ros::NodeHandle nh;
  return RUN_ALL_TESTS();
}
