/*
 * Tests the arm planner by calling it directly on the cell arm model, together with the timing of
 * its trajectories. A shared fixture holds the model, the planner and a current state; its tests
 * typically build a request with poseRequest, replace the goal or a field, and plan. Successful
 * answers go to expectGoodTrajectory, which walks the trajectory again in finer steps and checks
 * limits, collisions, goal and rest. Other tests expect a certain error code with an empty
 * trajectory, or bound the time until the answer comes. The TimeParameterization tests need no
 * robot and feed hand-made joint paths to the timing functions.
 */
#include <gtest/gtest.h>
#include <moveit/kinematic_constraints/constraint_check.h>
#include <moveit/kinematic_constraints/utils.h>
#include <moveit/kinematics/chain_kinematics.h>
#include <moveit/planning/arm_planner.h>
#include <moveit/robot_state/conversions.h>
#include <moveit_msgs/MoveItErrorCodes.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "large_requests.h"
#include "test_robot.h"

using moveit::core::RobotState;
typedef moveit_msgs::MoveItErrorCodes Codes;

namespace
{
// Finer than the planner's own checks
const double DENSE_STEP = 0.002;

// Each test gets its own instance, so changes to current_ or to the planner's frame resolver do
// not reach the next one. current_ starts at the named wait pose.
class PlannerTest : public ::testing::Test
{
 protected:
  PlannerTest() : model_(loadCellArm()), planner_(model_), current_(model_)
  {
    current_.setToDefaultValues("manipulator", "wait");
  }

  moveit_msgs::MotionPlanResponse plan(const moveit_msgs::MotionPlanRequest& request)
  {
    moveit_msgs::MotionPlanResponse response;
    planner_.plan(request, current_, response);
    return response;
  }

  // Everything a returned trajectory must hold, for the start state it was planned from
  void expectGoodTrajectory(const moveit_msgs::MotionPlanResponse& response, const moveit_msgs::Constraints& goal)
  {
    // ASSERT leaves only this helper, not the test that called it; a test that goes on with the
    // trajectory has to look at the error code itself.
    ASSERT_EQ(response.error_code.val, Codes::SUCCESS);
    RobotState start(model_);
    // start brings the attached bodies along, so the collision checks below include a carried box.
    ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(response.trajectory_start, start, true));
    const trajectory_msgs::JointTrajectory& t = response.trajectory.joint_trajectory;
    ASSERT_EQ(t.joint_names, model_->getJointModelGroup("manipulator")->getVariableNames());
    ASSERT_GE(t.points.size(), 1u);
    std::vector<double> q0;
    start.copyJointGroupPositions("manipulator", q0);
    // Compared exactly: the trajectory begins at the very joint values of the start state, not at
    // rounded or newly solved ones.
    EXPECT_EQ(t.points.front().positions, q0);
    EXPECT_EQ(t.points.front().time_from_start.toSec(), 0.0);
    RobotState work(start);
    for (std::size_t k = 0; k < t.points.size(); ++k)
    {
      const trajectory_msgs::JointTrajectoryPoint& p = t.points[k];
      for (std::size_t i = 0; i < t.joint_names.size(); ++i)
      {
        const moveit::core::VariableBounds& b = model_->getVariableBounds(t.joint_names[i]);
        EXPECT_GE(p.positions[i], b.min_position);
        EXPECT_LE(p.positions[i], b.max_position);
        EXPECT_LE(std::abs(p.velocities[i]), b.max_velocity * (1 + 1e-9));
      }
      if (k == 0)
      {
        continue;
      }
      const trajectory_msgs::JointTrajectoryPoint& prev = t.points[k - 1];
      const double dt = (p.time_from_start - prev.time_from_start).toSec();
      ASSERT_GT(dt, 0.0);
      double span = 0.0;
      for (std::size_t i = 0; i < t.joint_names.size(); ++i)
      {
        span = std::max(span, std::abs(p.positions[i] - prev.positions[i]));
        // Average speed between points within the limit
        EXPECT_LE(std::abs(p.positions[i] - prev.positions[i]) / dt,
                  model_->getVariableBounds(t.joint_names[i]).max_velocity * (1 + 1e-6));
      }
      // span is the largest joint movement of the segment and sets how finely it is sampled: 0.011
      // rad over steps of 0.002 gives 5.5, rounded up to 6, so no joint moves more than 0.002 rad
      // between two checks. Neighbouring points with equal positions give no steps.
      const int steps = static_cast<int>(std::ceil(span / DENSE_STEP));
      for (int s = 1; s <= steps; ++s)
      {
        std::vector<double> q(p.positions.size());
        for (std::size_t i = 0; i < q.size(); ++i)
        {
          q[i] = prev.positions[i] + (p.positions[i] - prev.positions[i]) * s / steps;
        }
        // Only the joints of the group are replaced; whatever start carries stays attached to
        // work.
        work.setJointGroupPositions("manipulator", q);
        collision_detection::CollisionResult result;
        ASSERT_FALSE(planner_.getCollisionChecker().isColliding(work, &result))
            << "point " << k << " step " << s << ": " << result.first << " - " << result.second;
      }
    }
    work.setJointGroupPositions("manipulator", t.points.back().positions);
    std::string why;
    EXPECT_TRUE(kinematic_constraints::isSatisfied(goal, work, kinematic_constraints::FrameResolver(), &why)) << why;
    for (double v : t.points.back().velocities)
    {
      EXPECT_EQ(v, 0.0);
    }
  }

