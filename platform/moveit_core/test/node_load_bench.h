#ifndef MOVEIT_CORE_TEST_NODE_LOAD_BENCH_H
#define MOVEIT_CORE_TEST_NODE_LOAD_BENCH_H

#include <cstddef>
#include <string>

/// Planning requests sent at once to the running planning node
struct NodeLoadCase
{
  unsigned int requests = 3;
  /// Wrist goals below the table top in each request, and the request's planning time [s]
  std::size_t goal_sets = 100;
  double allowed = 1.0;
  unsigned int rounds = 3;
  /// How long "/joint_states" is watched while the node is idle, the yardstick [s]
  double idle_seconds = 2.0;
};

/// Starts a ROS master of its own and the planning node (rosrun arm_planning arm_planning_node) on it, sends the
/// requests of the case at once, and prints their answer times and the longest gap in "/joint_states" meanwhile,
/// beside the gap while idle. The programs' output goes to log_dir. False when it could not run or an answer had
/// an unexpected error code.
bool benchPlanningNodeUnderLoad(const NodeLoadCase& load, const std::string& log_dir);

#endif
