/*
 * Converts robot states, joint states, attached bodies and quaternions between ROS messages and
 * the robot state classes, and refuses malformed input with a logged or returned reason. A state
 * message is applied to a copy: first the joint values, then a check of the total size of its
 * attached bodies, then the bodies one by one, and the caller's state is assigned at the very end.
 * Each body passes checks of its link, frame, shapes and poses before it is built. The way back
 * writes poses in the link's frame, so that the same reader can take them in.
 */
#include <geometric_shapes/shape_operations.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/conversions.h>
#include <ros/console.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "pose_msg.h"

namespace moveit
{
namespace core
{
namespace
{
bool validPrimitive(const shape_msgs::SolidPrimitive& p)
{
  // Number of leading dimensions the type uses. Further entries are tolerated and not looked at,
  // while a cylinder with the single dimension 0.2 has one of its two and is refused.
  std::size_t needed = 0;
  switch (p.type)
  {
    case shape_msgs::SolidPrimitive::BOX:
      needed = 3;
      break;
    case shape_msgs::SolidPrimitive::SPHERE:
      needed = 1;
      break;
    case shape_msgs::SolidPrimitive::CYLINDER:
    case shape_msgs::SolidPrimitive::CONE:
      needed = 2;
      break;
    default:
      return false;
  }
  if (p.dimensions.size() < needed)
  {
    return false;
  }
  for (std::size_t i = 0; i < needed; ++i)
  {
    // The explicit finiteness test is needed: NaN <= 0.0 is false, so the comparison alone would
    // let NaN pass.
    if (!std::isfinite(p.dimensions[i]) || p.dimensions[i] <= 0.0)
    {
      return false;
    }
  }
  return true;
}

bool validMesh(const shape_msgs::Mesh& mesh)
{
  if (mesh.triangles.empty())
  {
    return false;
  }
  for (const shape_msgs::MeshTriangle& t : mesh.triangles)
  {
    for (uint32_t v : t.vertex_indices)
    {
      // meshFromMsg copies the indices unchecked, and later readers use them to address the vertex
      // array. This also refuses a mesh with triangles but no vertices, as even index 0 is then
      // out of range.
      if (v >= mesh.vertices.size())
      {
        return false;
      }
    }
  }
  for (const geometry_msgs::Point& p : mesh.vertices)
  {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
    {
      return false;
    }
  }
  return true;
}

// The mesh of a message (checked by validMesh), without the normals that shapes::constructShapeFromMsg computes:
// collision checks have no use for them, and for a large mesh they take longer than the copy
shapes::Mesh* meshFromMsg(const shape_msgs::Mesh& msg)
{
  // The caller owns the returned mesh. Vertices and triangles lie flat, three entries each, so
  // vertex 2 fills places 6 to 8.
  shapes::Mesh* mesh =
      new shapes::Mesh(static_cast<unsigned int>(msg.vertices.size()), static_cast<unsigned int>(msg.triangles.size()));
  for (std::size_t i = 0; i < msg.vertices.size(); ++i)
  {
    mesh->vertices[3 * i] = msg.vertices[i].x;
    mesh->vertices[3 * i + 1] = msg.vertices[i].y;
    mesh->vertices[3 * i + 2] = msg.vertices[i].z;
  }
  for (std::size_t i = 0; i < msg.triangles.size(); ++i)
  {
    std::copy(msg.triangles[i].vertex_indices.begin(), msg.triangles[i].vertex_indices.end(), mesh->triangles + 3 * i);
  }
  return mesh;
}

// How far from its origin a shape reaches along any axis [m]
double shapeReach(const shapes::Shape& shape)
{
  if (shape.type != shapes::MESH)
  {
    // The extents are full lengths around the origin, so half the largest is the reach: a box of 2
    // x 4 x 1 reaches 2.
    return 0.5 * shapes::computeShapeExtents(&shape).maxCoeff();
  }
  const shapes::Mesh& mesh = static_cast<const shapes::Mesh&>(shape);
  double reach = 0.0;
  // A mesh need not be centred, so its extents would mislead: one spanning 9 to 10 along x reaches
  // 10, not 0.5. The measure goes by axis, so a vertex at (3, 4, 0) counts 4 and not its distance
  // 5.
  for (unsigned int i = 0; i < 3 * mesh.vertex_count; ++i)
  {
    reach = std::max(reach, std::abs(mesh.vertices[i]));
  }
  return reach;
}

// Builds the body in the link's frame; false (with a log line) when the message is unusable
AttachedBody* bodyFromMsg(const moveit_msgs::AttachedCollisionObject& aco, const RobotState& state)
{
  // The caller receives a new body to own, or null after a logged reason. The state serves just to
  // look up the link and frames.
  const moveit_msgs::CollisionObject& obj = aco.object;
  const std::string& link = aco.link_name;
  if (!state.getRobotModel()->hasLinkModel(link))
  {
    ROS_ERROR_STREAM("Attached object '" << obj.id << "' refused: unknown link '" << link << "'");
    return nullptr;
  }
  if (obj.id.empty())
  {
    ROS_ERROR_STREAM("Attached object on link '" << link << "' refused: it has no id");
    return nullptr;
  }
  Eigen::Affine3d frame_in_link = Eigen::Affine3d::Identity();
  const std::string& frame = obj.header.frame_id;
  // With no frame named, or the link's own, the poses are taken as given in the link's frame and
  // the identity stands.
  if (!frame.empty() && frame != link)
  {
    if (!state.knowsFrameTransform(frame))
    {
      ROS_ERROR_STREAM("Attached object '" << obj.id << "' refused: unknown frame '" << frame << "'");
      return nullptr;
    }
    // Leads from the message's frame to the link's: with the link at x = 1 and the frame at x = 3,
    // both unrotated, a pose at the frame's origin lands at x = 2.
    frame_in_link = state.getGlobalLinkTransform(link).inverse() * state.getFrameTransform(frame);
  }
  // Must precede the loop, which indexes shapes and poses with the same k.
  if (obj.primitives.size() != obj.primitive_poses.size() || obj.meshes.size() != obj.mesh_poses.size())
  {
    ROS_ERROR_STREAM("Attached object '" << obj.id << "' refused: the numbers of shapes and poses differ");
    return nullptr;
  }
  std::vector<shapes::ShapeConstPtr> shape_list;
  EigenSTL::vector_Affine3d poses;
  for (std::size_t i = 0; i < obj.primitives.size() + obj.meshes.size(); ++i)
  {
    const bool primitive = i < obj.primitives.size();
    // One index runs over the primitives and then the meshes: with two primitives, i = 3 is mesh
    // 1. The log lines count shapes by i.
    const std::size_t k = primitive ? i : i - obj.primitives.size();
    // Stays null when validation fails, which the check below turns into a refusal. Until the
    // shape is put into a ShapeConstPtr it is a bare pointer, so a return in between has to delete
    // it.
    shapes::Shape* shape = nullptr;
    if (primitive)
    {
      if (validPrimitive(obj.primitives[k]))
      {
        shape = shapes::constructShapeFromMsg(obj.primitives[k]);
      }
    }
    else if (validMesh(obj.meshes[k]))
    {
      shape = meshFromMsg(obj.meshes[k]);
    }
    Eigen::Affine3d pose;
    std::string why;
    if (!shape)
    {
      ROS_ERROR_STREAM("Attached object '" << obj.id << "' refused: shape " << i << " is malformed");
      return nullptr;
    }
    // Collision checks of shapes of astronomical size lose their precision and may never end
    const double reach = shapeReach(*shape);
    if (reach > MAX_ATTACHED_SHAPE_REACH)
    {
      delete shape;
      ROS_ERROR_STREAM("Attached object '" << obj.id << "' refused: shape " << i << " reaches " << reach
                                           << " m from its origin, more than the " << MAX_ATTACHED_SHAPE_REACH
                                           << " m an attached shape may");
      return nullptr;
    }
    if (!poseFromMsg(primitive ? obj.primitive_poses[k] : obj.mesh_poses[k], pose, why))
    {
      delete shape;
      ROS_ERROR_STREAM("Attached object '" << obj.id << "' refused: the pose of shape " << i
                                           << " is malformed: " << why);
      return nullptr;
    }
    // From here the shared pointer owns the shape, and a refusal of a later one frees it along
    // with the list.
    shape_list.push_back(shapes::ShapeConstPtr(shape));
    poses.push_back(frame_in_link * pose);
  }
  if (shape_list.empty())
  {
    ROS_ERROR_STREAM("Attached object '" << obj.id << "' refused: it has no shape");
    return nullptr;
  }
  // Going through a set drops touch links that the message names twice.
  return new AttachedBody(link, obj.id, shape_list, poses,
                          std::set<std::string>(aco.touch_links.begin(), aco.touch_links.end()), aco.detach_posture);
}

// What the attached bodies of a state hold: shapes, mesh triangles and mesh vertices
struct BodySize
{
  std::size_t shapes = 0;
  std::size_t triangles = 0;
  std::size_t vertices = 0;