  // Has to stay the first member: members are initialised in the order of declaration, and the
  // planner and the state are built from it.
  moveit::core::RobotModelConstPtr model_;
  planning::ArmPlanner planner_;
  RobotState current_;
};
}  // namespace

// Start and goal are both drawn free of collision, and the goal pose is taken by forward
// kinematics from the drawn joints, so each request has at least one valid end configuration.
TEST_F(PlannerTest, RandomReachablePoseGoals)
{
  RobotState goal_state(model_);
  // One miss in the 25 draws is skipped; a second NO_IK_SOLUTION falls through to
  // expectGoodTrajectory and fails there.
  int misses = 0;
  for (int i = 0; i < 25; ++i)
  {
    ASSERT_TRUE(planning::setToRandomValidPositions(current_, "manipulator", planner_.getCollisionChecker()));
    ASSERT_TRUE(planning::setToRandomValidPositions(goal_state, "manipulator", planner_.getCollisionChecker()));
    const moveit_msgs::MotionPlanRequest request =
        poseRequest(stampedPose(goal_state.getGlobalLinkTransform("ee_link")), current_);
    const moveit_msgs::MotionPlanResponse response = plan(request);
    // A random pose may be free only in a sliver of wrist configurations that random restarts miss (about one
    // goal in several thousand): such a miss is a defined answer, not a bad trajectory
    if (response.error_code.val == Codes::NO_IK_SOLUTION && ++misses <= 1)
    {
      continue;
    }
    expectGoodTrajectory(response, request.goal_constraints[0]);
  }
}

// Each motion starts where the previous one ended, so the 14 goals also cover motions between
// unrelated poses: one given target, three named poses and ten random ones.
TEST_F(PlannerTest, JointGoalsIncludingTheLessonTarget)
{
  RobotState goal_state(model_);
  std::vector<RobotState> goals;
  goal_state.setVariablePositions(std::map<std::string, double>{{"joint_1", -0.4},
                                                                {"joint_2", 0.27},
                                                                {"joint_3", 0.48},
                                                                {"joint_4", 0.07},
                                                                {"joint_5", 0.75},
                                                                {"joint_6", -0.19}});
  goals.push_back(goal_state);
  for (const char* name : {"home", "straight_up", "wait"})
  {
    goal_state.setToDefaultValues("manipulator", name);
    goals.push_back(goal_state);
  }
  for (int i = 0; i < 10; ++i)
  {
    planning::setToRandomValidPositions(goal_state, "manipulator", planner_.getCollisionChecker());
    goals.push_back(goal_state);
  }
  for (const RobotState& g : goals)
  {
    // poseRequest supplies the start state and the other request fields; its pose goal, made from
    // an empty pose, is replaced on the next line.
    moveit_msgs::MotionPlanRequest request = poseRequest(geometry_msgs::PoseStamped(), current_);
    request.goal_constraints = {kinematic_constraints::constructGoalConstraints(g, "manipulator")};
    const moveit_msgs::MotionPlanResponse response = plan(request);
    expectGoodTrajectory(response, request.goal_constraints[0]);
    current_.setJointGroupPositions("manipulator", response.trajectory.joint_trajectory.points.back().positions);
  }
}

// The squares of the four components add up to 0.999985, so the length is about 7.5e-6 short of 1.
// The planner has to accept such rounded values, and the goal is checked against the orientation
// as sent.
TEST_F(PlannerTest, LessonPoseTargetWithUnnormalisedQuaternion)
{
  geometry_msgs::PoseStamped pose;
  pose.header.frame_id = "world_frame";
  pose.pose.position.x = 0.028;
  pose.pose.position.y = 0.793;
  pose.pose.position.z = 0.39;
  pose.pose.orientation.x = 0.733;
  pose.pose.orientation.y = 0.68;
  pose.pose.orientation.z = -0.01;
  pose.pose.orientation.w = -0.014;
  const moveit_msgs::MotionPlanRequest request = poseRequest(pose, current_);
  expectGoodTrajectory(plan(request), request.goal_constraints[0]);
}

// The whole pick-and-place cycle for boxes across the pick area, the box carried on the place moves
TEST_F(PlannerTest, PickAndPlaceCycleMoves)
{
  for (double x : {0.5, 0.7})
  {
    for (double y : {-0.3, 0.0, 0.3})
    {
      // Each of the six box positions starts a cycle afresh; within a cycle every move starts from
      // the end of the one before.
      current_.setToDefaultValues("manipulator", "wait");
      for (const CycleMove& move : cycleMoves(x, y, 0.4))
      {
        // A copy takes the box, so current_ stays without one and later moves of the cycle do not
        // inherit it.
        RobotState start(current_);
        if (move.carrying)
        {
          attachCarriedBox(start);
        }
        const moveit_msgs::MotionPlanRequest request = poseRequest(move.wrist, start);
        const moveit_msgs::MotionPlanResponse response = plan(request);
        SCOPED_TRACE(move.name + " of a box at " + std::to_string(x) + ", " + std::to_string(y));
        expectGoodTrajectory(response, request.goal_constraints[0]);
        EXPECT_EQ(response.trajectory_start.attached_collision_objects.size(), move.carrying ? 1u : 0u);
        // A failed assertion only leaves the helper, so this return keeps back() from being called
        // on an empty trajectory and the next move from an unreached start.
        if (response.error_code.val != Codes::SUCCESS)
        {
          return;
        }
        current_.setJointGroupPositions("manipulator", response.trajectory.joint_trajectory.points.back().positions);
      }
    }
  }
}

