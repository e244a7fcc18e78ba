#ifndef MOVEIT_COLLISION_DETECTION_COLLISION_CHECKER_H
#define MOVEIT_COLLISION_DETECTION_COLLISION_CHECKER_H

#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include <functional>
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
/// The geometry of an attached shape is built once, on its first check or by buildGeometry, and kept while some
/// state still holds the shape: no check waits for another one's build.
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

  /// Builds the collision geometry of the state's attached bodies ahead of its checks. The build of a mesh (about
  /// 2.5 us a triangle on a current core) ends early, with false and nothing kept, once stop returns true; it is
  /// asked often, so it must be cheap.
  bool buildGeometry(const moveit::core::RobotState& state, const std::function<bool()>& stop) const;

  /// Lets go of the geometry of attached shapes that no state holds any more (checks do so now and then), and of
  /// what the calling thread's checks keep for the next one
  void dropUnusedGeometry() const;

  const moveit::core::RobotModelConstPtr& getRobotModel() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace collision_detection

#endif
