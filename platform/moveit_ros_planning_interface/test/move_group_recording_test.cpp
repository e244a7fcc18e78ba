// The interface against a stand-in planning node in this process: what it sends to
// "plan_kinematic_path" and "execute_trajectory", and how it reads the answers.
#include <geometric_shapes/shape_operations.h>
#include <gtest/gtest.h>
#include <moveit/move_group_interface/move_group.h>
#include <moveit/robot_state/conversions.h>
#include <ros/ros.h>
#include <tf/tf.h>

#include <functional>
#include <set>
#include <thread>

#include "fake_planning_node.h"
#include "wait_for.h"

using moveit::planning_interface::MoveGroup;
using moveit::planning_interface::MoveItErrorCode;
typedef moveit_msgs::MoveItErrorCodes Codes;

namespace
{

// The node shared by the tests, set in main because its node handle needs ros::init first.
FakePlanningNode* fake = nullptr;

// Each test gets a fresh interface, so no target carries over, but the node and its records live
// through the whole run. Checks therefore count from the totals taken in SetUp.
class Recording : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    // Reset comes before the interface is built, so that it starts up while the node is back at
    // PUBLISHED and not at the end of an earlier trajectory.
    fake->reset();
    group_.reset(new MoveGroup("manipulator"));
    requests_before_ = fake->requests().size();
    goals_before_ = fake->goals();
  }

  /// The one request the last plan sent
  moveit_msgs::MotionPlanRequest lastRequest()
  {
    // Expects exactly one request beyond requests_before_, so a test that plans again must refresh
    // that count first. ASSERT macros need a void function, hence EXPECT and an empty request in
    // place of back() on an empty vector.
    const std::vector<moveit_msgs::MotionPlanRequest> all = fake->requests();
    EXPECT_EQ(all.size(), requests_before_ + 1);
    return all.empty() ? moveit_msgs::MotionPlanRequest() : all.back();
  }

  // The joint positions of the first goal, by name. Without a goal the map is empty, after the
  // failure has been recorded, so the caller's comparison stays well defined.
  std::map<std::string, double> jointGoal(const moveit_msgs::MotionPlanRequest& request)
  {
    std::map<std::string, double> goal;
    EXPECT_EQ(request.goal_constraints.size(), 1u);
    if (request.goal_constraints.empty())
      return goal;
    for (const moveit_msgs::JointConstraint& c : request.goal_constraints[0].joint_constraints)
      goal[c.joint_name] = c.position;
    return goal;
  }

  std::unique_ptr<MoveGroup> group_;
  std::size_t requests_before_ = 0;
  int goals_before_ = 0;
};
}  // namespace

TEST_F(Recording, JointTargetRequestStartsFromTheCurrentStateAsADifference)
{
  group_->setPlannerId("RRTConnectkConfigDefault");
  group_->setPlanningTime(60.0);
  const std::map<std::string, double> target = {{"joint_1", -0.4}, {"joint_2", 0.27}, {"joint_3", 0.48},
                                                {"joint_4", 0.07}, {"joint_5", 0.75}, {"joint_6", -0.19}};
  ASSERT_TRUE(group_->setJointValueTarget(target));
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));

  const moveit_msgs::MotionPlanRequest request = lastRequest();
  EXPECT_EQ(request.group_name, "manipulator");
  EXPECT_EQ(request.planner_id, "RRTConnectkConfigDefault");
  EXPECT_EQ(request.allowed_planning_time, 60.0);
  EXPECT_EQ(request.num_planning_attempts, 1);
  // A difference is applied on top of the state the planner already holds, so what the message
  // doesn't mention isn't wiped out.
  EXPECT_TRUE(request.start_state.is_diff);
  std::map<std::string, double> start;
  // Collected by name, because the order of the joints in the message is not part of what is
  // checked.
  for (std::size_t i = 0; i < request.start_state.joint_state.name.size(); ++i)
    start[request.start_state.joint_state.name[i]] = request.start_state.joint_state.position[i];
  for (std::size_t i = 0; i < JOINTS.size(); ++i)
    EXPECT_EQ(start[JOINTS[i]], PUBLISHED[i]) << JOINTS[i];
  // Comparing whole maps also catches a joint that is missing or one too many, and the exact
  // values show that nothing was rounded on the way.
  EXPECT_EQ(jointGoal(request), target);
  // With zero on both sides the goal would shrink to a single value that a planner could hardly
  // hit.
  for (const moveit_msgs::JointConstraint& c : request.goal_constraints[0].joint_constraints)
    EXPECT_GT(c.tolerance_above + c.tolerance_below, 0.0);

  // The plan is the planner's answer
  EXPECT_EQ(plan.trajectory_.joint_trajectory.points.size(), 2u);
  EXPECT_EQ(plan.start_state_.joint_state.position, PUBLISHED);
  EXPECT_EQ(plan.planning_time_, 0.25);
}

