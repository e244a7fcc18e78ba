/*
 * Converts robot states to messages and back, and checks what survives, what is refused and what
 * goal constraints come out. Most conversion tests build a sound message, from a state carrying
 * the cell's box or from the builders for large bodies, change one thing, and feed it to
 * robotStateMsgToRobotState with a target state. The returned bool and the target's contents are
 * checked together, because a refusal must also leave the target alone. The goal tests build
 * constraints from a pose or a state and read them back directly, through isSatisfied or through
 * readPoseGoal. Each test makes its own states, so none relies on another having run first.
 */
#include <gtest/gtest.h>
#include <moveit/kinematic_constraints/constraint_check.h>
#include <moveit/kinematic_constraints/utils.h>
#include <moveit/robot_state/conversions.h>
#include <moveit_msgs/MoveItErrorCodes.h>

#include <cmath>
#include <limits>

#include "large_requests.h"
#include "test_robot.h"

using moveit::core::RobotState;

TEST(Conversions, StateWithAttachedBoxRoundTrips)
{
  RobotState state(loadCellArm());
  // Random joint values have long fractions, so the exact comparison further down would show
  // rounding that neat values could hide.
  state.setToRandomPositions("manipulator");
  attachCarriedBox(state, {"ee_link"});
  moveit_msgs::RobotState msg;
  moveit::core::robotStateToRobotStateMsg(state, msg, true);
  EXPECT_FALSE(msg.is_diff);
  ASSERT_EQ(msg.attached_collision_objects.size(), 1u);
  const moveit_msgs::AttachedCollisionObject& aco = msg.attached_collision_objects[0];
  EXPECT_EQ(aco.link_name, "tcp_frame");
  EXPECT_EQ(aco.object.id, "attached_object_link");
  ASSERT_EQ(aco.object.primitives.size(), 1u);
  EXPECT_EQ(aco.object.primitives[0].type, shape_msgs::SolidPrimitive::BOX);
  // The box's pose is given relative to tcp_frame: its centre lies 5 cm along that frame's z axis,
  // which is the offset expected again after the way back.
  EXPECT_NEAR(aco.object.primitive_poses[0].position.z, 0.05, 1e-12);
  EXPECT_EQ(aco.touch_links, std::vector<std::string>{"ee_link"});

  // The second state starts without bodies, so whatever it carries after the conversion came from
  // the message.
  RobotState back(loadCellArm());
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(msg, back, true));
  for (const std::string& name : state.getVariableNames())
  {
    // Equality is exact on purpose: joint values are doubles in the state and in the message, and
    // passing them through needs no arithmetic.
    EXPECT_EQ(back.getVariablePosition(name), state.getVariablePosition(name));
  }
  const moveit::core::AttachedBody* body = back.getAttachedBody("attached_object_link");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->getAttachedLinkName(), "tcp_frame");
  EXPECT_TRUE(body->getFixedTransforms()[0].isApprox(Eigen::Affine3d(Eigen::Translation3d(0, 0, 0.05))));
  EXPECT_EQ(body->getTouchLinks(), std::set<std::string>{"ee_link"});
  EXPECT_TRUE(back.knowsFrameTransform("attached_object_link"));
  // The id of an attached body also serves as a frame name. Its transform is the link's global
  // pose times the body's fixed pose, so it follows the arm.
  EXPECT_TRUE(back.getFrameTransform("attached_object_link")
                  .isApprox(back.getGlobalLinkTransform("tcp_frame") * Eigen::Translation3d(0, 0, 0.05)));
  // Copies own their bodies
  RobotState copy(back);
  // The copy was taken before this call. If both states shared one set of bodies, clearing here
  // would empty the copy too.
  back.clearAttachedBodies();
  EXPECT_TRUE(copy.hasAttachedBody("attached_object_link"));
}

