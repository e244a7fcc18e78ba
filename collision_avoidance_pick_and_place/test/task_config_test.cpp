// Loading of the task node's private parameters: the chain of 17 keys, the defaults, the derived
// marker, attached box and box centre, the touch-link checks, and the values refused before anything moves.
#include <collision_avoidance_pick_and_place/pick_and_place_config.h>
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <limits>
#include <string>
#include <vector>

#include "task_log_capture.h"

namespace
{
// Compared whole against the captured log lines, so the two spaces after "data." and the closing
// quote count. A case that expects several complaints expects this same text repeated.
const std::string TOUCH_LINKS_ERROR =
    "touch links list contains invalid data.  Provide an array of strings 'touch_links:{link_a,link_b,link_c ..}'";

// An XmlRpcValue starts without a type, and setSize makes it an array even for zero entries. So
// list_of({}) is an empty list, not an unset value, which the touch-link cases depend on.
XmlRpc::XmlRpcValue list_of(const std::vector<XmlRpc::XmlRpcValue>& entries)
{
  XmlRpc::XmlRpcValue v;
  v.setSize(entries.size());
  for (std::size_t i = 0; i < entries.size(); i++)
  {
    v[i] = entries[i];
  }
  return v;
}

/// The 17 keys in the order they are read, with values that differ from every default
const std::vector<std::pair<std::string, XmlRpc::XmlRpcValue>>& all_keys()
{
  // The positions matter as well as the names: EachMissingKeyStopsTheChainThere treats 0 to 7 as
  // the string fields, 15 as the retreat distance and 16 as the approach distance. A key inserted
  // or moved here shifts those numbers. The table is built on the first call and shared by
  // reference afterwards.
  static const std::vector<std::pair<std::string, XmlRpc::XmlRpcValue>> keys = {
      {"arm_group_name", XmlRpc::XmlRpcValue("arm")},
      {"tcp_link_name", XmlRpc::XmlRpcValue("cup")},
      {"wrist_link_name", XmlRpc::XmlRpcValue("flange")},
      {"attached_object_link", XmlRpc::XmlRpcValue("carried")},
      {"world_frame_id", XmlRpc::XmlRpcValue("table")},
      {"home_pose_name", XmlRpc::XmlRpcValue("rest")},
      {"wait_pose_name", XmlRpc::XmlRpcValue("ready")},
      {"ar_frame_id", XmlRpc::XmlRpcValue("tag")},
      {"box_width", XmlRpc::XmlRpcValue(0.25)},
      {"box_length", XmlRpc::XmlRpcValue(0.35)},
      {"box_height", XmlRpc::XmlRpcValue(0.3)},
      {"box_place_x", XmlRpc::XmlRpcValue(-0.7)},
      {"box_place_y", XmlRpc::XmlRpcValue(0.4)},
      {"box_place_z", XmlRpc::XmlRpcValue(0.3)},
      {"touch_links", list_of({XmlRpc::XmlRpcValue("cup"), XmlRpc::XmlRpcValue("flange")})},
      {"retreat_distance", XmlRpc::XmlRpcValue(0.12)},
      {"approach_distance", XmlRpc::XmlRpcValue(0.08)},
  };
  return keys;
}

// Parameters live on the ROS parameter server, outside the test process, so whatever one test sets
// would still be there for the next. The fixture therefore clears them on both sides of each test.
// Inside a test the order is clear(), set_all_but(), then set() to overwrite single keys.
class ConfigLoading : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    clear();
  }
  void TearDown() override
  {
    clear();
  }
  void clear()
  {
    ros::NodeHandle nh("~");
    for (const auto& key : all_keys())
    {
      nh.deleteParam(key.first);
    }
    // These two are not in the table because init() does not read them, but
    // AllKeysFillEveryFieldAndTheDerivedValues sets them, so they have to be removed by hand.
    nh.deleteParam("grasp_action_name");
    nh.deleteParam("motion_plan_service_name");
  }
  // No key has an empty name, so the default argument leaves nothing out and sets all 17.
  void set_all_but(const std::string& missing = "")
  {
    ros::NodeHandle nh("~");
    for (const auto& key : all_keys())
    {
      if (key.first != missing)
      {
        XmlRpc::XmlRpcValue v = key.second;
        nh.setParam(key.first, v);
      }
    }
  }
  void set(const std::string& key, XmlRpc::XmlRpcValue value)
  {
    ros::NodeHandle("~").setParam(key, value);
  }
};
}  // namespace