// A named state fills the whole joint target, and a later single-joint call edits that target
// rather than starting from the current state: joint_3 keeps its -pi/2 while joint_1 goes from 0
// to 0.5.
TEST_F(Recording, NamedAndPartialJointTargets)
{
  ASSERT_TRUE(group_->setNamedTarget("straight_up"));
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));
  std::map<std::string, double> goal = jointGoal(lastRequest());
  EXPECT_EQ(goal["joint_3"], -1.5707963267948966);
  EXPECT_EQ(goal["joint_1"], 0.0);

  // A single joint changes the earlier joint target only there
  ASSERT_TRUE(group_->setJointValueTarget("joint_1", 0.5));
  // The second plan is counted from here, as lastRequest() accepts one new request at a time.
  requests_before_ = fake->requests().size();
  ASSERT_TRUE(bool(group_->plan(plan)));
  goal = jointGoal(lastRequest());
  EXPECT_EQ(goal["joint_1"], 0.5);
  EXPECT_EQ(goal["joint_3"], -1.5707963267948966);
}

TEST_F(Recording, RefusedTargetsFailLaterMovesWithoutSendingAnything)
{
  struct Case
  {
    const char* what;
    std::function<bool(MoveGroup&)> set;
  };
  // Each entry breaks one kind of target: "elbow" stands next to a valid joint, five values are
  // given for six joints, and a default-constructed pose has a quaternion of length zero, which
  // can't be normalised.
  const std::vector<Case> cases = {
      {"unknown named state", [](MoveGroup& g) { return g.setNamedTarget("no_such_state"); }},
      {"unknown joint",
       [](MoveGroup& g) {
         return g.setJointValueTarget({{"joint_1", 0.1}, {"elbow", 0.2}});
       }},
      {"joint beyond its limit", [](MoveGroup& g) { return g.setJointValueTarget("joint_2", 2.5); }},
      {"wrong number of values", [](MoveGroup& g) { return g.setJointValueTarget(std::vector<double>(5, 0.0)); }},
      {"unknown link", [](MoveGroup& g) { return g.setPoseTarget(geometry_msgs::Pose(), "no_link"); }},
      {"zero quaternion", [](MoveGroup& g) { return g.setPoseTarget(geometry_msgs::Pose(), ""); }},
  };
  for (const Case& c : cases)
  {
    // a valid target first: the refused one must not leave it standing
    ASSERT_TRUE(group_->setNamedTarget("home"));
    // EXPECT rather than ASSERT lets the remaining cases run, and the case's text tells which one
    // failed.
    EXPECT_FALSE(c.set(*group_)) << c.what;
    const MoveItErrorCode moved = group_->move();
    EXPECT_FALSE(bool(moved)) << c.what;
    EXPECT_EQ(moved.val, Codes::INVALID_GOAL_CONSTRAINTS) << c.what;
  }
  // Checked after the loop, so it covers every case: the refusals were decided in the interface,
  // without asking the node to plan or execute.
  EXPECT_EQ(fake->requests().size(), requests_before_);
  EXPECT_EQ(fake->goals(), goals_before_);
}

