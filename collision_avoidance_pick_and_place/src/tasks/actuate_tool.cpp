#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
void PickAndPlace::actuate_tool(bool grasp)
{
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(gripper_mutex);
    done = command_gripper(grasp);
  }
  if (!done)
  {
    ROS_ERROR_STREAM("Gripper failure");
    end_cycle(EXIT_STEP_FAILED);
  }
}

bool PickAndPlace::command_gripper(bool grasp)
{
  object_manipulation_msgs::GraspHandPostureExecutionGoal goal;
  goal.goal = grasp ? object_manipulation_msgs::GraspHandPostureExecutionGoal::GRASP
                    : object_manipulation_msgs::GraspHandPostureExecutionGoal::RELEASE;
  // Before the goal leaves: a grasp that fails or never answers may still have switched the suction on.
  if (grasp)
  {
    box_held = true;
  }
  grasp_client->sendGoal(goal);

  // A goal the server rejected, aborted or cancelled leaves the suction in an unknown state:
  // carrying on would move the arm as if it held (or had let go of) the box.
  const bool ended = grasp_client->waitForResult(ros::Duration(4.0));
  const actionlib::SimpleClientGoalState state = grasp_client->getState();
  if (ended && state == actionlib::SimpleClientGoalState::SUCCEEDED)
  {
    ROS_INFO_STREAM((grasp ? "Gripper closed" : "Gripper opened"));
    if (!grasp)
    {
      box_held = false;
    }
    return true;
  }
  // Which peer held the step up, before the caller's "Gripper failure"
  const std::string what = "Gripper action '" + ros::names::resolve(config.grasp_action_name) + "' ";
  const char* goal_name = grasp ? "grasp" : "release";
  if (ended)
  {
    ROS_ERROR_STREAM(what << "ended the " << goal_name << " goal as " << state.toString());
  }
  else
  {
    ROS_ERROR_STREAM(what << "did not end the " << goal_name << " goal within 4 s");
  }
  return false;
}
}  // namespace collision_avoidance_pick_and_place
