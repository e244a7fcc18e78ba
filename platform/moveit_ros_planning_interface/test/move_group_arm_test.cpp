// The interface against the real planning node and the simulated arm: every kind of target
// moves the arm there, refused targets move nothing, and stop halts a running motion.
#include <gtest/gtest.h>
#include <moveit/move_group_interface/move_group.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <tf/transform_listener.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "wait_for.h"

using moveit::planning_interface::MoveGroup;
using moveit::planning_interface::MoveItErrorCode;

namespace
{
const std::vector<std::string> JOINTS = {"joint_1", "joint_2", "joint_3", "joint_4", "joint_5", "joint_6"};
/// How close the simulated arm ends to a joint goal [rad]
const double JOINT_TOLERANCE = 1e-3;

/// The arm's joint values as "/joint_states" reports them, seen independently of the interface
class JointWatch
{
 public:
  // Subscribes through its own node handle, so it must be constructed after ros::init.
  JointWatch()
  {
    sub_ = nh_.subscribe("/joint_states", 50, &JointWatch::callback, this);
  }
  std::map<std::string, double> latest()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
  }
  unsigned long count()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  /// The values once the arm has stood still for a while (several messages in a row unchanged)
  std::map<std::string, double> settled(double timeout = 20.0)
  {
    // Works in rounds of at least five new messages. A round that matches the one before raises
    // steady, a moving one sets it back to 0, and three still rounds in a row end the wait.
    std::map<std::string, double> before = latest();
    int steady = 0;
    waitFor(
        [&]
        {
          const unsigned long seen = count();
          // A round without enough messages within 2 s proves nothing about standing still, so
          // steady is left as it is.
          if (!waitFor([&] { return count() >= seen + 5; }, 2.0))
            return false;
          const std::map<std::string, double> now = latest();
          steady = distance(before, now) < 1e-9 ? steady + 1 : 0;
          before = now;
          return steady >= 3;
        },
        timeout);
    // A timeout isn't reported: the caller gets the last values compared and has to notice from
    // them that the arm is elsewhere.
    return before;
  }

  // The largest difference of any one joint, not a sum: joints off by 0.03 and 0.01 give 0.03. A
  // joint missing from either map gives infinity, so an incomplete map can't pass as close.
  static double distance(const std::map<std::string, double>& a, const std::map<std::string, double>& b)
  {
    double d = 0.0;
    for (const std::string& joint : JOINTS)
    {
      const auto ia = a.find(joint);
      const auto ib = b.find(joint);
      if (ia == a.end() || ib == b.end())
        return INFINITY;
      d = std::max(d, std::abs(ia->second - ib->second));
    }
    return d;
  }

 private:
  void callback(const sensor_msgs::JointStateConstPtr& msg)
  {
    // Values are merged by name, so a message that covers only some joints leaves the others at
    // their last value. The count rises under the same lock, after the values it stands for.
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < msg->name.size() && i < msg->position.size(); ++i)
      latest_[msg->name[i]] = msg->position[i];
    ++count_;
  }

  ros::NodeHandle nh_;
  ros::Subscriber sub_;
  std::mutex mutex_;
  std::map<std::string, double> latest_;
  unsigned long count_ = 0;
};

// Set by main for the length of the test run. A pointer is used because the object itself can't be
// built before ros::init.
JointWatch* watch = nullptr;

// The joint values at the end of a plan, by name. A plan without points gives an empty map, which
// distance() treats as infinitely far away.
std::map<std::string, double> lastPoint(const MoveGroup::Plan& plan)
{
  std::map<std::string, double> values;
  const trajectory_msgs::JointTrajectory& t = plan.trajectory_.joint_trajectory;
  if (t.points.empty())
    return values;
  for (std::size_t i = 0; i < t.joint_names.size() && i < t.points.back().positions.size(); ++i)
    values[t.joint_names[i]] = t.points.back().positions[i];
  return values;
}

// One interface object serves the whole test case, so a target set in one test is still standing
// in the next; a test that moves the arm has to set its own first.
class Arm : public ::testing::Test
{
 protected:
  static void SetUpTestCase()
  {
    group_ = new MoveGroup("manipulator");
    group_->setPlanningTime(20.0);
  }
  static void TearDownTestCase()
  {
    delete group_;
    group_ = nullptr;
  }
  void SetUp() override
  {
    // Until a first message has arrived, latest() is empty and there is nothing to compare a
    // motion with.
    ASSERT_TRUE(waitFor([] { return watch->count() > 0; }, 20.0));
  }

  static MoveGroup* group_;
};
MoveGroup* Arm::group_ = nullptr;
}  // namespace

TEST_F(Arm, JointValueTargetIsReached)
{
  const std::map<std::string, double> target = {{"joint_1", -0.4}, {"joint_2", 0.27}, {"joint_3", 0.48},
                                                {"joint_4", 0.07}, {"joint_5", 0.75}, {"joint_6", -0.19}};
  ASSERT_TRUE(group_->setJointValueTarget(target));
  ASSERT_TRUE(bool(group_->move()));
  EXPECT_LT(JointWatch::distance(watch->settled(), target), JOINT_TOLERANCE);
}

TEST_F(Arm, NamedTargetIsReached)
{
  ASSERT_TRUE(group_->setNamedTarget("straight_up"));
  ASSERT_TRUE(bool(group_->move()));
  const std::map<std::string, double> straight_up = {{"joint_1", 0.0}, {"joint_2", 0.0}, {"joint_3", -M_PI / 2},
                                                     {"joint_4", 0.0}, {"joint_5", 0.0}, {"joint_6", 0.0}};
  EXPECT_LT(JointWatch::distance(watch->settled(), straight_up), JOINT_TOLERANCE);
}

