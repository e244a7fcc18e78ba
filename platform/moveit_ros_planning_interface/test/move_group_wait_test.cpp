// Reaching the planning node: a bounded wait gives up, on the wall clock, and leaves an interface that fails every
// request; a zero wait keeps waiting, saying so, until the node appears.
#include <gtest/gtest.h>
#include <moveit/move_group_interface/move_group.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <rosgraph_msgs/Log.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_planning_node.h"
#include "wait_for.h"

using moveit::planning_interface::MoveGroup;
typedef moveit_msgs::MoveItErrorCodes Codes;

namespace
{
/// Lines this process logged, as "/rosout" carries them
class LogWatch
{
 public:
  LogWatch()
  {
    sub_ = nh_.subscribe("/rosout", 100, &LogWatch::callback, this);
  }
  int count(const std::string& text)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_)
      n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  void callback(const rosgraph_msgs::LogConstPtr& msg)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(msg->msg);
  }
  ros::NodeHandle nh_;
  ros::Subscriber sub_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};
}  // namespace

TEST(Wait, BoundedWaitGivesUpAndEveryRequestFails)
{
  MoveGroup group("manipulator", boost::shared_ptr<tf::Transformer>(), ros::Duration(1.0));
  // the model comes from the parameter server all the same
  EXPECT_EQ(group.getJointNames().size(), 6u);
  ASSERT_TRUE(group.setNamedTarget("home"));
  MoveGroup::Plan plan;
  EXPECT_EQ(group.plan(plan).val, Codes::FAILURE);
  EXPECT_EQ(group.move().val, Codes::FAILURE);
  plan.trajectory_.joint_trajectory.points.resize(1);
  EXPECT_EQ(group.execute(plan).val, Codes::FAILURE);
  EXPECT_EQ(group.asyncExecute(plan).val, Codes::FAILURE);
  group.stop();  // nothing running: nothing happens
}

// Run also under use_sim_time: first before anything publishes "/clock", then with a clock that stands still. The
// wait keeps to the wall clock, and names a clock that never ran among what is missing.
TEST(Wait, BoundedWaitForTheActionGivesUpOnTheWallClock)
{
  LogWatch log;
  // The planning service is there, the execution action is not
  ros::NodeHandle nh;
  const boost::function<bool(moveit_msgs::GetMotionPlan::Request&, moveit_msgs::GetMotionPlan::Response&)> answer =
      [](moveit_msgs::GetMotionPlan::Request&, moveit_msgs::GetMotionPlan::Response&) { return true; };
  ros::ServiceServer service = nh.advertiseService("plan_kinematic_path", answer);
  ros::Publisher clock = nh.advertise<rosgraph_msgs::Clock>("/clock", 1, true);
  for (bool clock_set : {false, true})
  {
    if (clock_set && ros::Time::isSimTime())
    {
      rosgraph_msgs::Clock now;
      now.clock = ros::Time(100.0);
      clock.publish(now);
      ASSERT_TRUE(waitFor([] { return ros::Time::isValid(); }, 10.0));
    }
    const int named = log.count("'/clock'");
    MoveGroup group("manipulator", boost::shared_ptr<tf::Transformer>(), ros::Duration(1.0));
    ASSERT_TRUE(group.setNamedTarget("home"));
    MoveGroup::Plan plan;
    EXPECT_EQ(group.plan(plan).val, Codes::FAILURE);
    if (ros::Time::isSimTime() && !clock_set)
      EXPECT_TRUE(waitFor([&] { return log.count("'/clock'") > named; }, 10.0));
  }
}

TEST(Wait, ZeroWaitLastsUntilTheNodeAppears)
{
  LogWatch log;
  std::atomic<bool> starting{false};
  std::unique_ptr<FakePlanningNode> node;
  // the node comes up only after the interface has had to say that it waits
  std::thread starter(
      [&]
      {
        waitFor([&] { return log.count("Waiting for the planning node") > 0; }, 30.0);
        // set before the node starts: the interface may find it while its constructor still runs
        starting = true;
        node.reset(new FakePlanningNode());
      });
  MoveGroup group("manipulator");
  EXPECT_TRUE(starting);
  starter.join();
  EXPECT_GE(log.count("Waiting for the planning node"), 1);
  ASSERT_TRUE(group.setNamedTarget("home"));
  MoveGroup::Plan plan;
  EXPECT_TRUE(bool(group.plan(plan)));
}

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "move_group_wait_test");
  ros::AsyncSpinner spinner(2);
  spinner.start();
  return RUN_ALL_TESTS();
}