// SetUp has just built the interface, so no target was ever set; plan() has to report that itself
// without sending a request.
TEST_F(Recording, NoTargetFails)
{
  MoveGroup::Plan plan;
  EXPECT_EQ(group_->plan(plan).val, Codes::INVALID_GOAL_CONSTRAINTS);
  EXPECT_EQ(fake->requests().size(), requests_before_);
}

// Follows three pose targets: one given as a transform, one given in a frame of the robot, and one
// in an unknown frame that fails at planning time.
TEST_F(Recording, PoseTargetsBecomeLinkConstraintsInThePlanningFrame)
{
  EXPECT_EQ(group_->getPlanningFrame(), "world_frame");
  EXPECT_EQ(group_->getEndEffectorLink(), "ee_link");
  const Eigen::Quaterniond q(-0.014, 0.733, 0.68, -0.01);
  const Eigen::Isometry3d iso = Eigen::Translation3d(0.028, 0.793, 0.39) * q;
  ASSERT_TRUE(group_->setPoseTarget(Eigen::Affine3d(iso.matrix()), ""));
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));
  moveit_msgs::MotionPlanRequest request = lastRequest();
  ASSERT_EQ(request.goal_constraints.size(), 1u);
  ASSERT_EQ(request.goal_constraints[0].position_constraints.size(), 1u);
  ASSERT_EQ(request.goal_constraints[0].orientation_constraints.size(), 1u);
  const moveit_msgs::PositionConstraint& pc = request.goal_constraints[0].position_constraints[0];
  const moveit_msgs::OrientationConstraint& oc = request.goal_constraints[0].orientation_constraints[0];
  EXPECT_EQ(pc.link_name, "ee_link");
  EXPECT_EQ(pc.header.frame_id, "world_frame");
  EXPECT_NEAR(pc.constraint_region.primitive_poses[0].position.y, 0.793, 1e-12);
  // Eigen's constructor takes w first, while the message lists x, y, z, w.
  const Eigen::Quaterniond sent(oc.orientation.w, oc.orientation.x, oc.orientation.y, oc.orientation.z);
  // The given quaternion has a squared norm of about 0.99998, so sending it on unchanged would
  // miss this bound.
  EXPECT_NEAR(sent.norm(), 1.0, 1e-12);
  // The absolute value accepts either sign, as q and -q describe the same rotation.
  EXPECT_NEAR(std::abs(sent.dot(q.normalized())), 1.0, 1e-9);

  // A pose in a frame of the robot is turned into the planning frame at the current state:
  // the tool frame of the current state is where the tool link is.
  const geometry_msgs::PoseStamped tool = group_->getCurrentPose("tcp_frame");
  EXPECT_EQ(tool.header.frame_id, "world_frame");
  geometry_msgs::PoseStamped in_tool;
  in_tool.header.frame_id = "tcp_frame";
  // Position zero and no rotation mean the tool frame itself, so in the planning frame the goal
  // must equal the tool pose read above.
  in_tool.pose.orientation.w = 1.0;
  ASSERT_TRUE(group_->setPoseTarget(in_tool, "tcp_frame"));
  requests_before_ = fake->requests().size();
  ASSERT_TRUE(bool(group_->plan(plan)));
  // pc and oc refer into the old contents of request and must not be read after this assignment.
  request = lastRequest();
  const geometry_msgs::Point& p =
      request.goal_constraints[0].position_constraints[0].constraint_region.primitive_poses[0].position;
  EXPECT_EQ(request.goal_constraints[0].position_constraints[0].header.frame_id, "world_frame");
  EXPECT_NEAR(p.x, tool.pose.position.x, 1e-9);
  EXPECT_NEAR(p.y, tool.pose.position.y, 1e-9);
  EXPECT_NEAR(p.z, tool.pose.position.z, 1e-9);

  // A frame neither the model nor a transformer knows fails the plan
  in_tool.header.frame_id = "nowhere";
  // The setter accepts the unknown frame, because frames are resolved when planning; the failure
  // shows in plan(), again before anything is sent.
  ASSERT_TRUE(group_->setPoseTarget(in_tool, ""));
  requests_before_ = fake->requests().size();
  EXPECT_EQ(group_->plan(plan).val, Codes::FRAME_TRANSFORM_FAILURE);
  EXPECT_EQ(fake->requests().size(), requests_before_);
}

