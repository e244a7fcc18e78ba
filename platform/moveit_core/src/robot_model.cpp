/*
 * Builds an immutable robot model from a URDF and an SRDF string, and answers lookups by name on
 * the result. The load first walks the URDF link tree, filling parallel arrays of links, joints
 * and variables that refer to each other by index. It then reads the SRDF in a fixed order:
 * groups, end effectors, group states and disabled collision pairs, since the later elements refer
 * to links and groups already stored. Input it rejects ends the load with a null pointer and a
 * reason in the error string, so a caller does not get a half-built model.
 */
#include <moveit/robot_model/robot_model.h>
#include <tinyxml2.h>
#include <urdf/model.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

namespace moveit
{
namespace core
{
namespace
{
// A joint without a velocity limit in its description still has to be time-parameterised
const double DEFAULT_MAX_VELOCITY = 1.0;

// The identity start matters: a quaternion of zero length cannot be normalised, so such a pose
// keeps its translation and gets no rotation. Eigen's constructor takes w first.
Eigen::Affine3d toAffine(const urdf::Pose& pose)
{
  Eigen::Affine3d t = Eigen::Affine3d::Identity();
  t.translation() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
  Eigen::Quaterniond q(pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z);
  if (q.norm() > 0.0)
  {
    t.linear() = q.normalized().toRotationMatrix();
  }
  return t;
}

// Returns null and fills error for a geometry type it does not handle; the caller puts the link's
// name in front of that text.
shapes::ShapeConstPtr toShape(const urdf::Geometry& geometry, std::string& error)
{
  switch (geometry.type)
  {
    case urdf::Geometry::BOX:
    {
      const urdf::Box& b = static_cast<const urdf::Box&>(geometry);
      return shapes::ShapeConstPtr(new shapes::Box(b.dim.x, b.dim.y, b.dim.z));
    }
    case urdf::Geometry::CYLINDER:
    {
      const urdf::Cylinder& c = static_cast<const urdf::Cylinder&>(geometry);
      return shapes::ShapeConstPtr(new shapes::Cylinder(c.radius, c.length));
    }
    case urdf::Geometry::SPHERE:
    {
      const urdf::Sphere& s = static_cast<const urdf::Sphere&>(geometry);
      return shapes::ShapeConstPtr(new shapes::Sphere(s.radius));
    }
    default:
      error = "only box, cylinder and sphere collision geometry is supported";
      return shapes::ShapeConstPtr();
  }
}

// Turns a missing attribute into an empty string, so results can go straight into std::string,
// which must not be built from null. The pointer belongs to the XML document and is valid only
// while that lives.
const char* attr(const tinyxml2::XMLElement* e, const char* name)
{
  const char* v = e->Attribute(name);
  return v ? v : "";
}
}  // namespace

// NaN and infinity fail even for an unbounded joint. For a bounded one, both limits are inclusive
// and widened by the tolerance.
bool VariableBounds::satisfiesPositionBounds(double position) const
{
  return std::isfinite(position) && (!position_bounded || (position >= min_position - JOINT_LIMIT_TOLERANCE &&
                                                           position <= max_position + JOINT_LIMIT_TOLERANCE));
}

// Replaces the whole map rather than merging into it, and leaves it untouched when the name is
// unknown. If a name was stored twice, the first one wins.
bool JointModelGroup::getVariableDefaultPositions(const std::string& name, std::map<std::string, double>& values) const
{
  for (std::size_t i = 0; i < state_names_.size(); ++i)
  {
    if (state_names_[i] == name)
    {
      values = state_values_[i];
      return true;
    }
  }
  return false;
}

// Returns -1 for an unknown name, so check the result before using it as an index.
int RobotModel::getVariableIndex(const std::string& name) const
{
  std::map<std::string, int>::const_iterator it = variable_index_.find(name);
  return it == variable_index_.end() ? -1 : it->second;
}

// An unknown name gives index -1, which becomes a huge size_t, so at() throws std::out_of_range
// instead of reading outside the array.
const VariableBounds& RobotModel::getVariableBounds(const std::string& name) const
{
  return variable_bounds_.at(static_cast<std::size_t>(getVariableIndex(name)));
}

// The pointer refers to an element of links_, so it lives no longer than the model; null means the
// name is unknown.
const LinkModel* RobotModel::getLinkModel(const std::string& name) const
{
  std::map<std::string, int>::const_iterator it = link_index_.find(name);
  return it == link_index_.end() ? nullptr : &links_[static_cast<std::size_t>(it->second)];
}

const JointModelGroup* RobotModel::getJointModelGroup(const std::string& group) const
{
  for (const JointModelGroup& g : groups_)
  {
    if (g.name_ == group)
    {
      return &g;
    }
  }
  return nullptr;
}

std::vector<std::string> RobotModel::getJointModelGroupNames() const
{
  std::vector<std::string> names;
  for (const JointModelGroup& g : groups_)
  {
    names.push_back(g.name_);
  }
  return names;
}

// The model is filled through a non-const pointer and handed out as const on success. The steps
// below depend on each other's results, so their order must stay.
RobotModelConstPtr RobotModel::load(const std::string& urdf_xml, const std::string& srdf_xml, std::string& error)
{
  urdf::Model urdf;
  if (urdf_xml.empty() || !urdf.initString(urdf_xml))
  {
    error = "the URDF could not be parsed";
    return RobotModelConstPtr();
  }
  RobotModelPtr model(new RobotModel());
  model->name_ = urdf.getName();

  // Tree order: a depth-first walk from the root, children in the order the URDF lists them
  std::vector<urdf::LinkConstSharedPtr> stack{urdf.getRoot()};
  // Each link is registered when it is popped, and its children are pushed only after that.
  // Parents therefore have lower indices than their children, which the lookups below and the
  // group code rely on.
  while (!stack.empty())
  {
    urdf::LinkConstSharedPtr link = stack.back();
    stack.pop_back();
    LinkModel lm;
    lm.name = link->name;
    lm.index = static_cast<int>(model->links_.size());
    if (link->parent_joint)
    {
      const urdf::Joint& uj = *link->parent_joint;
      JointModel jm;
      jm.name = uj.name;
      // at() finds the parent because it was popped and registered before this link was pushed.
      jm.parent_link = model->link_index_.at(uj.parent_link_name);
      jm.child_link = lm.index;
      jm.origin = toAffine(uj.parent_to_joint_origin_transform);
      jm.axis = Eigen::Vector3d(uj.axis.x, uj.axis.y, uj.axis.z);
      switch (uj.type)
      {
        case urdf::Joint::FIXED:
          jm.type = JointModel::FIXED;
          break;
        case urdf::Joint::REVOLUTE:
          jm.type = JointModel::REVOLUTE;
          break;
        case urdf::Joint::CONTINUOUS:
          jm.type = JointModel::CONTINUOUS;
          break;
        case urdf::Joint::PRISMATIC:
          jm.type = JointModel::PRISMATIC;
          break;
        default:
          error = "joint '" + uj.name + "' has a type other than fixed, revolute, continuous or prismatic";
          return RobotModelConstPtr();
      }
      if (jm.type != JointModel::FIXED)
      {
        // Tested before normalize(), which could not give a usable direction for a vector of
        // almost no length. A longer axis is just scaled: (0, 0, 2) becomes (0, 0, 1).
        if (jm.axis.norm() < 1e-9)
        {
          error = "joint '" + uj.name + "' has a zero axis";
          return RobotModelConstPtr();
        }
        jm.axis.normalize();
        jm.bounds.position_bounded = jm.type != JointModel::CONTINUOUS;
        if (jm.bounds.position_bounded)
        {
          // Written as a negated comparison so that a NaN limit is refused as well as a lower
          // limit above the upper one. Equal limits pass.
          if (!uj.limits || !(uj.limits->lower <= uj.limits->upper))
          {
            error = "joint '" + uj.name + "' has no valid position limits";
            return RobotModelConstPtr();
          }
          jm.bounds.min_position = uj.limits->lower;
          jm.bounds.max_position = uj.limits->upper;
        }
        else
        {
          // Nominal range only: position_bounded is false here, so satisfiesPositionBounds does
          // not apply these values.
          jm.bounds.min_position = -M_PI;
          jm.bounds.max_position = M_PI;
        }
        // A missing limit and a velocity of zero or less both fall back to the default.
        jm.bounds.max_velocity = (uj.limits && uj.limits->velocity > 0.0) ? uj.limits->velocity : DEFAULT_MAX_VELOCITY;
        // The index is the array size before the push. Names, bounds and default positions each
        // grow by one here, so one index fits all three; fixed joints add nothing.
        jm.variable_index = static_cast<int>(model->variable_names_.size());
        model->variable_names_.push_back(jm.name);
        model->variable_index_[jm.name] = jm.variable_index;
        model->variable_bounds_.push_back(jm.bounds);
        // The default is the value nearest zero within the bounds: limits of 0.5 to 2 give 0.5, -2
        // to -1 give -1, and -1 to 1 give 0.
        model->default_positions_.push_back(std::min(std::max(0.0, jm.bounds.min_position), jm.bounds.max_position));
      }
      lm.parent_joint = static_cast<int>(model->joints_.size());
      lm.parent_link = jm.parent_link;
      model->joints_.push_back(jm);
    }
    for (const urdf::CollisionSharedPtr& c : link->collision_array)
    {
      // Skipped before either push, so shapes and shape_poses keep matching indices.
      if (!c || !c->geometry)
      {
        continue;
      }
      shapes::ShapeConstPtr shape = toShape(*c->geometry, error);
      if (!shape)
      {
        error = "link '" + link->name + "': " + error;
        return RobotModelConstPtr();
      }
      lm.shapes.push_back(shape);
      lm.shape_poses.push_back(toAffine(c->origin));
    }
    model->link_index_[lm.name] = lm.index;
    model->link_names_.push_back(lm.name);
    model->links_.push_back(lm);
    // The stack hands back the last push first, so children A, B, C are pushed as C, B, A and A is
    // visited first, with its whole subtree before B.
    for (auto it = link->child_links.rbegin(); it != link->child_links.rend(); ++it)
    {
      stack.push_back(*it);
    }
  }

  tinyxml2::XMLDocument doc;
  if (doc.Parse(srdf_xml.c_str(), srdf_xml.size()) != tinyxml2::XML_SUCCESS || !doc.FirstChildElement("robot"))
  {
    error = "the SRDF could not be parsed";
    return RobotModelConstPtr();
  }
  const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
  for (const tinyxml2::XMLElement* g = robot->FirstChildElement("group"); g; g = g->NextSiblingElement("group"))
  {
    JointModelGroup group;
    group.name_ = attr(g, "name");
    const tinyxml2::XMLElement* chain = g->FirstChildElement("chain");
    if (group.name_.empty() || !chain)
    {
      error = "SRDF group '" + group.name_ + "' must have a name and a chain";
      return RobotModelConstPtr();
    }
    group.base_link_ = attr(chain, "base_link");
    group.tip_link_ = attr(chain, "tip_link");
    const LinkModel* base = model->getLinkModel(group.base_link_);
    const LinkModel* tip = model->getLinkModel(group.tip_link_);
    if (!base || !tip)
    {
      error = "SRDF group '" + group.name_ + "' names an unknown base or tip link";
      return RobotModelConstPtr();
    }
    std::vector<int> chain_links;
    // Walks from the tip up through the parents. With base 0 and links 1, 2, 3 in a row below it,
    // tip 3 collects 3, 2, 1, which the reverse below turns into 1, 2, 3. The base link itself is
    // left out, and so is the joint that carries it.
    for (int l = tip->index; l != base->index; l = model->links_[static_cast<std::size_t>(l)].parent_link)
    {
      // Must come before the loop's step, which uses l as an index; a negative value means the
      // walk has gone past the root without meeting the base.
      if (l < 0)
      {
        error = "SRDF group '" + group.name_ + "': the tip link is not below the base link";
        return RobotModelConstPtr();
      }
      chain_links.push_back(l);
    }
    std::reverse(chain_links.begin(), chain_links.end());
    std::set<int> member;
    for (int l : chain_links)
    {
      const JointModel& j =
          model->joints_[static_cast<std::size_t>(model->links_[static_cast<std::size_t>(l)].parent_joint)];
      // Fixed joints in the chain have no variable, so the group's variables list just the movable
      // ones, from base to tip.
      if (j.variable_index >= 0)
      {
        group.variable_names_.push_back(j.name);
        group.variable_indices_.push_back(j.variable_index);
      }
      member.insert(l);
    }
    // Links hanging on the chain by fixed joints (tool frames) move with it too
    for (const LinkModel& l : model->links_)
    {
      // One pass is enough for several fixed joints in a row, because parents come before children
      // in links_: a flange added here is already a member when the tool frame below it is tested.
      // Links fixed to the base are not added, as the base is no member.
      if (l.parent_joint >= 0 && member.count(l.parent_link) &&
          model->joints_[static_cast<std::size_t>(l.parent_joint)].type == JointModel::FIXED)
      {
        member.insert(l.index);
      }
    }
    // Going through links_ again gives the names in tree order, whichever way a link became a
    // member.
    for (const LinkModel& l : model->links_)
    {
      if (member.count(l.index))
      {
        group.link_names_.push_back(l.name);
      }
    }
    // Stands unless an end_effector element below names this group as its parent_group.
    group.end_effector_link_ = group.tip_link_;
    model->groups_.push_back(group);
  }
  for (const tinyxml2::XMLElement* e = robot->FirstChildElement("end_effector"); e;
       e = e->NextSiblingElement("end_effector"))
  {
    for (JointModelGroup& g : model->groups_)
    {
      if (g.name_ == attr(e, "parent_group"))
      {
        if (!model->hasLinkModel(attr(e, "parent_link")))
        {
          error = std::string("SRDF end effector '") + attr(e, "name") + "' names an unknown parent link";
          return RobotModelConstPtr();
        }
        g.end_effector_link_ = attr(e, "parent_link");
      }
    }
  }
  for (const tinyxml2::XMLElement* s = robot->FirstChildElement("group_state"); s;
       s = s->NextSiblingElement("group_state"))
  {
    JointModelGroup* group = nullptr;
    for (JointModelGroup& g : model->groups_)
    {
      if (g.name_ == attr(s, "group"))
      {
        // This pointer into groups_ stays valid because no group is added after the group loop has
        // ended.
        group = &g;
      }
    }
    const std::string name = attr(s, "name");
    if (!group || name.empty())
    {
      error = "SRDF group state '" + name + "' names an unknown group";
      return RobotModelConstPtr();
    }
    std::map<std::string, double> values;
    for (const tinyxml2::XMLElement* j = s->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint"))
    {
      const std::string joint = attr(j, "name");
      double value = 0.0;
      // The value must parse as a number and be finite; one bad joint rejects the whole model, not
      // just this state.
      if (!model->hasVariable(joint) || j->QueryDoubleAttribute("value", &value) != tinyxml2::XML_SUCCESS ||
          !std::isfinite(value))
      {
        error = "SRDF group state '" + name + "': bad joint '" + joint + "'";
        return RobotModelConstPtr();
      }
      values[joint] = value;
    }
    group->state_names_.push_back(name);
    group->state_values_.push_back(values);
  }
  for (const tinyxml2::XMLElement* d = robot->FirstChildElement("disable_collisions"); d;
       d = d->NextSiblingElement("disable_collisions"))
  {
    const std::string a = attr(d, "link1");
    const std::string b = attr(d, "link2");
    // Both names must be known links, so a misspelt one fails the load instead of leaving a pair
    // that matches nothing.
    if (!model->hasLinkModel(a) || !model->hasLinkModel(b))
    {
      error = "SRDF disabled collision pair names an unknown link: '" + a + "', '" + b + "'";
      return RobotModelConstPtr();
    }
    model->disabled_pairs_.push_back(std::make_pair(a, b));
  }
  return model;
}
}  // namespace core
}  // namespace moveit
