// Steps of the task node against in-process stand-ins on a real master: the motion-plan request
// (a recording planning service), the box detection (a fixed-answer recognition service) and its
// marker, the gripper goals (a recording action server) and the pick and place poses (a static
// tool-to-wrist transform).
#include <actionlib/server/simple_action_server.h>
#include <collision_avoidance_pick_and_place/GetTargetPose.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <gtest/gtest.h>
#include <moveit/kinematic_constraints/utils.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <ros/ros.h>
#include <tf2_ros/static_transform_broadcaster.h>

#include "task_log_capture.h"
#include "task_marker_recorder.h"

using collision_avoidance_pick_and_place::GetTargetPose;
using collision_avoidance_pick_and_place::GraspActionClient;
using collision_avoidance_pick_and_place::PickAndPlace;
typedef moveit::planning_interface::MoveGroup::Plan Plan;

namespace
{
// The single-precision value 0.01f widened to double. The tolerances are compared for exact
// equality, so the double literal 0.01 would not match.
const double SINGLE_001 = 0.009999999776482582;

/// Waits up to 5 s for a condition
template <typename Condition>
bool wait_for(Condition condition)
{
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(5.0);
  // The condition is polled every 10 ms. Wall time keeps the limit working even when ROS time is
  // simulated or stands still.
  while (!condition() && ros::WallTime::now() < deadline)
  {
    ros::WallDuration(0.01).sleep();
  }
  // Evaluated once more, so a condition that came true during the last sleep still counts.
  return condition();
}

// Takes the quaternion in the order x, y, z, w and stores it without normalising; callers pass
// unit quaternions.
geometry_msgs::Pose make_pose(double x, double y, double z, double qx, double qy, double qz, double qw)
{
  geometry_msgs::Pose p;
  p.position.x = x;
  p.position.y = y;
  p.position.z = z;
  p.orientation.x = qx;
  p.orientation.y = qy;
  p.orientation.z = qz;
  p.orientation.w = qw;
  return p;
}

// Each test gets a fresh node handle and PickAndPlace. Only the marker publisher and the two
// service clients are connected here; a test that needs the gripper client or the transform
// listener creates it itself.
class Steps : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    // The names used below come from the configuration, so it has to load first. A fatal failure
    // here makes GoogleTest skip the test body.
    ASSERT_TRUE(cell_.config.init());
    cell_.marker_pub = nh_.advertise<visualization_msgs::Marker>(cell_.config.marker_topic_name, 1);
    cell_.planning_client = nh_.serviceClient<moveit_msgs::GetMotionPlan>(cell_.config.motion_plan_service_name);
    cell_.recognition_client = nh_.serviceClient<GetTargetPose>(cell_.config.recognition_service_name);
  }

  ros::NodeHandle nh_;
  PickAndPlace cell_;
};

/// Records every motion-plan request and answers with the configured outcome
struct RecordingPlanner
{
  // Returned by the service callback. With false, the client's call itself fails and the response
  // filled in below is not delivered.
  bool call_ok = true;
  int error_code = moveit_msgs::MoveItErrorCodes::SUCCESS;
  std::vector<moveit_msgs::MotionPlanRequest> requests;

  bool serve(moveit_msgs::GetMotionPlan::Request& req, moveit_msgs::GetMotionPlan::Response& res)
  {
    requests.push_back(req.motion_plan_request);
    res.motion_plan_response.error_code.val = error_code;
    // Recognisable names, so a test can tell that the plan was filled from this answer.
    res.motion_plan_response.trajectory_start.joint_state.name = {"planned_start"};
    res.motion_plan_response.trajectory.joint_trajectory.joint_names = {"planned_joint"};
    return call_ok;
  }
};
}  // namespace