// Sends one message twice, first as a diff and then as a full state, so that only the is_diff flag
// can account for the different outcome.
TEST(Conversions, DiffAddsBodiesAndFullStateReplacesThem)
{
  RobotState carrying(loadCellArm());
  attachCarriedBox(carrying);
  moveit_msgs::RobotState msg;
  moveit::core::robotStateToRobotStateMsg(carrying, msg, true);
  // A new id makes this a second body. Under the old id, the diff would replace the box already
  // carried and the test could not see an addition.
  msg.attached_collision_objects[0].object.id = "second";
  msg.is_diff = true;
  RobotState state(carrying);
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(msg, state, true));
  EXPECT_TRUE(state.hasAttachedBody("attached_object_link"));
  EXPECT_TRUE(state.hasAttachedBody("second"));
  msg.is_diff = false;
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(msg, state, true));
  // A full state lists every body there is, so the box missing from its list has to go.
  EXPECT_FALSE(state.hasAttachedBody("attached_object_link"));
  EXPECT_TRUE(state.hasAttachedBody("second"));
}

namespace
{
// The arm at its wait pose, and as a message the same state carrying the cell's box
moveit_msgs::RobotState carryingAtWait(RobotState& state)
{
  // This changes the caller's state: it is moved to the wait pose but gets no body, as the box
  // goes on the copy below. Callers rely on that difference to tell whether a message was applied.
  state.setToDefaultValues("manipulator", "wait");
  RobotState carrying(state);
  attachCarriedBox(carrying);
  moveit_msgs::RobotState msg;
  moveit::core::robotStateToRobotStateMsg(carrying, msg, true);
  return msg;
}
}  // namespace

