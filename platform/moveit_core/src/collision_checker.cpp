#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/cone.h>
#include <fcl/geometry/shape/cylinder.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/collision_object.h>
#include <moveit/collision_detection/collision_checker.h>
#include <ros/console.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace collision_detection
{
namespace
{
typedef std::shared_ptr<fcl::CollisionGeometryd> GeometryPtr;
// What an attached shape's geometry costs to keep: a mesh its vertices and triangles, any other shape one
std::size_t shapeWeight(const shapes::Shape& shape)
{
  if (shape.type != shapes::MESH)
  {
    return 1;
  }
  const shapes::Mesh& m = static_cast<const shapes::Mesh&>(shape);
  return 1 + m.vertex_count + m.triangle_count;
}

// Weight of attached shapes the geometry cache holds before it looks for shapes no state holds any more
const std::size_t MIN_PRUNE_WEIGHT = 10000;

GeometryPtr toGeometry(const shapes::Shape& shape)
{
  switch (shape.type)
  {
    case shapes::BOX:
    {
      const double* s = static_cast<const shapes::Box&>(shape).size;
      return std::make_shared<fcl::Boxd>(s[0], s[1], s[2]);
    }
    case shapes::SPHERE:
      return std::make_shared<fcl::Sphered>(static_cast<const shapes::Sphere&>(shape).radius);
    case shapes::CYLINDER:
    {
      const shapes::Cylinder& c = static_cast<const shapes::Cylinder&>(shape);
      return std::make_shared<fcl::Cylinderd>(c.radius, c.length);
    }
    case shapes::CONE:
    {
      const shapes::Cone& c = static_cast<const shapes::Cone&>(shape);
      return std::make_shared<fcl::Coned>(c.radius, c.length);
    }
    case shapes::MESH:
    {
      const shapes::Mesh& m = static_cast<const shapes::Mesh&>(shape);
      auto model = std::make_shared<fcl::BVHModel<fcl::OBBRSSd>>();
      std::vector<fcl::Vector3d> points;
      std::vector<fcl::Triangle> triangles;
      for (unsigned int i = 0; i < m.vertex_count; ++i)
      {
        points.emplace_back(m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]);
      }
      for (unsigned int i = 0; i < m.triangle_count; ++i)
      {
        triangles.emplace_back(m.triangles[3 * i], m.triangles[3 * i + 1], m.triangles[3 * i + 2]);
      }
      model->beginModel();
      model->addSubModel(points, triangles);
      model->endModel();
      return model;
    }
    default:
      return GeometryPtr();
  }
}

struct Body
{
  std::string name;
  std::vector<GeometryPtr> geometries;
  EigenSTL::vector_Affine3d poses;
};

// One placed shape of a check
struct Placed
{
  int owner;
  fcl::CollisionObjectd object;
};

bool collide(const Placed& a, const Placed& b)
{
  if (!a.object.getAABB().overlap(b.object.getAABB()))
  {
    return false;
  }
  fcl::CollisionRequestd request;
  fcl::CollisionResultd result;
  return fcl::collide(&a.object, &b.object, request, result) > 0;
}
}  // namespace

struct CollisionChecker::Impl
{
  moveit::core::RobotModelConstPtr model;
  std::vector<Body> links;  // by link index
  std::vector<std::pair<int, int>> self_pairs;
  std::map<std::string, Body> world;
  // Geometry of attached bodies, converted once per shape
  mutable std::mutex cache_mutex;
  mutable std::map<shapes::ShapeConstPtr, GeometryPtr> cache;
  // The cache's weight (see shapeWeight) and the weight at which it next drops the shapes no state holds
  mutable std::size_t cache_weight = 0;
  mutable std::size_t prune_at = MIN_PRUNE_WEIGHT;

  GeometryPtr cached(const shapes::ShapeConstPtr& shape) const
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    auto it = cache.find(shape);
    if (it != cache.end())
    {
      return it->second;
    }
    // Every request brings bodies of its own, a mesh among them may be large: a shape that only the cache still
    // holds belongs to no state any more, and nothing can ask for it again. They are looked for once the cache
    // has doubled its weight, so that a body of many shapes is not scanned for each of them.
    if (cache_weight >= prune_at)
    {
      for (auto entry = cache.begin(); entry != cache.end();)
      {
        if (entry->first.use_count() == 1)
        {
          cache_weight -= shapeWeight(*entry->first);
          entry = cache.erase(entry);
        }
        else
        {
          ++entry;
        }
      }
      prune_at = std::max(MIN_PRUNE_WEIGHT, 2 * cache_weight);
    }
    if (cache.size() > 1000)
    {
      cache.clear();
      cache_weight = 0;
      prune_at = MIN_PRUNE_WEIGHT;
    }
    cache_weight += shapeWeight(*shape);
    return cache[shape] = toGeometry(*shape);
  }
};

CollisionChecker::CollisionChecker(const moveit::core::RobotModelConstPtr& model) : impl_(new Impl)
{
  impl_->model = model;
  const std::vector<moveit::core::LinkModel>& links = model->getLinkModels();
  for (const moveit::core::LinkModel& l : links)
  {
    Body body;
    body.name = l.name;
    for (std::size_t i = 0; i < l.shapes.size(); ++i)
    {
      body.geometries.push_back(toGeometry(*l.shapes[i]));
      body.poses.push_back(l.shape_poses[i]);
    }
    impl_->links.push_back(body);
  }
  std::set<std::pair<std::string, std::string>> disabled;
  for (const auto& p : model->getDisabledCollisionPairs())
  {
    disabled.insert(p);
    disabled.insert(std::make_pair(p.second, p.first));
  }
  for (std::size_t a = 0; a < links.size(); ++a)
  {
    for (std::size_t b = a + 1; b < links.size(); ++b)
    {
      if (!links[a].shapes.empty() && !links[b].shapes.empty() &&
          !disabled.count(std::make_pair(links[a].name, links[b].name)))
      {
        impl_->self_pairs.push_back(std::make_pair(static_cast<int>(a), static_cast<int>(b)));
      }
    }
  }
}

