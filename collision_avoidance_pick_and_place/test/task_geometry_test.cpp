// Pose geometry of the task node: contact orientations, approach/retreat poses, the tool-to-wrist
// composition, the printers, the path orientation constraint and the check of a pose before it is used.
#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace
{
// Builds the message through a tf::Transform, so the quaternion is turned into a matrix and read
// back from it. The result is of unit length, and q and -q come out as the same message.
geometry_msgs::Pose pose(double x, double y, double z, const tf::Quaternion& q)
{
  geometry_msgs::Pose p;
  tf::poseTFToMsg(tf::Transform(q, tf::Vector3(x, y, z)), p);
  return p;
}

// Quaternions are compared component by component, so q and -q count as different although they
// are the same rotation. Expected values built with pose() have their sign fixed by the trip
// through the matrix.
void expect_pose_near(const geometry_msgs::Pose& expected, const geometry_msgs::Pose& actual)
{
  EXPECT_NEAR(expected.position.x, actual.position.x, 1e-12);
  EXPECT_NEAR(expected.position.y, actual.position.y, 1e-12);
  EXPECT_NEAR(expected.position.z, actual.position.z, 1e-12);
  EXPECT_NEAR(expected.orientation.x, actual.orientation.x, 1e-12);
  EXPECT_NEAR(expected.orientation.y, actual.orientation.y, 1e-12);
  EXPECT_NEAR(expected.orientation.z, actual.orientation.z, 1e-12);
  EXPECT_NEAR(expected.orientation.w, actual.orientation.w, 1e-12);
}
}  // namespace

// The half turn is held to the exact doubles. In floating point cos(pi/2) is 6.123233995736766e-17
// and not 0, so a contact pose built from a plain (1, 0, 0, 0) would fail on w.
TEST(PickContact, FlipsAboutTheBoxXAxisToTheLastBit)
{
  const tf::Transform contact = create_pick_contact_pose(tf::Transform::getIdentity());
  const tf::Quaternion q = contact.getRotation();
  EXPECT_EQ(1.0, q.x());
  EXPECT_EQ(0.0, q.y());
  EXPECT_EQ(0.0, q.z());
  EXPECT_EQ(6.123233995736766e-17, q.w());
  // tool x = box x, tool y = -box y, tool z = -box z
  const tf::Matrix3x3& m = contact.getBasis();
  // Each column of the basis is one tool axis written in the parent frame, here the box frame,
  // since the box pose is the identity.
  EXPECT_NEAR(1.0, m.getColumn(0).x(), 1e-15);
  EXPECT_NEAR(-1.0, m.getColumn(1).y(), 1e-15);
  EXPECT_NEAR(-1.0, m.getColumn(2).z(), 1e-15);
}

TEST(PickContact, TurnsWithTheBoxAndKeepsItsPosition)
{
  const tf::Quaternion yaw(tf::Vector3(0, 0, 1), 0.7);
  const tf::Transform box(yaw, tf::Vector3(0.6, -0.2, 0.1));
  const tf::Transform contact = create_pick_contact_pose(box);
  // The half turn stands on the right, so it is made about the box's own x axis. The yaw is (0, 0,
  // sin 0.35, cos 0.35), which makes the product about (0.939, 0.343, 0, 0), with tiny positive z
  // and w.
  const tf::Quaternion expected = yaw * tf::Quaternion(1, 0, 0, 6.123233995736766e-17);
  EXPECT_EQ(expected.x(), contact.getRotation().x());
  EXPECT_EQ(expected.y(), contact.getRotation().y());
  EXPECT_EQ(expected.z(), contact.getRotation().z());
  EXPECT_EQ(expected.w(), contact.getRotation().w());
  EXPECT_EQ(box.getOrigin(), contact.getOrigin());
  // The tool's x axis turns with the box; its z axis points down
  EXPECT_NEAR(std::cos(0.7), contact.getBasis().getColumn(0).x(), 1e-15);
  // This sign tells the two orders of multiplication apart: half turn * yaw would give -sin(0.7),
  // about -0.644, while the x component above and the z axis below would stay the same.
  EXPECT_NEAR(std::sin(0.7), contact.getBasis().getColumn(0).y(), 1e-15);
  EXPECT_NEAR(-1.0, contact.getBasis().getColumn(2).z(), 1e-15);
}