TEST_F(Recording, PosesInOtherFramesGoThroughTheTransformer)
{
  // A plain transformer filled by hand, with no listener behind it, so the marker frame below is
  // known to this interface alone and not to the robot model.
  boost::shared_ptr<tf::Transformer> transformer(new tf::Transformer());
  // The marker sits at (0.5, 0, 0.1), turned by 90 degrees about z. The pose's (0.2, 0, 0) turns
  // into (0, 0.2, 0), and adding the marker's origin gives the expected (0.5, 0.2, 0.1).
  tf::StampedTransform marker(tf::Transform(tf::Quaternion(tf::Vector3(0, 0, 1), M_PI / 2), tf::Vector3(0.5, 0.0, 0.1)),
                              ros::Time(0), "world_frame", "marker");
  transformer->setTransform(marker);
  MoveGroup group("manipulator", transformer, ros::Duration(5.0));
  // A bare Pose carries no frame, so the reference frame has to be set before the target that
  // relies on it.
  group.setPoseReferenceFrame("marker");
  geometry_msgs::Pose pose;
  pose.position.x = 0.2;  // along the marker's x, the world's y
  pose.orientation.w = 1.0;
  ASSERT_TRUE(group.setPoseTarget(pose, "tcp_frame"));
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group.plan(plan)));
  // Copied rather than referenced, since lastRequest() returns a temporary; at() throws on a
  // missing constraint instead of reading past the end.
  const moveit_msgs::PositionConstraint pc = lastRequest().goal_constraints.at(0).position_constraints.at(0);
  EXPECT_EQ(pc.header.frame_id, "world_frame");
  EXPECT_EQ(pc.link_name, "tcp_frame");
  const geometry_msgs::Point& p = pc.constraint_region.primitive_poses.at(0).position;
  EXPECT_NEAR(p.x, 0.5, 1e-9);
  EXPECT_NEAR(p.y, 0.2, 1e-9);
  EXPECT_NEAR(p.z, 0.1, 1e-9);

  // a random pose comes back in the reference frame
  EXPECT_EQ(group.getRandomPose("").header.frame_id, "marker");
}

TEST_F(Recording, RandomTargetsAndPosesDiffer)
{
  group_->setRandomTarget();
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));
  const std::map<std::string, double> first = jointGoal(lastRequest());
  EXPECT_EQ(first.size(), 6u);
  group_->setRandomTarget();
  requests_before_ = fake->requests().size();
  ASSERT_TRUE(bool(group_->plan(plan)));
  // Two independent draws of six continuous values practically never agree, so equality would mean
  // that the target wasn't drawn again.
  EXPECT_NE(jointGoal(lastRequest()), first);

  const geometry_msgs::PoseStamped a = group_->getRandomPose("");
  const geometry_msgs::PoseStamped b = group_->getRandomPose("");
  EXPECT_EQ(a.header.frame_id, "world_frame");
  EXPECT_NE(a.pose.position.x, b.pose.position.x);
  const geometry_msgs::Quaternion& q = a.pose.orientation;
  // The squared length of the quaternion: a random pose must already be a valid rotation.
  EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-9);
}