// A target in the table gets different codes by the kind of goal: the lowered wrist pose has no
// collision-free joint solution and ends as NO_IK_SOLUTION, whereas joint values leave nothing to
// solve for and are themselves found in collision.
TEST_F(PlannerTest, GoalInsideTheTableFailsWithoutTrajectory)
{
  geometry_msgs::PoseStamped inside = cycleMoves(0.6, 0.0, 0.0)[1].wrist;
  inside.pose.position.z -= 0.2;
  moveit_msgs::MotionPlanResponse response = plan(poseRequest(inside, current_));
  EXPECT_EQ(response.error_code.val, Codes::NO_IK_SOLUTION);
  EXPECT_TRUE(response.trajectory.joint_trajectory.points.empty());

  RobotState below(current_);
  below.setVariablePosition("joint_2", 2.2);
  moveit_msgs::MotionPlanRequest request = poseRequest(inside, current_);
  request.goal_constraints = {kinematic_constraints::constructGoalConstraints(below, "manipulator")};
  response = plan(request);
  EXPECT_EQ(response.error_code.val, Codes::GOAL_IN_COLLISION);
  EXPECT_TRUE(response.trajectory.joint_trajectory.points.empty());
}

// A wrist swing whose lowest point carries the box through the table
TEST_F(PlannerTest, AttachedBoxChangesTheVerdictOfASweep)
{
  kinematics::ChainKinematics kin(model_, "manipulator");
  // The tool is turned by half a turn about x, so that its z axis points down, at a height of 0.07
  // m.
  const Eigen::Affine3d tcp = Eigen::Translation3d(0.6, 0.0, 0.07) * Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX());
  std::vector<double> seed, low;
  current_.copyJointGroupPositions("manipulator", seed);
  ASSERT_TRUE(kin.searchPositionIK(current_, "tcp_frame", tcp, seed, low));
  std::vector<double> a(low), b(low);
  // Index 4 is joint_5: the sweep swings the wrist 1.2 rad to either side of the low pose, which
  // the straight line from a to b passes at its middle.
  a[4] += 1.2;
  b[4] -= 1.2;
  RobotState carrying(current_);
  attachCarriedBox(carrying);
  for (const std::vector<double>* q : {&a, &b})
  {
    carrying.setJointGroupPositions("manipulator", *q);
    // Both ends must be free with the box, otherwise the verdict below could come from an end and
    // not from the sweep.
    ASSERT_FALSE(planner_.getCollisionChecker().isColliding(carrying));
  }
  // The same joint path is judged twice; the box attached to the state handed over is the only
  // difference.
  EXPECT_TRUE(planner_.isMotionValid(current_, "manipulator", a, b));
  EXPECT_FALSE(planner_.isMotionValid(carrying, "manipulator", a, b));

  // Planned with the box, the motion goes round; without it, straight through
  current_.setJointGroupPositions("manipulator", a);
  carrying.setJointGroupPositions("manipulator", a);
  RobotState goal_state(current_);
  goal_state.setJointGroupPositions("manipulator", b);
  moveit_msgs::MotionPlanRequest request = poseRequest(geometry_msgs::PoseStamped(), current_);
  request.goal_constraints = {kinematic_constraints::constructGoalConstraints(goal_state, "manipulator")};
  const moveit_msgs::MotionPlanResponse free_motion = plan(request);
  expectGoodTrajectory(free_motion, request.goal_constraints[0]);
  // Writes the box into the request's start state; current_, which plan hands over as well, has
  // none, so the detour shows that the request's state counts.
  moveit::core::robotStateToRobotStateMsg(carrying, request.start_state, true);
  const moveit_msgs::MotionPlanResponse with_box = plan(request);
  expectGoodTrajectory(with_box, request.goal_constraints[0]);
  // Going round takes longer than straight through at the same speed limits; an equal time would
  // mean that the box was ignored.
  EXPECT_GT(with_box.trajectory.joint_trajectory.points.back().time_from_start.toSec(),
            free_motion.trajectory.joint_trajectory.points.back().time_from_start.toSec());
  // However many attempts are asked for, the way round is found within the planning time
  request.num_planning_attempts = std::numeric_limits<int>::max();
  request.allowed_planning_time = 1.0;
  expectGoodTrajectory(plan(request), request.goal_constraints[0]);
}

