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

/// Requests with large bodies attached to the tool, sent to the running planning node one at a time, each with an
/// ordinary request of another client behind it
struct LargeBodyCase
{
  /// Triangles of a mesh beyond the node's size limit, and of one within it whose build outlasts the allowance
  std::size_t beyond_limit = 2000000;
  std::size_t within_limit = 1000000;
  /// Meshes the triangles of within_limit are shared out among, for a body of many small meshes
  std::size_t meshes = 1000;
  /// Boxes of a body of many small shapes
  std::size_t boxes = 10000;
  /// Planning time of every request [s], and when the ordinary request follows the large one [s]
  double allowed = 1.0;
  double ordinary_after = 0.3;
};

/// Starts a ROS master of its own and the planning node (rosrun arm_planning arm_planning_node) on it. Sends the
/// requests of the load case at once, and prints their answer times and the longest gap in "/joint_states"
/// meanwhile, beside the gap while idle. Then the large bodies: the answer times as multiples of the allowance and
/// the node's memory before and after; and goals in an unknown frame. Last, how soon SIGINT ends the node while it
/// builds a large mesh. The programs' output goes to log_dir. False when it could not run or an answer had an
/// unexpected error code.
bool benchPlanningNode(const NodeLoadCase& load, const LargeBodyCase& bodies, const std::string& log_dir);

#endif
