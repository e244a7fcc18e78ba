// Requests carrying large attached bodies against the running planning node: refused at once beyond the sizes
// allowed, answered about when their planning time is up within them, without holding up another client's request
// or keeping the node's memory.
#include <gtest/gtest.h>
#include <moveit/robot_state/conversions.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <moveit_msgs/MoveItErrorCodes.h>
#include <ros/network.h>
#include <ros/ros.h>
#include <xmlrpcpp/XmlRpcClient.h>

#include <chrono>
#include <thread>

#include "large_requests.h"

typedef moveit_msgs::MoveItErrorCodes Codes;

namespace
{
typedef std::chrono::steady_clock Clock;

double secondsSince(const Clock::time_point& t)
{
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The process id of a node, as the node itself tells it; -1 when it does not answer
int nodePid(const std::string& node)
{
  XmlRpc::XmlRpcValue args, result, payload;
  args[0] = ros::this_node::getName();
  args[1] = node;
  std::string host;
  uint32_t port = 0;
  if (!ros::master::execute("lookupNode", args, result, payload, true) ||
      !ros::network::splitURI(static_cast<std::string>(payload), host, port))
  {
    return -1;
  }
  XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
  XmlRpc::XmlRpcValue caller, answer;
  caller[0] = ros::this_node::getName();
  if (!client.execute("getPid", caller, answer) || answer.getType() != XmlRpc::XmlRpcValue::TypeArray ||
      answer.size() < 3)
  {
    return -1;
  }
  return static_cast<int>(answer[2]);
}

struct Answer
{
  int code = 0;
  double planning_time = 0.0;
};

Answer plan(moveit_msgs::GetMotionPlan service)
{
  Answer answer;
  if (ros::service::call("/plan_kinematic_path", service))
  {
    answer.code = service.response.motion_plan_response.error_code.val;
    answer.planning_time = service.response.motion_plan_response.planning_time;
  }
  return answer;
}

class LargeBodies : public ::testing::Test
{
 protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(ros::service::waitForService("/plan_kinematic_path", ros::Duration(60.0)));
  }

  void expectServing()
  {
    EXPECT_EQ(plan(requestCarrying({carriedBox()}, 5.0)).code, Codes::SUCCESS);
  }
};
}  // namespace

TEST_F(LargeBodies, BeyondTheSizeLimitsRefusedAtOnce)
{
  struct Case
  {
    const char* name;
    moveit_msgs::AttachedCollisionObject body;
  };
  // The first is 48 MB on the wire, and took the old node six seconds to time out with one second allowed
  for (const Case& c : {Case{"a mesh of 2,000,000 triangles", meshStrip(2 * moveit::core::MAX_ATTACHED_MESH_TRIANGLES)},
                        Case{"a body of 100,001 boxes", boxGrid(moveit::core::MAX_ATTACHED_SHAPES + 1)}})
  {
    const Answer a = plan(requestCarrying({c.body}, 1.0));
    EXPECT_EQ(a.code, Codes::INVALID_ROBOT_STATE) << c.name;
    EXPECT_LT(a.planning_time, 1.0) << c.name;
    expectServing();
  }
}

// Within the limits a mesh takes seconds to build: that counts against its planning time and holds up no request of
// another client
TEST_F(LargeBodies, ABuildKeepsToItsAllowanceAndHoldsUpNoOtherRequest)
{
  const moveit_msgs::AttachedCollisionObject mesh = meshStrip(moveit::core::MAX_ATTACHED_MESH_TRIANGLES);

  const Answer short_one = plan(requestCarrying({mesh}, 0.3));
  EXPECT_EQ(short_one.code, Codes::TIMED_OUT);
  // Only catches a build that ignores the planning time: the whole of it takes seconds
  EXPECT_LT(short_one.planning_time, 0.3 + 1.0);

  // Given the time, the same mesh is built and planned with, while another client's request goes through
  Answer long_one;
  std::thread sender([&] { long_one = plan(requestCarrying({mesh}, 60.0)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point sent = Clock::now();
  const Answer ordinary = plan(requestCarrying({carriedBox()}, 1.0));
  const double ordinary_took = secondsSince(sent);
  sender.join();
  EXPECT_EQ(ordinary.code, Codes::SUCCESS);
  EXPECT_LT(ordinary_took, 1.0 + 1.0);
  EXPECT_EQ(long_one.code, Codes::SUCCESS);
  expectServing();
}

TEST_F(LargeBodies, TheNodesMemoryGoesBackOnceAnswered)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory from the system for a while on purpose";
#endif
  const int pid = nodePid("/move_group");
  ASSERT_GT(pid, 0);
  expectServing();
  struct Case
  {
    const char* name;
    moveit_msgs::AttachedCollisionObject body;
    std::vector<double> allowed;
  };
  // Blocks of a megabyte and more go back to the system as they are freed, smaller ones stay in the heaps of the
  // node's planning threads: a mesh whose trees overlap throughout leaves hundreds of those behind once planned with,
  // and a body of many small meshes leaves them even when it times out
  const std::vector<Case> cases{
      {"a flat strip of 1,000,000 triangles", meshStrip(moveit::core::MAX_ATTACHED_MESH_TRIANGLES), {0.3, 60.0}},
      {"1,000,000 triangles spread through a cube", meshCloud(moveit::core::MAX_ATTACHED_MESH_TRIANGLES), {0.3, 60.0}},
      {"1,000 meshes of 1,000 triangles", meshCloud(1000, 1000), {1.0, 1.0, 1.0}}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const double before = residentMemoryMb(pid);
    for (double allowed : c.allowed)
    {
      const int code = plan(requestCarrying({c.body}, allowed)).code;
      EXPECT_TRUE(code == Codes::SUCCESS || code == Codes::TIMED_OUT) << code << ", " << allowed << " s allowed";
    }
    // The geometry and the copies of the requests go back to the system (the node once kept about a gigabyte)
    const Clock::time_point since = Clock::now();
    double after = residentMemoryMb(pid);
    while (after > before + 150.0 && secondsSince(since) < 10.0)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      after = residentMemoryMb(pid);
    }
    EXPECT_LT(after, before + 150.0) << "MB before: " << before;
    expectServing();
  }
}

TEST_F(LargeBodies, ManyBoxesKeepToTheAllowance)
{
  for (double allowed : {0.05, 1.0})
  {
    const Answer a = plan(requestCarrying({boxGrid(10000)}, allowed));
    EXPECT_TRUE(a.code == Codes::SUCCESS || a.code == Codes::TIMED_OUT) << a.code;
    // Catches checks that run on past the planning time: the old node's ran for a quarter to half a second more
    EXPECT_LT(a.planning_time, allowed + 0.2) << allowed << " s allowed";
  }
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "large_bodies_test");
  ros::AsyncSpinner spinner(1);
  spinner.start();
  return RUN_ALL_TESTS();
}
