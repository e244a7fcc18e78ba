// Planning figures of the cell's arm, printed to standard output: planning time of random reachable pose goals
// and of the pick-and-place cycle's moves, inverse kinematics time and collision checks per second, the answer
// time of requests that cannot succeed against their allowance, and the running planning node (of arm_planning,
// started through rosrun on a ROS master of its own) under several such requests at once.
#include <moveit/collision_detection/collision_checker.h>
#include <moveit/kinematics/chain_kinematics.h>
#include <moveit/planning/arm_planner.h>
#include <moveit_msgs/MoveItErrorCodes.h>
#include <ros/console.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "node_load_bench.h"
#include "test_robot.h"

namespace
{
typedef std::chrono::steady_clock Clock;

double elapsedMs(const Clock::time_point& since)
{
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void printFigures(const std::string& what, std::vector<double> ms, unsigned int failures)
{
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p)
  { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  std::printf("%-34s n=%4zu  median %7.3f ms  p90 %7.3f ms  max %8.3f ms  failed %u\n", what.c_str(), ms.size(),
              pct(0.5), pct(0.9), ms.empty() ? 0.0 : ms.back(), failures);
}
}  // namespace

int main(int argc, char** argv)
{
  // Failures of deliberately unreachable goals would flood the output
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Fatal);
  ros::console::notifyLoggerLevelsChanged();
  const unsigned int goals = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1])) : 300;
  std::printf("%u hardware threads; the planner runs on this one\n", std::thread::hardware_concurrency());
  const moveit::core::RobotModelConstPtr model = loadCellArm();
  planning::ArmPlanner planner(model);
  const collision_detection::CollisionChecker& checker = planner.getCollisionChecker();
  kinematics::ChainKinematics kin(model, "manipulator");
  moveit::core::RobotState state(model);

  // Collision checks per second over random states
  {
    const unsigned int checks = 100000;
    std::vector<moveit::core::RobotState> states;
    for (unsigned int i = 0; i < 1000; ++i)
    {
      state.setToRandomPositions("manipulator");
      states.push_back(state);
      states.back().update();
    }
    unsigned int colliding = 0;
    const Clock::time_point t0 = Clock::now();
    for (unsigned int i = 0; i < checks; ++i)
    {
      moveit::core::RobotState& s = states[i % states.size()];
      s.setVariablePosition("joint_1", s.getVariablePosition("joint_1"));  // forward kinematics included
      colliding += checker.isColliding(s) ? 1 : 0;
    }
    const double ms = elapsedMs(t0);
    std::printf("%-34s %.0f checks/s (%.2f us each, %u%% of random states collide)\n", "collision checks",
                checks / ms * 1e3, ms * 1e3 / checks, colliding * 100 / checks);
  }

  // Inverse kinematics of reachable poses from random seeds
  {
    std::vector<double> ms;
    unsigned int failures = 0;
    for (unsigned int i = 0; i < 1000; ++i)
    {
      planning::setToRandomValidPositions(state, "manipulator", checker);
      const Eigen::Affine3d target = state.getGlobalLinkTransform("ee_link");
      std::vector<double> solution;
      const Clock::time_point t0 = Clock::now();
      const bool ok = kin.searchPositionIK(state, "ee_link", target, kin.randomValues(), solution);
      ms.push_back(elapsedMs(t0));
      failures += ok ? 0 : 1;
    }
    printFigures("IK, random reachable pose", ms, failures);
  }

  auto run = [&](const moveit_msgs::MotionPlanRequest& request, const moveit::core::RobotState& start,
                 std::vector<double>& ms, unsigned int& failures)
  {
    moveit_msgs::MotionPlanResponse response;
    const Clock::time_point t0 = Clock::now();
    planner.plan(request, start, response);
    ms.push_back(elapsedMs(t0));
    const bool ok = response.error_code.val == moveit_msgs::MoveItErrorCodes::SUCCESS;
    failures += ok ? 0 : 1;
    return ok ? response.trajectory.joint_trajectory.points.back().positions : std::vector<double>();
  };

  // Random reachable pose goals of ee_link from random collision-free start states
  {
    std::vector<double> ms;
    unsigned int failures = 0;
    moveit::core::RobotState start(model);
    for (unsigned int i = 0; i < goals; ++i)
    {
      planning::setToRandomValidPositions(start, "manipulator", checker);
      planning::setToRandomValidPositions(state, "manipulator", checker);
      run(poseRequest(stampedPose(state.getGlobalLinkTransform("ee_link")), start), start, ms, failures);
    }
    printFigures("plan, random reachable pose goal", ms, failures);
  }

  // The cycle's moves: wait, pick approach, pick, retreat, place approach, place, retreat, for boxes in front
  {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> x(0.5, 0.7), y(-0.3, 0.3), yaw(-M_PI / 2, M_PI / 2);
    std::vector<double> ms;
    unsigned int failures = 0;
    for (unsigned int cycle = 0; cycle < 50; ++cycle)
    {
      moveit::core::RobotState current(model);
      current.setToDefaultValues("manipulator", "wait");
      for (const CycleMove& move : cycleMoves(x(rng), y(rng), yaw(rng)))
      {
        moveit::core::RobotState start(current);
        if (move.carrying)
        {
          attachCarriedBox(start);
        }
        const std::vector<double> end = run(poseRequest(move.wrist, start), current, ms, failures);
        if (!end.empty())
        {
          current.setJointGroupPositions("manipulator", end);
        }
      }
    }
    printFigures("plan, pick-and-place cycle move", ms, failures);
  }

  // Unreachable pose goals: answered with NO_IK_SOLUTION
  {
    std::vector<double> ms;
    unsigned int failures = 0;
    moveit::core::RobotState start(model);
    start.setToDefaultValues("manipulator", "wait");
    for (unsigned int i = 0; i < 50; ++i)
    {
      run(poseRequest(stampedPose(Eigen::Affine3d(Eigen::Translation3d(2.0, 0.1 * i, 0.5))), start), start, ms,
          failures);
    }
    printFigures("plan, unreachable pose goal", ms, 50 - failures);
  }

  // 100 goal sets below the table top with 1 s allowed: answered when the allowance is up
  const NodeLoadCase load;
  {
    std::vector<double> ms;
    unsigned int timed_out = 0;
    moveit::core::RobotState start(model);
    start.setToDefaultValues("manipulator", "wait");
    moveit_msgs::MotionPlanRequest request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, start);
    request.goal_constraints = hopelessGoalSets(true, load.goal_sets);
    request.allowed_planning_time = load.allowed;
    for (unsigned int i = 0; i < 5; ++i)
    {
      moveit_msgs::MotionPlanResponse response;
      const Clock::time_point t0 = Clock::now();
      planner.plan(request, start, response);
      ms.push_back(elapsedMs(t0));
      timed_out += response.error_code.val == moveit_msgs::MoveItErrorCodes::TIMED_OUT ? 1 : 0;
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "%-34s n=%4zu  %zu goal sets, %.1f s allowed: median %.3f s, max %.3f s = %.3f x the allowance"
        " (target at most 1.2 x + 50 ms); %u timed out\n",
        "plan, hopeless goal sets", ms.size(), load.goal_sets, load.allowed, ms[ms.size() / 2] / 1e3, ms.back() / 1e3,
        ms.back() / 1e3 / load.allowed, timed_out);
  }

  const char* log_dir = std::getenv("ROS_LOG_DIR");
  return benchPlanningNode(load, LargeBodyCase(), log_dir ? log_dir : "/tmp") ? 0 : 1;
}