// Each case makes its change to a fresh copy of a request that plans, so the changes do not add up
// and the code comes from that case alone.
TEST_F(PlannerTest, MalformedRequestsGetTheirCodes)
{
  const moveit_msgs::MotionPlanRequest good = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, current_);
  struct Case
  {
    const char* name;
    std::function<void(moveit_msgs::MotionPlanRequest&)> spoil;
    int code;
  };
  const std::vector<Case> cases{
      {"unknown group", [](moveit_msgs::MotionPlanRequest& r) { r.group_name = "arm"; }, Codes::INVALID_GROUP_NAME},
      {"no goal", [](moveit_msgs::MotionPlanRequest& r) { r.goal_constraints.clear(); },
       Codes::INVALID_GOAL_CONSTRAINTS},
      {"empty goal", [](moveit_msgs::MotionPlanRequest& r) { r.goal_constraints[0] = moveit_msgs::Constraints(); },
       Codes::INVALID_GOAL_CONSTRAINTS},
      {"unknown link",
       [](moveit_msgs::MotionPlanRequest& r) { r.goal_constraints[0].position_constraints[0].link_name = "x"; },
       Codes::INVALID_GOAL_CONSTRAINTS},
      {"unknown link for both",
       [](moveit_msgs::MotionPlanRequest& r)
       {
         // With both constraints on the same missing link the answer is INVALID_LINK_NAME; in the
         // case before, only one was renamed, so the two disagree and the goal as a whole counts
         // as invalid.
         r.goal_constraints[0].position_constraints[0].link_name = "x";
         r.goal_constraints[0].orientation_constraints[0].link_name = "x";
       },
       Codes::INVALID_LINK_NAME},
      {"unknown frame",
       [](moveit_msgs::MotionPlanRequest& r) { r.goal_constraints[0].position_constraints[0].header.frame_id = "x"; },
       Codes::FRAME_TRANSFORM_FAILURE},
      {"NaN orientation",
       [](moveit_msgs::MotionPlanRequest& r) { r.goal_constraints[0].orientation_constraints[0].orientation.y = NAN; },
       Codes::INVALID_GOAL_CONSTRAINTS},
      {"negative tolerance",
       [](moveit_msgs::MotionPlanRequest& r)
       { r.goal_constraints[0].orientation_constraints[0].absolute_x_axis_tolerance = -1; },
       Codes::INVALID_GOAL_CONSTRAINTS},
      {"region without pose",
       [](moveit_msgs::MotionPlanRequest& r)
       { r.goal_constraints[0].position_constraints[0].constraint_region.primitive_poses.clear(); },
       Codes::INVALID_GOAL_CONSTRAINTS},
      {"start joint unknown", [](moveit_msgs::MotionPlanRequest& r) { r.start_state.joint_state.name[0] = "joint_0"; },
       Codes::INVALID_ROBOT_STATE},
      {"start joint out of limits",
       [](moveit_msgs::MotionPlanRequest& r) { r.start_state.joint_state.position[4] = 2.5; },
       Codes::INVALID_ROBOT_STATE},
      {"start in collision", [](moveit_msgs::MotionPlanRequest& r) { r.start_state.joint_state.position[1] = 2.2; },
       Codes::START_STATE_IN_COLLISION},
  };
  for (const Case& c : cases)
  {
    moveit_msgs::MotionPlanRequest request = good;
    c.spoil(request);
    const moveit_msgs::MotionPlanResponse response = plan(request);
    EXPECT_EQ(response.error_code.val, c.code) << c.name;
    EXPECT_TRUE(response.trajectory.joint_trajectory.points.empty()) << c.name;
  }
  // Shows that the base request is valid, and that the refusals before it left the planner usable.
  EXPECT_EQ(plan(good).error_code.val, Codes::SUCCESS);
}

// Any goal set may be reached: an unreachable one ahead of a reachable one does not fail the request
TEST_F(PlannerTest, FirstReachableGoalSetWins)
{
  moveit_msgs::MotionPlanRequest request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, current_);
  moveit_msgs::Constraints far = request.goal_constraints[0];
  far.position_constraints[0].constraint_region.primitive_poses[0].position.x = 3.0;
  // The far set asks for the wrist at x = 3.0 m. Inserting it in front moves the reachable set to
  // index 1, which is the one the trajectory is checked against.
  request.goal_constraints.insert(request.goal_constraints.begin(), far);
  const moveit_msgs::MotionPlanResponse response = plan(request);
  expectGoodTrajectory(response, request.goal_constraints[1]);
}

TEST(TimeParameterization, SegmentsStartAndEndAtRestWithinLimits)
{
  std::vector<moveit::core::VariableBounds> bounds(2);
  bounds[0].max_velocity = 1.0;
  bounds[1].max_velocity = 2.0;
  trajectory_msgs::JointTrajectory t;
  planning::timeParameterize({{0.0, 0.0}, {2.0, 1.0}, {2.0, 1.0}, {2.0, 3.0}}, bounds, 0.5, 4.0, 0.1, t);
  ASSERT_GE(t.points.size(), 3u);
  EXPECT_EQ(t.points.back().positions, (std::vector<double>{2.0, 3.0}));
  // Joint 0 at half its speed limit: 2 rad take at least 4 s; joint 1 then 2 rad at 1 rad/s: 2 s more
  const double total = t.points.back().time_from_start.toSec();
  // Strictly more than 6 s, since each segment also has to speed up from rest and brake to rest;
  // the 7 s below bound what that may cost.
  EXPECT_GT(total, 6.0);
  EXPECT_LT(total, 7.0);
  bool at_rest_in_between = false;
  for (const trajectory_msgs::JointTrajectoryPoint& p : t.points)
  {
    EXPECT_LE(std::abs(p.velocities[0]), 0.5 + 1e-12);
    EXPECT_LE(std::abs(p.velocities[1]), 1.0 + 1e-12);
    // Exact comparison works because the waypoint itself has to appear among the points, not
    // merely a point near it.
    at_rest_in_between = at_rest_in_between || (p.positions == std::vector<double>{2.0, 1.0} && p.velocities[0] == 0.0);
  }
  EXPECT_TRUE(at_rest_in_between);
  // t still holds the earlier points: a size of 1 shows that the function replaces them. A path of
  // one waypoint is a motion already finished, with its point at time 0.
  planning::timeParameterize({{1.0, 1.0}}, bounds, 1.0, 4.0, 0.1, t);
  ASSERT_EQ(t.points.size(), 1u);
  EXPECT_EQ(t.points[0].time_from_start.toSec(), 0.0);
}

