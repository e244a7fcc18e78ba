/*
 * Solves forward and inverse kinematics for one serial chain of joints with KDL. The constructor
 * turns the joints between the group's base and tip into a KDL chain with matching names and
 * limits, and the queries afterwards just read that shared data. A search works in the base link's
 * frame: it runs a damped least squares solve from the seed, then from random values, turns the
 * result towards the seed and offers it to the caller's test. Links fixed below the tip are served
 * through stored offsets. Where the group does not fit the chain, the object still exists but its
 * queries refuse.
 */
#include <moveit/kinematics/chain_kinematics.h>

#include <chrono>
#include <cmath>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/frames.hpp>
#include <kdl/jacobian.hpp>
#include <kdl/jntarray.hpp>
#include <random>

namespace kinematics
{
using moveit::core::JointModel;
using moveit::core::LinkModel;
using moveit::core::VariableBounds;

namespace
{
const unsigned int MAX_ITERATIONS = 200;
// Largest joint change of one iteration [rad]: keeps the linearisation honest far from the target
const double MAX_STEP = 0.6;

KDL::Frame toKDL(const Eigen::Affine3d& t)
{
  // rotation() extracts the pure rotation of an affine transform, so a scale in the input does not
  // reach KDL. KDL::Rotation takes its nine numbers row by row.
  const Eigen::Matrix3d r = t.rotation();
  return KDL::Frame(KDL::Rotation(r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2)),
                    KDL::Vector(t.translation().x(), t.translation().y(), t.translation().z()));
}

Eigen::Affine3d toEigen(const KDL::Frame& f)
{
  Eigen::Affine3d t = Eigen::Affine3d::Identity();
  for (int i = 0; i < 3; ++i)
  {
    t.translation()(i) = f.p(i);
    for (int j = 0; j < 3; ++j)
    {
      t.linear()(i, j) = f.M(i, j);
    }
  }
  return t;
}

std::mt19937& engine()
{
  // One generator per thread lets searches run side by side without a lock. It is seeded from
  // random_device, so two runs may restart from different values and end in different solutions.
  thread_local std::mt19937 e{std::random_device{}()};
  return e;
}
}  // namespace

struct ChainKinematics::Impl
{
  moveit::core::RobotModelConstPtr model;
  std::string group;
  bool valid = false;
  // joint_names, bounds and revolute run in parallel: index i means the same joint in each, and
  // the same entry of a value vector. They are filled together in the constructor and must stay
  // so.
  std::vector<std::string> joint_names;
  std::vector<VariableBounds> bounds;
  std::vector<bool> revolute;
  std::string base_link;
  std::string tip_link;
  KDL::Chain chain;
  // Links fixed below the tip and their pose in the tip frame
  std::map<std::string, Eigen::Affine3d, std::less<std::string>,
           Eigen::aligned_allocator<std::pair<const std::string, Eigen::Affine3d>>>
      tip_offsets;