CollisionChecker::~CollisionChecker() = default;

const moveit::core::RobotModelConstPtr& CollisionChecker::getRobotModel() const
{
  return impl_->model;
}

void CollisionChecker::addWorldObject(const std::string& id, const std::vector<shapes::ShapeConstPtr>& shapes,
                                      const EigenSTL::vector_Affine3d& poses)
{
  Body body;
  body.name = id;
  for (std::size_t i = 0; i < shapes.size() && i < poses.size(); ++i)
  {
    GeometryPtr g = shapes[i] ? toGeometry(*shapes[i]) : GeometryPtr();
    if (!g)
    {
      ROS_WARN_STREAM("World object '" << id << "': shape " << i << " is of a kind that is not checked");
      continue;
    }
    body.geometries.push_back(g);
    body.poses.push_back(poses[i]);
  }
  impl_->world[id] = body;
}

bool CollisionChecker::removeWorldObject(const std::string& id)
{
  return impl_->world.erase(id) > 0;
}

void CollisionChecker::clearWorldObjects()
{
  impl_->world.clear();
}

std::vector<std::string> CollisionChecker::getWorldObjectIds() const
{
  std::vector<std::string> ids;
  for (const auto& entry : impl_->world)
  {
    ids.push_back(entry.first);
  }
  return ids;
}

bool CollisionChecker::isColliding(const moveit::core::RobotState& state, CollisionResult* result) const
{
  const std::vector<Body>& links = impl_->links;
  // Placed shapes of every link, indexed by link
  std::vector<std::vector<Placed>> placed(links.size());
  for (std::size_t l = 0; l < links.size(); ++l)
  {
    if (links[l].geometries.empty())
    {
      continue;
    }
    const Eigen::Affine3d& t = state.getGlobalLinkTransform(links[l].name);
    for (std::size_t i = 0; i < links[l].geometries.size(); ++i)
    {
      if (links[l].geometries[i])
      {
        const Eigen::Affine3d pose = t * links[l].poses[i];
        placed[l].push_back(Placed{static_cast<int>(l),
                                   fcl::CollisionObjectd(links[l].geometries[i], pose.linear(), pose.translation())});
      }
    }
  }
  auto report = [result](const std::string& a, const std::string& b)
  {
    if (result)
    {
      result->collision = true;
      result->first = a;
      result->second = b;
    }
    return true;
  };
  auto any = [](const std::vector<Placed>& a, const std::vector<Placed>& b)
  {
    for (const Placed& pa : a)
    {
      for (const Placed& pb : b)
      {
        if (collide(pa, pb))
        {
          return true;
        }
      }
    }
    return false;
  };
  if (result)
  {
    *result = CollisionResult();
  }
  std::vector<std::pair<std::string, std::vector<Placed>>> world;
  for (const auto& entry : impl_->world)
  {
    std::vector<Placed> shapes;
    for (std::size_t i = 0; i < entry.second.geometries.size(); ++i)
    {
      shapes.push_back(Placed{-1, fcl::CollisionObjectd(entry.second.geometries[i], entry.second.poses[i].linear(),
                                                        entry.second.poses[i].translation())});
    }
    world.emplace_back(entry.first, std::move(shapes));
  }
  // World objects against the moving links (the root link is the static environment too)
  for (const auto& object : world)
  {
    for (std::size_t l = 1; l < links.size(); ++l)
    {
      if (any(object.second, placed[l]))
      {
        return report(links[l].name, object.first);
      }
    }
  }
  std::vector<const moveit::core::AttachedBody*> bodies;
  state.getAttachedBodies(bodies);
  for (const moveit::core::AttachedBody* body : bodies)
  {
    std::vector<Placed> shapes;
    const Eigen::Affine3d& t = state.getGlobalLinkTransform(body->getAttachedLinkName());
    for (std::size_t i = 0; i < body->getShapes().size(); ++i)
    {
      GeometryPtr g = body->getShapes()[i] ? impl_->cached(body->getShapes()[i]) : GeometryPtr();
      if (!g || i >= body->getFixedTransforms().size())
      {
        continue;
      }
      const Eigen::Affine3d pose = t * body->getFixedTransforms()[i];
      shapes.push_back(Placed{-1, fcl::CollisionObjectd(g, pose.linear(), pose.translation())});
    }
    for (std::size_t l = 0; l < links.size(); ++l)
    {
      if (links[l].name == body->getAttachedLinkName() || body->getTouchLinks().count(links[l].name))
      {
        continue;
      }
      if (any(shapes, placed[l]))
      {
        return report(body->getName(), links[l].name);
      }
    }
    for (const auto& object : world)
    {
      if (!body->getTouchLinks().count(object.first) && any(shapes, object.second))
      {
        return report(body->getName(), object.first);
      }
    }
  }
  // The robot against itself last: a collision with the environment is the more telling report
  for (const auto& pair : impl_->self_pairs)
  {
    if (any(placed[static_cast<std::size_t>(pair.first)], placed[static_cast<std::size_t>(pair.second)]))
    {
      return report(links[static_cast<std::size_t>(pair.first)].name,
                    links[static_cast<std::size_t>(pair.second)].name);
    }
  }
  return false;
}
}  // namespace collision_detection
