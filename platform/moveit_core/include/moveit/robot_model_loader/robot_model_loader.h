#ifndef MOVEIT_ROBOT_MODEL_LOADER_ROBOT_MODEL_LOADER_H
#define MOVEIT_ROBOT_MODEL_LOADER_ROBOT_MODEL_LOADER_H

#include <moveit/robot_model/robot_model.h>

#include <string>

namespace robot_model_loader
{
/// Builds the robot model from the parameter server: the URDF under the parameter robot_description
/// (resolved in the node's namespace, "robot_description" by default) and the SRDF under the same name
/// followed by "_semantic". Lives in the library moveit_robot_model_loader (needs roscpp).
class RobotModelLoader
{
 public:
  /// Reads and parses at once; a missing parameter or a malformed description leaves getModel() empty
  /// and logs why.
  explicit RobotModelLoader(const std::string& robot_description = "robot_description");

  /// Empty when loading failed
  const moveit::core::RobotModelConstPtr& getModel() const
  {
    return model_;
  }
  const std::string& getRobotDescription() const
  {
    return robot_description_;
  }
  /// The two texts as read (empty when missing)
  const std::string& getURDFText() const
  {
    return urdf_;
  }
  const std::string& getSRDFText() const
  {
    return srdf_;
  }

 private:
  std::string robot_description_;
  std::string urdf_;
  std::string srdf_;
  moveit::core::RobotModelConstPtr model_;
};
}  // namespace robot_model_loader

#endif