TEST_F(Recording, PlannerErrorsAreReturnedAndLeaveThePlanAlone)
{
  fake->plan_code = Codes::NO_IK_SOLUTION;
  ASSERT_TRUE(group_->setNamedTarget("home"));
  MoveGroup::Plan plan;
  // A marker value: if plan() copied the failed response into the plan, 7.0 would be overwritten,
  // as the node leaves the planning time unset when it answers with an error.
  plan.planning_time_ = 7.0;
  const MoveItErrorCode result = group_->plan(plan);
  EXPECT_FALSE(bool(result));
  EXPECT_EQ(result.val, Codes::NO_IK_SOLUTION);
  EXPECT_EQ(plan.planning_time_, 7.0);
  EXPECT_TRUE(plan.trajectory_.joint_trajectory.points.empty());
  // move() plans anew and meets the same error, so it must return that code and send no goal to
  // execute.
  EXPECT_EQ(group_->move().val, Codes::NO_IK_SOLUTION);
  EXPECT_EQ(fake->goals(), goals_before_);
}

TEST_F(Recording, ExecutionResults)
{
  ASSERT_TRUE(group_->setNamedTarget("home"));
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));

  EXPECT_EQ(group_->execute(plan).val, Codes::SUCCESS);
  EXPECT_EQ(fake->goals(), goals_before_ + 1);

  // The node counts a goal before aborting it, so this attempt raises the total to two above the
  // start.
  fake->execution = FakePlanningNode::Execution::ABORT;
  const MoveItErrorCode aborted = group_->execute(plan);
  EXPECT_FALSE(bool(aborted));
  EXPECT_EQ(aborted.val, Codes::CONTROL_FAILED);

  // A plan without a trajectory is refused by the interface itself, which is why the count below
  // still stands at two.
  EXPECT_EQ(group_->execute(MoveGroup::Plan()).val, Codes::INVALID_MOTION_PLAN);
  EXPECT_EQ(fake->goals(), goals_before_ + 2);
}

TEST_F(Recording, ExecutionReturnsOnceTheJointStatesShowTheEnd)
{
  // The node reports success first and shows the new joint values about 0.3 s later, so an
  // execute() that returned on the action result alone would leave the old state visible.
  fake->arrival_delay = 0.3;
  ASSERT_TRUE(group_->setNamedTarget("home"));
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));
  const std::vector<double> end = plan.trajectory_.joint_trajectory.points.back().positions;
  // If the end equalled the start, the last check would pass without any waiting.
  ASSERT_NE(end, PUBLISHED);
  ASSERT_TRUE(bool(group_->execute(plan)));
  // no further wait: the state is already the one at the trajectory's end
  EXPECT_EQ(group_->getCurrentState(0.0)->getVariablePosition("joint_3"), end[2]);
}

TEST_F(Recording, StopCancelsAnAsynchronousExecution)
{
  fake->execution = FakePlanningNode::Execution::HOLD;
  ASSERT_TRUE(group_->setNamedTarget("home"));
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));
  EXPECT_TRUE(bool(group_->asyncExecute(plan)));  // returns while the goal is held
  // Cancelling only once the node is holding the goal makes the test independent of how fast the
  // goal arrives.
  ASSERT_TRUE(waitFor([] { return fake->executing(); }, 5.0));
  group_->stop();
  EXPECT_TRUE(waitFor([] { return fake->cancelled(); }, 5.0));
  // The node sets its cancelled flag just before it clears the executing one, so the end needs a
  // wait of its own.
  EXPECT_TRUE(waitFor([] { return !fake->executing(); }, 5.0));
}

TEST_F(Recording, StopFromAnotherThreadEndsABlockingExecution)
{
  fake->execution = FakePlanningNode::Execution::HOLD;
  ASSERT_TRUE(group_->setNamedTarget("home"));
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));
  // execute() blocks this thread for as long as the node holds the goal, so the stop has to come
  // from a second thread, again after the goal is seen running.
  std::thread stopper(
      [this]
      {
        waitFor([] { return fake->executing(); }, 5.0);
        group_->stop();
      });
  const MoveItErrorCode result = group_->execute(plan);
  // Joined before the result is checked, because destroying a thread that is still joinable would
  // terminate the program.
  stopper.join();
  EXPECT_EQ(result.val, Codes::PREEMPTED);
}