// Of the many joint solutions of a pose, the one nearest the start is taken (joint_6 wound past a half turn too)
TEST_F(PlannerTest, PoseGoalPrefersTheSolutionNearestTheStart)
{
  // 4.0 rad is past half a turn, and 4.0 - 6.283 = -2.283 rad gives the same wrist pose; a
  // solution kept within half a turn would end a full turn away and miss the tolerance by far.
  current_.setVariablePosition("joint_6", 4.0);
  std::vector<double> q0;
  current_.copyJointGroupPositions("manipulator", q0);
  for (double dz : {0.0, 0.02})
  {
    Eigen::Affine3d pose = current_.getGlobalLinkTransform("ee_link");
    pose.translation().z() += dz;
    const moveit_msgs::MotionPlanRequest request = poseRequest(stampedPose(pose), current_);
    const moveit_msgs::MotionPlanResponse response = plan(request);
    expectGoodTrajectory(response, request.goal_constraints[0]);
    const std::vector<double>& end = response.trajectory.joint_trajectory.points.back().positions;
    for (std::size_t i = 0; i < end.size(); ++i)
    {
      // Raising the pose by dz may move a joint by 5 rad per metre: the tolerance is 1e-6 rad for
      // dz = 0 and about 0.1 rad for 0.02 m.
      EXPECT_NEAR(end[i], q0[i], 5 * dz + 1e-6) << "joint " << i + 1;
    }
  }
}

TEST_F(PlannerTest, PoseReachableOnlyBeyondTheJointLimitsHasNoIKSolution)
{
  RobotState beyond(current_);
  // joint_5 at 2.6 rad lies beyond its limit. The state serves only for forward kinematics, to get
  // a pose that exists geometrically but asks for a joint value that is not allowed.
  beyond.setJointGroupPositions("manipulator", {0.0, 0.0, 0.6, 0.0, 2.6, 0.0});
  const moveit_msgs::MotionPlanResponse response =
      plan(poseRequest(stampedPose(beyond.getGlobalLinkTransform("ee_link")), current_));
  EXPECT_EQ(response.error_code.val, Codes::NO_IK_SOLUTION);
  EXPECT_TRUE(response.trajectory.joint_trajectory.points.empty());
  // the inverse kinematics' limits grow in slower builds, and with them the time to give up
  EXPECT_LT(response.planning_time, 1.0 * kinematics::WORK_TIME_SCALE);
}

// However many goal sets a request holds, the planner answers about when its planning time is up
TEST_F(PlannerTest, EveryStageKeepsToThePlanningTime)
{
  struct Case
  {
    const char* name;
    bool in_table;
    double allowed;
  };
  for (const Case& c : {Case{"goal sets below the table top (every solution collides)", true, 0.2},
                        Case{"goal sets out of reach (each one diagnosed)", false, 0.2}})
  {
    moveit_msgs::MotionPlanRequest request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, current_);
    // A thousand sets are far more than can be examined in 0.2 s, so the planner must notice the
    // time in the midst of them; in_table chooses between solutions that collide and poses out of
    // reach.
    request.goal_constraints = hopelessGoalSets(c.in_table, 1000);
    request.allowed_planning_time = c.allowed;
    const auto started = std::chrono::steady_clock::now();
    const moveit_msgs::MotionPlanResponse response = plan(request);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(response.error_code.val, Codes::TIMED_OUT) << c.name;
    EXPECT_TRUE(response.trajectory.joint_trajectory.points.empty()) << c.name;
    // Ten times the allowance only catches a stage that ignores it (all of them take a hundred times as long)
    EXPECT_LT(took, 10 * c.allowed) << c.name;
    EXPECT_LE(response.planning_time, took) << c.name;
  }
  // A few such goal sets are all examined within a generous allowance: the answer says why they fail
  moveit_msgs::MotionPlanRequest request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, current_);
  request.goal_constraints = hopelessGoalSets(true, 3);
  request.allowed_planning_time = 60.0;
  // Tells running out of time from having examined everything: here TIMED_OUT would be the wrong
  // answer.
  EXPECT_EQ(plan(request).error_code.val, Codes::NO_IK_SOLUTION);
}

// A caller that stops planning (a node shutting down) gets its answer long before the planning time is up
TEST_F(PlannerTest, StopEndsPlanningEarly)
{
  moveit_msgs::MotionPlanRequest request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, current_);
  request.goal_constraints = hopelessGoalSets(true, 1000);
  request.allowed_planning_time = 60.0;
  const auto started = std::chrono::steady_clock::now();
  const auto stop_at = started + std::chrono::milliseconds(200);
  moveit_msgs::MotionPlanResponse response;
  // The last argument is asked during planning whether to stop; it turns true 200 ms after the
  // start and stays true, so it does not matter which stage asks first.
  planner_.plan(request, current_, response, [&] { return std::chrono::steady_clock::now() >= stop_at; });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(response.error_code.val, Codes::PREEMPTED);
  EXPECT_TRUE(response.trajectory.joint_trajectory.points.empty());
  EXPECT_LT(took, 10.0);  // against the minute it would plan for
  // A stop that never comes changes nothing
  request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, current_);
  // response still holds PREEMPTED and is reused, so plan has to set the code and the trajectory
  // afresh.
  planner_.plan(request, current_, response, [] { return false; });
  expectGoodTrajectory(response, request.goal_constraints[0]);
}

