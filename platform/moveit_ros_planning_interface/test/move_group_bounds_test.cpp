// Every wait of the interface on the planning node has a bound, and a stop reaches whatever the interface has
// under way: a plan that gets no answer, an execution that does not end, an execution left running when the
// interface goes away. Against a stand-in planning node in this process; run also under use_sim_time with a ROS
// clock that stands still once the interface has reached the stand-in, which holds up none of these waits.
#include <gtest/gtest.h>
#include <moveit/move_group_interface/move_group.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>

#include <atomic>
#include <memory>
#include <thread>

#include "fake_planning_node.h"
#include "wait_for.h"

using moveit::planning_interface::MoveGroup;
using moveit::planning_interface::MoveItErrorCode;
typedef moveit_msgs::MoveItErrorCodes Codes;

namespace
{
FakePlanningNode* fake = nullptr;
/// Where the stand-in's executions say how fast they run
const char* const SPEED_PARAM = "/execute_trajectory/speed_factor";
/// Under use_sim_time the ROS clock follows the wall clock while this holds: the action server's status, which the
/// interface waits for, is published on the ROS clock
std::atomic<bool> clock_runs{true};

class Bounds : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fake->reset();
    ros::param::del(SPEED_PARAM);
    group_.reset(new MoveGroup("manipulator"));
    clock_runs = false;
    goals_before_ = fake->goals();
    ASSERT_TRUE(group_->setNamedTarget("home"));
  }
  void TearDown() override
  {
    clock_runs = true;
    fake->reset();
    ros::param::del(SPEED_PARAM);
  }

  MoveGroup::Plan planned()
  {
    MoveGroup::Plan plan;
    EXPECT_TRUE(bool(group_->plan(plan)));
    return plan;
  }

  std::unique_ptr<MoveGroup> group_;
  int goals_before_ = 0;
};
}  // namespace

TEST_F(Bounds, AnExecutionThatDoesNotEndIsStoppedPastItsBound)
{
  fake->execution = FakePlanningNode::Execution::HOLD;
  const MoveGroup::Plan plan = planned();
  // the stand-in's trajectories last 1.5 s: a bound of some seconds, and this one far beyond it
  const ros::WallTime started = ros::WallTime::now();
  const MoveItErrorCode result = group_->execute(plan);
  EXPECT_EQ(result.val, Codes::TIMED_OUT);
  EXPECT_TRUE(fake->cancelled());
  EXPECT_LT((ros::WallTime::now() - started).toSec(), 30.0);
}

TEST_F(Bounds, ASlowArmGetsTheTimeItsExecutionsTake)
{
  // at a fifth of real time the 1.5 s trajectory takes 7.5 s, longer than its bound in real time
  ros::param::set(SPEED_PARAM, 0.2);
  fake->execution_time = 7.5;
  const MoveGroup::Plan plan = planned();
  EXPECT_EQ(group_->execute(plan).val, Codes::SUCCESS);
  EXPECT_FALSE(fake->cancelled());
}

TEST_F(Bounds, APlanThatGetsNoAnswerIsGivenUpPastThePlanningTime)
{
  group_->setPlanningTime(1.0);
  fake->hold_plans = true;
  MoveGroup::Plan plan;
  EXPECT_EQ(group_->plan(plan).val, Codes::TIMED_OUT);
  EXPECT_EQ(group_->move().val, Codes::TIMED_OUT);
  fake->hold_plans = false;
  EXPECT_EQ(fake->goals(), goals_before_);
}

TEST_F(Bounds, AStopGivesUpAPlanUnderWayAndStartsNoExecution)
{
  fake->hold_plans = true;
  const std::size_t requests = fake->requests().size();
  std::thread stopper(
      [&]
      {
        waitFor([&] { return fake->requests().size() > requests; }, 10.0);
        group_->stop();
      });
  const MoveItErrorCode result = group_->move();
  stopper.join();
  fake->hold_plans = false;
  EXPECT_EQ(result.val, Codes::PREEMPTED);
  EXPECT_EQ(fake->goals(), goals_before_);
}

TEST_F(Bounds, AnExecutionLeftRunningIsStoppedWhenTheInterfaceGoesAway)
{
  fake->execution = FakePlanningNode::Execution::HOLD;
  const MoveGroup::Plan plan = planned();
  ASSERT_TRUE(bool(group_->asyncExecute(plan)));
  ASSERT_TRUE(waitFor([] { return fake->executing(); }, 5.0));
  group_.reset();
  EXPECT_TRUE(fake->cancelled());
  EXPECT_TRUE(waitFor([] { return !fake->executing(); }, 5.0));
}

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "move_group_bounds_test");
  ros::AsyncSpinner spinner(2);
  spinner.start();
  ros::NodeHandle nh;
  ros::Publisher clock = nh.advertise<rosgraph_msgs::Clock>("/clock", 1, true);
  const ros::WallTime origin = ros::WallTime::now();
  ros::WallTimer ticks;
  if (ros::Time::isSimTime())
    ticks = nh.createWallTimer(ros::WallDuration(0.01),
                               [&](const ros::WallTimerEvent&)
                               {
                                 if (!clock_runs)
                                   return;
                                 rosgraph_msgs::Clock now;
                                 now.clock = ros::Time(100.0 + (ros::WallTime::now() - origin).toSec());
                                 clock.publish(now);
                               });
  FakePlanningNode node;
  fake = &node;
  const int result = RUN_ALL_TESTS();
  fake = nullptr;
  return result;
}