TEST_F(Recording, CurrentStateFollowsTheJointStates)
{
  const robot_state::RobotStatePtr state = group_->getCurrentState();
  ASSERT_TRUE(state);
  for (std::size_t i = 0; i < JOINTS.size(); ++i)
    EXPECT_EQ(state->getVariablePosition(JOINTS[i]), PUBLISHED[i]);
  // Compared as a vector, so the order of the values counts too: it must be joint_1 to joint_6.
  EXPECT_EQ(group_->getCurrentJointValues(), PUBLISHED);
  // a copy: changing it changes nothing of the interface
  state->setVariablePosition("joint_1", 1.0);
  EXPECT_EQ(group_->getCurrentState()->getVariablePosition("joint_1"), PUBLISHED[0]);
}

// The body is attached to the test's copy of the state and then followed into the message: link,
// id, touch links, shape and pose.
TEST_F(Recording, AttachedBodiesOfTheCurrentStateReachTheStateMessage)
{
  const robot_state::RobotStatePtr state = group_->getCurrentState();
  ASSERT_TRUE(state);
  shape_msgs::SolidPrimitive box;
  box.type = shape_msgs::SolidPrimitive::BOX;
  box.dimensions = {0.1, 0.2, 0.3};
  std::vector<shapes::ShapeConstPtr> shapes = {shapes::ShapeConstPtr(shapes::constructShapeFromMsg(box))};
  EigenSTL::vector_Affine3d poses = {Eigen::Affine3d(Eigen::Translation3d(0.0, 0.0, 0.15))};
  state->attachBody("attached_object_link", shapes, poses, std::vector<std::string>{"tcp_frame", "ee_link"},
                    "tcp_frame", trajectory_msgs::JointTrajectory());
  ASSERT_TRUE(state->hasAttachedBody("attached_object_link"));

  moveit_msgs::RobotState msg;
  // The last argument asks for attached bodies to be included; without it the message would hold
  // just the joint values.
  moveit::core::robotStateToRobotStateMsg(*state, msg, true);
  ASSERT_EQ(msg.attached_collision_objects.size(), 1u);
  const moveit_msgs::AttachedCollisionObject& attached = msg.attached_collision_objects[0];
  EXPECT_EQ(attached.link_name, "tcp_frame");
  EXPECT_EQ(attached.object.id, "attached_object_link");
  // Compared as sets, because the order in which touch links are listed carries no meaning.
  EXPECT_EQ(std::set<std::string>(attached.touch_links.begin(), attached.touch_links.end()),
            (std::set<std::string>{"tcp_frame", "ee_link"}));
  ASSERT_EQ(attached.object.primitives.size(), 1u);
  EXPECT_EQ(attached.object.primitives[0].dimensions, box.dimensions);
  ASSERT_EQ(attached.object.primitive_poses.size(), 1u);
  EXPECT_NEAR(attached.object.primitive_poses[0].position.z, 0.15, 1e-12);

  // the interface's own state never carries it, and the body can be taken off again
  moveit::core::robotStateToRobotStateMsg(*group_->getCurrentState(), msg, true);
  EXPECT_TRUE(msg.attached_collision_objects.empty());
  EXPECT_TRUE(state->clearAttachedBody("attached_object_link"));
  EXPECT_FALSE(state->hasAttachedBody("attached_object_link"));
}

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "move_group_recording_test");
  // Node and interface share this process, and the test thread blocks while it waits for an
  // answer. The spinner's threads are what serve the plan requests and joint states meanwhile.
  ros::AsyncSpinner spinner(2);
  spinner.start();
  // Declared after the spinner and so destroyed before it; the tests are over by then and the
  // shared pointer has been cleared.
  FakePlanningNode node;
  fake = &node;
  const int result = RUN_ALL_TESTS();
  fake = nullptr;
  return result;
}
