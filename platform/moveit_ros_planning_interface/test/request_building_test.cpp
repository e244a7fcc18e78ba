// Target checks and plan-request building against the cell's own robot description.
#include "../src/request_building.h"

#include <gtest/gtest.h>
#include <moveit/robot_state/conversions.h>
#include <moveit_msgs/MoveItErrorCodes.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "../src/state_sampling.h"

using namespace moveit::planning_interface::detail;

namespace
{
// A path that cannot be opened raises no error and gives an empty string, so a wrong
// CELL_DESCRIPTION_DIR shows up only when the model is loaded from that text.
std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Loads the arm's model from its URDF and SRDF. GoogleTest builds a new fixture for each TEST_F,
// so no test sees a model or group that another one has used.
class CellModel : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    std::string error;
    model_ = moveit::core::RobotModel::load(readFile(CELL_DESCRIPTION_DIR "/urdf/cell_arm.urdf"),
                                            readFile(CELL_DESCRIPTION_DIR "/config/cell_arm.srdf"), error);
    // A fatal failure in SetUp keeps the test body from running, so the tests use model_ and
    // group_ without checking them again.
    ASSERT_TRUE(model_) << error;
    group_ = model_->getJointModelGroup("manipulator");
    ASSERT_NE(group_, nullptr);
  }

  // Returns the positions in the group's own variable order, so two results can be compared
  // element by element and matched by index with the group's variable names.
  std::vector<double> groupValues(const moveit::core::RobotState& state) const
  {
    std::vector<double> values;
    state.copyJointGroupPositions("manipulator", values);
    return values;
  }

  moveit::core::RobotModelConstPtr model_;
  // Points into model_, which owns the group, so it must not be used once the model is gone.
  const moveit::core::JointModelGroup* group_ = nullptr;
};
}  // namespace

TEST_F(CellModel, JointValuesAreAppliedExactly)
{
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  // The values go in keyed by joint name and are read back in group order. The comparison has no
  // tolerance, so each number has to reach the state unchanged.
  const std::map<std::string, double> values = {{"joint_1", -0.4}, {"joint_2", 0.27}, {"joint_3", 0.48},
                                                {"joint_4", 0.07}, {"joint_5", 0.75}, {"joint_6", -0.19}};
  std::string error;
  ASSERT_TRUE(applyJointValues(values, state, error)) << error;
  const std::vector<double> expected = {-0.4, 0.27, 0.48, 0.07, 0.75, -0.19};
  EXPECT_EQ(groupValues(state), expected);
}

