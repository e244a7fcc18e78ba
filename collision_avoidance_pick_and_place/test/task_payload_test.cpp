// The carried box in a robot state of the cell's arm: attached to the tool with its shape, pose
// and touch links, the marker moved into the tool frame, and removed again on detach.
#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <gtest/gtest.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using collision_avoidance_pick_and_place::PickAndPlace;

namespace
{
// Copies the whole file through its stream buffer. A path that cannot be opened gives an empty
// string, not an error, so a wrong path first matters when SetUp hands the text to the model
// loader.
std::string read_file(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fills the configuration by hand, without loading one. gtest builds a new fixture for every test,
// so a marker moved or a touch list cleared in one test does not reach the next.
class Payload : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    std::string error;
    // The directory macro has to expand to a string literal, because it is joined to the file name
    // by literal concatenation.
    model_ = moveit::core::RobotModel::load(read_file(CELL_DESCRIPTION_DIR "/urdf/cell_arm.urdf"),
                                            read_file(CELL_DESCRIPTION_DIR "/config/cell_arm.srdf"), error);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null model.
    ASSERT_TRUE(model_) << error;

    // What a successful configuration load derives for a 0.2 x 0.1 x 0.3 box
    pick_and_place_config& c = cell_.config;
    // This name becomes the id of the box below and is what the detach test looks up in the state,
    // so it must be set before the id is copied from it.
    c.attached_object_link_name = "carried_box";
    c.touch_links = {"tcp_frame", "ee_link"};
    // Half of the 0.3 box height: the box is centred 0.15 along the tool's z axis and spans z = 0
    // to 0.3, with one face at the tool origin.
    c.tcp_to_box_pose.position.z = 0.15;
    c.tcp_to_box_pose.orientation.w = 1.0;
    c.attached_box.id = c.attached_object_link_name;
    c.attached_box.header.frame_id = c.tcp_link_name;
    c.attached_box.primitives.push_back(create_box_shape(tf::Vector3(0.2, 0.1, 0.3)));
    c.attached_box.primitive_poses.push_back(c.tcp_to_box_pose);
    // A frame and position different from those of the tool, so that moving the marker, or leaving
    // it alone, can be told apart.
    c.box_marker.header.frame_id = "world_frame";
    c.box_marker.pose.position.x = 0.6;
    c.box_marker.pose.orientation.w = 1.0;
    c.box_marker.action = visualization_msgs::Marker::ADD;
  }

  moveit::core::RobotModelConstPtr model_;
  PickAndPlace cell_;
};
}  // namespace

TEST_F(Payload, AttachPutsTheBoxOnTheToolLink)
{
  moveit::core::RobotState state(model_);
  // A newly built state has no defined joint values; the defaults must be set before it is
  // converted to a message.
  state.setToDefaultValues();
  moveit_msgs::RobotState msg;
  cell_.apply_payload(true, state, msg);

  ASSERT_EQ(1u, msg.attached_collision_objects.size());
  const moveit_msgs::AttachedCollisionObject& aco = msg.attached_collision_objects[0];
  EXPECT_EQ("tcp_frame", aco.link_name);
  EXPECT_EQ("carried_box", aco.object.id);
  EXPECT_EQ(moveit_msgs::CollisionObject::ADD, aco.object.operation);
  ASSERT_EQ(1u, aco.object.primitives.size());
  EXPECT_EQ(shape_msgs::SolidPrimitive::BOX, aco.object.primitives[0].type);
  ASSERT_EQ(3u, aco.object.primitives[0].dimensions.size());
  EXPECT_NEAR(0.2, aco.object.primitives[0].dimensions[0], 1e-12);
  EXPECT_NEAR(0.1, aco.object.primitives[0].dimensions[1], 1e-12);
  EXPECT_NEAR(0.3, aco.object.primitives[0].dimensions[2], 1e-12);
  ASSERT_EQ(1u, aco.object.primitive_poses.size());
  EXPECT_NEAR(0.0, aco.object.primitive_poses[0].position.x, 1e-12);
  EXPECT_NEAR(0.15, aco.object.primitive_poses[0].position.z, 1e-12);
  EXPECT_NEAR(1.0, aco.object.primitive_poses[0].orientation.w, 1e-12);
  std::vector<std::string> touch(aco.touch_links.begin(), aco.touch_links.end());
  // The order of the touch links is not part of the check. The fixture lists tcp_frame first;
  // sorting puts ee_link first.
  std::sort(touch.begin(), touch.end());
  EXPECT_EQ((std::vector<std::string>{"ee_link", "tcp_frame"}), touch);

  // The joint values are those of the state
  EXPECT_EQ(state.getVariableCount(), msg.joint_state.name.size());

  // The marker now sits on the tool, with its action untouched
  EXPECT_EQ("tcp_frame", cell_.config.box_marker.header.frame_id);
  EXPECT_EQ(cell_.config.tcp_to_box_pose, cell_.config.box_marker.pose);
  EXPECT_EQ(visualization_msgs::Marker::ADD, cell_.config.box_marker.action);
}

// An empty list must reach the message as empty, with no link filled in for it.
TEST_F(Payload, EmptyTouchLinksAttachWithNone)
{
  cell_.config.touch_links.clear();
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  moveit_msgs::RobotState msg;
  cell_.apply_payload(true, state, msg);
  ASSERT_EQ(1u, msg.attached_collision_objects.size());
  EXPECT_TRUE(msg.attached_collision_objects[0].touch_links.empty());
}

TEST_F(Payload, DetachRemovesOnlyTheBoxAndLeavesTheMarker)
{
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  moveit_msgs::RobotState attached;
  cell_.apply_payload(true, state, attached);
  // A second body without shapes on another link shows that detaching goes by the box's name and
  // does not clear whatever is attached.
  state.attachBody("other_body", {}, {}, std::vector<std::string>(), "ee_link");
  // Taken after the attach, when the marker is already in the tool frame: detaching must not move
  // it back to the world frame.
  const visualization_msgs::Marker marker_after_attach = cell_.config.box_marker;

  moveit_msgs::RobotState detached;
  cell_.apply_payload(false, state, detached);
  ASSERT_EQ(1u, detached.attached_collision_objects.size());
  EXPECT_EQ("other_body", detached.attached_collision_objects[0].object.id);
  EXPECT_FALSE(state.hasAttachedBody("carried_box"));
  EXPECT_EQ(marker_after_attach, cell_.config.box_marker);
}

TEST_F(Payload, DetachWithoutBoxIsHarmless)
{
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  moveit_msgs::RobotState msg;
  // The two blank entries stand for leftovers of an earlier use of the message.
  msg.attached_collision_objects.resize(2);  // replaced, not added to
  cell_.apply_payload(false, state, msg);
  EXPECT_TRUE(msg.attached_collision_objects.empty());
  EXPECT_EQ("world_frame", cell_.config.box_marker.header.frame_id);
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
