/*
 * Holds one joint configuration of a robot model, the bodies attached to it and the link poses
 * that result. Setters write positions_ and mark the state dirty; update() recomputes the link
 * poses when one is next asked for, so a run of setters costs a single pass of forward kinematics.
 * Attached bodies are heap objects owned by the state: copying duplicates them, and replacing,
 * clearing or destroying frees them. Their poses are not part of that pass but are worked out from
 * their link's pose at each query.
 */
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <ros/console.h>

#include <random>

namespace moveit
{
namespace core
{
namespace
{
std::mt19937& randomEngine()
{
  // One engine per thread, so drawing needs no lock. The seed is not fixed, so no caller can count
  // on a particular sequence.
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

// tf frame ids may carry a leading slash
std::string stripSlash(const std::string& frame)
{
  // Removes one slash at most: "/tcp" gives "tcp", "//tcp" gives "/tcp". The empty check must come
  // before the index.
  return (!frame.empty() && frame[0] == '/') ? frame.substr(1) : frame;
}

const Eigen::Affine3d& identity()
{
  // Static, so that getGlobalLinkTransform() can return a reference to it for an unknown link.
  static const Eigen::Affine3d id = Eigen::Affine3d::Identity();
  return id;
}
}  // namespace

AttachedBody::AttachedBody(const std::string& link_name, const std::string& id,
                           const std::vector<shapes::ShapeConstPtr>& shapes,
                           const EigenSTL::vector_Affine3d& attach_trans, const std::set<std::string>& touch_links,
                           const trajectory_msgs::JointTrajectory& detach_posture)
    : link_name_(link_name),
      id_(id),
      shapes_(shapes),
      attach_trans_(attach_trans),
      touch_links_(touch_links),
      detach_posture_(detach_posture)
{
}

// Starts dirty because the identity link transforms are placeholders until the first update().
RobotState::RobotState(const RobotModelConstPtr& robot_model)
    : robot_model_(robot_model),
      positions_(robot_model->getDefaultPositions()),
      link_transforms_(robot_model->getLinkModels().size(), Eigen::Affine3d::Identity()),
      dirty_(true)
{
}

RobotState::RobotState(const RobotState& other) : dirty_(true)
{
  copyFrom(other);
}

RobotState& RobotState::operator=(const RobotState& other)
{
  // Without this check, self-assignment would delete the bodies it is about to copy.
  if (this != &other)
  {
    // Must come before copyFrom(), which overwrites map entries without freeing what they pointed
    // to.
    clearAttachedBodies();
    copyFrom(other);
  }
  return *this;
}

RobotState::~RobotState()
{
  clearAttachedBodies();
}

// Expects attached_bodies_ to be empty. Poses in attached_frames_ are not copied, since
// getFrameTransform() recomputes them at each query.
void RobotState::copyFrom(const RobotState& other)
{
  robot_model_ = other.robot_model_;
  positions_ = other.positions_;
  link_transforms_ = other.link_transforms_;
  // Copied together with the link poses it describes, so a clean source gives a copy that needs no
  // new pass.
  dirty_ = other.dirty_;
  for (const auto& entry : other.attached_bodies_)
  {
    // Each state deletes its own bodies, so sharing the pointer would free the body twice.
    attached_bodies_[entry.first] = new AttachedBody(*entry.second);
  }
}

const std::vector<std::string>& RobotState::getVariableNames() const
{
  return robot_model_->getVariableNames();
}

std::size_t RobotState::getVariableCount() const
{
  return positions_.size();
}

void RobotState::setToDefaultValues()
{
  positions_ = robot_model_->getDefaultPositions();
  markDirty();
}

// Returns false and changes nothing if the group or its named state is unknown. Joints absent from
// the looked-up values keep their positions.
bool RobotState::setToDefaultValues(const std::string& group, const std::string& state_name)
{
  const JointModelGroup* g = robot_model_->getJointModelGroup(group);
  std::map<std::string, double> values;
  if (!g || !g->getVariableDefaultPositions(state_name, values))
  {
    return false;
  }
  setVariablePositions(values);
  return true;
}

// Draws each of the group's variables uniformly between its position bounds. Collisions are not
// considered, and variables outside the group keep their values.
void RobotState::setToRandomPositions(const std::string& group)
{
  const JointModelGroup* g = robot_model_->getJointModelGroup(group);
  if (!g)
  {
    ROS_ERROR_STREAM("Random positions not set: unknown group '" << group << "'");
    return;
  }
  for (int index : g->getVariableIndexList())
  {
    const VariableBounds& b = robot_model_->getVariableBounds(static_cast<std::size_t>(index));
    std::uniform_real_distribution<double> dist(b.min_position, b.max_position);
    positions_[static_cast<std::size_t>(index)] = dist(randomEngine());
  }
  markDirty();
}

// Stores the value as given, without comparing it to the joint's bounds.
void RobotState::setVariablePosition(const std::string& name, double value)
{
  const int index = robot_model_->getVariableIndex(name);
  if (index < 0)
  {
    ROS_ERROR_STREAM("Joint value ignored: unknown joint '" << name << "'");
    return;
  }
  positions_[static_cast<std::size_t>(index)] = value;
  markDirty();
}

double RobotState::getVariablePosition(const std::string& name) const
{
  const int index = robot_model_->getVariableIndex(name);
  if (index < 0)
  {
    ROS_ERROR_STREAM("No value for unknown joint '" << name << "'");
    // Also a valid joint value, so only the log tells an unknown name from a joint at zero.
    return 0.0;
  }
  return positions_[static_cast<std::size_t>(index)];
}

// An unknown name is logged and skipped; the other entries still take effect.
void RobotState::setVariablePositions(const std::map<std::string, double>& values)
{
  for (const auto& entry : values)
  {
    setVariablePosition(entry.first, entry.second);
  }
}

void RobotState::setVariablePositions(const std::vector<std::string>& names, const std::vector<double>& values)
{
  // Checked before the loop, so lists of different lengths change nothing at all.
  if (names.size() != values.size())
  {
    ROS_ERROR_STREAM("Joint values ignored: " << names.size() << " names but " << values.size() << " values");
    return;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
  {
    setVariablePosition(names[i], values[i]);
  }
}

const double* RobotState::getVariablePositions() const
{
  return positions_.data();
}

void RobotState::copyJointGroupPositions(const std::string& group, std::vector<double>& values) const
{
  // Cleared before the lookup, so an unknown group leaves the caller an empty vector and not old
  // values.
  values.clear();
  const JointModelGroup* g = robot_model_->getJointModelGroup(group);
  if (!g)
  {
    ROS_ERROR_STREAM("No joint values for unknown group '" << group << "'");
    return;
  }
  for (int index : g->getVariableIndexList())
  {
    values.push_back(positions_[static_cast<std::size_t>(index)]);
  }
}

// Takes values in the order copyJointGroupPositions() returns them. For a group with variable
// indices {2, 3}, values {0.1, 0.2} go to positions_[2] and positions_[3].
void RobotState::setJointGroupPositions(const std::string& group, const std::vector<double>& values)
{
  const JointModelGroup* g = robot_model_->getJointModelGroup(group);
  if (!g || g->getVariableCount() != values.size())
  {
    ROS_ERROR_STREAM("Joint values ignored: group '" << group << "' unknown or not of " << values.size() << " joints");
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i)
  {
    positions_[static_cast<std::size_t>(g->getVariableIndexList()[i])] = values[i];
  }
  markDirty();
}

const Eigen::Affine3d& RobotState::getGlobalLinkTransform(const std::string& link_name) const
{
  const LinkModel* link = robot_model_->getLinkModel(stripSlash(link_name));
  if (!link)
  {
    ROS_ERROR_STREAM("No transform for unknown link '" << link_name << "'");
    return identity();
  }
  // Link poses are filled in lazily, so even this const getter may write to the state. The
  // returned reference shows the new pose after a later update(); copy it to keep the present one.
  const_cast<RobotState*>(this)->update();
  return link_transforms_[static_cast<std::size_t>(link->index)];
}

bool RobotState::knowsFrameTransform(const std::string& frame) const
{
  const std::string f = stripSlash(frame);
  return robot_model_->hasLinkModel(f) || attached_bodies_.count(f) > 0;
}

const Eigen::Affine3d& RobotState::getFrameTransform(const std::string& frame) const
{
  const std::string f = stripSlash(frame);
  std::map<std::string, AttachedBody*>::const_iterator body = attached_bodies_.find(f);
  // A link takes precedence over a body of the same name. A name that is neither also goes this
  // way, to be logged and answered with the identity.
  if (body == attached_bodies_.end() || robot_model_->hasLinkModel(f))
  {
    return getGlobalLinkTransform(f);
  }
  Eigen::Affine3d pose = getGlobalLinkTransform(body->second->getAttachedLinkName());
  // Only the first shape's transform defines the body's frame; a body without any has the frame of
  // its link.
  if (!body->second->getFixedTransforms().empty())
  {
    pose = pose * body->second->getFixedTransforms().front();
  }
  // Stored in the state so that the returned reference outlives this call. It is overwritten at
  // each query and erased when the body is cleared.
  return attached_frames_[f] = pose;
}

// Takes ownership of the body in either case: on an unknown link it is deleted here, so the caller
// must not use the pointer afterwards.
void RobotState::attachBody(AttachedBody* body)
{
  if (!robot_model_->hasLinkModel(body->getAttachedLinkName()))
  {
    ROS_ERROR_STREAM("Body '" << body->getName() << "' not attached: unknown link '" << body->getAttachedLinkName()
                              << "'");
    delete body;
    return;
  }
  // Frees an earlier body of the same name, which the assignment below would otherwise leak.
  clearAttachedBody(body->getName());
  attached_bodies_[body->getName()] = body;
}

void RobotState::attachBody(const std::string& id, const std::vector<shapes::ShapeConstPtr>& shapes,
                            const EigenSTL::vector_Affine3d& attach_trans, const std::set<std::string>& touch_links,
                            const std::string& link_name, const trajectory_msgs::JointTrajectory& detach_posture)
{
  attachBody(new AttachedBody(link_name, id, shapes, attach_trans, touch_links, detach_posture));
}

void RobotState::attachBody(const std::string& id, const std::vector<shapes::ShapeConstPtr>& shapes,
                            const EigenSTL::vector_Affine3d& attach_trans, const std::vector<std::string>& touch_links,
                            const std::string& link_name, const trajectory_msgs::JointTrajectory& detach_posture)
{
  attachBody(id, shapes, attach_trans, std::set<std::string>(touch_links.begin(), touch_links.end()), link_name,
             detach_posture);
}

bool RobotState::hasAttachedBody(const std::string& id) const
{
  return attached_bodies_.count(id) > 0;
}

// The pointer stays owned by the state and is valid only until the body is replaced or cleared.
const AttachedBody* RobotState::getAttachedBody(const std::string& id) const
{
  std::map<std::string, AttachedBody*>::const_iterator it = attached_bodies_.find(id);
  return it == attached_bodies_.end() ? nullptr : it->second;
}

void RobotState::getAttachedBodies(std::vector<const AttachedBody*>& bodies) const
{
  bodies.clear();
  for (const auto& entry : attached_bodies_)
  {
    bodies.push_back(entry.second);
  }
}

bool RobotState::clearAttachedBody(const std::string& id)
{
  std::map<std::string, AttachedBody*>::iterator it = attached_bodies_.find(id);
  if (it == attached_bodies_.end())
  {
    return false;
  }
  delete it->second;
  attached_bodies_.erase(it);
  attached_frames_.erase(id);
  return true;
}

void RobotState::clearAttachedBodies()
{
  for (auto& entry : attached_bodies_)
  {
    delete entry.second;
  }
  attached_bodies_.clear();
  attached_frames_.clear();
}

// Walks the links once from the root, placing each from its parent's pose. This relies on the
// model listing parents before their children; force repeats the pass on a clean state.
void RobotState::update(bool force)
{
  if (!dirty_ && !force)
  {
    return;
  }
  const std::vector<LinkModel>& links = robot_model_->getLinkModels();
  const std::vector<JointModel>& joints = robot_model_->getJointModels();
  link_transforms_.resize(links.size());
  link_transforms_[0].setIdentity();
  for (std::size_t i = 1; i < links.size(); ++i)
  {
    const JointModel& j = joints[static_cast<std::size_t>(links[i].parent_joint)];
    // The joint's frame at value zero: the parent link's pose followed by the fixed origin. Other
    // joint types than those below add nothing to it.
    Eigen::Affine3d t = link_transforms_[static_cast<std::size_t>(j.parent_link)] * j.origin;
    if (j.type == JointModel::REVOLUTE || j.type == JointModel::CONTINUOUS)
    {
      t.rotate(Eigen::AngleAxisd(positions_[static_cast<std::size_t>(j.variable_index)], j.axis));
    }
    else if (j.type == JointModel::PRISMATIC)
    {
      // Moves along the axis as seen in the joint's frame: axis (0, 0, 1) and value 0.2 shift the
      // link 0.2 along that frame's z.
      t.translate(j.axis * positions_[static_cast<std::size_t>(j.variable_index)]);
    }
    link_transforms_[i] = t;
  }
  dirty_ = false;
}
}  // namespace core
}  // namespace moveit