TEST_F(Steps, PlanRequestCarriesTheGoalAndTheFixedSettings)
{
  RecordingPlanner planner;
  // The service exists as long as this handle does, so the name is free again for the next test.
  // The planner is declared before it and therefore outlives it.
  ros::ServiceServer server =
      nh_.advertiseService(cell_.config.motion_plan_service_name, &RecordingPlanner::serve, &planner);
  ASSERT_TRUE(cell_.planning_client.waitForExistence(ros::Duration(5.0)));

  const geometry_msgs::Pose target = make_pose(0.5, -0.1, 0.4, 1, 0, 0, 0);
  moveit_msgs::RobotState start;
  // Starts as false so that the check below can tell that the step turns it on.
  start.is_diff = false;
  start.joint_state.name = {"joint_1"};
  start.joint_state.position = {0.25};
  // An attached object shows that the start state is passed on whole, not just its joint values.
  start.attached_collision_objects.resize(1);
  start.attached_collision_objects[0].object.id = "carried";
  Plan plan;
  // An arbitrary mark that has to survive the call.
  plan.planning_time_ = 7.5;
  ASSERT_TRUE(cell_.compose_trajectory(target, start, plan));
  ASSERT_EQ(1u, planner.requests.size());
  const moveit_msgs::MotionPlanRequest& req = planner.requests[0];

  // The request must carry the caller's start state with is_diff as the one difference. MoveIt
  // applies such a state on top of the scene's current one instead of replacing it.
  moveit_msgs::RobotState expected_start = start;
  expected_start.is_diff = true;
  EXPECT_EQ(expected_start, req.start_state);
  EXPECT_EQ(cell_.config.arm_group_name, req.group_name);
  EXPECT_EQ("", req.planner_id);
  EXPECT_EQ(60.0, req.allowed_planning_time);
  EXPECT_EQ(1, req.num_planning_attempts);
  EXPECT_EQ(moveit_msgs::Constraints(), req.path_constraints);
  EXPECT_EQ(moveit_msgs::WorkspaceParameters(), req.workspace_parameters);

  ASSERT_EQ(1u, req.goal_constraints.size());
  geometry_msgs::PoseStamped stamped;
  stamped.header.frame_id = cell_.config.world_frame_id;
  stamped.pose = target;
  // One tolerance per axis, used for both position and orientation.
  const std::vector<double> tolerances(3, SINGLE_001);
  EXPECT_EQ(
      kinematic_constraints::constructGoalConstraints(cell_.config.wrist_link_name, stamped, tolerances, tolerances),
      req.goal_constraints[0]);
  // The comparison above already covers these fields. Checking them one by one makes a failure
  // name the field that differs.
  ASSERT_EQ(1u, req.goal_constraints[0].orientation_constraints.size());
  const moveit_msgs::OrientationConstraint& o = req.goal_constraints[0].orientation_constraints[0];
  EXPECT_EQ(cell_.config.wrist_link_name, o.link_name);
  EXPECT_EQ(cell_.config.world_frame_id, o.header.frame_id);
  EXPECT_EQ(SINGLE_001, o.absolute_x_axis_tolerance);
  EXPECT_EQ(SINGLE_001, o.absolute_y_axis_tolerance);
  EXPECT_EQ(SINGLE_001, o.absolute_z_axis_tolerance);
  ASSERT_EQ(1u, req.goal_constraints[0].position_constraints.size());
  EXPECT_EQ(cell_.config.wrist_link_name, req.goal_constraints[0].position_constraints[0].link_name);

  // The plan holds the planner's start and trajectory; the planning time is not written
  EXPECT_EQ(std::vector<std::string>{"planned_start"}, plan.start_state_.joint_state.name);
  EXPECT_EQ(std::vector<std::string>{"planned_joint"}, plan.trajectory_.joint_trajectory.joint_names);
  EXPECT_EQ(7.5, plan.planning_time_);

  // Two calls with the same arguments send the same request
  ASSERT_TRUE(cell_.compose_trajectory(target, start, plan));
  ASSERT_EQ(2u, planner.requests.size());
  // The second call receives a plan already filled by the first, so equal requests also show that
  // nothing from the plan flows into the request.
  EXPECT_EQ(planner.requests[0], planner.requests[1]);
}

