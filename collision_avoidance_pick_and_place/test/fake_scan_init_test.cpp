// fake_scan_source's reading of its private parameters, against a real parameter server.
#include <gtest/gtest.h>

#include "../src/nodes/fake_scan_source.cpp"
#include "detection_log_capture.h"

// Feeds box lists and frame ids through the ROS parameter server into `init()` and compares the
// resulting boxes, frame and log lines with exact expectations. A test builds entries with
// `box_entry`, joins them with `list_of`, stores them under `~point_cloud_descriptions` and only
// then calls `init()`, since the parameters are read there. The source's state is read back
// through this probe, while a registered `LogCapture` collects the messages. Parameters outlive a
// single test, so the fixture resets them before each one.
struct FakeScanSourceProbe
{
  FakeScanSource source;

  const std::vector<FakeScanSource::Description>& boxes() const
  {
    return source.descriptions_;
  }
  const std::string& frame() const
  {
    return source.frame_id_;
  }
};

namespace
{
// One box entry with all ten members; `drop` leaves members out, `replace` sets members to other values.
XmlRpc::XmlRpcValue box_entry(const std::vector<std::string>& drop = {},
                              const std::map<std::string, XmlRpc::XmlRpcValue>& replace = {})
{
  XmlRpc::XmlRpcValue entry;
  const char* keys[] = {"x", "y", "z", "rx", "ry", "rz", "l", "w", "h", "resolution"};
  const double values[] = {1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 0.4, 0.3, 0.2, 0.1};
  for (int i = 0; i < 10; ++i)
  {
    entry[keys[i]] = values[i];
  }
  for (const auto& r : replace)
  {
    entry[r.first] = r.second;
  }
  // Runs after the replacements, so a key named in both arguments ends up missing. The entry is
  // rebuilt without the key by copying the other members.
  for (const auto& d : drop)
  {
    XmlRpc::XmlRpcValue reduced;
    for (auto it = entry.begin(); it != entry.end(); ++it)
    {
      if (it->first != d)
      {
        reduced[it->first] = it->second;
      }
    }
    entry = reduced;
  }
  return entry;
}

XmlRpc::XmlRpcValue list_of(const std::vector<XmlRpc::XmlRpcValue>& entries)
{
  XmlRpc::XmlRpcValue list;
  // Sizing turns the fresh value into an array even for zero entries; without it, an empty list
  // would stay an invalid value instead of an empty array.
  list.setSize(static_cast<int>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i)
  {
    list[static_cast<int>(i)] = entries[i];
  }
  return list;
}

class FakeScanInit : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    // A list left by an earlier test would otherwise still be on the server, and the case without
    // a list would read it.
    ros::param::del("~point_cloud_descriptions");
    ros::param::set("~frame_id", std::string("sensor_frame"));
  }

  bool init_with(const XmlRpc::XmlRpcValue& descriptions)
  {
    ros::param::set("~point_cloud_descriptions", descriptions);
    return probe.source.init();
  }

  std::vector<std::string> errors() const
  {
    return log.at(ros::console::levels::Error);
  }

  FakeScanSourceProbe probe;
  // Declared after `probe`, so it does not record what constructing `probe` logs.
  LogCapture log;
};
}  // namespace

TEST_F(FakeScanInit, RotationFromTheEulerAnglesOfTheEntry)
{
  ASSERT_TRUE(init_with(list_of(
      {box_entry({}, {{"rx", 0.1}, {"ry", 0.2}, {"rz", 0.3}}), box_entry({}, {{"rx", M_PI / 2}, {"rz", M_PI / 2}})})));
  ASSERT_EQ(2u, probe.boxes().size());
  const tf::Quaternion q = probe.boxes()[0].pose.getRotation();
  EXPECT_NEAR(0.064071, q.x(), 1e-6);
  EXPECT_NEAR(0.091158, q.y(), 1e-6);
  EXPECT_NEAR(0.143572, q.z(), 1e-6);
  EXPECT_NEAR(0.983347, q.w(), 1e-6);
  // Quarter turns about x and z expose the order of rotation: the product x·y·z gives y = -0.5,
  // whereas the fixed-axis roll-pitch-yaw order z·y·x would give +0.5.
  const tf::Quaternion r = probe.boxes()[1].pose.getRotation();
  EXPECT_NEAR(0.5, r.x(), 1e-12);
  EXPECT_NEAR(-0.5, r.y(), 1e-12);
  EXPECT_NEAR(0.5, r.z(), 1e-12);
  EXPECT_NEAR(0.5, r.w(), 1e-12);
  const tf::Vector3 o = probe.boxes()[0].pose.getOrigin();
  EXPECT_EQ(tf::Vector3(1.0, 2.0, 3.0), o);
  EXPECT_EQ(tf::Vector3(0.4, 0.3, 0.2), probe.boxes()[0].size);
  EXPECT_EQ(0.1, probe.boxes()[0].resolution);
  EXPECT_EQ("sensor_frame", probe.frame());
  EXPECT_TRUE(errors().empty());
}