// A refused message leaves the state as it was
TEST(Conversions, MalformedMessagesAreRefused)
{
  RobotState state(loadCellArm());
  moveit_msgs::RobotState good = carryingAtWait(state);
  // A changed joint value gives the message something to apply besides the box. A refusal that
  // came too late would show in joint_1, and the accepted message at the end must deliver exactly
  // 0.3.
  good.joint_state.position[0] = 0.3;

  std::vector<std::pair<const char*, moveit_msgs::RobotState>> cases;
  auto add = [&](const char* name, const std::function<void(moveit_msgs::RobotState&)>& spoil)
  {
    // The fault goes into a copy, so each case has just one reason to be refused and the good
    // message stays usable for the final check.
    moveit_msgs::RobotState m = good;
    spoil(m);
    cases.emplace_back(name, m);
  };
  // The number of names still equals the number of positions, so only looking up the name can
  // reveal this fault.
  add("unknown joint", [](moveit_msgs::RobotState& m) { m.joint_state.name[2] = "joint_9"; });
  add("NaN value", [](moveit_msgs::RobotState& m) { m.joint_state.position[1] = NAN; });
  // Dropping the last position leaves one name without a value.
  add("names and values differ", [](moveit_msgs::RobotState& m) { m.joint_state.position.pop_back(); });
  add("joint named twice", [](moveit_msgs::RobotState& m) { m.joint_state.name[1] = "joint_1"; });
  add("multi-dof joint", [](moveit_msgs::RobotState& m) { m.multi_dof_joint_state.joint_names.push_back("base"); });
  add("body on unknown link", [](moveit_msgs::RobotState& m) { m.attached_collision_objects[0].link_name = "x"; });
  add("body in unknown frame",
      [](moveit_msgs::RobotState& m) { m.attached_collision_objects[0].object.header.frame_id = "x"; });
  add("box of negative size",
      [](moveit_msgs::RobotState& m) { m.attached_collision_objects[0].object.primitives[0].dimensions[1] = -1.0; });
  add("box without dimensions",
      [](moveit_msgs::RobotState& m) { m.attached_collision_objects[0].object.primitives[0].dimensions.clear(); });
  add("shape without pose",
      [](moveit_msgs::RobotState& m) { m.attached_collision_objects[0].object.primitive_poses.clear(); });
  // A default-constructed quaternion has all four components zero, including w, and so describes
  // no rotation.
  add("zero quaternion", [](moveit_msgs::RobotState& m)
      { m.attached_collision_objects[0].object.primitive_poses[0].orientation = geometry_msgs::Quaternion(); });
  // Shapes this large make the collision checks lose their precision, and some of them never end
  add("box of 1e9 m",
      [](moveit_msgs::RobotState& m) { m.attached_collision_objects[0].object.primitives[0].dimensions[1] = 1e9; });
  add("mesh reaching 1e9 m",
      [](moveit_msgs::RobotState& m)
      {
        shape_msgs::Mesh mesh;
        // The corners are (0, 0, 0), (1e9, 0, 0) and (0, 0.01, 0), a triangle with a real area.
        // With valid indices as well, its reach is the only thing left to refuse.
        mesh.vertices.resize(3);
        mesh.vertices[1].x = 1e9;
        mesh.vertices[2].y = 0.01;
        mesh.triangles.resize(1);
        mesh.triangles[0].vertex_indices = {{0, 1, 2}};
        m.attached_collision_objects[0].object.meshes.push_back(mesh);
        m.attached_collision_objects[0].object.mesh_poses.emplace_back();
        // Without this the pose would hold a zero quaternion, and the message would be refused for
        // that instead of for the mesh's size.
        m.attached_collision_objects[0].object.mesh_poses[0].orientation.w = 1.0;
      });
  add("mesh with a bad vertex index",
      [](moveit_msgs::RobotState& m)
      {
        shape_msgs::Mesh mesh;
        mesh.vertices.resize(3);
        mesh.triangles.resize(1);
        // Three vertices allow the indices 0 to 2, so 7 points past the end of the vertex list.
        mesh.triangles[0].vertex_indices = {{0, 1, 7}};
        m.attached_collision_objects[0].object.meshes.push_back(mesh);
        m.attached_collision_objects[0].object.mesh_poses.emplace_back();
        m.attached_collision_objects[0].object.mesh_poses[0].orientation.w = 1.0;
      });
  for (const auto& c : cases)
  {
    // A fresh copy for each case keeps a wrongly accepted message from affecting the cases after
    // it.
    RobotState target(state);
    EXPECT_FALSE(moveit::core::robotStateMsgToRobotState(c.second, target, true)) << c.first;
    // Joints and bodies are both checked because a message can fail in either part. If joints were
    // written before the bodies had been validated, a bad box would leave joint_1 already moved.
    EXPECT_EQ(target.getVariablePosition("joint_1"), state.getVariablePosition("joint_1")) << c.first;
    EXPECT_FALSE(target.hasAttachedBody("attached_object_link")) << c.first;
  }
  RobotState target(state);
  // The unspoiled message has to pass; otherwise the refusals above could all stem from some fault
  // they have in common.
  EXPECT_TRUE(moveit::core::robotStateMsgToRobotState(good, target, true));
  EXPECT_EQ(target.getVariablePosition("joint_1"), 0.3);
}

