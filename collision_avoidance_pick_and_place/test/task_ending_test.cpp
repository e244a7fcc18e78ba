// Every way out of the task node once GRASP was sent: the process sends RELEASE and waits for it before it
// ends with its code. Each case runs in a child process (a death test) against the gripper stand-ins, which
// report every goal that reached them.
#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <gtest/gtest.h>
#include <ros/ros.h>
#include <std_msgs/Int32.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using collision_avoidance_pick_and_place::GraspActionClient;
using collision_avoidance_pick_and_place::PickAndPlace;
namespace cell = collision_avoidance_pick_and_place;

namespace
{
/// The goal values one gripper stand-in reports on its "received" topic
class ReceivedGoals
{
 public:
  explicit ReceivedGoals(const std::string& server_node)
  {
    ros::NodeHandle nh;
    sub_ = nh.subscribe(server_node + "/received", 100, &ReceivedGoals::on_goal, this);
  }
  bool connected() const
  {
    return sub_.getNumPublishers() > 0;
  }
  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    goals_.clear();
  }
  /// Waits up to 5 s for count goals, then a moment for any further one
  std::vector<int> wait_for(std::size_t count)
  {
    const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(5.0);
    while (received().size() < count && ros::WallTime::now() < deadline)
    {
      ros::WallDuration(0.01).sleep();
    }
    ros::WallDuration(0.5).sleep();
    return received();
  }

 private:
  void on_goal(const std_msgs::Int32& m)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    goals_.push_back(m.data);
  }
  std::vector<int> received()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return goals_;
  }
  ros::Subscriber sub_;
  std::mutex mutex_;
  std::vector<int> goals_;
};

const int GRASP = object_manipulation_msgs::GraspHandPostureExecutionGoal::GRASP;
const int RELEASE = object_manipulation_msgs::GraspHandPostureExecutionGoal::RELEASE;

struct Case
{
  const char* name;
  /// Action of the gripper stand-in the child talks to: one that succeeds, one that aborts, or none at all
  const char* action;
  /// What the child does; it must end the process
  std::function<void(PickAndPlace&)> run;
  int code;
  /// Goal values that reach the gripper, in order
  std::vector<int> goals;
  /// Matched against the child's error output
  const char* output;
};

/// Runs in the child: connects to the gripper, then runs the case
void run_child(const Case& c)
{
  ros::NodeHandle nh;
  PickAndPlace application;
  application.grasp_client.reset(new GraspActionClient(nh, c.action, true));
  if (std::string(c.action) != "no_gripper/grasp_execution_action" &&
      !application.grasp_client->waitForServer(ros::Duration(10.0)))
  {
    ROS_ERROR_STREAM("no gripper stand-in at " << c.action);
    std::_Exit(99);
  }
  c.run(application);
  std::_Exit(98);  // not reached when the case ended the process
}
}  // namespace

/// One case per test: a death-test child runs the program again up to its own case only
class Ending : public ::testing::TestWithParam<Case>
{
 protected:
  static void SetUpTestSuite()
  {
    succeeding_ = new ReceivedGoals("/grasp_execution_action_node");
    aborting_ = new ReceivedGoals("/aborting/grasp_execution_action_node");
  }
  static void TearDownTestSuite()
  {
    delete succeeding_;
    delete aborting_;
  }
  static ReceivedGoals* succeeding_;
  static ReceivedGoals* aborting_;
};
ReceivedGoals* Ending::succeeding_ = nullptr;
ReceivedGoals* Ending::aborting_ = nullptr;

TEST_P(Ending, HeldBoxIsReleasedOnEveryWayOut)
{
  const Case& c = GetParam();
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(30.0);
  while (!(succeeding_->connected() && aborting_->connected()) && ros::WallTime::now() < deadline)
  {
    ros::WallDuration(0.05).sleep();
  }
  ASSERT_TRUE(succeeding_->connected() && aborting_->connected());
  ReceivedGoals& goals = std::string(c.action).find("aborting") == 0 ? *aborting_ : *succeeding_;
  goals.clear();
  EXPECT_EXIT(run_child(c), ::testing::ExitedWithCode(c.code), c.output);
  EXPECT_EQ(c.goals, goals.wait_for(c.goals.size()));
}