TEST_F(FakeScanInit, IntegersAreReadAsNumbers)
{
  // An integer has its own XML-RPC type, distinct from double, so a YAML value such as `1` takes a
  // different path from `1.0`.
  ASSERT_TRUE(init_with(list_of({box_entry({}, {{"x", 1}, {"l", 2}, {"resolution", 1}})})));
  ASSERT_EQ(1u, probe.boxes().size());
  EXPECT_EQ(1.0, probe.boxes()[0].pose.getOrigin().x());
  EXPECT_EQ(2.0, probe.boxes()[0].size.x());
  EXPECT_EQ(1.0, probe.boxes()[0].resolution);
}

// The order is not the one in which `box_entry` writes the keys: with x and h both missing, h is
// reported. An entry that is no struct at all is reported as missing h too.
TEST_F(FakeScanInit, FirstMissingOrUnreadableKeyInKeyOrderEndsInit)
{
  struct Case
  {
    const char* what;
    XmlRpc::XmlRpcValue entry;
    const char* key;
    // Null when the member is absent, in which case one error line is expected instead of two.
    const char* held;  // what a member there holds instead of a number
  };
  const Case cases[] = {
      {"x and h missing", box_entry({"x", "h"}), "h", nullptr},
      {"only z missing", box_entry({"z"}), "z", nullptr},
      {"resolution missing", box_entry({"resolution"}), "resolution", nullptr},
      {"a number", XmlRpc::XmlRpcValue(3.5), "h", nullptr},
      {"a string", XmlRpc::XmlRpcValue("box"), "h", nullptr},
      {"w a string", box_entry({}, {{"w", "wide"}}), "w", "a string"},
      {"rx a list before w missing", box_entry({"w"}, {{"rx", list_of({1.0})}}), "rx", "a list"},
      {"l a boolean", box_entry({}, {{"l", true}}), "l", "a boolean"},
      {"x a string of a number", box_entry({}, {{"x", "1.5"}}), "x", "a string"},
  };
  for (const Case& c : cases)
  {
    FakeScanSourceProbe fresh;
    log.lines.clear();
    // The valid box in front gives the bad entry index 1, and the single box left afterwards shows
    // that reading stopped there.
    ros::param::set("~point_cloud_descriptions", list_of({box_entry(), c.entry}));
    EXPECT_FALSE(fresh.source.init()) << c.what;
    EXPECT_EQ(1u, fresh.boxes().size()) << c.what;
    std::vector<std::string> expected = {std::string("Point Cloud description entry is missing field '") + c.key + "'"};
    if (c.held)
    {
      expected.push_back(std::string("Point Cloud description entry 1 has a field '") + c.key + "' that holds " +
                         c.held + ", not a number");
    }
    EXPECT_EQ(expected, errors()) << c.what;
  }
}

TEST_F(FakeScanInit, EarlierBoxesStayWhenALaterEntryFails)
{
  EXPECT_FALSE(init_with(list_of({box_entry(), box_entry({"y"})})));
  EXPECT_EQ(1u, probe.boxes().size());
}

TEST_F(FakeScanInit, ValuesThatGiveNoBoundedGridAreRefusedNamingTheEntry)
{
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char* what;
    std::map<std::string, XmlRpc::XmlRpcValue> replace;
  };
  // The large cases each isolate one limit. 1000 / 0.01 is 100,000 steps per side, so about 10^10
  // points on one face. An extent of 1e39 at resolution 1e38 is only ten steps, so the count
  // cannot be the reason. A centre of 3e38 plus half of 1e38 is 3.5e38, past the float maximum of
  // about 3.4e38, though each value fits alone.
  const Case cases[] = {
      {"zero resolution", {{"resolution", 0.0}}},
      {"negative resolution", {{"resolution", -0.1}}},
      {"negative extent", {{"w", -0.3}}},
      {"infinite extent", {{"l", inf}}},
      {"not a number", {{"x", std::nan("")}}},
      {"too many points", {{"l", 1000.0}, {"w", 1000.0}, {"resolution", 0.01}}},
      {"centre beyond single precision", {{"z", -1e39}}},
      {"extent beyond single precision", {{"l", 1e39}, {"resolution", 1e38}}},
      {"centre and extent together beyond single precision", {{"y", 3e38}, {"w", 1e38}, {"resolution", 1e37}}},
  };
  for (const Case& c : cases)
  {
    FakeScanSourceProbe fresh;
    log.lines.clear();
    ros::param::set("~point_cloud_descriptions", list_of({box_entry(), box_entry({}, c.replace)}));
    EXPECT_FALSE(fresh.source.init()) << c.what;
    EXPECT_EQ(1u, fresh.boxes().size()) << c.what;
    ASSERT_EQ(1u, errors().size()) << c.what;
    // Only the start is compared, because the rest of the text depends on the reason for refusal.
    EXPECT_EQ(0u, errors()[0].find("Point Cloud description entry 1 ")) << c.what << ": " << errors()[0];
  }
}