TEST_F(ConfigLoading, ConstructorDefaultsAreTheWidenedSingles)
{
  const pick_and_place_config c;
  EXPECT_EQ("manipulator", c.arm_group_name);
  EXPECT_EQ("tcp_frame", c.tcp_link_name);
  EXPECT_EQ("ee_link", c.wrist_link_name);
  EXPECT_EQ("attached_object_link", c.attached_object_link_name);
  EXPECT_EQ("world_frame", c.world_frame_id);
  EXPECT_EQ("ar_frame", c.ar_frame_id);
  EXPECT_EQ("home", c.home_pose_name);
  EXPECT_EQ("wait", c.wait_pose_name);
  EXPECT_EQ(0.10000000149011612, c.box_size.x());
  EXPECT_EQ(0.10000000149011612, c.box_size.y());
  EXPECT_EQ(0.10000000149011612, c.box_size.z());
  EXPECT_EQ(-0.800000011920929, c.box_place_tf.getOrigin().x());
  EXPECT_EQ(-0.20000000298023224, c.box_place_tf.getOrigin().y());
  EXPECT_EQ(0.10000000149011612, c.box_place_tf.getOrigin().z());
  EXPECT_EQ(tf::Quaternion::getIdentity(), c.box_place_tf.getRotation());
  EXPECT_TRUE(c.touch_links.empty());
  EXPECT_EQ(0.05000000074505806, c.retreat_distance);
  EXPECT_EQ(0.05000000074505806, c.approach_distance);
  EXPECT_EQ("grasp_execution_action", c.grasp_action_name);
  EXPECT_EQ("pick_and_place_marker", c.marker_topic_name);
  EXPECT_EQ("planning_scene", c.planning_scene_topic_name);
  EXPECT_EQ("target_recognition", c.recognition_service_name);
  EXPECT_EQ("plan_kinematic_path", c.motion_plan_service_name);
  // Until init() has run, the marker, the attached box and the box pose are plain
  // default-constructed messages.
  EXPECT_EQ(visualization_msgs::Marker(), c.box_marker);
  EXPECT_EQ(moveit_msgs::CollisionObject(), c.attached_box);
  EXPECT_EQ(geometry_msgs::Pose(), c.tcp_to_box_pose);
}

TEST_F(ConfigLoading, AllKeysFillEveryFieldAndTheDerivedValues)
{
  set_all_but();
  set("grasp_action_name", XmlRpc::XmlRpcValue("other_action"));
  set("motion_plan_service_name", XmlRpc::XmlRpcValue("other_service"));
  pick_and_place_config c;
  // Created before init() so that an error logged while loading is caught by the check on lines()
  // below.
  LogCapture errors(ros::console::levels::Error);
  ASSERT_TRUE(c.init());
  EXPECT_TRUE(errors.lines().empty());

  EXPECT_EQ("arm", c.arm_group_name);
  EXPECT_EQ("cup", c.tcp_link_name);
  EXPECT_EQ("flange", c.wrist_link_name);
  EXPECT_EQ("carried", c.attached_object_link_name);
  EXPECT_EQ("table", c.world_frame_id);
  EXPECT_EQ("rest", c.home_pose_name);
  EXPECT_EQ("ready", c.wait_pose_name);
  EXPECT_EQ("tag", c.ar_frame_id);
  // The size is ordered length, width, height along x, y, z, although the width is read first:
  // box_length 0.35 goes to x and box_width 0.25 to y. The marker scale and the primitive's
  // dimensions below follow the same order.
  EXPECT_EQ(tf::Vector3(0.35, 0.25, 0.3), c.box_size);
  EXPECT_EQ(tf::Vector3(-0.7, 0.4, 0.3), c.box_place_tf.getOrigin());
  EXPECT_EQ(tf::Quaternion::getIdentity(), c.box_place_tf.getRotation());
  EXPECT_EQ((std::vector<std::string>{"cup", "flange"}), c.touch_links);
  EXPECT_EQ(0.12, c.retreat_distance);
  EXPECT_EQ(0.08, c.approach_distance);
  // The fixed names are not parameters
  EXPECT_EQ("grasp_execution_action", c.grasp_action_name);
  EXPECT_EQ("plan_kinematic_path", c.motion_plan_service_name);

  geometry_msgs::Pose centre;
  // Half the box height of 0.3, along z of the tool frame. The orientation needs w = 1 spelled out
  // because a default Pose has an all-zero quaternion and the comparison covers every field.
  centre.position.z = 0.15;
  centre.orientation.w = 1.0;
  EXPECT_EQ(centre, c.tcp_to_box_pose);

  const visualization_msgs::Marker& m = c.box_marker;
  // The marker is expressed in the tool link, not in the world frame "table". Together with
  // frame_locked this lets a viewer carry the box along as the tool moves.
  EXPECT_EQ("cup", m.header.frame_id);
  EXPECT_EQ(visualization_msgs::Marker::CUBE, m.type);
  EXPECT_EQ(visualization_msgs::Marker::ADD, m.action);
  EXPECT_EQ(0, m.id);
  EXPECT_EQ("", m.ns);
  EXPECT_EQ(centre, m.pose);
  EXPECT_EQ(0.0f, m.color.r);
  EXPECT_EQ(0.0f, m.color.g);
  EXPECT_EQ(1.0f, m.color.b);
  EXPECT_EQ(0.5f, m.color.a);
  EXPECT_EQ(ros::Duration(100.0), m.lifetime);
  EXPECT_TRUE(m.frame_locked);
  EXPECT_EQ(0.35, m.scale.x);
  EXPECT_EQ(0.25, m.scale.y);
  EXPECT_EQ(0.3, m.scale.z);
  EXPECT_EQ(ros::Time(), m.header.stamp);

  const moveit_msgs::CollisionObject& b = c.attached_box;
  EXPECT_EQ("cup", b.header.frame_id);
  // The object's id comes from the attached_object_link parameter, while its frame is the tool
  // link, as for the marker.
  EXPECT_EQ("carried", b.id);
  EXPECT_EQ(moveit_msgs::CollisionObject::ADD, b.operation);
  // ASSERT rather than EXPECT, since the lines after it index element 0 and would read past an
  // empty vector.
  ASSERT_EQ(1u, b.primitives.size());
  EXPECT_EQ(shape_msgs::SolidPrimitive::BOX, b.primitives[0].type);
  EXPECT_EQ((std::vector<double>{0.35, 0.25, 0.3}), b.primitives[0].dimensions);
  ASSERT_EQ(1u, b.primitive_poses.size());
  EXPECT_EQ(centre, b.primitive_poses[0]);
  EXPECT_TRUE(b.meshes.empty());
  EXPECT_TRUE(b.planes.empty());
}

