#ifndef MOVEIT_COLLISION_DETECTION_COLLISION_CHECKER_H
#define MOVEIT_COLLISION_DETECTION_COLLISION_CHECKER_H

#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include <memory>
#include <string>
#include <vector>

namespace collision_detection
{
/// Outcome of one check: the first colliding pair found (link names, attached body ids or world object ids)
struct CollisionResult
{
  bool collision = false;
  std::string first;
  std::string second;
};

/// Collision checking of robot states with FCL: the links against each other (except the pairs the semantic
/// description disables), the bodies attached to the state (against every link but their own and their touch
/// links) and the world objects added here. The root link's geometry (the table) is checked like any link.
/// Checks are const and may run from several threads at once; changing the world objects may not.
class CollisionChecker
{
 public:
  explicit CollisionChecker(const moveit::core::RobotModelConstPtr& model);
  ~CollisionChecker();

  /// Adds or replaces a world object; poses of the shapes are in the model frame
  void addWorldObject(const std::string& id, const std::vector<shapes::ShapeConstPtr>& shapes,
                      const EigenSTL::vector_Affine3d& poses);
  bool removeWorldObject(const std::string& id);
  void clearWorldObjects();
  std::vector<std::string> getWorldObjectIds() const;

  /// True when the state collides; result (optional) names the first colliding pair found
  bool isColliding(const moveit::core::RobotState& state, CollisionResult* result = nullptr) const;

  const moveit::core::RobotModelConstPtr& getRobotModel() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace collision_detection

#endif
