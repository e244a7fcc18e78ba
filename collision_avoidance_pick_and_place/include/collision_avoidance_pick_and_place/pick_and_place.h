#ifndef COLLISION_AVOIDANCE_PICK_AND_PLACE_PICK_AND_PLACE_H
#define COLLISION_AVOIDANCE_PICK_AND_PLACE_PICK_AND_PLACE_H

#include <actionlib/client/simple_action_client.h>
#include <collision_avoidance_pick_and_place/pick_and_place_config.h>
#include <geometry_msgs/Pose.h>
#include <moveit/move_group_interface/move_group.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/RobotState.h>
#include <object_manipulation_msgs/GraspHandPostureExecutionAction.h>
#include <ros/ros.h>
#include <tf/transform_listener.h>
#include <visualization_msgs/Marker.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace collision_avoidance_pick_and_place
{
typedef actionlib::SimpleActionClient<object_manipulation_msgs::GraspHandPostureExecutionAction> GraspActionClient;

// Exit statuses of transfer_cell. SIGINT, SIGTERM, SIGHUP and SIGQUIT end it with 128 + the signal number (130,
// 143, 129, 131); a shutdown request from the master ends it as SIGINT does.
/// The box placed and the arm back at the wait pose
const int EXIT_CYCLE_DONE = 0;
/// A move or a gripper goal failed, or the tool-to-wrist transform was not found
const int EXIT_STEP_FAILED = 1;
/// A parameter is missing or its value is refused
const int EXIT_BAD_CONFIGURATION = 2;
/// The box was not found, the recognition call failed, or its answer is not a usable pose
const int EXIT_NO_BOX = 3;
/// An unexpected error (an exception) stopped the cycle
const int EXIT_INTERNAL_ERROR = 4;

/// Planning time of every move: the planning-group interface's setting and each plan request's allowance [s]
const double PLANNING_TIME = 60.0;
/// A plan request waits for the planning node's answer this much longer than the planning time [s]
const double PLANNING_MARGIN = 5.0;
/// Longest wait for the recognition service's answer [s]: its own transform waits (4 s) and its work
const double RECOGNITION_TIMEOUT = 10.0;
/// Longest wait, at the end, for the motion under way to be given up [s]
const double MOTION_STOP_TIMEOUT = 5.0;

/// The task node: its settings, its ROS handles (set up by main) and the steps of one
/// pick-and-place cycle. A failing step ends the process itself.
class PickAndPlace
{
 public:
  pick_and_place_config config;
  ros::Publisher marker_pub;
  /// Advertised for planning-scene consumers; nothing is published on it
  ros::Publisher scene_pub;
  ros::ServiceClient recognition_client;
  ros::ServiceClient planning_client;
  boost::shared_ptr<GraspActionClient> grasp_client;
  boost::shared_ptr<moveit::planning_interface::MoveGroup> move_group;
  boost::shared_ptr<tf::TransformListener> tf_listener;

  /// True from the moment a GRASP goal is sent until a RELEASE goal succeeds: the box may hang on the suction
  std::atomic<bool> box_held{false};
  /// Held for every gripper goal, so that the release on the way out never crosses a goal under way
  std::mutex gripper_mutex;
  /// Guards the two below: a motion starts only while the node is not ending
  std::mutex motion_mutex;
  /// The end has begun: no motion starts any more
  bool ending = false;
  /// The main thread is inside an execution (or the blocking move to the wait pose)
  bool in_motion = false;

  /// Moves to the named wait pose; exit code 1 when the move fails
  void park_arm();
  /// Switches the suction on (true) or off (false); exit code 1 unless the goal succeeds within 4 s
  void actuate_tool(bool grasp);
  /// Box top pose in the world frame from the recognition service; exit code 3 when not found
  geometry_msgs::Pose query_crate_pose();
  /// Publishes the box marker as it stands, with action ADD (true) or DELETE (false)
  void show_box(bool show)
  {
    config.box_marker.action = show ? visualization_msgs::Marker::ADD : visualization_msgs::Marker::DELETE;
    marker_pub.publish(config.box_marker);
  }
  /// Wrist poses approach, pick, retreat for the box top pose
  std::vector<geometry_msgs::Pose> grab_waypoints(geometry_msgs::Pose& box_pose);
  /// Wrist poses approach, place, retreat over the place position
  std::vector<geometry_msgs::Pose> drop_waypoints();
  /// Plans a move of the wrist to the pose through the planning service; the plan is written
  /// only when planning succeeded
  bool compose_trajectory(const geometry_msgs::Pose& pose_target, const moveit_msgs::RobotState& start_robot_state,
                          moveit::planning_interface::MoveGroup::Plan& plan);
  /// The current robot state with the box attached to the tool (true) or without it (false)
  void mount_payload(bool attach, const geometry_msgs::Pose& pose, moveit_msgs::RobotState& robot_state);
  /// Runs the pick poses; suction on after the first; exit code 1 when a move fails
  void grab_crate(std::vector<geometry_msgs::Pose>& pick_poses, const geometry_msgs::Pose& box_pose);
  /// Runs the place poses carrying the box; suction off after the second; exit code 1 when a move fails
  void drop_crate(std::vector<geometry_msgs::Pose>& place_poses, const geometry_msgs::Pose& box_pose);
  /// Deletes the box marker, after a new detection when asked
  void clear_scene(bool detect);

  /// Edits a robot state as mount_payload does: attaches the configured box to the tool link
  /// (true) or removes it (false), moves the marker into the tool frame on attach, and writes
  /// the state with its attached bodies into robot_state.
  void apply_payload(bool attach, moveit::core::RobotState& state, moveit_msgs::RobotState& robot_state);

  /// Settings of both motion sequences: wrist link, 60 s planning time, world frame
  void prepare_moves();
  /// Plans the wrist pose from the start state and executes the plan; true when both succeeded
  bool move_to(const geometry_msgs::Pose& pose, const moveit_msgs::RobotState& start_state);
  /// The tool-to-wrist transform at the given time of the wait; exit code 1 when tf has none
  tf::StampedTransform lookup_tcp_to_wrist(const ros::Time& wait_time);
  /// Wrist poses approach, place, retreat over the place position, without log lines
  std::vector<geometry_msgs::Pose> place_wrist_poses();
  /// Attaches the configured box to the tool link of the state
  void attach_box(moveit::core::RobotState& state) const;

  /// Whether each place move can work, checked before the box is picked: the planning start state of the move
  /// (the box attached for place moves 0 and 1, as drop_crate plans them) is one the planner takes, and the wrist
  /// pose has a collision-free inverse kinematics solution in the robot model of the planning-group interface.
  /// The reason in why when not.
  bool place_reachable(const std::vector<geometry_msgs::Pose>& place_poses, std::string& why);
  /// Ends the cycle with exit code 1, before the grasp, when the place cannot be reached
  void check_place();

  /// Ends the process with the code. A motion under way is stopped first (the arm standing, at most
  /// MOTION_STOP_TIMEOUT); while the box may be held, RELEASE is sent next and waited for (at most 4 s, after any
  /// gripper goal under way); safe to call from any thread, the first caller ends the process.
  [[noreturn]] void end_cycle(int code);
  /// Runs the body and returns its result; an exception thrown by it is logged and ends the cycle (code 4)
  int guard_cycle(const std::function<int()>& body);

 private:
  /// Sends the gripper goal and waits up to 4 s; true when it succeeded. The caller holds gripper_mutex.
  bool command_gripper(bool grasp);
  /// Returns at once, but never once the node is ending: no move starts after the end has begun
  void hold_if_ending();
  /// Runs the motion (which blocks until the arm has arrived) unless the node is ending; never returns once the
  /// end has begun, so that a motion stopped by the end is not reported as a failed move
  bool run_motion(const std::function<bool()>& motion);
  /// Gives up the motion under way, if any, and returns once the arm stands (at most MOTION_STOP_TIMEOUT)
  void stop_motion();
};
}  // namespace collision_avoidance_pick_and_place

#endif