// Leaves out one key at a time and checks how far loading got. An absent key makes init() return
// false without logging an error, unlike a value of the wrong type. That holds for touch_links
// too: absent it stops the chain, while a malformed value does not.
TEST_F(ConfigLoading, EachMissingKeyStopsTheChainThere)
{
  const std::vector<std::pair<std::string, XmlRpc::XmlRpcValue>>& keys = all_keys();
  for (std::size_t missing = 0; missing < keys.size(); missing++)
  {
    SCOPED_TRACE("missing " + keys[missing].first);
    // Without this the key left out in this round would still be on the server from the round
    // before.
    clear();
    set_all_but(keys[missing].first);
    pick_and_place_config c;
    const pick_and_place_config defaults;
    LogCapture errors(ros::console::levels::Error);
    EXPECT_FALSE(c.init());
    EXPECT_TRUE(errors.lines().empty());

    // The string fields 0..7 and the two distances 15, 16: read before the gap, default after it
    const std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> strings = {
        {0, {c.arm_group_name, defaults.arm_group_name}},
        {1, {c.tcp_link_name, defaults.tcp_link_name}},
        {2, {c.wrist_link_name, defaults.wrist_link_name}},
        {3, {c.attached_object_link_name, defaults.attached_object_link_name}},
        {4, {c.world_frame_id, defaults.world_frame_id}},
        {5, {c.home_pose_name, defaults.home_pose_name}},
        {6, {c.wait_pose_name, defaults.wait_pose_name}},
        {7, {c.ar_frame_id, defaults.ar_frame_id}},
    };
    for (const auto& s : strings)
    {
      // With key 3 missing, for example, fields 0 to 2 hold "arm", "cup" and "flange", and fields
      // 3 to 7 keep their defaults.
      if (s.first < missing)
      {
        EXPECT_EQ(static_cast<std::string>(keys[s.first].second), s.second.first) << keys[s.first].first;
      }
      else
      {
        EXPECT_EQ(s.second.second, s.second.first) << keys[s.first].first;
      }
    }
    // The retreat distance is key 15, so it is loaded only when the missing key is 16. The
    // approach distance is the last key, so any gap leaves it at its default.
    EXPECT_EQ(missing > 15 ? 0.12 : defaults.retreat_distance, c.retreat_distance);
    EXPECT_EQ(defaults.approach_distance, c.approach_distance);

    // Nothing is derived
    EXPECT_EQ(defaults.box_size, c.box_size);
    // Even with only the last key missing, when all box and place numbers have been read, the size
    // and the place pose stay at their defaults: they are filled in only once the whole chain has
    // succeeded.
    EXPECT_EQ(defaults.box_place_tf.getOrigin(), c.box_place_tf.getOrigin());
    EXPECT_TRUE(c.touch_links.empty());
    EXPECT_EQ(visualization_msgs::Marker(), c.box_marker);
    EXPECT_EQ(moveit_msgs::CollisionObject(), c.attached_box);
    EXPECT_EQ(geometry_msgs::Pose(), c.tcp_to_box_pose);
  }
}