  void add(const AttachedBody& body)
  {
    for (const shapes::ShapeConstPtr& shape : body.getShapes())
    {
      // A null shape still counts as a shape, though it adds no triangles or vertices.
      ++shapes;
      if (shape && shape->type == shapes::MESH)
      {
        triangles += static_cast<const shapes::Mesh&>(*shape).triangle_count;
        vertices += static_cast<const shapes::Mesh&>(*shape).vertex_count;
      }
    }
  }
  void add(const moveit_msgs::CollisionObject& object)
  {
    // Counts by the same measure as the overload for built bodies, so the two can be summed
    // against one set of limits.
    shapes += object.primitives.size() + object.meshes.size();
    for (const shape_msgs::Mesh& mesh : object.meshes)
    {
      triangles += mesh.triangles.size();
      vertices += mesh.vertices.size();
    }
  }
};

// Whether the bodies that a state message leaves attached stay within the sizes allowed, told from the message
// before anything is built from it
bool attachedSizeAllowed(const moveit_msgs::RobotState& msg, const RobotState& state, std::string& why)
{
  // Needs the state with its old bodies still attached, so it has to run before they are cleared.
  BodySize size;
  std::set<std::string> named;
  for (const moveit_msgs::AttachedCollisionObject& aco : msg.attached_collision_objects)
  {
    // REMOVE entries are named too: a body the message mentions is counted from the message alone.
    // If a state holds A with 10 shapes and B with 5, a diff that removes A and adds C with 3
    // comes to 8.
    named.insert(aco.object.id);
    if (aco.object.operation != moveit_msgs::CollisionObject::REMOVE)
    {
      size.add(aco.object);
    }
  }
  // A message that is not a diff replaces the attached bodies, so those of the state do not count
  // then.
  if (msg.is_diff)
  {
    std::vector<const AttachedBody*> bodies;
    state.getAttachedBodies(bodies);
    for (const AttachedBody* body : bodies)
    {
      if (!named.count(body->getName()))
      {
        size.add(*body);
      }
    }
  }
  std::ostringstream s;
  // Reaching a limit exactly is allowed. The reason names the first limit exceeded, in this order,
  // even when others are exceeded as well.
  if (size.shapes > MAX_ATTACHED_SHAPES)
  {
    s << size.shapes << " shapes";
  }
  else if (size.triangles > MAX_ATTACHED_MESH_TRIANGLES)
  {
    s << size.triangles << " mesh triangles";
  }
  else if (size.vertices > MAX_ATTACHED_MESH_VERTICES)
  {
    s << size.vertices << " mesh vertices";
  }
  else
  {
    return true;
  }
  s << " in all, more than the " << MAX_ATTACHED_SHAPES << " shapes, " << MAX_ATTACHED_MESH_TRIANGLES
    << " mesh triangles and " << MAX_ATTACHED_MESH_VERTICES << " mesh vertices that the bodies of one state may hold";
  why = s.str();
  return false;
}

bool applyJointState(const sensor_msgs::JointState& js, RobotState& state)
{
  // Checks the whole message before it sets a value, so a refusal leaves the state as it was. The
  // message need not name all variables of the robot.
  if (js.name.size() != js.position.size())
  {
    ROS_ERROR_STREAM("Robot state refused: " << js.name.size() << " joint names but " << js.position.size()
                                             << " positions");
    return false;
  }
  for (std::size_t i = 0; i < js.name.size(); ++i)
  {
    if (!state.getRobotModel()->hasVariable(js.name[i]))
    {
      ROS_ERROR_STREAM("Robot state refused: unknown joint '" << js.name[i] << "'");
      return false;
    }
    if (!std::isfinite(js.position[i]))
    {
      ROS_ERROR_STREAM("Robot state refused: joint '" << js.name[i] << "' has the value " << js.position[i]);
      return false;
    }
    // Searches the names before i: for a, b, a the third is found at place 0 instead of 2 and
    // refused. Otherwise two values would compete for one joint.
    if (std::find(js.name.begin(), js.name.begin() + i, js.name[i]) != js.name.begin() + i)
    {
      ROS_ERROR_STREAM("Robot state refused: joint '" << js.name[i] << "' is named more than once");
      return false;
    }
  }
  state.setVariablePositions(js.name, js.position);
  return true;
}
}  // namespace

void robotStateToRobotStateMsg(const RobotState& state, moveit_msgs::RobotState& msg, bool copy_attached_bodies)
{
  msg = moveit_msgs::RobotState();
  msg.joint_state.name = state.getVariableNames();
  // Copies the positions in the variable order that getVariableNames gives, so names and values
  // match by index.
  msg.joint_state.position.assign(state.getVariablePositions(),
                                  state.getVariablePositions() + state.getVariableCount());
  // Marks the message as a full state. robotStateMsgToRobotState, when it copies attached bodies,
  // therefore clears those it finds first, even if this message was written without them.
  msg.is_diff = false;
  if (copy_attached_bodies)
  {
    std::vector<const AttachedBody*> bodies;
    state.getAttachedBodies(bodies);
    for (const AttachedBody* body : bodies)
    {
      // Adds an empty entry and fills it in place, which spares a copy of what may be large
      // meshes.
      msg.attached_collision_objects.emplace_back();
      attachedBodyToMsg(*body, msg.attached_collision_objects.back());
    }
  }
}

bool robotStateMsgToRobotState(const moveit_msgs::RobotState& msg, RobotState& state, bool copy_attached_bodies)
{
  if (!msg.multi_dof_joint_state.joint_names.empty())
  {
    ROS_ERROR_STREAM("Robot state refused: unknown multi-dof joint '" << msg.multi_dof_joint_state.joint_names[0]
                                                                      << "'");
    return false;
  }
  // Work on a copy so that a refused message leaves the state as it was
  RobotState result(state);
  // Comes before the bodies, so that bodyFromMsg is handed a state that already has the message's
  // joint values when it looks up frames.
  if (!applyJointState(msg.joint_state, result))
  {
    return false;
  }
  if (copy_attached_bodies)
  {
    std::string why;
    if (!attachedSizeAllowed(msg, result, why))
    {
      ROS_ERROR_STREAM("Robot state refused: its attached bodies hold " << why);
      return false;
    }
    if (!msg.is_diff)
    {
      result.clearAttachedBodies();
    }
    for (const moveit_msgs::AttachedCollisionObject& aco : msg.attached_collision_objects)
    {
      // Entries take effect in the message's order. A REMOVE needs just the id, since it skips the
      // checks of bodyFromMsg; any other operation builds a new body.
      if (aco.object.operation == moveit_msgs::CollisionObject::REMOVE)
      {
        result.clearAttachedBody(aco.object.id);
        continue;
      }
      AttachedBody* body = bodyFromMsg(aco, result);
      if (!body)
      {
        // Bodies attached so far live in the copy alone and go with it.
        return false;
      }
      // Hands the bare pointer over; nothing here deletes it afterwards.
      result.attachBody(body);
    }
  }
  state = result;
  return true;
}

bool jointStateToRobotState(const sensor_msgs::JointState& joint_state, RobotState& state)
{
  RobotState result(state);
  if (!applyJointState(joint_state, result))
  {
    return false;
  }
  state = result;
  return true;
}

bool quaternionMsgToRotation(const geometry_msgs::Quaternion& msg, Eigen::Quaterniond& rotation, std::string& why)
{
  // Eigen's constructor takes w first, unlike the message's field order.
  const Eigen::Quaterniond q(msg.w, msg.x, msg.y, msg.z);
  const bool finite = q.coeffs().allFinite();
  // NAN stands in where a component is not finite; the test below then fails on finite, and the
  // norm is not printed.
  const double norm = finite ? q.norm() : NAN;
  if (finite && norm >= MIN_QUATERNION_NORM && norm <= MAX_QUATERNION_NORM)
  {
    // Dividing by the norm makes small deviations from unit length harmless to later users. On
    // failure rotation is left unchanged and why is set; on success it is the other way round.
    rotation = Eigen::Quaterniond(q.coeffs() / norm);
    return true;
  }
  std::ostringstream s;
  s << "the quaternion (x " << msg.x << ", y " << msg.y << ", z " << msg.z << ", w " << msg.w
    << ") is not a rotation: ";
  if (!finite)
  {
    s << "a component is not finite";
  }
  else
  {
    s << "its norm " << norm << " lies outside [" << MIN_QUATERNION_NORM << ", " << MAX_QUATERNION_NORM << "]";
  }
  why = s.str();
  return false;
}

void attachedBodyToMsg(const AttachedBody& body, moveit_msgs::AttachedCollisionObject& msg)
{
  msg = moveit_msgs::AttachedCollisionObject();
  msg.link_name = body.getAttachedLinkName();
  msg.object.id = body.getName();
  // The fixed transforms are relative to the link, so with this frame bodyFromMsg uses the
  // identity and reads the poses back unchanged.
  msg.object.header.frame_id = body.getAttachedLinkName();
  msg.object.operation = moveit_msgs::CollisionObject::ADD;
  msg.touch_links.assign(body.getTouchLinks().begin(), body.getTouchLinks().end());
  msg.detach_posture = body.getDetachPosture();
  for (std::size_t i = 0; i < body.getShapes().size(); ++i)
  {
    shapes::ShapeMsg shape_msg;
    // A shape without a message form is left out together with its pose, which keeps the two lists
    // equally long, as bodyFromMsg demands.
    if (!body.getShapes()[i] || !shapes::constructMsgFromShape(body.getShapes()[i].get(), shape_msg))
    {
      continue;
    }
    const geometry_msgs::Pose pose = poseToMsg(body.getFixedTransforms()[i]);
    // Primitives and meshes go to separate lists, so the order can change on a round trip: a mesh
    // followed by a box is read back as box, then mesh. A plane matches neither branch and is not
    // written.
    if (const shape_msgs::SolidPrimitive* p = boost::get<shape_msgs::SolidPrimitive>(&shape_msg))
    {
      msg.object.primitives.push_back(*p);
      msg.object.primitive_poses.push_back(pose);
    }
    else if (const shape_msgs::Mesh* m = boost::get<shape_msgs::Mesh>(&shape_msg))
    {
      msg.object.meshes.push_back(*m);
      msg.object.mesh_poses.push_back(pose);
    }
  }
}
}  // namespace core
}  // namespace moveit