// The drawn target isn't visible to the test, so planning and execution are separate steps here
// and the plan's last point serves as the expected end.
TEST_F(Arm, RandomTargetIsReached)
{
  const std::map<std::string, double> before = watch->settled();
  group_->setRandomTarget();
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));
  ASSERT_TRUE(bool(group_->execute(plan)));
  const std::map<std::string, double> after = watch->settled();
  EXPECT_LT(JointWatch::distance(after, lastPoint(plan)), JOINT_TOLERANCE);
  // Without this, a plan that stays where it started would pass the check above.
  EXPECT_GT(JointWatch::distance(after, before), 1e-3);
}

TEST_F(Arm, PoseTargetIsReachedByTheLink)
{
  tf::TransformListener listener;
  // Eigen takes w first. The squared norm of these numbers is about 0.99998, so the matrix made
  // from them is slightly off orthonormal, and the comparison below needs the normalised form.
  const Eigen::Quaterniond q(-0.014, 0.733, 0.68, -0.01);
  const Eigen::Isometry3d iso = Eigen::Translation3d(0.028, 0.793, 0.39) * q;
  ASSERT_TRUE(group_->setPoseTarget(Eigen::Affine3d(iso.matrix()), ""));
  ASSERT_TRUE(bool(group_->move()));
  watch->settled();

  tf::StampedTransform link;
  // Time 0 asks for the latest transform, which may still be one from before the motion ended; the
  // age limit of 0.5 s makes the loop wait for a recent one. Lookups throw until both frames are
  // known, which counts as not yet.
  ASSERT_TRUE(waitFor(
      [&]
      {
        try
        {
          listener.lookupTransform("world_frame", "ee_link", ros::Time(0), link);
          return (ros::Time::now() - link.stamp_).toSec() < 0.5;
        }
        catch (const tf::TransformException&)
        {
          return false;
        }
      },
      10.0));
  EXPECT_NEAR(link.getOrigin().x(), 0.028, 2e-3);
  EXPECT_NEAR(link.getOrigin().y(), 0.793, 2e-3);
  EXPECT_NEAR(link.getOrigin().z(), 0.39, 2e-3);
  const Eigen::Quaterniond expected = q.normalized();
  const tf::Quaternion r = link.getRotation();
  const double dot = r.x() * expected.x() + r.y() * expected.y() + r.z() * expected.z() + r.w() * expected.w();
  // q and -q are the same rotation, hence the absolute value. The dot product is the cosine of
  // half the angle between them, so cos(0.01) allows an error of 0.02 rad.
  EXPECT_GT(std::abs(dot), std::cos(0.01));
}

TEST_F(Arm, RefusedTargetsMoveNothing)
{
  // A valid target is set and reached first, so a refused one that left it standing would let the
  // following move() succeed.
  ASSERT_TRUE(group_->setNamedTarget("home"));
  ASSERT_TRUE(bool(group_->move()));
  const std::map<std::string, double> before = watch->settled();

  EXPECT_FALSE(group_->setNamedTarget("no_such_state"));
  EXPECT_FALSE(bool(group_->move()));
  EXPECT_FALSE(group_->setJointValueTarget({{"joint_1", 0.5}, {"wrist", 0.1}}));
  EXPECT_FALSE(bool(group_->move()));
  // Far tighter than JOINT_TOLERANCE, because the arm is expected not to have moved at all rather
  // than to have come back.
  EXPECT_LT(JointWatch::distance(watch->settled(), before), 1e-9);
}

TEST_F(Arm, StopHaltsAnAsynchronousExecutionEarly)
{
  // Starting at -2.5 gives joint_1 a sweep of 5 rad, long enough to be interrupted on the way.
  ASSERT_TRUE(group_->setJointValueTarget(
      {{"joint_1", -2.5}, {"joint_2", 0.0}, {"joint_3", 0.0}, {"joint_4", 0.0}, {"joint_5", 0.0}, {"joint_6", 0.0}}));
  ASSERT_TRUE(bool(group_->move()));
  watch->settled();

  ASSERT_TRUE(group_->setJointValueTarget("joint_1", 2.5));
  MoveGroup::Plan plan;
  ASSERT_TRUE(bool(group_->plan(plan)));
  ASSERT_TRUE(bool(group_->asyncExecute(plan)));
  // Stopping only after 0.5 rad of visible motion makes sure that a running execution is halted,
  // not one that is yet to begin.
  ASSERT_TRUE(waitFor([] { return watch->latest()["joint_1"] > -2.0; }, 10.0)) << "the arm never started";
  group_->stop();
  const std::map<std::string, double> stopped = watch->settled();
  // At 1.5 the joint would still be 1 rad short of its goal of 2.5, so an execution that simply
  // ran to its end fails here.
  EXPECT_LT(stopped.at("joint_1"), 1.5) << "stopped only near the goal";
  EXPECT_GT(JointWatch::distance(stopped, lastPoint(plan)), 0.5);
}

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "move_group_arm_test");
  // The tests block the main thread, so the joint-state callbacks need threads of their own;
  // without them the waits would run into their timeouts.
  ros::AsyncSpinner spinner(2);
  spinner.start();
  JointWatch joints;
  watch = &joints;
  const int result = RUN_ALL_TESTS();
  watch = nullptr;
  return result;
}