// Only a position goes in, so the placed orientation can't depend on how the box lay when it was
// picked. The rotation is a half turn about the diagonal between x and y. Its x and y differ in
// the last digit, so writing one constant for both breaks the exact comparison.
TEST(PlaceContact, FixedQuaternionToTheLastBit)
{
  const tf::Transform contact = create_place_contact_pose(tf::Vector3(-0.8, -0.2, 0.1));
  const tf::Quaternion q = contact.getRotation();
  EXPECT_EQ(0.7071067811865475, q.x());
  EXPECT_EQ(0.7071067811865476, q.y());
  EXPECT_EQ(4.329780281177466e-17, q.z());
  EXPECT_EQ(4.329780281177467e-17, q.w());
  EXPECT_EQ(tf::Vector3(-0.8, -0.2, 0.1), contact.getOrigin());
  // tool x = +y, tool y = +x, tool z = -z
  EXPECT_NEAR(1.0, contact.getBasis().getColumn(0).y(), 1e-15);
  EXPECT_NEAR(1.0, contact.getBasis().getColumn(1).x(), 1e-15);
  EXPECT_NEAR(-1.0, contact.getBasis().getColumn(2).z(), 1e-15);
}

TEST(ManipulationPoses, ApproachAndRetreatStraightAboveForATurnedBox)
{
  // A box turned about z and tilted: the raise is still along the reference frame's z axis.
  const tf::Quaternion q = tf::Quaternion(tf::Vector3(0, 0, 1), 0.9) * tf::Quaternion(tf::Vector3(1, 0, 0), 0.3);
  const tf::Transform contact = create_pick_contact_pose(tf::Transform(q, tf::Vector3(0.5, 0.25, 0.1)));
  // The retreat distance comes first in the arguments, but the result is ordered approach,
  // contact, retreat. With contact at z = 0.1 that gives 0.1 + 0.05 = 0.15, then 0.1, then 0.1 +
  // 0.2 = 0.3.
  const std::vector<geometry_msgs::Pose> poses = create_manipulation_poses(0.2, 0.05, contact);
  ASSERT_EQ(3u, poses.size());
  const tf::Quaternion c = contact.getRotation();
  // x and y must stay at 0.5 and 0.25. Raising along the tilted tool axis instead would shift the
  // retreat pose sideways by 0.2 * sin(0.3), about 0.059.
  expect_pose_near(pose(0.5, 0.25, 0.15, c), poses[0]);
  expect_pose_near(pose(0.5, 0.25, 0.1, c), poses[1]);
  expect_pose_near(pose(0.5, 0.25, 0.3, c), poses[2]);
}

// Coinciding poses are not merged: the list still has three entries, so indices 0 to 2 stay valid
// for zero distances.
TEST(ManipulationPoses, ZeroDistancesGiveThreeEqualPoses)
{
  const tf::Transform contact(tf::Quaternion(0, 1, 0, 0), tf::Vector3(1, 2, 3));
  const std::vector<geometry_msgs::Pose> poses = create_manipulation_poses(0.0, 0.0, contact);
  ASSERT_EQ(3u, poses.size());
  EXPECT_EQ(poses[1], poses[0]);
  EXPECT_EQ(poses[1], poses[2]);
}

TEST(TcpToWrist, IdentityKeepsThePoses)
{
  const std::vector<geometry_msgs::Pose> tcp = create_manipulation_poses(
      0.1, 0.05, create_pick_contact_pose(tf::Transform(tf::Quaternion::getIdentity(), tf::Vector3(0.6, 0, 0.1))));
  const std::vector<geometry_msgs::Pose> wrist = transform_from_tcp_to_wrist(tf::Transform::getIdentity(), tcp);
  // A fatal check, because the loop below indexes both lists with the size of the first.
  ASSERT_EQ(tcp.size(), wrist.size());
  for (std::size_t i = 0; i < tcp.size(); i++)
  {
    expect_pose_near(tcp[i], wrist[i]);
  }
}