TEST_F(ConfigLoading, ValuesOfTheWrongTypeFailNamingTheKey)
{
  struct Case
  {
    std::string key;
    XmlRpc::XmlRpcValue value;
    std::string error;
  };
  XmlRpc::XmlRpcValue dictionary;
  dictionary["name"] = "arm";
  const std::vector<Case> cases = {
      {"arm_group_name", XmlRpc::XmlRpcValue(3), "an integer is not a string"},
      {"ar_frame_id", XmlRpc::XmlRpcValue(0.5), "a number is not a string"},
      {"wrist_link_name", dictionary, "a dictionary is not a string"},
      {"box_width", XmlRpc::XmlRpcValue("wide"), "a string is not a number"},
      {"box_place_z", XmlRpc::XmlRpcValue(true), "a boolean is not a number"},
      {"approach_distance", list_of({XmlRpc::XmlRpcValue(0.1)}), "a list is not a number"},
  };
  // Resolving the empty name in the private handle yields the node's own namespace, so the
  // expected text follows the node if it is renamed. Under the name given in main() the first
  // message begins "Parameter '/task_config_test/arm_group_name' refused:".
  const std::string prefix = "Parameter '" + ros::NodeHandle("~").resolveName("");
  for (const Case& bad : cases)
  {
    SCOPED_TRACE(bad.key);
    clear();
    set_all_but();
    set(bad.key, bad.value);
    pick_and_place_config c;
    LogCapture errors(ros::console::levels::Error);
    EXPECT_FALSE(c.init());
    // Comparing the whole list also proves that exactly one line is logged, for the one bad key.
    EXPECT_EQ(std::vector<std::string>{prefix + "/" + bad.key + "' refused: " + bad.error}, errors.lines());
  }
}

// 0.5 and its half 0.25 are exact in binary, and the height differs from the table's 0.3, so a
// centre or scale not taken from the parameter would show.
TEST_F(ConfigLoading, BoxHeightSetsTheCentreAndTheMarker)
{
  set_all_but();
  set("box_height", XmlRpc::XmlRpcValue(0.5));
  pick_and_place_config c;
  ASSERT_TRUE(c.init());
  EXPECT_EQ(0.25, c.tcp_to_box_pose.position.z);
  EXPECT_EQ(0.0, c.tcp_to_box_pose.position.x);
  EXPECT_EQ(0.5, c.box_marker.scale.z);
  EXPECT_EQ(0.5, c.attached_box.primitives[0].dimensions[2]);
}

TEST_F(ConfigLoading, TouchLinksKeepStringsAndReportEveryOtherEntry)
{
  struct Case
  {
    const char* name;
    XmlRpc::XmlRpcValue value;
    std::vector<std::string> links;
    std::size_t errors;
  };
  XmlRpc::XmlRpcValue a_struct;
  a_struct["link"] = XmlRpc::XmlRpcValue("cup");
  // A list costs one error for each entry that is not a string, and its strings are kept in order.
  // A value that is not a list costs one error as a whole, even a lone string, which is not taken
  // as a list of one.
  const std::vector<Case> cases = {
      {"empty list", list_of({}), {}, 0},
      {"string, number, string",
       list_of({XmlRpc::XmlRpcValue("a"), XmlRpc::XmlRpcValue(1), XmlRpc::XmlRpcValue("b")}),
       {"a", "b"},
       1},
      {"no strings at all", list_of({XmlRpc::XmlRpcValue(1.5), XmlRpc::XmlRpcValue(true), list_of({})}), {}, 3},
      {"a single string", XmlRpc::XmlRpcValue("cup"), {}, 1},
      {"a number", XmlRpc::XmlRpcValue(7), {}, 1},
      {"a struct", a_struct, {}, 1},
  };
  for (const Case& t : cases)
  {
    SCOPED_TRACE(t.name);
    clear();
    set_all_but();
    set("touch_links", t.value);
    pick_and_place_config c;
    LogCapture errors(ros::console::levels::Error);
    EXPECT_TRUE(c.init());
    EXPECT_EQ(t.links, c.touch_links);
    // Builds t.errors copies of the message, so a count of 0 demands an empty log.
    EXPECT_EQ(std::vector<std::string>(t.errors, TOUCH_LINKS_ERROR), errors.lines());
    // A bad touch-link value does not stop the rest of the loading
    EXPECT_EQ(0.08, c.approach_distance);
    EXPECT_EQ(1u, c.attached_box.primitives.size());
  }
}

