#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
void PickAndPlace::actuate_tool(bool grasp)
{
  object_manipulation_msgs::GraspHandPostureExecutionGoal goal;
  goal.goal = grasp ? object_manipulation_msgs::GraspHandPostureExecutionGoal::GRASP
                    : object_manipulation_msgs::GraspHandPostureExecutionGoal::RELEASE;
  grasp_client->sendGoal(goal);

  // A goal the server rejected, aborted or cancelled leaves the suction in an unknown state:
  // carrying on would move the arm as if it held (or had let go of) the box.
  if (grasp_client->waitForResult(ros::Duration(4.0)) &&
      grasp_client->getState() == actionlib::SimpleClientGoalState::SUCCEEDED)
  {
    ROS_INFO_STREAM((grasp ? "Gripper closed" : "Gripper opened"));
  }
  else
  {
    ROS_ERROR_STREAM("Gripper failure");
    end_process(1);
  }
}
}  // namespace collision_avoidance_pick_and_place
