#include <collision_avoidance_pick_and_place/pick_and_place.h>
#include <moveit/collision_detection/collision_checker.h>
#include <moveit/kinematics/chain_kinematics.h>
#include <moveit/robot_state/conversions.h>
#include <tf_conversions/tf_eigen.h>

#include <sstream>

namespace collision_avoidance_pick_and_place
{
namespace
{
// More than the planner's own search gets: a place refused here is one the planner would not find either
kinematics::IKOptions place_ik_options()
{
  kinematics::IKOptions options;
  options.random_restarts = 100;
  options.timeout = 0.5 * kinematics::WORK_TIME_SCALE;
  return options;
}
}  // namespace

bool PickAndPlace::place_reachable(const std::vector<geometry_msgs::Pose>& place_poses, std::string& why)
{
  const moveit::core::RobotStatePtr current = move_group->getCurrentState();
  if (!current)
  {
    // Without a robot model nothing can be checked here; the planner has the last word
    return true;
  }
  const moveit::core::RobotModelConstPtr& model = current->getRobotModel();
  const kinematics::ChainKinematics kinematics(model, config.arm_group_name);
  if (!kinematics.isValid())
  {
    why = "'" + config.arm_group_name + "' is not a planning group of the robot model";
    return false;
  }
  if (!kinematics.canSolveFor(config.wrist_link_name))
  {
    why = "the wrist link '" + config.wrist_link_name + "' is not the tip of the planning group '" +
          config.arm_group_name + "'";
    return false;
  }

  Eigen::Affine3d world_in_model = Eigen::Affine3d::Identity();
  if (current->knowsFrameTransform(config.world_frame_id))
  {
    world_in_model = current->getFrameTransform(config.world_frame_id);
  }
  else
  {
    try
    {
      tf::StampedTransform transform;
      tf_listener->lookupTransform(model->getModelFrame(), config.world_frame_id, ros::Time(0), transform);
      tf::transformTFToEigen(transform, world_in_model);
    }
    catch (const tf::TransformException& e)
    {
      why = "the world frame '" + config.world_frame_id + "' is not known: " + e.what();
      return false;
    }
  }

  // A tool frame that only tf knows carries no box in any plan (mount_payload says so when it plans): the wrist
  // poses are checked all the same
  const bool box_carried = model->hasLinkModel(config.tcp_link_name);
  const collision_detection::CollisionChecker checker(model);
  std::vector<double> seed;
  current->copyJointGroupPositions(config.arm_group_name, seed);
  for (std::size_t i = 0; i < place_poses.size(); ++i)
  {
    std::ostringstream move;
    move << "Place Move " << i;
    // As drop_crate plans it: the box attached for the approach and the place, left behind for the retreat
    moveit::core::RobotState state(*current);
    state.clearAttachedBodies();
    const bool held = box_carried && (i == 0 || i == 1);
    if (held)
    {
      attach_box(state);
      // The planner takes the start state through this same conversion, with its refusals
      moveit_msgs::RobotState message;
      moveit::core::robotStateToRobotStateMsg(state, message, true);
      moveit::core::RobotState taken(*current);
      taken.clearAttachedBodies();
      if (!moveit::core::robotStateMsgToRobotState(message, taken, true))
      {
        why = move.str() + ": the planner would refuse the start state with the box '" +
              config.attached_object_link_name + "' attached to '" + config.tcp_link_name + "'";
        return false;
      }
      state = taken;
    }

    tf::Transform pose_tf;
    tf::poseMsgToTF(place_poses[i], pose_tf);
    Eigen::Affine3d pose;
    tf::transformTFToEigen(pose_tf, pose);
    const Eigen::Affine3d target = world_in_model * pose;

    unsigned int colliding = 0;
    collision_detection::CollisionResult collision;
    const auto collision_free = [&](const std::vector<double>& values)
    {
      state.setJointGroupPositions(config.arm_group_name, values);
      if (checker.isColliding(state, &collision))
      {
        ++colliding;
        return false;
      }
      return true;
    };
    std::vector<double> solution;
    if (!target.matrix().allFinite() || !kinematics.searchPositionIK(state, config.wrist_link_name, target, seed,
                                                                     solution, place_ik_options(), collision_free))
    {
      const geometry_msgs::Point& p = place_poses[i].position;
      std::ostringstream s;
      s << move.str() << ": no collision-free inverse kinematics solution for '" << config.wrist_link_name << "' at ["
        << p.x << ", " << p.y << ", " << p.z << "]" << (held ? " with the box held" : "") << ": ";
      if (colliding > 0)
      {
        s << colliding << " solutions found, all in collision (e.g. '" << collision.first << "' with '"
          << collision.second << "')";
      }
      else
      {
        s << "the pose is out of reach";
      }
      why = s.str();
      return false;
    }
    seed = solution;
  }
  return true;
}

void PickAndPlace::check_place()
{
  std::string why;
  if (!place_reachable(place_wrist_poses(), why))
  {
    ROS_ERROR_STREAM("The place cannot be reached, the box is not picked: " << why);
    end_cycle(EXIT_STEP_FAILED);
  }
}
}  // namespace collision_avoidance_pick_and_place