TEST_F(Steps, FailedPlanningLeavesThePlanUntouched)
{
  struct Case
  {
    const char* name;
    bool call_ok;
    int error_code;
  };
  // SUCCESS is 1, so the code 0 catches a check that takes only negative codes for failures. The
  // last case pairs a broken call with a SUCCESS code: the failed call alone must be enough for
  // false.
  const Case cases[] = {
      {"planning failed", true, moveit_msgs::MoveItErrorCodes::PLANNING_FAILED},
      {"invalid goal", true, moveit_msgs::MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS},
      {"no code at all", true, 0},
      {"call failed", false, moveit_msgs::MoveItErrorCodes::SUCCESS},
  };
  RecordingPlanner planner;
  ros::ServiceServer server =
      nh_.advertiseService(cell_.config.motion_plan_service_name, &RecordingPlanner::serve, &planner);
  ASSERT_TRUE(cell_.planning_client.waitForExistence(ros::Duration(5.0)));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    planner.call_ok = c.call_ok;
    planner.error_code = c.error_code;
    Plan plan;
    // Old contents that differ from the planner's answer, so a partial overwrite would show up in
    // the comparisons below.
    plan.start_state_.joint_state.name = {"old_start"};
    plan.trajectory_.joint_trajectory.joint_names = {"old_joint"};
    plan.planning_time_ = 3.0;
    const Plan before = plan;
    // Created inside the loop, so each case starts with no lines and the previous capture is gone
    // before this one registers.
    LogCapture errors(ros::console::levels::Error);
    EXPECT_FALSE(cell_.compose_trajectory(make_pose(0, 0, 1, 0, 0, 0, 1), moveit_msgs::RobotState(), plan));
    EXPECT_EQ(before.start_state_, plan.start_state_);
    EXPECT_EQ(before.trajectory_, plan.trajectory_);
    EXPECT_EQ(before.planning_time_, plan.planning_time_);
    // A planner that answers is reported by the caller's failed move; a call that breaks off names the service
    const std::string service = nh_.resolveName(cell_.config.motion_plan_service_name);
    // The message holds the resolved service name, not the configured one. The three cases in
    // which the planner answers expect no error line at all.
    EXPECT_EQ(c.call_ok ? std::vector<std::string>()
                        : std::vector<std::string>{"Planning service '" + service + "' could not be called"},
              errors.lines());
  }
}

TEST_F(Steps, PlanningServiceAbsentGivesFalse)
{
  // Replaces the client from SetUp with one for a name that nobody advertises, so the call fails
  // without a server being involved.
  cell_.planning_client = nh_.serviceClient<moveit_msgs::GetMotionPlan>("no_planner_here");
  Plan plan;
  LogCapture errors(ros::console::levels::Error);
  EXPECT_FALSE(cell_.compose_trajectory(make_pose(0, 0, 1, 0, 0, 0, 1), moveit_msgs::RobotState(), plan));
  EXPECT_TRUE(plan.trajectory_.joint_trajectory.joint_names.empty());
  EXPECT_EQ(
      std::vector<std::string>{"Planning service '" + nh_.resolveName("no_planner_here") + "' could not be called"},
      errors.lines());
}

namespace
{
/// Answers every recognition request with a fixed pose and records the requests
struct FixedRecognition
{
  geometry_msgs::Pose answer;
  std::vector<GetTargetPose::Request> requests;

  bool serve(GetTargetPose::Request& req, GetTargetPose::Response& res)
  {
    requests.push_back(req);
    res.succeeded = true;
    res.target_pose = answer;
    return true;
  }
};

}  // namespace