// The bodies of a state may hold so many shapes, triangles and vertices in all: told from the message, before any
// shape is built, and counting the bodies that a diff keeps
TEST(Conversions, AttachedBodiesBeyondTheSizeLimitsAreRefused)
{
  using moveit::core::MAX_ATTACHED_MESH_TRIANGLES;
  using moveit::core::MAX_ATTACHED_MESH_VERTICES;
  using moveit::core::MAX_ATTACHED_SHAPES;
  RobotState state(loadCellArm());
  state.setToDefaultValues("manipulator", "wait");
  // One triangle needs three vertices, and the rest are used by none. The triangle count stays
  // tiny, so this body can only be refused by counting vertices on their own.
  moveit_msgs::AttachedCollisionObject loose_vertices = meshStrip(1, "loose");
  loose_vertices.object.meshes[0].vertices.resize(MAX_ATTACHED_MESH_VERTICES + 1);
  struct Case
  {
    const char* name;
    std::vector<moveit_msgs::AttachedCollisionObject> bodies;
    bool allowed;
  };
  // Each limit is tried at its exact value and one past it, then split over two bodies that would
  // each pass alone. The halves need an even limit: for a limit of 10 they are 5 and 6, together
  // 11 and one too many, while a limit of 11 would also give 5 and 6, which is just allowed.
  const std::vector<Case> cases{
      {"boxes at the limit", {boxGrid(MAX_ATTACHED_SHAPES)}, true},
      {"one box beyond it", {boxGrid(MAX_ATTACHED_SHAPES + 1)}, false},
      {"two bodies beyond it",
       {boxGrid(MAX_ATTACHED_SHAPES / 2, "a"), boxGrid(MAX_ATTACHED_SHAPES / 2 + 1, "b")},
       false},
      {"triangles at the limit", {meshStrip(MAX_ATTACHED_MESH_TRIANGLES)}, true},
      {"one triangle beyond it", {meshStrip(MAX_ATTACHED_MESH_TRIANGLES + 1)}, false},
      {"two meshes beyond it",
       {meshStrip(MAX_ATTACHED_MESH_TRIANGLES / 2, "a"), meshStrip(MAX_ATTACHED_MESH_TRIANGLES / 2 + 1, "b")},
       false},
      {"vertices beyond the limit", {loose_vertices}, false}};
  for (const Case& c : cases)
  {
    moveit_msgs::RobotState msg;
    msg.is_diff = true;
    msg.attached_collision_objects = c.bodies;
    RobotState target(state);
    EXPECT_EQ(moveit::core::robotStateMsgToRobotState(msg, target, true), c.allowed) << c.name;
    // Looking for the first body matters in the split cases: it is small enough by itself, and
    // must still not be attached when the two together are refused.
    EXPECT_EQ(target.hasAttachedBody(c.bodies[0].object.id), c.allowed) << c.name;
  }
  // A diff adds to the bodies there are, unless it replaces them; a full state replaces them all
  RobotState carrying(state);
  moveit_msgs::RobotState msg;
  msg.is_diff = true;
  // With a limit of 10 as an example, body a takes 6 shapes. Adding b with 5 would make 11, so
  // that diff is refused and a keeps its 6. Sending a again with 5 passes, because the 6 it
  // replaces no longer count; counting both would also give 11.
  msg.attached_collision_objects = {boxGrid(MAX_ATTACHED_SHAPES / 2 + 1, "a")};
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(msg, carrying, true));
  msg.attached_collision_objects = {boxGrid(MAX_ATTACHED_SHAPES / 2, "b")};
  EXPECT_FALSE(moveit::core::robotStateMsgToRobotState(msg, carrying, true));
  msg.attached_collision_objects = {boxGrid(MAX_ATTACHED_SHAPES / 2, "a")};
  EXPECT_TRUE(moveit::core::robotStateMsgToRobotState(msg, carrying, true));
  msg.attached_collision_objects = {boxGrid(MAX_ATTACHED_SHAPES / 2, "b")};
  msg.is_diff = false;
  EXPECT_TRUE(moveit::core::robotStateMsgToRobotState(msg, carrying, true));
}

TEST(GoalConstraints, PoseGoalAsTheCellBuildsIt)
{
  geometry_msgs::PoseStamped pose;
  pose.header.frame_id = "world_frame";
  pose.pose.position.x = 0.5;
  // The default w is 0, so this is a unit quaternion for a half turn about x.
  pose.pose.orientation.x = 1.0;
  const moveit_msgs::Constraints goal = kinematic_constraints::constructGoalConstraints(
      "ee_link", pose, std::vector<double>{0.01, 0.02, 0.03}, std::vector<double>{0.1, 0.2, 0.3});
  ASSERT_EQ(goal.position_constraints.size(), 1u);
  ASSERT_EQ(goal.orientation_constraints.size(), 1u);
  EXPECT_TRUE(goal.joint_constraints.empty());
  const moveit_msgs::PositionConstraint& pc = goal.position_constraints[0];
  EXPECT_EQ(pc.link_name, "ee_link");
  EXPECT_EQ(pc.header.frame_id, "world_frame");
  EXPECT_EQ(pc.constraint_region.primitives[0].type, shape_msgs::SolidPrimitive::BOX);
  // Position tolerances become the full side lengths of the box around the goal, so 0.01 allows
  // 0.005 m either way along x. The three values differ so that swapped axes would be noticed.
  EXPECT_EQ(pc.constraint_region.primitives[0].dimensions, (std::vector<double>{0.01, 0.02, 0.03}));
  EXPECT_EQ(pc.constraint_region.primitive_poses[0].position.x, 0.5);
  EXPECT_EQ(pc.weight, 1.0);
  const moveit_msgs::OrientationConstraint& oc = goal.orientation_constraints[0];
  EXPECT_EQ(oc.orientation.x, 1.0);
  EXPECT_EQ(oc.absolute_x_axis_tolerance, 0.1);
  EXPECT_EQ(oc.absolute_y_axis_tolerance, 0.2);
  EXPECT_EQ(oc.absolute_z_axis_tolerance, 0.3);
  EXPECT_EQ(oc.weight, 1.0);
}