// The slower the motion, the further apart its points; absurdly slow motions are refused before any is made
TEST_F(PlannerTest, SlowMotionsHaveBoundedTrajectories)
{
  const unsigned int max_points = planner_.getSettings().max_points;
  RobotState far(current_);
  far.setJointGroupPositions("manipulator", {2.5, 0.0, 0.6, 0.0, 0.97, 0.0});
  struct Case
  {
    double scaling;
    int code;
  };
  // At scaling s, joint_1 needs at least 2.5 / (2.6 s) seconds: about 19 s at 0.05, 962 s at 1e-3
  // and 9,615 s at 1e-4, which is already refused. 4.9e-324 is the smallest positive double, where
  // that division overflows to infinity; it has to be refused like any other motion that is too
  // slow.
  for (const Case& c : {Case{1.0, Codes::SUCCESS}, Case{0.05, Codes::SUCCESS}, Case{1e-3, Codes::SUCCESS},
                        Case{1e-4, Codes::INVALID_MOTION_PLAN}, Case{1e-9, Codes::INVALID_MOTION_PLAN},
                        Case{1e-300, Codes::INVALID_MOTION_PLAN}, Case{4.9e-324, Codes::INVALID_MOTION_PLAN}})
  {
    moveit_msgs::MotionPlanRequest request = poseRequest(geometry_msgs::PoseStamped(), current_);
    request.goal_constraints = {kinematic_constraints::constructGoalConstraints(far, "manipulator")};
    request.max_velocity_scaling_factor = c.scaling;
    const moveit_msgs::MotionPlanResponse response = plan(request);
    SCOPED_TRACE("velocity scaling " + std::to_string(c.scaling));
    ASSERT_EQ(response.error_code.val, c.code);
    const std::vector<trajectory_msgs::JointTrajectoryPoint>& points = response.trajectory.joint_trajectory.points;
    if (c.code != Codes::SUCCESS)
    {
      EXPECT_TRUE(points.empty());
      continue;
    }
    expectGoodTrajectory(response, request.goal_constraints[0]);
    EXPECT_LE(points.size(), max_points);
    // joint_1 turns 2.5 rad at most at its scaled limit of 2.6 rad/s
    EXPECT_GE(points.back().time_from_start.toSec(), 2.5 / (2.6 * c.scaling));
    for (const trajectory_msgs::JointTrajectoryPoint& p : points)
    {
      EXPECT_LE(std::abs(p.velocities[0]), 2.6 * c.scaling * (1 + 1e-9));
    }
  }
}

TEST(TimeParameterization, PointsAreCappedAndTheirSpacingGrows)
{
  std::vector<moveit::core::VariableBounds> bounds(2);
  bounds[0].max_velocity = 1.0;
  bounds[1].max_velocity = 2.0;
  // Four segments, of which the second has no length, so three move. At full speed they take at
  // least 2 s, 1 s and 3 s, each set by the joint that needs longest for its distance.
  const std::vector<std::vector<double>> path{{0.0, 0.0}, {2.0, 1.0}, {2.0, 1.0}, {2.0, 3.0}, {-1.0, 3.0}};
  struct Case
  {
    double scaling;
    unsigned int max_points;
  };
  for (const Case& c :
       {Case{1.0, 2000}, Case{1e-3, 2000}, Case{1e-6, 2000}, Case{1e-3, 50}, Case{1e-3, 4}, Case{1e-3, 0}})
  {
    SCOPED_TRACE("scaling " + std::to_string(c.scaling) + ", at most " + std::to_string(c.max_points) + " points");
    trajectory_msgs::JointTrajectory t;
    ASSERT_TRUE(planning::timeParameterize(path, bounds, c.scaling, 4.0, 0.1, t, c.max_points));
    const double total = planning::pathDuration(path, bounds, c.scaling, 4.0);
    // Three moving segments: never fewer than a point each
    EXPECT_LE(t.points.size(), std::max(c.max_points, 4u));
    EXPECT_GE(t.points.size(), 4u);
    EXPECT_EQ(t.points.back().positions, path.back());
    EXPECT_NEAR(t.points.back().time_from_start.toSec(), total, 1e-6 * total);
    if (c.scaling == 1.0)
    {
      // A total of 6 s or more must give 60 points or more, so the cap of 2000 does not thin out a
      // short motion.
      EXPECT_GE(t.points.size(), static_cast<std::size_t>(total / 0.1));  // short: every 0.1 s
    }
    for (std::size_t k = 1; k < t.points.size(); ++k)
    {
      const double dt = (t.points[k].time_from_start - t.points[k - 1].time_from_start).toSec();
      ASSERT_GT(dt, 0.0);
      for (std::size_t i = 0; i < 2; ++i)
      {
        // Points lie further apart in time once the cap takes hold, yet they must still not ask
        // for more than the scaled speed.
        EXPECT_LE(std::abs(t.points[k].positions[i] - t.points[k - 1].positions[i]) / dt,
                  bounds[i].max_velocity * c.scaling * (1 + 1e-6));
      }
    }
  }
  // Beyond what time stamps hold, or not a scaling at all: nothing
  for (double scaling : {1e-12, 0.0, -1.0, std::nan("")})
  {
    trajectory_msgs::JointTrajectory t;
    // ROS durations count seconds in 32 signed bits, about 2.1e9 s; at 1e-12 the path takes more
    // than 6e12 s. NaN makes every ordering comparison false, so it must not slip past a test for
    // values that are too small.
    EXPECT_FALSE(planning::timeParameterize(path, bounds, scaling, 4.0, 0.1, t)) << scaling;
    EXPECT_TRUE(t.points.empty()) << scaling;
  }
}