TEST_F(FakeScanInit, CloudBeyondOneMessageIsRefusedNamingTheEntry)
{
  // 12 by 12 at 1 mm: about 288 million points, within a 32-bit count but past the 4 GiB of one message
  const std::map<std::string, XmlRpc::XmlRpcValue> wide = {{"l", 12.0}, {"w", 12.0}, {"h", 0.0}, {"resolution", 0.001}};
  EXPECT_FALSE(init_with(list_of({box_entry(), box_entry({}, wide)})));
  EXPECT_EQ(1u, probe.boxes().size());
  // Works out to 268,435,199 after integer division. The 12 is the length of the frame id set in
  // `SetUp`, so changing that name changes the expected limit.
  const int64_t limit = (int64_t{4294967295} - 4096 - 12) / 16;  // frame id "sensor_frame"
  const std::vector<std::string> expected = {"Point Cloud description entry 1 makes the cloud exceed " +
                                             std::to_string(limit) + " points, the most one message carries"};
  EXPECT_EQ(expected, errors());
}

TEST_F(FakeScanInit, NoListMeansNoBoxesAndAWarningSaysWhy)
{
  const std::string key = ros::NodeHandle("~").resolveName("point_cloud_descriptions");
  const std::string empty = ": the simulated scene is empty, its clouds carry no points";
  XmlRpc::XmlRpcValue dictionary;
  dictionary["x"] = 1.0;
  struct Case
  {
    const char* what;
    const XmlRpc::XmlRpcValue* value;  // none: the key is not set
    std::string warning;
  };
  const XmlRpc::XmlRpcValue text("boxes");
  const XmlRpc::XmlRpcValue number(2.0);
  // The unset case has to come first: later cases store a value and nothing deletes it between
  // them.
  const Case cases[] = {
      {"missing", nullptr, "Parameter '" + key + "' is not set" + empty},
      {"a dictionary", &dictionary, "Parameter '" + key + "' holds a dictionary, not a list of boxes" + empty},
      {"a string", &text, "Parameter '" + key + "' holds a string, not a list of boxes" + empty},
      {"a number", &number, "Parameter '" + key + "' holds a number, not a list of boxes" + empty},
  };
  for (const Case& c : cases)
  {
    FakeScanSourceProbe fresh;
    log.lines.clear();
    if (c.value)
    {
      ros::param::set("~point_cloud_descriptions", *c.value);
    }
    EXPECT_TRUE(fresh.source.init()) << c.what;
    EXPECT_TRUE(fresh.boxes().empty()) << c.what;
    EXPECT_TRUE(errors().empty()) << c.what;
    EXPECT_EQ(std::vector<std::string>{c.warning}, log.at(ros::console::levels::Warn)) << c.what;
  }
  // An empty list is a scene without boxes, as asked for.
  log.lines.clear();
  EXPECT_TRUE(init_with(list_of({})));
  // Checks every level, so a warning would fail here too, unlike for an unset or wrongly typed
  // parameter.
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(FakeScanInit, MissingOrNonStringFrameIsAnErrorButGoesOn)
{
  ros::param::del("~frame_id");
  EXPECT_TRUE(init_with(list_of({box_entry()})));
  EXPECT_EQ("", probe.frame());
  ros::param::set("~frame_id", 3);
  // Reads the box list still stored by `init_with` above. The log is not cleared in between, hence
  // two equal errors at the end.
  FakeScanSourceProbe other;
  EXPECT_TRUE(other.source.init());
  EXPECT_EQ("", other.frame());
  const std::vector<std::string> expected = {"failed to load frame id", "failed to load frame id"};
  EXPECT_EQ(expected, errors());
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "fake_scan_init_test");
  // Private names resolve only after `ros::init`. Holding this handle keeps the node running
  // between tests; otherwise it would shut down when the last other handle went away.
  ros::NodeHandle nh;
  return RUN_ALL_TESTS();
}
