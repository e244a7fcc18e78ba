#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/geometry/bvh/detail/BV_fitter.h>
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
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace collision_detection
{
namespace
{
typedef std::shared_ptr<fcl::CollisionGeometryd> GeometryPtr;

// A build of a mesh's geometry that was asked to stop
struct BuildStopped
{
};

// Fits the bounding volumes of a mesh as FCL's own fitter does, and ends the build once stop says so. FCL builds the
// tree depth first, each node fitted before it is split, with no way out but an exception, which leaves the model
// to be thrown away whole.
class StoppableFitter : public fcl::detail::BVFitterBase<fcl::OBBRSSd>
{
 public:
  explicit StoppableFitter(const std::function<bool()>& stop) : stop_(stop) {}
  void set(fcl::Vector3d* vertices, fcl::Triangle* triangles, fcl::BVHModelType type) override
  {
    fit_.set(vertices, triangles, type);
  }
  void set(fcl::Vector3d* vertices, fcl::Vector3d* previous, fcl::Triangle* triangles, fcl::BVHModelType type) override
  {
    fit_.set(vertices, previous, triangles, type);
  }
  fcl::OBBRSSd fit(unsigned int* primitives, int count) override
  {
    // Most nodes hold a few triangles: asking before every large one and every 64th small one costs nothing beside
    // the fitting, and leaves at most one node's work to do after the stop
    if ((count >= 256 || calls_++ % 64 == 0) && stop_())
    {
      throw BuildStopped();
    }
    return fit_.fit(primitives, count);
  }
  void clear() override
  {
    fit_.clear();
  }

 private:
  fcl::detail::BVFitter<fcl::OBBRSSd> fit_;
  const std::function<bool()>& stop_;
  unsigned long calls_ = 0;
};

// Triangles of a mesh in one bounding volume tree: a larger mesh gets trees of this many, in its own order, so that
// its build can end between them too (FCL sets up all nodes of a tree before it fits the first one, about 0.3 us a
// triangle, and frees them all when it is thrown away)
const unsigned int TRIANGLES_PER_TREE = 1u << 15;

// Bounding volume trees of a mesh's triangles, each holding the vertices its triangles use; false when stop ended
// the build
bool meshTrees(const shapes::Mesh& m, const std::function<bool()>& stop, std::vector<GeometryPtr>& trees)
{
  // Vertex of the mesh -> vertex of the tree being built, -1 when the tree does not use it yet
  std::vector<int> index(m.vertex_count, -1);
  for (unsigned int first = 0; first < m.triangle_count; first += TRIANGLES_PER_TREE)
  {
    if (stop && stop())
    {
      return false;
    }
    const unsigned int end = std::min(m.triangle_count, first + TRIANGLES_PER_TREE);
    std::vector<fcl::Vector3d> points;
    std::vector<fcl::Triangle> triangles;
    std::vector<unsigned int> used;
    for (unsigned int t = first; t < end; ++t)
    {
      int corners[3];
      for (int k = 0; k < 3; ++k)
      {
        const unsigned int v = m.triangles[3 * t + k];
        if (index[v] < 0)
        {
          index[v] = static_cast<int>(points.size());
          points.emplace_back(m.vertices[3 * v], m.vertices[3 * v + 1], m.vertices[3 * v + 2]);
          used.push_back(v);
        }
        corners[k] = index[v];
      }
      triangles.emplace_back(corners[0], corners[1], corners[2]);
    }
    for (unsigned int v : used)
    {
      index[v] = -1;
    }
    auto model = std::make_shared<fcl::BVHModel<fcl::OBBRSSd>>();
    // Sized at once: growing the model's arrays would copy them and hold both for a while
    model->beginModel(static_cast<int>(triangles.size()), static_cast<int>(points.size()));
    model->addSubModel(points, triangles);
    if (stop)
    {
      model->bv_fitter = std::make_shared<StoppableFitter>(stop);
    }
    try
    {
      model->endModel();
    }
    catch (const BuildStopped&)
    {
      return false;
    }
    // The model keeps its fitter, which must not outlive stop
    model->bv_fitter = std::make_shared<fcl::detail::BVFitter<fcl::OBBRSSd>>();
    trees.push_back(model);
  }
  return true;
}

// FCL's geometry of a shape: one part, or a mesh's trees; false for a shape of a kind that is not checked, or when
// stop ended a mesh's build
bool toGeometry(const shapes::Shape& shape, const std::function<bool()>& stop, std::vector<GeometryPtr>& parts)
{
  switch (shape.type)
  {
    case shapes::BOX:
    {
      const double* s = static_cast<const shapes::Box&>(shape).size;
      parts.push_back(std::make_shared<fcl::Boxd>(s[0], s[1], s[2]));
      return true;
    }
    case shapes::SPHERE:
      parts.push_back(std::make_shared<fcl::Sphered>(static_cast<const shapes::Sphere&>(shape).radius));
      return true;
    case shapes::CYLINDER:
    {
      const shapes::Cylinder& c = static_cast<const shapes::Cylinder&>(shape);
      parts.push_back(std::make_shared<fcl::Cylinderd>(c.radius, c.length));
      return true;
    }
    case shapes::CONE:
    {
      const shapes::Cone& c = static_cast<const shapes::Cone&>(shape);
      parts.push_back(std::make_shared<fcl::Coned>(c.radius, c.length));
      return true;
    }
    case shapes::MESH:
      return meshTrees(static_cast<const shapes::Mesh&>(shape), stop, parts);
    default:
      return false;
  }
}

// A shape's geometry as collision objects at the origin: a check places copies, since building an object of a mesh
// passes over all its vertices, and so would every check
struct Geometry
{
  std::vector<fcl::CollisionObjectd> parts;
};
typedef std::shared_ptr<const Geometry> GeometryConstPtr;

// Null for a shape of a kind that is not checked, or when stop ended a mesh's build
GeometryConstPtr makeGeometry(const shapes::Shape& shape, const std::function<bool()>& stop = std::function<bool()>())
{
  std::vector<GeometryPtr> parts;
  if (!toGeometry(shape, stop, parts))
  {
    return GeometryConstPtr();
  }
  auto geometry = std::make_shared<Geometry>();
  for (const GeometryPtr& part : parts)
  {
    geometry->parts.emplace_back(part);
  }
  return geometry;
}

struct Body
{
  std::string name;
  std::vector<GeometryConstPtr> geometries;
  // Runs parallel to geometries: entry i places geometry i, so both must grow together.
  EigenSTL::vector_Affine3d poses;
};

// One placed part of a shape in a check
struct Placed
{
  Placed(const fcl::CollisionObjectd& part, const Eigen::Affine3d& pose) : object(part)
  {
    object.setTransform(pose.linear(), pose.translation());
    object.computeAABB();
  }
  fcl::CollisionObjectd object;
};

// The placed parts of a link or body, and the box around them all: a body of thousands of shapes is passed over
// for most links at one test
struct PlacedSet
{
  std::vector<Placed> parts;
  fcl::AABBd box;

  void place(const Geometry& geometry, const Eigen::Affine3d& pose)
  {
    for (const fcl::CollisionObjectd& part : geometry.parts)
    {
      parts.emplace_back(part, pose);
      box = parts.size() == 1 ? parts.back().object.getAABB() : box + parts.back().object.getAABB();
    }
  }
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

bool collide(const PlacedSet& a, const PlacedSet& b)
{
  if (a.parts.empty() || b.parts.empty() || !a.box.overlap(b.box))
  {
    return false;
  }
  for (const Placed& pa : a.parts)
  {
    if (!pa.object.getAABB().overlap(b.box))
    {
      continue;
    }
    for (const Placed& pb : b.parts)
    {
      if (collide(pa, pb))
      {
        return true;
      }
    }
  }
  return false;
}

// The placed parts of an attached body: kept from check to check of a thread, since a body of thousands of shapes
// would take a block of megabytes each time, and let go by dropUnusedGeometry
thread_local PlacedSet body_parts;

// Entries the geometry cache holds before it first looks for shapes that no state holds any more
const std::size_t MIN_PRUNE_ENTRIES = 1000;
}  // namespace

struct CollisionChecker::Impl
{
  moveit::core::RobotModelConstPtr model;
  std::vector<Body> links;  // by link index
  std::vector<std::pair<int, int>> self_pairs;
  std::map<std::string, Body> world;

  // Geometry of attached shapes, by shape. An entry does not keep its shape: once no state holds the shape, nothing
  // can ask for it again, and its address may come back with another shape.
  struct Cached
  {
    std::weak_ptr<const shapes::Shape> shape;
    GeometryConstPtr geometry;
  };
  // Guards only the look-ups and changes of the map: builds run outside it
  mutable std::mutex cache_mutex;
  mutable std::unordered_map<const shapes::Shape*, Cached> cache;
  mutable std::size_t prune_at = MIN_PRUNE_ENTRIES;

  // The geometry of each shape (null for one of a kind that is not checked), built where missing; false when stop
  // ended a build
  bool geometries(const std::vector<shapes::ShapeConstPtr>& shapes, const std::function<bool()>& stop,
                  std::vector<GeometryConstPtr>& found) const
  {
    found.assign(shapes.size(), GeometryConstPtr());
    std::vector<std::size_t> missing;
    {
      std::lock_guard<std::mutex> lock(cache_mutex);
      for (std::size_t i = 0; i < shapes.size(); ++i)
      {
        auto it = shapes[i] ? cache.find(shapes[i].get()) : cache.end();
        // The same owner, not just the same address: no atomic counts touched
        if (it != cache.end() && !it->second.shape.owner_before(shapes[i]) && !shapes[i].owner_before(it->second.shape))
        {
          found[i] = it->second.geometry;
        }
        else if (shapes[i])
        {
          missing.push_back(i);
        }
      }
    }
    if (missing.empty())
    {
      return true;
    }
    for (std::size_t i : missing)
    {
      if (stop && stop())
      {
        return false;
      }
      found[i] = makeGeometry(*shapes[i], stop);
      if (!found[i] && stop && stop())
      {
        return false;
      }
    }
    std::lock_guard<std::mutex> lock(cache_mutex);
    // Looked for once the entries have doubled, so that a body of many shapes is not scanned for each of them
    if (cache.size() + missing.size() >= prune_at)
    {
      dropExpired();
      prune_at = std::max(MIN_PRUNE_ENTRIES, 2 * (cache.size() + missing.size()));
    }
    for (std::size_t i : missing)
    {
      if (found[i])
      {
        cache[shapes[i].get()] = Cached{shapes[i], found[i]};
      }
    }
    return true;
  }

  // With cache_mutex held
  void dropExpired() const
  {
    for (auto it = cache.begin(); it != cache.end();)
    {
      it = it->second.shape.expired() ? cache.erase(it) : std::next(it);
    }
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
      body.geometries.push_back(makeGeometry(*l.shapes[i]));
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
    GeometryConstPtr g = shapes[i] ? makeGeometry(*shapes[i]) : GeometryConstPtr();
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
  // The map is ordered by key, so the ids come out sorted.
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
  std::vector<PlacedSet> placed(links.size());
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
        placed[l].place(*links[l].geometries[i], t * links[l].poses[i]);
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
  if (result)
  {
    *result = CollisionResult();
  }
  std::vector<std::pair<std::string, PlacedSet>> world;
  for (const auto& entry : impl_->world)
  {
    PlacedSet shapes;
    for (std::size_t i = 0; i < entry.second.geometries.size(); ++i)
    {
      shapes.place(*entry.second.geometries[i], entry.second.poses[i]);
    }
    world.emplace_back(entry.first, std::move(shapes));
  }
  // World objects against the moving links (the root link is the static environment too)
  for (const auto& object : world)
  {
    for (std::size_t l = 1; l < links.size(); ++l)
    {
      if (collide(object.second, placed[l]))
      {
        return report(links[l].name, object.first);
      }
    }
  }
  std::vector<const moveit::core::AttachedBody*> bodies;
  state.getAttachedBodies(bodies);
  std::vector<GeometryConstPtr> geometries;
  // The parts go with the check (they hold their geometry), their room stays
  struct ClearParts
  {
    ~ClearParts()
    {
      body_parts.parts.clear();
    }
  } clear_parts;
  for (const moveit::core::AttachedBody* body : bodies)
  {
    impl_->geometries(body->getShapes(), std::function<bool()>(), geometries);
    PlacedSet& shapes = body_parts;
    shapes.parts.clear();
    const Eigen::Affine3d& t = state.getGlobalLinkTransform(body->getAttachedLinkName());
    for (std::size_t i = 0; i < geometries.size() && i < body->getFixedTransforms().size(); ++i)
    {
      if (geometries[i])
      {
        shapes.place(*geometries[i], t * body->getFixedTransforms()[i]);
      }
    }
    for (std::size_t l = 0; l < links.size(); ++l)
    {
      if (links[l].name == body->getAttachedLinkName() || body->getTouchLinks().count(links[l].name))
      {
        continue;
      }
      if (collide(shapes, placed[l]))
      {
        return report(body->getName(), links[l].name);
      }
    }
    for (const auto& object : world)
    {
      if (!body->getTouchLinks().count(object.first) && collide(shapes, object.second))
      {
        return report(body->getName(), object.first);
      }
    }
  }
  // The robot against itself last: a collision with the environment is the more telling report
  for (const auto& pair : impl_->self_pairs)
  {
    if (collide(placed[static_cast<std::size_t>(pair.first)], placed[static_cast<std::size_t>(pair.second)]))
    {
      return report(links[static_cast<std::size_t>(pair.first)].name,
                    links[static_cast<std::size_t>(pair.second)].name);
    }
  }
  return false;
}

bool CollisionChecker::buildGeometry(const moveit::core::RobotState& state, const std::function<bool()>& stop) const
{
  std::vector<const moveit::core::AttachedBody*> bodies;
  state.getAttachedBodies(bodies);
  std::vector<GeometryConstPtr> geometries;
  for (const moveit::core::AttachedBody* body : bodies)
  {
    if (!impl_->geometries(body->getShapes(), stop, geometries))
    {
      return false;
    }
  }
  return true;
}

void CollisionChecker::dropUnusedGeometry() const
{
  body_parts = PlacedSet();
  std::lock_guard<std::mutex> lock(impl_->cache_mutex);
  impl_->dropExpired();
  impl_->prune_at = std::max(MIN_PRUNE_ENTRIES, 2 * impl_->cache.size());
}
}  // namespace collision_detection