TEST(TcpToWrist, WristBehindTheToolLiesAboveAToolPointingDown)
{
  const double d = 0.12;
  // The offset is along the tool's negative z axis. That axis points down at the place contact, so
  // the wrist ends up d higher in the reference frame: 0.27, 0.22 and 0.32 for tool heights 0.15,
  // 0.1 and 0.2.
  const tf::Transform tcp_to_wrist(tf::Quaternion::getIdentity(), tf::Vector3(0, 0, -d));
  const std::vector<geometry_msgs::Pose> tcp =
      create_manipulation_poses(0.1, 0.05, create_place_contact_pose(tf::Vector3(-0.8, -0.2, 0.1)));
  const std::vector<geometry_msgs::Pose> wrist = transform_from_tcp_to_wrist(tcp_to_wrist, tcp);
  ASSERT_EQ(3u, wrist.size());
  for (std::size_t i = 0; i < 3; i++)
  {
    EXPECT_NEAR(tcp[i].position.x, wrist[i].position.x, 1e-12);
    EXPECT_NEAR(tcp[i].position.y, wrist[i].position.y, 1e-12);
    EXPECT_NEAR(tcp[i].position.z + d, wrist[i].position.z, 1e-12);
    EXPECT_NEAR(tcp[i].orientation.x, wrist[i].orientation.x, 1e-12);
    EXPECT_NEAR(tcp[i].orientation.w, wrist[i].orientation.w, 1e-12);
  }
}

TEST(TcpToWrist, RotatedOffsetComposesOnTheRight)
{
  // wrist = tool * tcp_to_wrist: the offset is taken in the tool's axes
  const tf::Transform tcp_to_wrist(tf::Quaternion(tf::Vector3(0, 0, 1), M_PI / 2), tf::Vector3(0.1, 0, 0));
  const tf::Transform tool(tf::Quaternion(tf::Vector3(0, 0, 1), M_PI / 2), tf::Vector3(1, 1, 1));
  std::vector<geometry_msgs::Pose> tcp(1);
  tf::poseTFToMsg(tool, tcp[0]);
  const std::vector<geometry_msgs::Pose> wrist = transform_from_tcp_to_wrist(tcp_to_wrist, tcp);
  ASSERT_EQ(1u, wrist.size());
  // The tool's quarter turn carries the offset (0.1, 0, 0) to (0, 0.1, 0), hence y = 1.1, and the
  // two quarter turns add up to pi. The opposite order, tcp_to_wrist * tool, would land at (-0.9,
  // 1, 1).
  expect_pose_near(pose(1, 1.1, 1, tf::Quaternion(tf::Vector3(0, 0, 1), M_PI)), wrist[0]);
}

TEST(TcpToWrist, EmptyListGivesEmptyList)
{
  EXPECT_TRUE(transform_from_tcp_to_wrist(tf::Transform::getIdentity(), {}).empty());
}

TEST(Printers, WriteBracketedTriples)
{
  struct Case
  {
    double x, y, z;
    const char* text;
  };
  // The numbers have the stream's default six significant digits, so 0.1234567 loses its last
  // digit and 1234567 becomes 1.23457e+06. The text is for reading, not for restoring a value.
  const Case cases[] = {
      {1, 2.5, -3, "[1, 2.5, -3]"},
      {0, 0, 0, "[0, 0, 0]"},
      {0.1234567, -1e-7, 1234567, "[0.123457, -1e-07, 1.23457e+06]"},
  };
  for (const Case& c : cases)
  {
    std::ostringstream vector_text, point_text;
    vector_text << tf::Vector3(c.x, c.y, c.z);
    geometry_msgs::Point p;
    p.x = c.x;
    p.y = c.y;
    p.z = c.z;
    point_text << p;
    EXPECT_EQ(c.text, vector_text.str());
    EXPECT_EQ(c.text, point_text.str());
  }
}

// Streaming a point gives the bracketed form, so this form has a function of its own. The last
// line ends in a newline too.
TEST(Printers, PointMessageFormSpansThreeLines)
{
  geometry_msgs::Point p;
  p.x = 1;
  p.y = -0.5;
  p.z = 0.25;
  EXPECT_EQ("x: 1\ny: -0.5\nz: 0.25\n", point_message_text(p));
}