namespace
{
// A goal of a position only: the link's point within a sphere around a position of world_frame
moveit_msgs::Constraints positionGoal(const std::string& link, const Eigen::Vector3d& position,
                                      const Eigen::Vector3d& point, double radius)
{
  moveit_msgs::PositionConstraint pc;
  pc.header.frame_id = "world_frame";
  pc.link_name = link;
  // The offset is in the link's own frame, so the point turns with the link.
  pc.target_point_offset.x = point.x();
  pc.target_point_offset.y = point.y();
  pc.target_point_offset.z = point.z();
  shape_msgs::SolidPrimitive sphere;
  sphere.type = shape_msgs::SolidPrimitive::SPHERE;
  sphere.dimensions = {radius};
  pc.constraint_region.primitives.push_back(sphere);
  geometry_msgs::Pose centre;
  centre.position.x = position.x();
  centre.position.y = position.y();
  centre.position.z = position.z();
  centre.orientation.w = 1.0;
  pc.constraint_region.primitive_poses.push_back(centre);
  pc.weight = 1.0;
  moveit_msgs::Constraints goal;
  goal.position_constraints.push_back(pc);
  return goal;
}
}  // namespace

// A goal of a position only holds for the link's point wherever it lies on the link, in whatever orientation
TEST_F(PlannerTest, PositionOnlyGoalsOfAnyLinkAndPoint)
{
  struct Case
  {
    const char* link;
    Eigen::Vector3d point;
  };
  for (const Case& c :
       {Case{"ee_link", Eigen::Vector3d::Zero()}, Case{"tcp_frame", Eigen::Vector3d::Zero()},
        Case{"ee_link", Eigen::Vector3d(0.0, 0.0, 0.12)}, Case{"tcp_frame", Eigen::Vector3d(0.03, -0.05, 0.02)}})
  {
    for (int i = 0; i < 8; ++i)
    {
      // A point that a collision-free configuration puts there, and the goal sent from the wait pose
      RobotState there(model_);
      ASSERT_TRUE(planning::setToRandomValidPositions(there, "manipulator", planner_.getCollisionChecker()));
      const Eigen::Vector3d target = there.getGlobalLinkTransform(c.link) * c.point;
      moveit_msgs::MotionPlanRequest request = poseRequest(geometry_msgs::PoseStamped(), current_);
      // Without an orientation constraint the planner has to choose an orientation itself; with an
      // offset point, that choice also decides where the link's origin must go.
      request.goal_constraints = {positionGoal(c.link, target, c.point, 1e-3)};
      const moveit_msgs::MotionPlanResponse response = plan(request);
      SCOPED_TRACE(std::string(c.link) + " point (" + std::to_string(c.point.x()) + ", " + std::to_string(c.point.y()) +
                   ", " + std::to_string(c.point.z()) + "), goal " + std::to_string(i));
      ASSERT_EQ(response.error_code.val, Codes::SUCCESS);
      const trajectory_msgs::JointTrajectory& t = response.trajectory.joint_trajectory;
      ASSERT_FALSE(t.points.empty());
      RobotState end(current_);
      end.setJointGroupPositions("manipulator", t.points.back().positions);
      std::string why;
      EXPECT_TRUE(kinematic_constraints::isSatisfied(request.goal_constraints[0], end,
                                                     kinematic_constraints::FrameResolver(), &why))
          << why;
      // And by the state's own transforms, apart from the constraint check
      EXPECT_LE((end.getGlobalLinkTransform(c.link) * c.point - target).norm(), 1e-3 + 1e-9);
      EXPECT_FALSE(planner_.getCollisionChecker().isColliding(end));
    }
  }
}

