/*
 * Fetches a robot's URDF and SRDF strings from the parameter server and builds the model from
 * both; a failure is logged and the constructor returns normally, so callers learn of it from the
 * model and not from an exception.
 */
#include <moveit/robot_model_loader/robot_model_loader.h>
#include <ros/ros.h>

namespace robot_model_loader
{
RobotModelLoader::RobotModelLoader(const std::string& robot_description) : robot_description_(robot_description)
{
  ros::NodeHandle nh;
  // Given "robot_description", the SRDF is looked up under "robot_description_semantic".
  const std::string semantic = robot_description + "_semantic";
  if (!nh.getParam(robot_description, urdf_))
  {
    ROS_ERROR_STREAM("Robot model not loaded: parameter '" << nh.resolveName(robot_description)
                                                           << "' (the URDF) is missing or not a string");
    return;
  }
  if (!nh.getParam(semantic, srdf_))
  {
    ROS_ERROR_STREAM("Robot model not loaded: parameter '" << nh.resolveName(semantic)
                                                           << "' (the SRDF) is missing or not a string");
    return;
  }
  std::string error;
  model_ = moveit::core::RobotModel::load(urdf_, srdf_, error);
  if (!model_)
  {
    ROS_ERROR_STREAM("Robot model not loaded from '" << nh.resolveName(robot_description) << "': " << error);
  }
}
}  // namespace robot_model_loader
