/*
 * Checks the cell arm's robot model and the loader behind it. Three tests ask the shared model
 * from loadCellArm for names, limits, link poses and named states, with a RobotState for the poses
 * and a CollisionChecker for the collisions. The last test goes round that model: it reads the raw
 * URDF and SRDF text, spoils one of the two at a time and expects RobotModel::load to give back
 * nothing but a reason.
 */
#include <gtest/gtest.h>
#include <moveit/collision_detection/collision_checker.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include <regex>

#include "test_robot.h"

using moveit::core::RobotModel;
using moveit::core::RobotState;

TEST(RobotModel, CellArmHasTheFramesJointsAndGroupOthersRelyOn)
{
  const moveit::core::RobotModelConstPtr model = loadCellArm();
  EXPECT_EQ(model->getModelFrame(), "world_frame");
  const std::vector<std::string> joints{"joint_1", "joint_2", "joint_3", "joint_4", "joint_5", "joint_6"};
  // Vector equality compares the order too, so renaming or reordering a joint in the description
  // fails here.
  EXPECT_EQ(model->getVariableNames(), joints);
  const moveit::core::JointModelGroup* group = model->getJointModelGroup("manipulator");
  // ASSERT ends the test here, since the lines below dereference the group.
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->getVariableNames(), joints);
  EXPECT_EQ(group->getEndEffectorLinkName(), "ee_link");
  EXPECT_TRUE(model->hasLinkModel("tcp_frame"));
  // The group's end-effector link is ee_link, yet tcp_frame has to be in its link list, while the
  // model's root frame has to stay out.
  const std::vector<std::string>& links = group->getLinkModelNames();
  EXPECT_NE(std::find(links.begin(), links.end(), "tcp_frame"), links.end());
  EXPECT_EQ(std::find(links.begin(), links.end(), "world_frame"), links.end());
  for (const std::string& j : joints)
  {
    const moveit::core::VariableBounds& b = model->getVariableBounds(j);
    EXPECT_LT(b.min_position, 0.0) << j;
    EXPECT_GT(b.max_position, 0.0) << j;
    EXPECT_GT(b.max_velocity, 0.0) << j;
  }
}

TEST(RobotModel, ToolFrameLiesAlongTheWristZAxis)
{
  RobotState state(loadCellArm());
  state.setToRandomPositions("manipulator");
  // Both link poses depend on the random joint values, but the product cancels them: it is
  // tcp_frame seen from ee_link, which stays the same if the two are rigidly joined.
  const Eigen::Affine3d tcp_in_ee =
      state.getGlobalLinkTransform("ee_link").inverse() * state.getGlobalLinkTransform("tcp_frame");
  EXPECT_TRUE(tcp_in_ee.linear().isIdentity(1e-12));
  EXPECT_NEAR(tcp_in_ee.translation().head<2>().norm(), 0.0, 1e-12);
  EXPECT_GT(tcp_in_ee.translation().z(), 0.05);
}

// Named states and the lessons' joint target: inside the limits and free of collisions
TEST(RobotModel, NamedStatesAndLessonTargetAreValid)
{
  const moveit::core::RobotModelConstPtr model = loadCellArm();
  collision_detection::CollisionChecker checker(model);
  const moveit::core::JointModelGroup* group = model->getJointModelGroup("manipulator");
  const std::vector<std::string> names{"wait", "home", "straight_up"};
  EXPECT_EQ(group->getDefaultStateNames(), names);
  std::vector<std::map<std::string, double>> states;
  for (const std::string& name : names)
  {
    states.emplace_back();
    ASSERT_TRUE(group->getVariableDefaultPositions(name, states.back()));
    // A named state has to give all six joints, not just some of them.
    EXPECT_EQ(states.back().size(), 6u) << name;
  }
  states.push_back({{"joint_1", -0.4},
                    {"joint_2", 0.27},
                    {"joint_3", 0.48},
                    {"joint_4", 0.07},
                    {"joint_5", 0.75},
                    {"joint_6", -0.19}});
  for (const auto& values : states)
  {
    RobotState state(model);
    state.setVariablePositions(values);
    for (const auto& v : values)
    {
      const moveit::core::VariableBounds& b = model->getVariableBounds(v.first);
      EXPECT_GE(v.second, b.min_position);
      EXPECT_LE(v.second, b.max_position);
    }
    collision_detection::CollisionResult result;
    EXPECT_FALSE(checker.isColliding(state, &result)) << result.first << " - " << result.second;
  }
  RobotState wait(model);
  // Column 2 of a rotation is the link's z axis in model coordinates, so a z component of -1 below
  // means straight down.
  ASSERT_TRUE(wait.setToDefaultValues("manipulator", "wait"));
  // The wait pose holds the tool pointing down above the pick area
  EXPECT_NEAR(wait.getGlobalLinkTransform("tcp_frame").linear().col(2).z(), -1.0, 1e-9);
  EXPECT_FALSE(wait.setToDefaultValues("manipulator", "no_such_state"));
  EXPECT_FALSE(wait.setToDefaultValues("no_group", "wait"));
}

// Descriptions the loader must refuse, each with a reason
TEST(RobotModel, MalformedDescriptionsAreRefused)
{
  const std::string urdf = readDescriptionFile("urdf/cell_arm.urdf");
  const std::string srdf = readDescriptionFile("config/cell_arm.srdf");
  struct Case
  {
    const char* name;
    std::string urdf;
    std::string srdf;
  };
  // Where a pattern does not occur in the file, regex_replace returns the text unchanged, the load
  // succeeds and the case fails, so a change to the description files can call for a change here.
  // In the limit pattern, [^/]* stops at the tag's own closing slash and cannot run on into the
  // next element.
  const std::vector<Case> cases{
      {"empty URDF", "", srdf},
      {"URDF not XML", "<robot", srdf},
      {"SRDF not XML", urdf, "<robot><group"},
      {"SRDF without robot element", urdf, "<something/>"},
      {"group on an unknown tip", urdf, std::regex_replace(srdf, std::regex("tip_link=\"ee_link\""), "tip_link=\"x\"")},
      {"group state of an unknown joint", urdf, std::regex_replace(srdf, std::regex("\"joint_6\""), "\"joint_7\"")},
      {"group state value not a number", urdf, std::regex_replace(srdf, std::regex("value=\"0.6\""), "value=\"six\"")},
      {"disabled pair of an unknown link", urdf,
       std::regex_replace(srdf, std::regex("link2=\"base_link\""), "link2=\"nowhere\"")},
      {"revolute joint without limits", std::regex_replace(urdf, std::regex("<limit lower=\"-3.05\"[^/]*/>"), ""),
       srdf},
      {"mesh geometry",
       std::regex_replace(urdf, std::regex("<cylinder radius=\"0.14\" length=\"0.15\"/>"),
                          "<mesh filename=\"package://x/base.stl\"/>"),
       srdf},
  };
  for (const Case& c : cases)
  {
    // Declared inside the loop so that a reason left by one case cannot satisfy the check of the
    // next.
    std::string error;
    EXPECT_FALSE(RobotModel::load(c.urdf, c.srdf, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}