const Case CASES[] = {
    {"failed_step_after_the_grasp",
     "grasp_execution_action",
     [](PickAndPlace& a)
     {
       a.actuate_tool(true);
       a.end_cycle(cell::EXIT_STEP_FAILED);
     },
     cell::EXIT_STEP_FAILED,
     {GRASP, RELEASE},
     "Releasing the box before the node ends"},
    {"exception_after_the_grasp",
     "grasp_execution_action",
     [](PickAndPlace& a)
     {
       a.actuate_tool(true);
       a.guard_cycle([]() -> int { throw std::runtime_error("Box dimensions must be non-negative"); });
     },
     cell::EXIT_INTERNAL_ERROR,
     {GRASP, RELEASE},
     "stopped by an unexpected error: Box dimensions must be non-negative.*Releasing the box"},
    {"exception_of_no_standard_type",
     "grasp_execution_action",
     [](PickAndPlace& a)
     {
       a.actuate_tool(true);
       a.guard_cycle([]() -> int { throw 42; });
     },
     cell::EXIT_INTERNAL_ERROR,
     {GRASP, RELEASE},
     "stopped by an unexpected error.*Releasing the box"},
    {"exception_before_any_grasp",
     "grasp_execution_action",
     [](PickAndPlace& a) { a.guard_cycle([]() -> int { throw std::logic_error("early"); }); },
     cell::EXIT_INTERNAL_ERROR,
     {},
     "stopped by an unexpected error: early"},
    {"ending_after_the_box_was_let_go",
     "grasp_execution_action",
     [](PickAndPlace& a)
     {
       a.actuate_tool(true);
       a.actuate_tool(false);
       a.end_cycle(cell::EXIT_NO_BOX);
     },
     cell::EXIT_NO_BOX,
     {GRASP, RELEASE},
     ""},
    {"guard_passes_the_result_on",
     "grasp_execution_action",
     [](PickAndPlace& a) { std::_Exit(a.guard_cycle([] { return 7; })); },
     7,
     {},
     ""},
    {"grasp_that_the_gripper_aborts",
     "aborting/grasp_execution_action",
     [](PickAndPlace& a) { a.actuate_tool(true); },
     cell::EXIT_STEP_FAILED,
     {GRASP, RELEASE},
     "Gripper failure.*Releasing the box.*Gripper failure"},
};
INSTANTIATE_TEST_SUITE_P(WaysOut, Ending, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(EndingWithoutGripper, ReleaseIsGivenUpAfterItsWait)
{
  // Nobody serves this action: the release is sent into the void and given up after its 4 s
  const Case c = {"no gripper",
                  "no_gripper/grasp_execution_action",
                  [](PickAndPlace& a)
                  {
                    a.box_held = true;
                    a.end_cycle(cell::EXIT_STEP_FAILED);
                  },
                  cell::EXIT_STEP_FAILED,
                  {},
                  "Releasing the box before the node ends.*Gripper failure"};
  const ros::WallTime start = ros::WallTime::now();
  EXPECT_EXIT(run_child(c), ::testing::ExitedWithCode(c.code), c.output);
  const double took = (ros::WallTime::now() - start).toSec();
  EXPECT_GE(took, 4.0);
  EXPECT_LT(took, 30.0);
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  // The child runs this program again from the start: ROS needs its threads, which a plain fork leaves behind
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ... under a name of its own: a name given by rostest would turn off the anonymous name, and the child's
  // registration would shut the parent down
  std::vector<char*> args;
  for (int i = 0; i < argc; i++)
  {
    if (std::string(argv[i]).rfind("__name:=", 0) != 0)
    {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  ros::init(count, args.data(), "task_ending_test", ros::init_options::AnonymousName);
  ros::AsyncSpinner spinner(2);
  spinner.start();
  return RUN_ALL_TESTS();
}
