/*
 * Compares the arm's kinematics solver with the poses that RobotState computes itself. Forward
 * results are checked first, then inverse solutions are put back into a copy of the state, and the
 * pose reached there is measured against the target. Targets are mostly taken from states the arm
 * can take up, so they are known to be reachable. States and seeds are random in places, so those
 * tests ask for a minimum number of solutions, while every solution found must be accurate.
 */
#include <gtest/gtest.h>
#include <moveit/collision_detection/collision_checker.h>
#include <moveit/kinematics/chain_kinematics.h>
#include <moveit/planning/arm_planner.h>

#include "test_robot.h"

using moveit::core::RobotState;

namespace
{
// For rotations the transpose is the inverse, so the product is the turn that leads from a to b.
// Its angle is in radians: 0 for equal orientations, and pi for a half turn, whatever the axis.
double rotationError(const Eigen::Affine3d& a, const Eigen::Affine3d& b)
{
  return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle();
}
}  // namespace

TEST(ChainKinematics, ForwardKinematicsMatchesTheRobotState)
{
  RobotState state(loadCellArm());
  kinematics::ChainKinematics kin(state.getRobotModel(), "manipulator");
  ASSERT_TRUE(kin.isValid());
  for (int i = 0; i < 50; ++i)
  {
    state.setToRandomPositions("manipulator");
    std::vector<double> q;
    state.copyJointGroupPositions("manipulator", q);
    for (const char* link : {"ee_link", "tcp_frame"})
    {
      Eigen::Affine3d pose;
      ASSERT_TRUE(kin.getPositionFK(state, q, link, pose));
      EXPECT_LT((pose.translation() - state.getGlobalLinkTransform(link).translation()).norm(), 1e-12);
      EXPECT_LT(rotationError(pose, state.getGlobalLinkTransform(link)), 1e-9);
    }
  }
  // Only certain links can be solved for: one in the middle of the chain and the fixed world frame
  // are both turned down. An unknown group gives an object that reports itself invalid, so isValid
  // has to be asked after construction.
  EXPECT_FALSE(kin.canSolveFor("link_3"));
  EXPECT_FALSE(kin.canSolveFor("world_frame"));
  EXPECT_FALSE(kinematics::ChainKinematics(state.getRobotModel(), "no_group").isValid());
}

// FK then IK from a random seed, for the wrist and for the tool frame
TEST(ChainKinematics, RoundTripsOnRandomStates)
{
  RobotState state(loadCellArm());
  kinematics::ChainKinematics kin(state.getRobotModel(), "manipulator");
  const std::vector<std::string>& joints = kin.getJointNames();
  unsigned int solved = 0;
  // The bound at the end is worked out in integers, multiplying first: 200 * 97 / 100 = 194, so
  // six misses are tolerated.
  const unsigned int trials = 200;
  for (unsigned int i = 0; i < trials; ++i)
  {
    state.setToRandomPositions("manipulator");
    // Odd trials use the wrist and even ones the tool frame, 100 each.
    const char* link = i % 2 ? "ee_link" : "tcp_frame";
    const Eigen::Affine3d target = state.getGlobalLinkTransform(link);
    std::vector<double> solution;
    // The seed is unrelated to the state behind the target, so the search cannot simply start at
    // the answer. It may return other joint values for the same pose, which is why poses are
    // compared and not joints.
    if (!kin.searchPositionIK(state, link, target, kin.randomValues(), solution))
    {
      continue;
    }
    ++solved;
    RobotState check(state);
    check.setJointGroupPositions("manipulator", solution);
    const Eigen::Affine3d reached = check.getGlobalLinkTransform(link);
    EXPECT_LT((reached.translation() - target.translation()).norm(), 1e-5);
    EXPECT_LT(rotationError(reached, target), 1e-5);
    for (std::size_t j = 0; j < joints.size(); ++j)
    {
      const moveit::core::VariableBounds& b = state.getRobotModel()->getVariableBounds(joints[j]);
      // An exact pose is of no use if a joint leaves its range. The index j counts in the order of
      // getJointNames, which the solution follows.
      EXPECT_GE(solution[j], b.min_position);
      EXPECT_LE(solution[j], b.max_position);
    }
  }
  // Random restarts make misses rare
  EXPECT_GE(solved, trials * 97 / 100);
}