// Uses unequal tolerances below and above, so that mixing up the two sides cannot go unseen.
TEST(GoalConstraints, JointGoalAndSatisfaction)
{
  RobotState state(loadCellArm());
  state.setToDefaultValues("manipulator", "wait");
  const moveit_msgs::Constraints goal =
      kinematic_constraints::constructGoalConstraints(state, "manipulator", 0.01, 0.02);
  ASSERT_EQ(goal.joint_constraints.size(), 6u);
  EXPECT_EQ(goal.joint_constraints[2].joint_name, "joint_3");
  EXPECT_EQ(goal.joint_constraints[2].position, 0.6);
  EXPECT_EQ(goal.joint_constraints[2].tolerance_below, 0.01);
  EXPECT_EQ(goal.joint_constraints[2].tolerance_above, 0.02);
  EXPECT_TRUE(kinematic_constraints::isSatisfied(goal, state));
  RobotState moved(state);
  // 0.615 is 0.015 above the goal of 0.6 and within the 0.02 allowed there. The 0.585 tried next
  // is just as far below, where only 0.01 is allowed, so it must fail.
  moved.setVariablePosition("joint_3", 0.615);
  EXPECT_TRUE(kinematic_constraints::isSatisfied(goal, moved));
  moved.setVariablePosition("joint_3", 0.585);
  std::string why;
  EXPECT_FALSE(kinematic_constraints::isSatisfied(goal, moved, kinematic_constraints::FrameResolver(), &why));
  EXPECT_NE(why.find("joint_3"), std::string::npos);
  // An unknown group gives constraints without any joints instead of an error, so a caller has to
  // look for an empty result.
  EXPECT_TRUE(kinematic_constraints::constructGoalConstraints(state, "no_group").joint_constraints.empty());

  // A pose goal of the state's own tool pose holds; moved 2 cm it does not
  const moveit_msgs::Constraints pose_goal = kinematic_constraints::constructGoalConstraints(
      "tcp_frame", stampedPose(state.getGlobalLinkTransform("tcp_frame")), std::vector<double>(3, 0.02),
      std::vector<double>(3, 0.01));
  EXPECT_TRUE(kinematic_constraints::isSatisfied(pose_goal, state));
  moved = state;
  // The region's sides are 0.02 m, which leaves 1 cm to each side of the centre, so a move of 2 cm
  // ends outside it.
  moved.setVariablePosition("joint_1", 0.04);
  EXPECT_FALSE(kinematic_constraints::isSatisfied(pose_goal, moved));
}