TEST_F(Steps, DetectedBoxIsReturnedAndShownAtItsCentre)
{
  // The detected pose lies on the top face and the marker at the box centre, half a height lower:
  // 0.3 - 0.5 * 0.3 = 0.15 for the first height. With height 0 both coincide at 0.3.
  const double heights[] = {0.3, 0.0};
  for (double height : heights)
  {
    SCOPED_TRACE(height);
    cell_.config.box_size.setZ(height);
    FixedRecognition recognition;
    // The orientation is a turn of 45 degrees about z, so a marker that dropped the rotation would
    // be noticed.
    recognition.answer = make_pose(0.61, -0.27, 0.3, 0.0, 0.0, 0.38268343236508984, 0.9238795325112867);
    ros::ServiceServer server =
        nh_.advertiseService(cell_.config.recognition_service_name, &FixedRecognition::serve, &recognition);
    MarkerRecorder recorder;
    ros::Subscriber sub = nh_.subscribe(cell_.config.marker_topic_name, 10, &MarkerRecorder::on_marker, &recorder);
    // The marker topic is not latched: a marker published before the subscriber is connected would
    // be lost.
    ASSERT_TRUE(wait_for([&] { return cell_.marker_pub.getNumSubscribers() > 0; }));
    ASSERT_TRUE(cell_.recognition_client.waitForExistence(ros::Duration(5.0)));

    LogCapture info(ros::console::levels::Info);
    const geometry_msgs::Pose box = cell_.query_crate_pose();
    EXPECT_EQ(recognition.answer, box);
    EXPECT_EQ(std::vector<std::string>{"target recognition succeeded"}, info.lines());

    ASSERT_EQ(1u, recognition.requests.size());
    const GetTargetPose::Request& req = recognition.requests[0];
    EXPECT_EQ(cell_.config.world_frame_id, req.world_frame_id);
    EXPECT_EQ(cell_.config.ar_frame_id, req.ar_frame_id);
    EXPECT_EQ(shape_msgs::SolidPrimitive::BOX, req.box_shape.type);
    // A box primitive lists its dimensions in the order x, y, z.
    EXPECT_EQ((std::vector<double>{cell_.config.box_size.x(), cell_.config.box_size.y(), height}),
              req.box_shape.dimensions);
    ASSERT_EQ(1u, req.exclusion_poses.size());
    // The place position is sent as a pose to exclude, with the identity orientation whatever the
    // rotation of the place transform.
    EXPECT_EQ(make_pose(cell_.config.box_place_tf.getOrigin().x(), cell_.config.box_place_tf.getOrigin().y(),
                        cell_.config.box_place_tf.getOrigin().z(), 0, 0, 0, 1),
              req.exclusion_poses[0]);

    ASSERT_EQ(1u, recorder.wait_for(1).size());
    ros::WallDuration(0.2).sleep();  // let a second, wrong message show up if there is one
    ASSERT_EQ(1u, recorder.received().size());
    const visualization_msgs::Marker m = recorder.received()[0];
    EXPECT_EQ(visualization_msgs::Marker::ADD, m.action);
    EXPECT_EQ(cell_.config.world_frame_id, m.header.frame_id);
    EXPECT_EQ(0.61, m.pose.position.x);
    EXPECT_EQ(-0.27, m.pose.position.y);
    EXPECT_EQ(0.3 - 0.5 * height, m.pose.position.z);
    EXPECT_EQ(recognition.answer.orientation, m.pose.orientation);
    EXPECT_EQ(visualization_msgs::Marker::CUBE, m.type);

    // Deleting publishes the same marker with action DELETE
    cell_.show_box(false);
    const std::vector<visualization_msgs::Marker> markers = recorder.wait_for(2);
    ASSERT_EQ(2u, markers.size());
    visualization_msgs::Marker deleted = markers[1];
    EXPECT_EQ(visualization_msgs::Marker::DELETE, deleted.action);
    // Action and sequence number are set equal to those of the first marker, as the publisher
    // counts the latter up per message. Everything else, the time stamp included, has to match.
    deleted.action = visualization_msgs::Marker::ADD;
    deleted.header.seq = m.header.seq;
    EXPECT_EQ(m, deleted);
  }
}