// A reading a hair beyond a limit is the limit itself; the same rule bounds what the executor accepts
TEST_F(PlannerTest, StartValuesWithinTheLimitToleranceStartAtTheLimit)
{
  const double limit = model_->getVariableBounds("joint_6").max_position;
  struct Case
  {
    double beyond;
    int code;
  };
  for (const Case& c : {Case{0.0, Codes::SUCCESS}, Case{0.5 * moveit::core::JOINT_LIMIT_TOLERANCE, Codes::SUCCESS},
                        Case{moveit::core::JOINT_LIMIT_TOLERANCE, Codes::SUCCESS},
                        Case{2.0 * moveit::core::JOINT_LIMIT_TOLERANCE, Codes::INVALID_ROBOT_STATE}})
  {
    RobotState start(current_);
    start.setVariablePosition("joint_6", limit + c.beyond);
    RobotState goal_state(start);
    // Only joint_6 differs between start and goal, and its goal of 0 is well inside the limits, so
    // the code depends on the start alone.
    goal_state.setVariablePosition("joint_6", 0.0);
    moveit_msgs::MotionPlanRequest request = poseRequest(geometry_msgs::PoseStamped(), start);
    request.goal_constraints = {kinematic_constraints::constructGoalConstraints(goal_state, "manipulator")};
    const moveit_msgs::MotionPlanResponse response = plan(request);
    SCOPED_TRACE("joint_6 " + std::to_string(c.beyond) + " beyond its limit");
    ASSERT_EQ(response.error_code.val, c.code);
    if (c.code == Codes::SUCCESS)
    {
      // Exactly the limit and not the reading: a first point beyond it would break the rule that
      // each point lies within the bounds.
      EXPECT_EQ(response.trajectory.joint_trajectory.points.front().positions[5], limit);
    }
    // The model's own bounds check must draw the line at the same place as the planner, with the
    // tolerance itself still inside.
    EXPECT_EQ(model_->getVariableBounds("joint_6").satisfiesPositionBounds(limit + c.beyond), c.code == Codes::SUCCESS);
  }
}

// Large attached bodies: their geometry is built and checked within the planning time, and the answer comes about
// when it is up
TEST_F(PlannerTest, LargeAttachedBodiesKeepToThePlanningTime)
{
  struct Case
  {
    const char* name;
    moveit_msgs::AttachedCollisionObject body;
    double allowed;
  };
  // The mesh sits exactly at the triangle limit, so it is not refused for its size and the time
  // has to cut its build short.
  const std::vector<Case> cases{
      // building its geometry alone takes about two seconds
      {"a mesh of a million triangles", meshStrip(moveit::core::MAX_ATTACHED_MESH_TRIANGLES), 0.2},
      {"10,000 boxes", boxGrid(10000), 0.02},
      {"10,000 boxes", boxGrid(10000), 0.1}};
  for (const Case& c : cases)
  {
    moveit_msgs::MotionPlanRequest request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, current_);
    request.start_state.attached_collision_objects = {c.body};
    request.allowed_planning_time = c.allowed;
    const auto started = std::chrono::steady_clock::now();
    const moveit_msgs::MotionPlanResponse response = plan(request);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.allowed) + " s allowed");
    // Either code will do, as a fast machine may finish; a refusal such as INVALID_ROBOT_STATE
    // would mean that the body was turned away unexamined.
    EXPECT_TRUE(response.error_code.val == Codes::TIMED_OUT || response.error_code.val == Codes::SUCCESS)
        << response.error_code.val;
    // Only catches a stage that ignores the planning time: such a one took seconds
    EXPECT_LT(took, c.allowed + 0.5);
  }
  // And a caller's stop ends a build at once
  moveit_msgs::MotionPlanRequest request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, current_);
  // The minute allowed rules out the planning time as the cause, so an end within 1 s comes from
  // the stop that turns true after 100 ms.
  request.start_state.attached_collision_objects = {meshStrip(moveit::core::MAX_ATTACHED_MESH_TRIANGLES)};
  request.allowed_planning_time = 60.0;
  const auto started = std::chrono::steady_clock::now();
  const auto stop_at = started + std::chrono::milliseconds(100);
  moveit_msgs::MotionPlanResponse response;
  planner_.plan(request, current_, response, [&] { return std::chrono::steady_clock::now() >= stop_at; });
  EXPECT_EQ(response.error_code.val, Codes::PREEMPTED);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.0);
}

// A frame that only the resolver knows (tf in the node) is waited for no longer than the planning time left
TEST_F(PlannerTest, FramesAreWaitedForWithinThePlanningTime)
{
  std::vector<double> waits;
  // Takes the place of tf: it notes the longest wait it is granted and answers at once. pose is
  // set in either case; only the returned value says whether the frame is known.
  planner_.setFrameResolver(
      [&](const std::string& frame, double max_wait, Eigen::Affine3d& pose)
      {
        waits.push_back(max_wait);
        pose.setIdentity();
        return frame == "known_frame";
      });
  for (double allowed : {0.001, 0.05, 5.0})
  {
    for (const char* frame : {"known_frame", "unknown_frame"})
    {
      geometry_msgs::PoseStamped wrist = cycleMoves(0.6, 0.0, 0.0)[0].wrist;
      wrist.header.frame_id = frame;
      moveit_msgs::MotionPlanRequest request = poseRequest(wrist, current_);
      request.allowed_planning_time = allowed;
      // Cleared for each request, so that the waits are compared with the allowance they were
      // granted under.
      waits.clear();
      const moveit_msgs::MotionPlanResponse response = plan(request);
      SCOPED_TRACE(std::string(frame) + ", " + std::to_string(allowed) + " s allowed");
      // Without a single call the loop below would pass while checking nothing.
      ASSERT_FALSE(waits.empty());
      for (double w : waits)
      {
        EXPECT_GE(w, 0.0);
        EXPECT_LE(w, allowed);
      }
      // For known_frame no code is demanded, as an allowance of 1 ms may run out before a plan is
      // found.
      if (std::string(frame) == "unknown_frame")
      {
        EXPECT_EQ(response.error_code.val, Codes::FRAME_TRANSFORM_FAILURE);
      }
    }
  }
}
