// Simulated gripper action server: answers the grasp action like the suction gripper server
// but switches nothing; grasp and release take a fixed switching time.

#include <actionlib/server/action_server.h>
#include <object_manipulation_msgs/GraspHandPostureExecutionAction.h>
#include <ros/ros.h>

#include <boost/bind/bind.hpp>
#include <string>

#include "robot_io/grasp_action_queues.h"

class GraspExecutionAction
{
 public:
  typedef actionlib::ServerGoalHandle<object_manipulation_msgs::GraspHandPostureExecutionAction> GoalHandle;

  explicit GraspExecutionAction(ros::NodeHandle& nh)
      : nh_(nh),
        action_server_(nh_, "grasp_execution_action",
                       boost::bind(&GraspExecutionAction::goalCB, this, boost::placeholders::_1),
                       boost::bind(&GraspExecutionAction::cancelCB, this, boost::placeholders::_1), false)
  {
    // each grasp and release holds the one spinning thread for its switching time, while further goals queue
    robot_io::deepen_action_queues(nh_, "grasp_execution_action");
    action_server_.start();
    ROS_INFO_STREAM("Grasp execution action node started");
  }

 private:
  void goalCB(GoalHandle gh)
  {
    typedef object_manipulation_msgs::GraspHandPostureExecutionGoal Goal;
    const std::string name = ros::this_node::getName();
    ROS_INFO("%s", (name + ": Received grasping goal").c_str());

    const int value = gh.getGoal()->goal;
    if (value == Goal::GRASP)
    {
      succeed_after(gh, name + ": Executing a gripper grasp", SWITCHING_TIME);
    }
    else if (value == Goal::RELEASE)
    {
      succeed_after(gh, name + ": Executing a gripper release", SWITCHING_TIME);
    }
    else if (value == Goal::PRE_GRASP)
    {
      succeed_after(gh, name + ": Pre-grasp command accepted", ros::Duration(0.0));
    }
    else
    {
      // Rejection has to come instead of setAccepted, since actionlib only lets a goal that is not
      // yet active be rejected.
      ROS_INFO("%s", (name + ": Unidentified grasp request, rejecting goal").c_str());
      gh.setRejected(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
    }
  }

  void cancelCB(GoalHandle gh)
  {
    const std::string name = ros::this_node::getName();
    ROS_INFO("%s", (name + ": Canceling current grasp action").c_str());
    gh.setCanceled(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
    ROS_INFO("%s", (name + ": Current grasp action has been canceled").c_str());
  }

  /// Accepts the goal, logs `line` and reports success once `pause` of ROS time has passed, so
  /// that the switching time follows a simulated clock
  static void succeed_after(GoalHandle& gh, const std::string& line, const ros::Duration& pause)
  {
    // actionlib takes a success only for a goal that was accepted first, so this call must stay
    // ahead of setSucceeded.
    gh.setAccepted("");
    ROS_INFO("%s", line.c_str());
    if (!pause.isZero())
    {
      // Blocks the callback thread. With the single-threaded ros::spin in main, further goals and
      // cancels wait until this goal has ended.
      pause.sleep();
    }
    gh.setSucceeded(object_manipulation_msgs::GraspHandPostureExecutionResult(), "");
  }

  static const ros::Duration SWITCHING_TIME;

  // Must stay declared before action_server_, which is constructed from it.
  ros::NodeHandle nh_;
  actionlib::ActionServer<object_manipulation_msgs::GraspHandPostureExecutionAction> action_server_;
};

// In seconds. Grasp and release both wait this long, while pre-grasp passes zero and succeeds at
// once.
const ros::Duration GraspExecutionAction::SWITCHING_TIME(0.25);

int main(int argc, char** argv)
{
  ros::init(argc, argv, "grasp_execution_action_node");
  ros::NodeHandle nh;
  GraspExecutionAction server(nh);
  // Handles one callback at a time, which is why the class needs no lock.
  ros::spin();
  return 0;
}