TEST(PathOrientationConstraints, OneConstraintWithWidenedTolerances)
{
  // A half turn about z, clearly not the identity, so the identity orientation expected below
  // shows that the pose passed in has no influence.
  geometry_msgs::Pose ignored = pose(4, 5, 6, tf::Quaternion(0, 0, 1, 0));
  const moveit_msgs::Constraints c = create_path_orientation_constraints(ignored, 0.1f, 0.2f, 0.3f, "tcp_frame");
  EXPECT_EQ("tcp_orientation_constraint", c.name);
  EXPECT_TRUE(c.joint_constraints.empty());
  EXPECT_TRUE(c.position_constraints.empty());
  EXPECT_TRUE(c.visibility_constraints.empty());
  ASSERT_EQ(1u, c.orientation_constraints.size());
  const moveit_msgs::OrientationConstraint& o = c.orientation_constraints[0];
  EXPECT_EQ("world_frame", o.header.frame_id);
  EXPECT_EQ("tcp_frame", o.link_name);
  EXPECT_EQ(0.0, o.orientation.x);
  EXPECT_EQ(0.0, o.orientation.y);
  EXPECT_EQ(0.0, o.orientation.z);
  EXPECT_EQ(1.0, o.orientation.w);
  // The tolerances arrive as float and are stored as double. 0.1f widens to about 0.1000000015, so
  // comparing with the double 0.1 would fail.
  EXPECT_EQ(static_cast<double>(0.1f), o.absolute_x_axis_tolerance);
  EXPECT_EQ(static_cast<double>(0.2f), o.absolute_y_axis_tolerance);
  EXPECT_EQ(static_cast<double>(0.3f), o.absolute_z_axis_tolerance);
  EXPECT_EQ(1.0, o.weight);
}

// Three different sizes, so that swapping any two dimensions is noticed.
TEST(BoxShape, BoxOfLengthWidthHeight)
{
  const shape_msgs::SolidPrimitive s = create_box_shape(tf::Vector3(0.3, 0.2, 0.1));
  EXPECT_EQ(shape_msgs::SolidPrimitive::BOX, s.type);
  ASSERT_EQ(3u, s.dimensions.size());
  EXPECT_EQ(0.3, s.dimensions[0]);
  EXPECT_EQ(0.2, s.dimensions[1]);
  EXPECT_EQ(0.1, s.dimensions[2]);
}

// An empty text means the pose is usable; otherwise the text names the offending part and its
// values. A length of 1.0004 passes and 0.5 does not, so the limit lies somewhere between.
// Comparisons with NaN are false, so a check that only asks whether the deviation is too large
// would let a NaN component through.
TEST(PoseDefect, OnlyFiniteUnitPosesAreUsable)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char* name;
    double x, y, z, qx, qy, qz, qw;
    std::string defect;
  };
  const Case cases[] = {
      {"identity", 0.6, 0.2, 0.1, 0, 0, 0, 1, ""},
      {"turned about z", -0.3, 0.5, 0.25, 0, 0, 0.38268343236508984, 0.9238795325112867, ""},
      {"a float's rounding off unit length", 0, 0, 0, 0, 0, 0, 1.0004, ""},
      {"x not a number", nan, 0.2, 0.1, 0, 0, 0, 1, "position [nan, 0.2, 0.1] is not finite"},
      {"z infinite", 0.6, 0.2, -inf, 0, 0, 0, 1, "position [0.6, 0.2, -inf] is not finite"},
      {"no rotation at all", 0.6, 0.2, 0.1, 0, 0, 0, 0, "orientation (0, 0, 0, 0) is not a unit quaternion"},
      {"half length", 0.6, 0.2, 0.1, 0, 0, 0, 0.5, "orientation (0, 0, 0, 0.5) is not a unit quaternion"},
      {"a component not a number", 0.6, 0.2, 0.1, nan, 0, 0, 1, "orientation (nan, 0, 0, 1) is not a unit quaternion"},
      {"a component infinite", 0.6, 0.2, 0.1, 0, inf, 0, 1, "orientation (0, inf, 0, 1) is not a unit quaternion"},
  };
  for (const Case& c : cases)
  {
    // The rows share one assertion, so the name is needed to tell which of them failed.
    SCOPED_TRACE(c.name);
    geometry_msgs::Pose p;
    p.position.x = c.x;
    p.position.y = c.y;
    p.position.z = c.z;
    p.orientation.x = c.qx;
    p.orientation.y = c.qy;
    p.orientation.z = c.qz;
    p.orientation.w = c.qw;
    EXPECT_EQ(c.defect, pose_defect(p));
  }
}

// ROS is not initialised here, so the functions tested must work without a node handle or a
// running master.
int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