  void toKDL(const std::vector<double>& values, KDL::JntArray& q) const
  {
    q.resize(static_cast<unsigned int>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
    {
      q(static_cast<unsigned int>(i)) = values[i];
    }
  }

  // Moves each revolute joint by whole turns as close to the seed as its limits allow; false when a value
  // cannot be brought within the limits
  bool normalise(std::vector<double>& q, const std::vector<double>& seed) const
  {
    for (std::size_t i = 0; i < q.size(); ++i)
    {
      const VariableBounds& b = bounds[i];
      if (revolute[i])
      {
        // Whole turns leave the pose of a revolute joint unchanged. With seed 3.0 and q -3.0, 6.0
        // / 6.283 rounds to one turn and q becomes 3.283; under a maximum of 3.14 the loop below
        // takes that turn back, to -3.0.
        const double turns = std::round((seed[i] - q[i]) / (2.0 * M_PI));
        q[i] += turns * 2.0 * M_PI;
        while (b.position_bounded && q[i] > b.max_position)
        {
          q[i] -= 2.0 * M_PI;
        }
        // Where the range is narrower than a turn, this can lift the value above the maximum
        // again: for limits -1 to 1, 2.0 goes to -4.283 and back to 2.0, which the check below
        // then refuses.
        while (b.position_bounded && q[i] < b.min_position)
        {
          q[i] += 2.0 * M_PI;
        }
      }
      // The slack of 1e-12 forgives the rounding left by adding turns; the clamp that follows
      // brings such a value exactly onto its limit.
      if (b.position_bounded && (q[i] < b.min_position - 1e-12 || q[i] > b.max_position + 1e-12))
      {
        return false;
      }
      if (b.position_bounded)
      {
        q[i] = std::min(std::max(q[i], b.min_position), b.max_position);
      }
    }
    return true;
  }

  // Damped least squares (Levenberg-Marquardt) from one seed, clamping to the limits at each step; the chain ends in
  // the frame that is solved for
  bool solve(const KDL::Chain& tool_chain, const KDL::Frame& target, std::vector<double>& q,
             const IKOptions& options) const
  {
    KDL::ChainFkSolverPos_recursive fk(tool_chain);
    KDL::ChainJntToJacSolver jac_solver(tool_chain);
    // The fixed tool segment adds no joint, so n equals the size of q and of bounds. canSolveFor
    // has made sure that it is not zero, which maxCoeff below needs.
    const unsigned int n = tool_chain.getNrOfJoints();
    KDL::JntArray jq(n);
    KDL::Jacobian jac(n);
    KDL::Frame f;
    double lambda = 1e-3;
    // Residual from the pose at the given values to the target: three entries of translation, then
    // three of rotation, expressed in the chain's base frame like the rows of KDL's Jacobian. It
    // overwrites jq and f, which is why jq is filled anew before the Jacobian.
    auto error = [&](const std::vector<double>& values, Eigen::Matrix<double, 6, 1>& e)
    {
      toKDL(values, jq);
      fk.JntToCart(jq, f);
      const KDL::Twist d = KDL::diff(f, target);
      for (int i = 0; i < 6; ++i)
      {
        e(i) = d(i);
      }
      if (options.ignore_position)
      {
        e.head<3>().setZero();
      }
      if (options.ignore_orientation)
      {
        e.tail<3>().setZero();
      }
    };
    const bool limited = !options.ignore_limits;
    // The start must lie within the limits, since each later step is measured against its error.
    for (unsigned int i = 0; i < n; ++i)
    {
      if (limited && bounds[i].position_bounded)
      {
        q[i] = std::min(std::max(q[i], bounds[i].min_position), bounds[i].max_position);
      }
    }
    Eigen::Matrix<double, 6, 1> e;
    error(q, e);
    double err = e.squaredNorm();
    for (unsigned int it = 0; it < MAX_ITERATIONS; ++it)
    {
      // Tested before a step is made, so a seed that already meets the target comes back without
      // iterating. An ignored part has a zero residual and passes at once.
      if (e.head<3>().norm() <= options.position_tolerance && e.tail<3>().norm() <= options.orientation_tolerance)
      {
        return true;
      }
      toKDL(q, jq);
      jac_solver.JntToJac(jq, jac);
      Eigen::MatrixXd j = jac.data;
      // A zero residual alone would ask for no motion in the ignored directions. Clearing the rows
      // as well leaves the joints free to move there.
      if (options.ignore_position)
      {
        j.topRows(3).setZero();
      }
      if (options.ignore_orientation)
      {
        j.bottomRows(3).setZero();
      }
      // The damping keeps this 6x6 matrix invertible when the Jacobian has less than full rank:
      // near a singularity, with fewer than six joints, or with rows cleared above.
      const Eigen::MatrixXd jjt = j * j.transpose() + lambda * Eigen::MatrixXd::Identity(6, 6);
      Eigen::VectorXd dq = j.transpose() * jjt.ldlt().solve(e);
      const double step = dq.cwiseAbs().maxCoeff();
      if (step > MAX_STEP)
      {
        // Scales the whole vector to keep its direction: a largest change of 1.5 gives the factor
        // 0.4, so another joint's 0.5 becomes 0.2. A prismatic joint is capped by the same number
        // in its own unit.
        dq *= MAX_STEP / step;
      }
      std::vector<double> candidate(q);
      for (unsigned int i = 0; i < n; ++i)
      {
        candidate[i] += dq(i);
        if (limited && bounds[i].position_bounded)
        {
          candidate[i] = std::min(std::max(candidate[i], bounds[i].min_position), bounds[i].max_position);
        }
      }
      Eigen::Matrix<double, 6, 1> ce;
      error(candidate, ce);
      const double cerr = ce.squaredNorm();
      // A step is kept only when it lowers the error; less damping then brings the next one closer
      // to Gauss-Newton. An error that is not a number fails this comparison and counts as a
      // rejected step.
      if (cerr < err)
      {
        q = candidate;
        e = ce;
        err = cerr;
        lambda = std::max(lambda * 0.3, 1e-9);
      }
      else
      {
        // More damping shortens the next try from the same q. From the initial 1e-3, six
        // rejections in a row reach about 262 and the seventh about 2097, which ends the solve.
        lambda *= 8.0;
        if (lambda > 1e3)
        {
          return false;  // stuck at a limit or in a local minimum
        }
      }
    }
    return false;
  }
};

ChainKinematics::ChainKinematics(const moveit::core::RobotModelConstPtr& model, const std::string& group)
    : impl_(new Impl)
{
  impl_->model = model;
  impl_->group = group;
  const moveit::core::JointModelGroup* g = model->getJointModelGroup(group);
  if (!g)
  {
    return;
  }
  impl_->base_link = g->getBaseLinkName();
  impl_->tip_link = g->getTipLinkName();
  std::vector<const LinkModel*> links;
  // Walks up from the tip and inserts at the front, so links run from base to tip. The base link
  // itself is left out, as the chain starts in its frame.
  for (const LinkModel* l = model->getLinkModel(impl_->tip_link); l && l->name != impl_->base_link;
       l = l->parent_link >= 0 ? &model->getLinkModels()[static_cast<std::size_t>(l->parent_link)] : nullptr)
  {
    links.insert(links.begin(), l);
  }
  for (const LinkModel* l : links)
  {
    const JointModel& j = model->getJointModels()[static_cast<std::size_t>(l->parent_joint)];
    const KDL::Frame origin = toKDL(j.origin);
    // KDL wants the axis in the frame of the segment's parent, while the model gives it in the
    // joint's own frame.
    const KDL::Vector axis = origin.M * KDL::Vector(j.axis.x(), j.axis.y(), j.axis.z());
    KDL::Joint kj(j.name, KDL::Joint::None);
    if (j.type == JointModel::REVOLUTE || j.type == JointModel::CONTINUOUS)
    {
      kj = KDL::Joint(j.name, origin.p, axis, KDL::Joint::RotAxis);
    }
    else if (j.type == JointModel::PRISMATIC)
    {
      kj = KDL::Joint(j.name, origin.p, axis, KDL::Joint::TransAxis);
    }
    // The origin is the segment's end pose at joint value zero; a joint left as None contributes
    // just this fixed transform.
    impl_->chain.addSegment(KDL::Segment(l->name, kj, origin));
    if (j.variable_index >= 0)
    {
      impl_->joint_names.push_back(j.name);
      impl_->bounds.push_back(j.bounds);
      impl_->revolute.push_back(j.type != JointModel::PRISMATIC);
    }
  }
  // Tool frames: links below the tip connected through fixed joints only
  impl_->tip_offsets[impl_->tip_link] = Eigen::Affine3d::Identity();
  // A single pass finds a link only if its parent was entered earlier, so it relies on parents
  // standing before their children in the model's list.
  for (const LinkModel& l : model->getLinkModels())
  {
    if (l.parent_joint < 0)
    {
      continue;
    }
    const JointModel& j = model->getJointModels()[static_cast<std::size_t>(l.parent_joint)];
    const std::string& parent = model->getLinkModels()[static_cast<std::size_t>(l.parent_link)].name;
    auto it = impl_->tip_offsets.find(parent);
    if (j.type == JointModel::FIXED && it != impl_->tip_offsets.end())
    {
      impl_->tip_offsets[l.name] = it->second * j.origin;
    }
  }
  // Equal names in equal order let callers pass values in the group's variable order straight to
  // the chain.
  impl_->valid = !impl_->joint_names.empty() && impl_->joint_names == g->getVariableNames();
}

ChainKinematics::~ChainKinematics() = default;

bool ChainKinematics::isValid() const
{
  return impl_->valid;
}

const std::string& ChainKinematics::getGroupName() const
{
  return impl_->group;
}

const std::vector<std::string>& ChainKinematics::getJointNames() const
{
  return impl_->joint_names;
}

bool ChainKinematics::canSolveFor(const std::string& link) const
{
  return impl_->valid && impl_->tip_offsets.count(link) > 0;
}

bool ChainKinematics::getPositionFK(const moveit::core::RobotState& state, const std::vector<double>& values,
                                    const std::string& link, Eigen::Affine3d& pose) const
{
  if (!canSolveFor(link) || values.size() != impl_->joint_names.size())
  {
    return false;
  }
  KDL::ChainFkSolverPos_recursive fk(impl_->chain);
  KDL::JntArray q;
  impl_->toKDL(values, q);
  KDL::Frame f;
  if (fk.JntToCart(q, f) < 0)
  {
    return false;
  }
  // Base link in the global frame, tip in the base link, link in the tip. at() cannot throw here,
  // because canSolveFor has found the entry.
  pose = state.getGlobalLinkTransform(impl_->base_link) * toEigen(f) * impl_->tip_offsets.at(link);
  return true;
}

bool ChainKinematics::searchPositionIK(const moveit::core::RobotState& state, const std::string& link,
                                       const Eigen::Affine3d& target, const std::vector<double>& seed,
                                       std::vector<double>& solution, const IKOptions& options,
                                       const std::function<bool(const std::vector<double>&)>& accept) const
{
  if (!canSolveFor(link) || seed.size() != impl_->joint_names.size())
  {
    return false;
  }
  // The frame solved for sits at the link's target point with the link's orientation, fixed below the tip. Solving
  // for the tip instead at the target moved back by the point's offset is right only where the orientation is kept:
  // with any orientation allowed, that offset turns with the link.
  KDL::Chain tool_chain = impl_->chain;
  const Eigen::Affine3d point_in_tip = impl_->tip_offsets.at(link) * Eigen::Translation3d(options.target_point);
  tool_chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), toKDL(point_in_tip)));
  const KDL::Frame goal = toKDL(state.getGlobalLinkTransform(impl_->base_link).inverse() * target);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned int attempt = 0; attempt <= options.random_restarts; ++attempt)
  {
    // The clock is read between attempts: the seed is tried whatever the timeout, and a running
    // solve is not interrupted.
    if (attempt > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > options.timeout)
    {
      break;
    }
    std::vector<double> q = attempt == 0 ? seed : randomValues();
    // The order matters: accept must see the values that would be returned, after their turns have
    // been settled. A refusal leads to the next attempt, and solution stays untouched until one
    // passes.
    if (impl_->solve(tool_chain, goal, q, options) && (options.ignore_limits || impl_->normalise(q, seed)) &&
        (!accept || accept(q)))
    {
      solution = q;
      return true;
    }
  }
  return false;
}

bool ChainKinematics::wrapTowards(std::vector<double>& values, const std::vector<double>& reference) const
{
  // Works in place, so after a false some of the values may already have been turned.
  return values.size() == impl_->joint_names.size() && reference.size() == values.size() &&
         impl_->normalise(values, reference);
}

std::vector<double> ChainKinematics::randomValues() const
{
  std::vector<double> q;
  for (const VariableBounds& b : impl_->bounds)
  {
    // Drawn in the order of joint_names, so the result can serve directly as a start for solve.
    std::uniform_real_distribution<double> dist(b.min_position, b.max_position);
    q.push_back(dist(engine()));
  }
  return q;
}
}  // namespace kinematics