// Besides failing and naming the joint at fault, a refused call must change nothing, so the values
// have to be checked before the first one is written.
TEST_F(CellModel, BadJointValuesLeaveTheTargetAlone)
{
  struct Case
  {
    const char* what;
    std::map<std::string, double> values;
    const char* error_mentions;
  };
  // In the first case joint_1 is valid and comes before joint_7 in the sorted map, so code that
  // wrote while it checked would leave 0.1 behind. The last two cases depend on the limits in the
  // URDF: joint_3 must end below 2.31 and joint_1 must begin above -3.06.
  const std::vector<Case> cases = {
      {"unknown joint", {{"joint_1", 0.1}, {"joint_7", 0.2}}, "joint_7"},
      {"not finite", {{"joint_2", std::numeric_limits<double>::quiet_NaN()}}, "joint_2"},
      {"above the limit", {{"joint_3", 2.31}}, "joint_3"},
      {"below the limit", {{"joint_1", -3.06}}, "joint_1"},
  };
  for (const Case& c : cases)
  {
    moveit::core::RobotState state(model_);
    state.setToDefaultValues();
    const std::vector<double> before = groupValues(state);
    std::string error;
    EXPECT_FALSE(applyJointValues(c.values, state, error)) << c.what;
    EXPECT_NE(error.find(c.error_mentions), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(groupValues(state), before) << c.what;
  }
}

TEST_F(CellModel, NamedStatesOfTheDescription)
{
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  std::string error;
  ASSERT_TRUE(applyNamedState(*group_, "straight_up", state, error)) << error;
  // EXPECT_DOUBLE_EQ allows only a few units in the last place, so the SRDF needs minus half pi at
  // full precision; a rounded -1.5708 would fail.
  EXPECT_DOUBLE_EQ(state.getVariablePosition("joint_3"), -1.5707963267948966);

  // Taken after "straight_up" was applied, so the unknown name has to leave that pose in place and
  // not fall back to the defaults.
  const std::vector<double> before = groupValues(state);
  EXPECT_FALSE(applyNamedState(*group_, "upside_down", state, error));
  EXPECT_NE(error.find("'upside_down'"), std::string::npos) << error;
  EXPECT_NE(error.find("'wait'"), std::string::npos) << "the known names are listed: " << error;
  EXPECT_EQ(groupValues(state), before);
}

TEST(PoseChecks, QuaternionIsNormalisedOrRefused)
{
  geometry_msgs::Pose pose;
  pose.position.x = 0.028;
  pose.position.y = 0.793;
  pose.position.z = 0.39;
  // The squares add up to 0.537289 + 0.4624 + 0.0001 + 0.000196 = 0.999985. That is close enough
  // to one to be accepted, but far enough off for the 1e-12 tolerance below to notice if the
  // length were left as it is.
  pose.orientation.x = 0.733;
  pose.orientation.y = 0.68;
  pose.orientation.z = -0.01;
  pose.orientation.w = -0.014;
  geometry_msgs::Pose out;
  std::string error;
  ASSERT_TRUE(normalisePose(pose, out, error)) << error;
  const geometry_msgs::Quaternion& q = out.orientation;
  EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
  EXPECT_NEAR(q.x / q.y, 0.733 / 0.68, 1e-12) << "only the length changes";
  EXPECT_EQ(out.position.y, 0.793);

  geometry_msgs::Pose zero;  // a default message has the all-zero quaternion
  EXPECT_FALSE(normalisePose(zero, out, error));
  geometry_msgs::Pose far = pose;
  // The orientation is still the accepted one, so this refusal can only come from the position.
  far.position.z = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(normalisePose(far, out, error));
}

// The interface takes a quaternion for a rotation exactly when moveit_core does (whose tests hold the rule's
// cases), and refuses it for the same reason
TEST(PoseChecks, QuaternionsFollowMoveitCoresRule)
{
  const double inf = std::numeric_limits<double>::infinity();
  // Each entry is x, y, z, w, with w last as in the message, unlike Eigen's constructor. The
  // squares of the 1e200 entry overflow to infinity although its components are finite. Of the
  // twelve entries eight are refused, so both branches below run, and the final count would catch
  // two functions that agreed by accepting or refusing everything.
  const std::vector<std::array<double, 4>> quaternions{
      {0.0, 0.0, 0.0, 1.0}, {0.733, 0.68, -0.01, -0.014}, {0.5, 0.0, 0.0, 0.0},          {0.0, 0.0, 2.0, 0.0},
      {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1e-5},        {0.1, 0.0, 0.0, 0.0},          {0.0, 0.3, 0.0, 0.3},
      {2.0, 0.0, 0.0, 1.0}, {1e200, 0.0, 0.0, 1e200},     {std::nan(""), 0.0, 0.0, 1.0}, {0.0, inf, 0.0, 0.0}};
  unsigned int refused = 0;
  for (const std::array<double, 4>& q : quaternions)
  {
    geometry_msgs::Pose pose;
    pose.position.x = 0.5;
    pose.orientation.x = q[0];
    pose.orientation.y = q[1];
    pose.orientation.z = q[2];
    pose.orientation.w = q[3];
    const std::string name = "(" + std::to_string(q[0]) + ", " + std::to_string(q[1]) + ", " + std::to_string(q[2]) +
                             ", " + std::to_string(q[3]) + ")";
    Eigen::Quaterniond rotation;
    std::string why;
    const bool is_rotation = moveit::core::quaternionMsgToRotation(pose.orientation, rotation, why);
    geometry_msgs::Pose out;
    std::string error;
    // This is an assertion because the branches below read the results of both functions, which
    // mean something only when the two agree.
    ASSERT_EQ(normalisePose(pose, out, error), is_rotation) << name << ": " << error;
    if (is_rotation)
    {
      // The equality is exact: both functions have to arrive at the same bits, not merely at a
      // similar rotation.
      EXPECT_EQ(out.orientation.x, rotation.x()) << name;
      EXPECT_EQ(out.orientation.w, rotation.w()) << name;
      EXPECT_EQ(out.position.x, 0.5) << name;
    }
    else
    {
      // The refusal must carry moveit_core's own text, so rewording it on one side only breaks
      // this test.
      EXPECT_EQ(error, why) << name;
      ++refused;
    }
  }
  // Among them the zero, the tiny, the non-finite and those far off unit length
  EXPECT_EQ(refused, 8u);
}

TEST(PoseChecks, AffineFromAnUnnormalisedQuaternionKeepsItsRotation)
{
  // Eigen's quaternion constructor takes w first; a slightly long quaternion gives a slightly
  // scaled rotation matrix, whose rotation is still the one meant.
  const Eigen::Quaterniond q(-0.014, 0.733, 0.68, -0.01);
  const Eigen::Isometry3d iso = Eigen::Translation3d(0.028, 0.793, 0.39) * q;
  const geometry_msgs::Pose pose = affineToPose(Eigen::Affine3d(iso.matrix()));
  const Eigen::Quaterniond expected = q.normalized();
  // A quaternion and its negative are the same rotation, so the product may be 1 or -1 depending
  // on the sign affineToPose picks; hence the absolute value below.
  const double dot = pose.orientation.x * expected.x() + pose.orientation.y * expected.y() +
                     pose.orientation.z * expected.z() + pose.orientation.w * expected.w();
  EXPECT_NEAR(std::abs(dot), 1.0, 1e-9);
  EXPECT_NEAR(pose.position.x, 0.028, 1e-15);
  EXPECT_NEAR(pose.position.z, 0.39, 1e-15);

  // w taken as the last argument is a different rotation
  const Eigen::Quaterniond swapped(0.733, 0.68, -0.01, -0.014);
  // The product is about 0.48 here, which puts the two rotations some 122 degrees apart, so mixing
  // up the argument order could not pass the check above.
  EXPECT_LT(std::abs(swapped.normalized().dot(expected)), 0.9);
}

TEST(RequestBuilding, RequestCarriesSettingsStartAndGoal)
{
  PlanSettings settings;
  settings.group = "manipulator";
  settings.planner_id = "RRTConnectkConfigDefault";
  settings.planning_time = 60.0;
  settings.attempts = 3;
  settings.velocity_scaling = 0.5;
  moveit_msgs::RobotState start;
  start.joint_state.name = {"joint_1"};
  start.joint_state.position = {0.25};
  // A start state that names a single joint only makes sense as a difference from another state,
  // so the flag has to travel with it into the request.
  start.is_diff = true;
  moveit_msgs::Constraints goal;
  goal.name = "goal";
  goal.joint_constraints.resize(6);

  const moveit_msgs::MotionPlanRequest request = buildPlanRequest(settings, start, goal);
  EXPECT_EQ(request.group_name, "manipulator");
  EXPECT_EQ(request.planner_id, "RRTConnectkConfigDefault");
  EXPECT_EQ(request.allowed_planning_time, 60.0);
  EXPECT_EQ(request.num_planning_attempts, 3);
  EXPECT_EQ(request.max_velocity_scaling_factor, 0.5);
  EXPECT_TRUE(request.start_state.is_diff);
  EXPECT_EQ(request.start_state.joint_state.position, std::vector<double>{0.25});
  // Stops the test before element 0 of an empty list is read. The goal must arrive as one set
  // holding all six joint constraints, not as six sets.
  ASSERT_EQ(request.goal_constraints.size(), 1u);
  EXPECT_EQ(request.goal_constraints[0].joint_constraints.size(), 6u);
}

TEST(RequestBuilding, ErrorCodesHaveNames)
{
  EXPECT_EQ(errorCodeName(moveit_msgs::MoveItErrorCodes::SUCCESS), "SUCCESS");
  EXPECT_EQ(errorCodeName(moveit_msgs::MoveItErrorCodes::PLANNING_FAILED), "PLANNING_FAILED");
  EXPECT_EQ(errorCodeName(moveit_msgs::MoveItErrorCodes::NO_IK_SOLUTION), "NO_IK_SOLUTION");
  // A code without a name keeps its number in the text, so a log line still tells which one
  // arrived.
  EXPECT_EQ(errorCodeName(12345), "unknown error code 12345");
}

TEST_F(CellModel, RandomStatesAreCollisionFreeWithinLimitsAndDiffer)
{
  // No world object is added to this checker, in contrast to the next test.
  const collision_detection::CollisionChecker checker(model_);
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  std::vector<std::vector<double>> drawn;
  // The state is carried over from one draw to the next, so the sampler also has to work from a
  // state it produced itself.
  for (int i = 0; i < 20; ++i)
  {
    std::string error;
    ASSERT_TRUE(sampleValidGroupState(state, *group_, checker, error)) << error;
    EXPECT_FALSE(checker.isColliding(state));
    const std::vector<double> values = groupValues(state);
    for (std::size_t j = 0; j < values.size(); ++j)
    {
      // Index j pairs a value with its bounds only because groupValues follows the order of
      // getVariableNames.
      const moveit::core::VariableBounds& b = model_->getVariableBounds(group_->getVariableNames()[j]);
      EXPECT_GE(values[j], b.min_position);
      EXPECT_LE(values[j], b.max_position);
    }
    drawn.push_back(values);
  }
  // A sampler that kept returning one fixed state would make the first and last draws equal; two
  // independent draws of continuous values practically never are.
  EXPECT_NE(drawn.front(), drawn.back());
}

TEST_F(CellModel, NoRandomStateWhenEveryStateCollides)
{
  // a world object swallowing the whole arm: every state collides
  collision_detection::CollisionChecker checker(model_);
  // The box is centred on the origin and reaches 5 m to each side.
  checker.addWorldObject("cage", {shapes::ShapeConstPtr(new shapes::Box(10.0, 10.0, 10.0))},
                         {Eigen::Affine3d::Identity()});
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  const std::vector<double> before = groupValues(state);
  std::string error;
  // No draw can succeed here, so the sampler must limit its attempts; an endless search would hang
  // the test.
  EXPECT_FALSE(sampleValidGroupState(state, *group_, checker, error));
  EXPECT_NE(error.find("cage"), std::string::npos) << error;
  // Candidates that were tried and thrown away must not remain in the caller's state.
  EXPECT_EQ(groupValues(state), before);
}

// There is no ros::init because the tests create no node handle, so they run without a ROS master.
int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
