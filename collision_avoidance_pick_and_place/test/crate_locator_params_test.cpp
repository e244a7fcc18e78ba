// crate_locator's reading of its private parameters, against a real parameter server.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../src/services/crate_locator.cpp"
#include "detection_log_capture.h"

// Runs the node's init against a table of parameter settings and checks the two values it ends up
// with and the messages it logs. Each case clears the keys, sets its own, builds a new node behind
// the probe and compares the outcome exactly. The parameter server outlives a case, so the
// clearing is what keeps cases independent of each other. The program needs a running ROS master.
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
// Compared word for word with the node's log lines, so a change of wording there has to be made
// here too.
const char* const READ = "target recognition read parameters successfully";
const char* const DEFAULTS = "target recognition did not find one or more parameters, using defaults";

void clear_parameters()
{
  // The global keys are deleted as well, because one case sets them to show that they are not
  // picked up in place of the private ones. Deleting a key that is not set does no harm.
  for (const char* key : {"~box_filter_scale", "~angle_tolerance", "/box_filter_scale", "/angle_tolerance"})
  {
    ros::param::del(key);
  }
}
}  // namespace

TEST(CrateLocatorParameters, TableOfCases)
{
  typedef std::pair<ros::console::Level, std::string> Line;
  const ros::console::Level warn = ros::console::levels::Warn;
  const ros::console::Level info = ros::console::levels::Info;
  struct Case
  {
    const char* what;
    std::map<std::string, XmlRpc::XmlRpcValue> set;
    double scale, tolerance;
    std::vector<Line> lines;  // every INFO and WARN line of init, in order
  };
  // The defaults are float values widened to double: 1.2f, and 0.1 degree in radians. The
  // comparison is exact, so a plain 1.2 here would fail.
  const double scale = 1.2000000476837158;
  const double tolerance = 0.0017453292780017621;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each parameter is judged alone: a refused or missing one falls back to its default while a
  // good one is kept. The success line needs both present and accepted, and the defaults line
  // appears when one is missing. A refusal logs its own warning instead, so two refused values
  // give two warnings and no defaults line.
  const Case cases[] = {
      {"none", {}, scale, tolerance, {{warn, DEFAULTS}}},
      {"both", {{"~box_filter_scale", 1.5}, {"~angle_tolerance", 0.1}}, 1.5, 0.1, {{info, READ}}},
      {"only the tolerance", {{"~angle_tolerance", 0.1}}, scale, tolerance, {{warn, DEFAULTS}}},
      {"only the scale", {{"~box_filter_scale", 1.5}}, 1.5, tolerance, {{warn, DEFAULTS}}},
      {"global keys", {{"/box_filter_scale", 1.5}, {"/angle_tolerance", 0.1}}, scale, tolerance, {{warn, DEFAULTS}}},
      {"integer scale", {{"~box_filter_scale", 2}, {"~angle_tolerance", 0.1}}, 2.0, 0.1, {{info, READ}}},
      {"zero tolerance levels every tilt",
       {{"~box_filter_scale", 1.5}, {"~angle_tolerance", 0.0}},
       1.5,
       0.0,
       {{info, READ}}},
      {"zero scale refused",
       {{"~box_filter_scale", 0.0}, {"~angle_tolerance", 0.1}},
       scale,
       0.1,
       {{warn, "box_filter_scale must be a positive number, got 0, using the default 1.2"}}},
      {"negative scale refused, tolerance missing",
       {{"~box_filter_scale", -1.0}},
       scale,
       tolerance,
       {{warn, "box_filter_scale must be a positive number, got -1, using the default 1.2"}, {warn, DEFAULTS}}},
      {"infinite scale refused",
       {{"~box_filter_scale", inf}, {"~angle_tolerance", 0.1}},
       scale,
       0.1,
       {{warn, "box_filter_scale must be a positive number, got inf, using the default 1.2"}}},
      {"text scale refused",
       {{"~box_filter_scale", "large"}, {"~angle_tolerance", 0.1}},
       scale,
       0.1,
       {{warn, "box_filter_scale must be a positive number, got a value that is not a number, using the default 1.2"}}},
      {"NaN tolerance refused",
       {{"~box_filter_scale", 1.5}, {"~angle_tolerance", nan}},
       1.5,
       tolerance,
       {{warn, "angle_tolerance must be a finite angle of at least 0 [rad], got nan, using the default 0.00174533"}}},
      {"negative tolerance refused",
       {{"~box_filter_scale", 1.5}, {"~angle_tolerance", -0.1}},
       1.5,
       tolerance,
       {{warn, "angle_tolerance must be a finite angle of at least 0 [rad], got -0.1, using the default 0.00174533"}}},
      {"both refused",
       {{"~box_filter_scale", -2.0}, {"~angle_tolerance", inf}},
       scale,
       tolerance,
       {{warn, "box_filter_scale must be a positive number, got -2, using the default 1.2"},
        {warn, "angle_tolerance must be a finite angle of at least 0 [rad], got inf, using the default 0.00174533"}}},
  };
  for (const Case& c : cases)
  {
    clear_parameters();
    for (const auto& s : c.set)
    {
      XmlRpc::XmlRpcValue value = s.second;
      ros::param::set(s.first, value);
    }
    LogCapture log;
    TargetRecognitionProbe probe;
    // Refused values do not make init fail. EXPECT lets the remaining cases run after a mismatch,
    // and the text names the case.
    EXPECT_TRUE(probe.node.init()) << c.what;
    EXPECT_EQ(c.scale, probe.scale()) << c.what;
    EXPECT_EQ(c.tolerance, probe.tolerance()) << c.what;
    std::vector<Line> lines;
    for (const Line& l : log.lines)
    {
      // Lines of other levels are left out of the comparison.
      if (l.first == info || l.first == warn)
      {
        lines.push_back(l);
      }
    }
    EXPECT_EQ(c.lines, lines) << c.what;
  }
  // Leaves none of the last case's values on the server for whatever runs next.
  clear_parameters();
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "crate_locator_params_test");
  // Holding a handle here keeps the node running through all cases; ROS shuts a node down when its
  // last handle goes, which could otherwise happen when a case's probe is destroyed.
  ros::NodeHandle nh;
  return RUN_ALL_TESTS();
}