TEST(ChainKinematics, SeededWithTheAnswerReturnsIt)
{
  RobotState state(loadCellArm());
  state.setToDefaultValues("manipulator", "wait");
  kinematics::ChainKinematics kin(state.getRobotModel(), "manipulator");
  std::vector<double> q, solution;
  state.copyJointGroupPositions("manipulator", q);
  // A pose can often be reached with several sets of joint values. Starting at one that fits, the
  // search must stay there and not jump to another.
  ASSERT_TRUE(kin.searchPositionIK(state, "ee_link", state.getGlobalLinkTransform("ee_link"), q, solution));
  for (std::size_t j = 0; j < q.size(); ++j)
  {
    EXPECT_NEAR(solution[j], q[j], 1e-6);
  }
}

TEST(ChainKinematics, UnreachablePoseAndRejectedSolutionsFail)
{
  RobotState state(loadCellArm());
  kinematics::ChainKinematics kin(state.getRobotModel(), "manipulator");
  std::vector<double> solution;
  kinematics::IKOptions options;
  // Few restarts keep the search for the hopeless target short.
  options.random_restarts = 5;
  const Eigen::Affine3d far(Eigen::Translation3d(3.0, 0.0, 0.5));
  EXPECT_FALSE(kin.searchPositionIK(state, "ee_link", far, kin.randomValues(), solution, options));
  // Seeded at the state that reaches the pose, so a solution is found and offered at once
  const Eigen::Affine3d near = state.getGlobalLinkTransform("ee_link");
  std::vector<double> seed;
  state.copyJointGroupPositions("manipulator", seed);
  unsigned int asked = 0;
  // The callback counts and refuses every solution: asked is already 1 at the first comparison, so
  // it never equals 0.
  EXPECT_FALSE(kin.searchPositionIK(state, "ee_link", near, seed, solution, options,
                                    [&](const std::vector<double>&) { return ++asked == 0; }));
  // Shows that solutions were found and turned down; a search that found nothing would return
  // false as well.
  EXPECT_GT(asked, 0u);
  EXPECT_FALSE(kin.searchPositionIK(state, "link_2", near, kin.randomValues(), solution));
}

// A point of the link put at a position, in any orientation: the point ends there, wherever it lies on the link
TEST(ChainKinematics, PointOfALinkAtAPosition)
{
  RobotState state(loadCellArm());
  kinematics::ChainKinematics kin(state.getRobotModel(), "manipulator");
  struct Case
  {
    const char* link;
    // Given in the link's own frame. The cases cover a point along z, the origin and one off all
    // axes.
    Eigen::Vector3d point;
  };
  for (const Case& c : {Case{"ee_link", Eigen::Vector3d(0.0, 0.0, 0.12)}, Case{"tcp_frame", Eigen::Vector3d::Zero()},
                        Case{"tcp_frame", Eigen::Vector3d(0.2, -0.1, 0.05)}})
  {
    unsigned int solved = 0;
    for (int i = 0; i < 40; ++i)
    {
      state.setToRandomPositions("manipulator");
      // Only the position counts: the target's orientation is anything
      Eigen::Affine3d target(Eigen::AngleAxisd(1.0 + i, Eigen::Vector3d(1.0, 2.0, 3.0).normalized()));
      // The target position is where the point really lies in a random state, so it can be reached
      // even though the orientation above cannot be relied on.
      target.translation() = state.getGlobalLinkTransform(c.link) * c.point;
      kinematics::IKOptions options;
      options.ignore_orientation = true;
      options.target_point = c.point;
      std::vector<double> solution;
      if (!kin.searchPositionIK(state, c.link, target, kin.randomValues(), solution, options))
      {
        continue;
      }
      ++solved;
      RobotState check(state);
      check.setJointGroupPositions("manipulator", solution);
      // The point itself is measured, not the link's origin, which may end up elsewhere because
      // the orientation is free.
      EXPECT_LT((check.getGlobalLinkTransform(c.link) * c.point - target.translation()).norm(), 1e-6) << c.link;
    }
    // At most two of the 40 searches may miss.
    EXPECT_GE(solved, 38u) << c.link;
  }
}