namespace
{
/// Gripper server that records each goal and succeeds after a quarter second
class RecordingGripper
{
 public:
  // The server is built with auto-start off and started in the body, when the object is complete,
  // because a goal may arrive as soon as it runs.
  explicit RecordingGripper(ros::NodeHandle& nh)
      : server_(
            nh, "grasp_execution_action",
            [this](const object_manipulation_msgs::GraspHandPostureExecutionGoalConstPtr& goal) { execute(goal); },
            false)
  {
    server_.start();
  }
  // Declared before the server, so it is constructed earlier and destroyed later than the thread
  // that appends to it. There is no lock: read it once the step that sent the goal has returned.
  std::vector<object_manipulation_msgs::GraspHandPostureExecutionGoal> goals;

 private:
  void execute(const object_manipulation_msgs::GraspHandPostureExecutionGoalConstPtr& goal)
  {
    goals.push_back(*goal);
    // The delay lets the test tell a step that waits for the result from one that merely sends the
    // goal.
    ros::WallDuration(0.25).sleep();
    server_.setSucceeded();
  }
  actionlib::SimpleActionServer<object_manipulation_msgs::GraspHandPostureExecutionAction> server_;
};
}  // namespace

TEST_F(Steps, GripperGoalsAndTheirLines)
{
  RecordingGripper gripper(nh_);
  // The last argument gives the client a thread of its own for its callbacks. The configured
  // action name must equal the literal one the gripper serves, or the wait below fails.
  cell_.grasp_client.reset(new GraspActionClient(nh_, cell_.config.grasp_action_name, true));
  ASSERT_TRUE(cell_.grasp_client->waitForServer(ros::Duration(5.0)));

  LogCapture info(ros::console::levels::Info);
  const ros::WallTime start = ros::WallTime::now();
  cell_.actuate_tool(true);
  // Returning sooner than the gripper's quarter second would mean that the step did not wait for
  // the result.
  EXPECT_GE((ros::WallTime::now() - start).toSec(), 0.25);
  cell_.actuate_tool(false);

  ASSERT_EQ(2u, gripper.goals.size());
  EXPECT_EQ(object_manipulation_msgs::GraspHandPostureExecutionGoal::GRASP, gripper.goals[0].goal);
  EXPECT_EQ(0.0f, gripper.goals[0].max_contact_force);
  EXPECT_EQ(object_manipulation_msgs::GraspHandPostureExecutionGoal::RELEASE, gripper.goals[1].goal);
  EXPECT_EQ(0.0f, gripper.goals[1].max_contact_force);
  EXPECT_EQ((std::vector<std::string>{"Gripper closed", "Gripper opened"}), info.lines());
}

namespace
{
/// Broadcasts the wrist 0.1 m behind the tool along the tool's z axis
class ToolOnWrist : public Steps
{
 protected:
  void SetUp() override
  {
    // Runs first because the link names used below come from the configuration.
    Steps::SetUp();
    geometry_msgs::TransformStamped t;
    t.header.stamp = ros::Time::now();
    t.header.frame_id = cell_.config.tcp_link_name;
    t.child_frame_id = cell_.config.wrist_link_name;
    t.transform.translation.z = -0.1;
    t.transform.rotation.w = 1.0;
    // Static transforms are latched, so the listener created afterwards still receives this one,
    // and it is valid at any time.
    broadcaster_.sendTransform(t);
    cell_.tf_listener.reset(new tf::TransformListener(ros::Duration(tf::Transformer::DEFAULT_CACHE_TIME), true));
  }
  // Kept as a member because the latched transform is offered to new listeners only while its
  // publisher exists.
  tf2_ros::StaticTransformBroadcaster broadcaster_;
};

void expect_position(double x, double y, double z, const geometry_msgs::Pose& p)
{
  EXPECT_NEAR(x, p.position.x, 1e-12);
  EXPECT_NEAR(y, p.position.y, 1e-12);
  EXPECT_NEAR(z, p.position.z, 1e-12);
}
}  // namespace