TEST_F(ConfigLoading, RefusedValuesAreNamedWithTheValue)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char* name;
    std::vector<std::pair<std::string, double>> values;
    /// Each refused key with the value as printed and the rule broken
    std::vector<std::string> errors;
  };
  const std::string size = " is not a positive finite size [m]";
  // Finiteness is judged before the sign: a distance of -inf is expected to break this rule, while
  // -0.1 breaks the one about being at least 0.
  const std::string number = " is not a finite number [m]";
  const std::string distance = " is not a distance of at least 0 [m]";
  // The limits are probed from both sides: 1e-6 passes as a size and 0 does not, a distance of 0
  // passes and -1e-9 does not. 1e39 is a finite double but exceeds the largest float, about
  // 3.4e38, and is refused as a size. The last case sets its values out of order to show that the
  // errors come in reading order, with every bad value reported and not just the first.
  const std::vector<Case> cases = {
      {"all usable", {}, {}},
      {"small but positive", {{"box_height", 1e-6}, {"box_place_z", -0.5}, {"approach_distance", 0.0}}, {}},
      {"negative height", {{"box_height", -0.1}}, {"box_height' refused: -0.1" + size}},
      {"zero length", {{"box_length", 0.0}}, {"box_length' refused: 0" + size}},
      {"width not a number", {{"box_width", nan}}, {"box_width' refused: nan" + size}},
      {"infinite height", {{"box_height", inf}}, {"box_height' refused: inf" + size}},
      {"length beyond single precision", {{"box_length", 1e39}}, {"box_length' refused: 1e+39" + size}},
      {"place x not a number", {{"box_place_x", nan}}, {"box_place_x' refused: nan" + number}},
      {"place y infinite", {{"box_place_y", inf}}, {"box_place_y' refused: inf" + number}},
      {"place z minus infinity", {{"box_place_z", -inf}}, {"box_place_z' refused: -inf" + number}},
      {"retreat infinite", {{"retreat_distance", inf}}, {"retreat_distance' refused: inf" + number}},
      {"approach not a number", {{"approach_distance", nan}}, {"approach_distance' refused: nan" + number}},
      {"distances below zero",
       {{"retreat_distance", -0.1}, {"approach_distance", -1e-9}},
       {"retreat_distance' refused: -0.1" + distance, "approach_distance' refused: -1e-09" + distance}},
      {"each bad value in the order read",
       {{"approach_distance", -inf}, {"box_place_x", nan}, {"box_height", -0.1}, {"box_width", 0.0}},
       {"box_width' refused: 0" + size, "box_height' refused: -0.1" + size, "box_place_x' refused: nan" + number,
        "approach_distance' refused: -inf" + number}},
  };
  const std::string prefix = "Parameter '" + ros::NodeHandle("~").resolveName("");
  for (const Case& t : cases)
  {
    SCOPED_TRACE(t.name);
    clear();
    set_all_but();
    for (const auto& v : t.values)
    {
      set(v.first, XmlRpc::XmlRpcValue(v.second));
    }
    pick_and_place_config c;
    // These values have the right type, so init() accepts them; judging them is left to
    // values_usable(). The log capture starts after init() and so holds only what that check
    // reports.
    ASSERT_TRUE(c.init());
    LogCapture errors(ros::console::levels::Error);
    EXPECT_EQ(t.errors.empty(), c.values_usable());
    std::vector<std::string> expected;
    for (const std::string& e : t.errors)
    {
      expected.push_back(prefix + "/" + e);
    }
    EXPECT_EQ(expected, errors.lines());
  }
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "task_config_test");
  // Held until main() returns because roscpp shuts the node down when its last NodeHandle is
  // destroyed. The fixture's handles are short-lived, and without this one the first of them to go
  // would end the node.
  ros::NodeHandle nh;
  return RUN_ALL_TESTS();
}