// Goal orientations, goal regions and attached bodies all take a quaternion under the one rule, for the same reason
TEST(Conversions, QuaternionsAreRotationsUnderOneRule)
{
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char* name;
    double x, y, z, w;
    bool rotation;
  };
  // The cases bracket the accepted length of the quaternion. Lengths 0.5 and 2 pass, 0.1 fails,
  // and (2, 0, 0, 1) fails with a length of about 2.24. The slightly short one has a length of
  // about 0.99999, so requiring exactly 1 would refuse it.
  const std::vector<Case> cases{
      {"unit", 1.0, 0.0, 0.0, 0.0, true},          {"the lesson's, a little short", 0.733, 0.68, -0.01, -0.014, true},
      {"half a unit", 0.0, 0.5, 0.0, 0.0, true},   {"twice a unit", 2.0, 0.0, 0.0, 0.0, true},
      {"zero", 0.0, 0.0, 0.0, 0.0, false},         {"a tenth", 0.1, 0.0, 0.0, 0.0, false},
      {"beyond twice", 2.0, 0.0, 0.0, 1.0, false}, {"NaN", 1.0, std::nan(""), 0.0, 0.0, false},
      {"infinite", inf, 0.0, 0.0, 0.0, false},
  };
  RobotState state(loadCellArm());
  const moveit_msgs::RobotState carried = carryingAtWait(state);
  for (const Case& c : cases)
  {
    geometry_msgs::Quaternion q;
    q.x = c.x;
    q.y = c.y;
    q.z = c.z;
    q.w = c.w;
    Eigen::Quaterniond rotation;
    std::string why;
    ASSERT_EQ(moveit::core::quaternionMsgToRotation(q, rotation, why), c.rotation) << c.name << ": " << why;
    if (c.rotation)
    {
      EXPECT_NEAR(rotation.norm(), 1.0, 1e-15) << c.name;
      // A quaternion and its negative are the same rotation, hence the absolute value. Eigen's
      // constructor takes w first, unlike the order of the message's fields.
      EXPECT_NEAR(std::abs(rotation.dot(Eigen::Quaterniond(c.w, c.x, c.y, c.z).normalized())), 1.0, 1e-15) << c.name;
    }
    else
    {
      EXPECT_NE(why.find("is not a rotation"), std::string::npos) << c.name << ": " << why;
    }

    geometry_msgs::PoseStamped pose;
    pose.header.frame_id = "world_frame";
    pose.pose.position.x = 0.5;
    pose.pose.orientation = q;
    moveit_msgs::Constraints goal = kinematic_constraints::constructGoalConstraints(
        "ee_link", pose, std::vector<double>(3, 0.01), std::vector<double>(3, 0.01));
    // The region has an orientation of its own, so the quaternion is put there as well. The loop
    // below then resets one of the two places at a time.
    goal.position_constraints[0].constraint_region.primitive_poses[0].orientation = q;
    for (const char* part : {"orientation", "region"})
    {
      // Each pass works on its own copy, as the reset would otherwise carry over and the second
      // pass would test no bad quaternion. The first letter of the part's name decides which place
      // is reset.
      moveit_msgs::Constraints spoilt = goal;
      // The part not under test gets the identity
      geometry_msgs::Quaternion& untested =
          part[0] == 'o' ? spoilt.position_constraints[0].constraint_region.primitive_poses[0].orientation
                         : spoilt.orientation_constraints[0].orientation;
      untested = geometry_msgs::Quaternion();
      // The default quaternion is all zeros and would be refused by the very rule under test; w =
      // 1 makes it the identity.
      untested.w = 1.0;
      kinematic_constraints::PoseGoal pose_goal;
      std::string goal_why;
      const int code = kinematic_constraints::readPoseGoal(spoilt, state, kinematic_constraints::FrameResolver(),
                                                           pose_goal, goal_why);
      EXPECT_EQ(code, c.rotation ? moveit_msgs::MoveItErrorCodes::SUCCESS
                                 : moveit_msgs::MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS)
          << c.name << " in the " << part;
      if (!c.rotation)
      {
        // The goal's explanation must contain the text that quaternionMsgToRotation gave for the
        // same values, so rewording or replacing the check in one place only would fail here.
        EXPECT_NE(goal_why.find(why), std::string::npos) << c.name << " in the " << part << ": " << goal_why;
      }
    }

    // The third place that takes a quaternion is a body's shape pose. The message it starts from
    // is otherwise sound, so the quaternion alone decides the result.
    moveit_msgs::RobotState body = carried;
    body.attached_collision_objects[0].object.primitive_poses[0].orientation = q;
    RobotState target(state);
    EXPECT_EQ(moveit::core::robotStateMsgToRobotState(body, target, true), c.rotation) << c.name;
  }
}