TEST_F(ToolOnWrist, PickPosesPutTheWristAboveTheBoxTop)
{
  cell_.config.approach_distance = 0.05;
  cell_.config.retreat_distance = 0.2;
  geometry_msgs::Pose box = make_pose(0.6, 0.2, 0.1, 0, 0, 0, 1);
  // The box is passed as a non-const object; the copy shows that the step leaves it unchanged.
  const geometry_msgs::Pose box_before = box;
  LogCapture info(ros::console::levels::Info);
  const std::vector<geometry_msgs::Pose> poses = cell_.grab_waypoints(box);
  EXPECT_EQ(box_before, box);
  ASSERT_EQ(3u, poses.size());
  // The tool points down, so the wrist 0.1 m behind it is 0.1 m higher: 0.1 + 0.1 = 0.2 at the
  // pick. The approach adds 0.05, giving 0.25, and the retreat adds 0.2, giving 0.4.
  expect_position(0.6, 0.2, 0.25, poses[0]);
  expect_position(0.6, 0.2, 0.2, poses[1]);
  expect_position(0.6, 0.2, 0.4, poses[2]);
  for (const geometry_msgs::Pose& p : poses)
  {
    // A quaternion and its negative are the same rotation, so the sign is ignored. With x at 1 in
    // size, the other parts of a unit quaternion are zero: a half turn about x.
    EXPECT_NEAR(1.0, std::fabs(p.orientation.x), 1e-12);
  }
  // The text is compared exactly, including the tiny y part, which is the rounding left over from
  // a half turn computed with a double pi.
  EXPECT_EQ((std::vector<std::string>{"tcp position at pick: [0.6, 0.2, 0.1]",
                                      "tcp z direction at pick: [0, -1.22465e-16, -1]",
                                      "wrist position at pick: x: 0.6\ny: 0.2\nz: 0.2\n"}),
            info.lines());
}

TEST_F(ToolOnWrist, PlacePosesUseTheFixedOrientation)
{
  cell_.config.approach_distance = 0.05;
  cell_.config.retreat_distance = 0.1;
  // The rotation of the place transform does not enter the poses
  cell_.config.box_place_tf.setRotation(tf::Quaternion(tf::Vector3(0, 0, 1), 1.0));
  LogCapture info(ros::console::levels::Info);
  const std::vector<geometry_msgs::Pose> poses = cell_.drop_waypoints();
  ASSERT_EQ(3u, poses.size());
  const tf::Vector3 place = cell_.config.box_place_tf.getOrigin();
  // The wrist is again 0.1 m above the tool: 0.1 + 0.05 before placing, 0.1 at the place and 0.1 +
  // 0.1 after it, all measured from the place height.
  expect_position(place.x(), place.y(), place.z() + 0.15, poses[0]);
  expect_position(place.x(), place.y(), place.z() + 0.1, poses[1]);
  expect_position(place.x(), place.y(), place.z() + 0.2, poses[2]);
  for (const geometry_msgs::Pose& p : poses)
  {
    // A half turn about the diagonal between x and y, which points the tool down. Unlike at the
    // pick, the signs are checked too.
    EXPECT_NEAR(0.7071067811865475, p.orientation.x, 1e-12);
    EXPECT_NEAR(0.7071067811865476, p.orientation.y, 1e-12);
    EXPECT_NEAR(0.0, p.orientation.z, 1e-12);
    EXPECT_NEAR(0.0, p.orientation.w, 1e-12);
  }
  const std::vector<std::string> lines = info.lines();
  ASSERT_EQ(2u, lines.size());
  // These lines spell out the configured place position, so changing it breaks them, while the
  // pose checks above follow the configuration.
  EXPECT_EQ("tcp position at place: [-0.8, -0.2, 0.1]", lines[0]);
  EXPECT_EQ("wrist position at place: x: -0.8\ny: -0.2\nz: 0.2\n", lines[1]);
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "task_steps_test");
  ros::AsyncSpinner spinner(2);
  spinner.start();
  return RUN_ALL_TESTS();
}
