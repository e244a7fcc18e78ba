/*
 * Turns a motion request into a timed joint trajectory. ArmPlanner::plan() checks the start state,
 * converts the goal sets into joint configurations, tries a straight joint-space motion to them
 * from the nearest on, falls back on an RRTConnect search with shortcutting, and finally times the
 * waypoints. The stages report through a Verdict, whose code and reason end up in the response,
 * and share one Deadline that carries both the planning time and the caller's stop request.
 * Collision tests write joint values into a RobotState local to the call, while Impl holds what
 * concurrent calls share. World objects and the frame resolver therefore have to be set while no
 * plan() is running.
 */
#include <moveit/kinematics/chain_kinematics.h>
#include <moveit/planning/arm_planner.h>
#include <moveit/robot_state/conversions.h>
#include <moveit_msgs/MoveItErrorCodes.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/goals/GoalStates.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/geometric/PathGeometric.h>
#include <ompl/geometric/PathSimplifier.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/util/Console.h>
#include <ros/console.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>

namespace planning
{
namespace ob = ompl::base;
namespace og = ompl::geometric;
using moveit::core::RobotState;
using moveit::core::VariableBounds;
typedef moveit_msgs::MoveItErrorCodes Codes;
// One value per moving joint of a group, in the order of the group's getVariableNames(). Bounds
// vectors made by groupBounds() use the same order, so one index serves both.
typedef std::vector<double> Config;
// Steady, so that an adjustment of the system time neither shortens nor extends a request's
// deadline.
typedef std::chrono::steady_clock Clock;

namespace
{
double seconds(Clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

std::string pairText(const collision_detection::CollisionResult& r)
{
  return "'" + r.first + "' and '" + r.second + "'";
}

// Execution time of the straight motion at full speed: what "nearest" means for a goal configuration
double travelTime(const Config& a, const Config& b, const std::vector<VariableBounds>& bounds)
{
  // Requires a, b and bounds of equal size. Velocity scaling is left out because it would stretch
  // the times alike and leave the order of the goals unchanged.
  double t = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    // The joints move together, so the slowest one decides: differences of 1.0 and 0.5 rad at
    // limits of 2.0 and 0.5 rad/s take 0.5 s and 1.0 s, and the result is 1.0 s.
    t = std::max(t, std::abs(a[i] - b[i]) / bounds[i].max_velocity);
  }
  return t;
}

std::string configText(const Config& q)
{
  std::ostringstream s;
  s << "(";
  for (std::size_t i = 0; i < q.size(); ++i)
  {
    s << (i ? ", " : "") << q[i];
  }
  s << ")";
  return s.str();
}

// Outcome of one stage of a request
struct Verdict
{
  // A default-constructed Verdict means success, so stages end with "return Verdict()" and plan()
  // can use one as "no failure seen so far".
  int code = Codes::SUCCESS;
  std::string why;
  bool ok() const
  {
    return code == Codes::SUCCESS;
  }
  static Verdict fail(int code, const std::string& why)
  {
    Verdict v;
    v.code = code;
    v.why = why;
    return v;
  }
};

// When a request's work must end: its planning time is up, or its caller asks it to stop
struct Deadline
{
  Clock::time_point at;
  // Optional: an empty function means that the caller cannot stop the work, and stopped() then
  // stays false.
  std::function<bool()> stop;

  bool stopped() const
  {
    return stop && stop();
  }
  bool passed() const
  {
    return Clock::now() >= at || stopped();
  }
  // Zero once a stop was asked for, whatever time remains, and negative when the time is up.
  // Callers test for <= 0 or clamp the value before passing it on as a wait.
  double secondsLeft() const
  {
    return stopped() ? 0.0 : seconds(at - Clock::now());
  }
};
}  // namespace

// The const methods copy the start state into a local "work" state or are handed one by their
// caller. This is what lets several plan() calls use one Impl at once, so no scratch data may
// become a member.
struct ArmPlanner::Impl
{
  moveit::core::RobotModelConstPtr model;
  PlannerSettings settings;
  collision_detection::CollisionChecker checker;
  WaitingFrameResolver resolver;
  std::map<std::string, std::shared_ptr<kinematics::ChainKinematics>> kinematics;

  Impl(const moveit::core::RobotModelConstPtr& m, const PlannerSettings& s) : model(m), settings(s), checker(m)
  {
    // The solvers are made here for every group of the model. Planning then just looks them up
    // with at(), which cannot miss for a group taken from this model and never inserts into the
    // shared map.
    for (const std::string& g : m->getJointModelGroupNames())
    {
      kinematics[g] = std::make_shared<kinematics::ChainKinematics>(m, g);
    }
  }

  std::vector<VariableBounds> groupBounds(const moveit::core::JointModelGroup& group) const
  {
    std::vector<VariableBounds> bounds;
    for (int index : group.getVariableIndexList())
    {
      bounds.push_back(model->getVariableBounds(static_cast<std::size_t>(index)));
    }
    return bounds;
  }

  // Overwrites the group's joints in work and leaves them at q. The other joints and the attached
  // bodies keep the values that work was copied with, so they take part in the check as they were
  // at the start.
  bool valid(RobotState& work, const std::string& group, const Config& q,
             collision_detection::CollisionResult* result = nullptr) const
  {
    work.setJointGroupPositions(group, q);
    return !checker.isColliding(work, result);
  }

  // Straight segment, checked at the resolution in bisection order so that a collision is found early. Once the
  // deadline (when given) has passed it counts as blocked: its caller tells the two apart.
  bool motionValid(RobotState& work, const std::string& group, const Config& a, const Config& b,
                   const Deadline* deadline = nullptr) const
  {
    // The joint that moves farthest sets the number of steps, so no joint moves more than
    // check_resolution between neighbouring samples. At 0.01 rad, joints moving 0.25 and 0.1 rad
    // give 25 steps.
    double span = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
      span = std::max(span, std::abs(b[i] - a[i]));
    }
    const unsigned int steps = static_cast<unsigned int>(std::ceil(span / settings.check_resolution));
    // The end point is tested here and the inner samples below, but a is not tested at all: the
    // caller must know it to be collision-free. With a equal to b, steps is 0 and this is the one
    // check made.
    if (!valid(work, group, b))
    {
      return false;
    }
    Config q(a.size());
    // Used as a queue that grows while it is walked by index, which makes the bisection
    // breadth-first: coarse samples over the whole segment come before fine ones. For 8 steps the
    // samples are 4, 2, 6, 1, 3, 5, 7. Indices are needed here because emplace_back may reallocate
    // the vector and would invalidate iterators and references.
    std::vector<std::pair<unsigned int, unsigned int>> intervals{{0, steps}};
    for (std::size_t k = 0; k < intervals.size(); ++k)
    {
      const unsigned int lo = intervals[k].first;
      const unsigned int hi = intervals[k].second;
      // Neighbouring samples have nothing between them. Since both halves of a split are shorter
      // than the whole, the queue runs dry.
      if (hi - lo < 2)
      {
        continue;
      }
      const unsigned int mid = (lo + hi) / 2;
      const double f = static_cast<double>(mid) / steps;
      for (std::size_t i = 0; i < a.size(); ++i)
      {
        q[i] = a[i] + f * (b[i] - a[i]);
      }
      if ((deadline && deadline->passed()) || !valid(work, group, q))
      {
        return false;
      }
      intervals.emplace_back(lo, mid);
      intervals.emplace_back(mid, hi);
    }
    return true;
  }

  // Applies the joint constraints of a goal set to q, which must come in with the start's values
  // at the group's size. Joints that are not named keep their start value and get an infinite
  // range in lo and hi, so the later range tests let any value of theirs pass. For a pose goal, q
  // becomes the first seed and lo/hi filter the solutions.
  Verdict jointTargets(const moveit_msgs::Constraints& goal, const moveit::core::JointModelGroup& group, Config& q,
                       Config& lo, Config& hi) const
  {
    const std::vector<std::string>& names = group.getVariableNames();
    lo.assign(q.size(), -INFINITY);
    hi.assign(q.size(), INFINITY);
    for (const moveit_msgs::JointConstraint& jc : goal.joint_constraints)
    {
      // An unknown name makes find() return end(), whose distance from begin() is names.size():
      // the test below relies on that.
      const std::size_t i = std::find(names.begin(), names.end(), jc.joint_name) - names.begin();
      if (i == names.size())
      {
        return Verdict::fail(Codes::INVALID_GOAL_CONSTRAINTS,
                             "goal joint '" + jc.joint_name + "' is not a joint of group '" + group.getName() + "'");
      }
      if (!std::isfinite(jc.position) || !std::isfinite(jc.tolerance_above) || !std::isfinite(jc.tolerance_below) ||
          jc.tolerance_above < 0.0 || jc.tolerance_below < 0.0)
      {
        std::ostringstream s;
        s << "goal of joint '" << jc.joint_name << "' is not a finite value with tolerances >= 0 (value " << jc.position
          << ", tolerances -" << jc.tolerance_below << " +" << jc.tolerance_above << ")";
        return Verdict::fail(Codes::INVALID_GOAL_CONSTRAINTS, s.str());
      }
      const VariableBounds& b = model->getVariableBounds(jc.joint_name);
      // The goal range is cut to the joint's limits, so a target beyond a limit is accepted when
      // its tolerance reaches back inside. With a limit of 2.95, a goal of 3.0 with tolerances of
      // 0.1 gives [2.9, 2.95], and one with tolerances of 0.01 is refused.
      const double low = std::max(jc.position - jc.tolerance_below, b.min_position);
      const double high = std::min(jc.position + jc.tolerance_above, b.max_position);
      if (low > high)
      {
        std::ostringstream s;
        s << "goal of joint '" << jc.joint_name << "' (" << jc.position << ") is out of its limits [" << b.min_position
          << ", " << b.max_position << "]";
        return Verdict::fail(Codes::INVALID_GOAL_CONSTRAINTS, s.str());
      }
      // A joint named again in the goal set must meet every range given for it
      if (low > hi[i] || high < lo[i])
      {
        std::ostringstream s;
        s << "goal of joint '" << jc.joint_name << "' is given more than once, with ranges that do not meet ([" << lo[i]
          << ", " << hi[i] << "] and [" << low << ", " << high << "])";
        return Verdict::fail(Codes::INVALID_GOAL_CONSTRAINTS, s.str());
      }
      // Repeated constraints are intersected, and the latest position is clamped into what
      // remains. Ranges [0.1, 0.5] and then [0.3, 0.9] around 0.6 leave [0.3, 0.5] and a target of
      // 0.5. On the first mention of a joint the infinite bounds leave the new range as it is.
      lo[i] = std::max(lo[i], low);
      hi[i] = std::min(hi[i], high);
      q[i] = std::min(std::max(jc.position, lo[i]), hi[i]);
    }
    return Verdict();
  }

  // The goal configurations of one goal set, nearest to the start first; TIMED_OUT when the request's deadline
  // passes before the set was solved
  Verdict goalConfigurations(const moveit_msgs::Constraints& goal, const RobotState& start,
                             const moveit::core::JointModelGroup& group, const Config& q0,
                             const kinematic_constraints::FrameResolver& frames, const Deadline& request_deadline,
                             std::vector<Config>& configs) const
  {
    const std::string& name = group.getName();
    // Starts from q0 so that a goal set naming some of the joints leaves the others where they
    // are.
    Config target(q0);
    Config lo, hi;
    Verdict v = jointTargets(goal, group, target, lo, hi);
    if (!v.ok())
    {
      return v;
    }
    RobotState work(start);
    collision_detection::CollisionResult collision;
    // Without a pose part the target is already a full configuration, and a collision check is all
    // that it still needs. Joint constraints beside a pose part go on to the IK search as ranges
    // instead.
    if (goal.position_constraints.empty() && goal.orientation_constraints.empty())
    {
      if (goal.joint_constraints.empty())
      {
        return Verdict::fail(Codes::INVALID_GOAL_CONSTRAINTS, "a goal set holds no constraint");
      }
      if (!valid(work, name, target, &collision))
      {
        return Verdict::fail(Codes::GOAL_IN_COLLISION,
                             "joint goal " + configText(target) + " is in collision: " + pairText(collision));
      }
      configs.push_back(target);
      return Verdict();
    }
    kinematic_constraints::PoseGoal pose_goal;
    std::string why;
    const int code = kinematic_constraints::readPoseGoal(goal, start, frames, pose_goal, why);
    if (code != Codes::SUCCESS)
    {
      return Verdict::fail(code, why);
    }
    // A reference into the shared solver map, which stays unchanged while planning.
    const kinematics::ChainKinematics& kin = *kinematics.at(name);
    if (!kin.canSolveFor(pose_goal.link))
    {
      return Verdict::fail(Codes::INVALID_LINK_NAME, "link '" + pose_goal.link + "' is not the tip of group '" + name +
                                                         "' or a link fixed to it: no inverse kinematics for it");
    }
    kinematics::IKOptions options;
    // The loop below does the restarting itself, one seed per attempt, so that it can count
    // attempts, keep to both time limits and gather several different solutions.
    options.random_restarts = 0;
    options.ignore_orientation = !pose_goal.has_orientation;
    options.ignore_position = !pose_goal.has_position;
    // The goal's point of the link at the region's centre, in the goal's orientation (when it has one)
    Eigen::Affine3d ik_target = Eigen::Affine3d::Identity();
    ik_target.linear() = pose_goal.orientation.toRotationMatrix();
    if (pose_goal.has_position)
    {
      ik_target.translation() = pose_goal.region_pose.translation();
      options.target_point = pose_goal.offset;
    }
    unsigned int converged = 0;
    unsigned int colliding = 0;
    unsigned int outside = 0;
    std::string outside_why;
    // Filter handed to the IK solver: returning false rejects a solution. The tests run from the
    // cheap range comparison over the pose check to the collision check. The counters and the last
    // reason are captured by reference, because they choose the wording of the failure further
    // down and extend the search when solutions collide.
    auto accept = [&](const Config& q)
    {
      ++converged;
      for (std::size_t i = 0; i < q.size(); ++i)
      {
        // The slack absorbs rounding for solutions that lie exactly on the edge of a range, as
        // happens with zero tolerances.
        if (q[i] < lo[i] - 1e-9 || q[i] > hi[i] + 1e-9)
        {
          ++outside;
          outside_why = "joint '" + group.getVariableNames()[i] + "' outside its goal range";
          return false;
        }
      }
      work.setJointGroupPositions(name, q);
      if (!kinematic_constraints::isSatisfied(pose_goal, work, &outside_why))
      {
        ++outside;
        return false;
      }
      if (checker.isColliding(work, &collision))
      {
        ++colliding;
        return false;
      }
      return true;
    };
    const std::vector<VariableBounds> bounds = groupBounds(group);
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.ik_timeout));
    unsigned int since_first = 0;
    // Solutions that all collide hint at a narrow free region: such goals get more attempts
    auto attempts = [&]() { return colliding > 0 ? settings.ik_attempts * 3 : settings.ik_attempts; };
    // Tells the two clocks apart: true when the request's own time ran out or a stop was asked
    // for, false when just the IK limits ended the search. The first gives TIMED_OUT, the second
    // NO_IK_SOLUTION.
    bool cut_short = false;
    auto in_time = [&]()
    {
      const Clock::time_point now = Clock::now();
      cut_short = now >= request_deadline.at || request_deadline.stopped();
      // With colliding solutions the limit becomes started + 3 * ik_timeout, matching the tripled
      // attempts. Both are evaluated anew before each attempt, so the extension takes effect as
      // soon as the first collision is counted.
      return !cut_short && now < (colliding > 0 ? deadline + 2 * (deadline - started) : deadline);
    };
    // attempts() comes first in the condition: when the attempts are used up, in_time() is not
    // asked again and cut_short keeps the false that let the last attempt run.
    for (unsigned int attempt = 0; attempt < attempts() && in_time(); ++attempt)
    {
      Config solution;
      // The first attempt starts from the start's values with the joint goals applied, which
      // favours a solution close to the start. Later attempts use random seeds to reach other arm
      // configurations.
      const Config seed = attempt == 0 ? target : kin.randomValues();
      if (kin.searchPositionIK(work, pose_goal.link, ik_target, seed, solution, options, accept))
      {
        // Whole turns towards the start, not towards the random seed: the same pose, a shorter way
        Config wrapped(solution);
        // The filter saw the unwrapped values, so the goal ranges must be tested again after the
        // turn. If a wrapped joint leaves its range, the whole solution stays as the solver gave
        // it.
        bool in_range = kin.wrapTowards(wrapped, target);
        for (std::size_t i = 0; in_range && i < wrapped.size(); ++i)
        {
          in_range = wrapped[i] >= lo[i] - 1e-9 && wrapped[i] <= hi[i] + 1e-9;
        }
        if (in_range)
        {
          solution = wrapped;
        }
        // Two solutions count as the same when no joint differs by more than 0.001. Without this
        // test, repeated hits on one solution would fill the quota and leave the path search with
        // a single real goal.
        bool distinct = true;
        for (const Config& c : configs)
        {
          double d = 0.0;
          for (std::size_t i = 0; i < c.size(); ++i)
          {
            d = std::max(d, std::abs(c[i] - solution[i]));
          }
          distinct = distinct && d > 1e-3;
        }
        if (distinct)
        {
          configs.push_back(solution);
        }
      }
      // configs is shared by the goal sets of a request, so results of earlier sets count towards
      // both limits here. since_first is raised on the attempt that finds the first solution as
      // well: with a setting of 4 it reads 1 there, and reaches 5 after four more attempts, which
      // ends the loop.
      if (!configs.empty() &&
          (configs.size() >= settings.ik_solutions || ++since_first > settings.ik_attempts_after_first))
      {
        break;
      }
    }
    // Solutions found before the time ran out are still used; running out of time is a failure of
    // this stage only when there are none.
    if (configs.empty() && cut_short)
    {
      return Verdict::fail(Codes::TIMED_OUT, "the planning time ran out during inverse kinematics");
    }
    if (configs.empty())
    {
      // Where the link would be; a goal of a position only says where its point would be
      const Eigen::Vector3d p = pose_goal.has_orientation ? pose_goal.centre(pose_goal.orientation).translation()
                                                          : Eigen::Vector3d(ik_target.translation());
      std::ostringstream s;
      s << "no collision-free IK solution for '" << pose_goal.link << "'";
      if (!pose_goal.has_orientation && !pose_goal.offset.isZero())
      {
        s << " (its point " << configText({pose_goal.offset.x(), pose_goal.offset.y(), pose_goal.offset.z()})
          << ", in any orientation)";
      }
      else if (!pose_goal.has_orientation)
      {
        s << " (in any orientation)";
      }
      s << " at (" << p.x() << ", " << p.y() << ", " << p.z() << "): ";
      // Collisions are reported ahead of violated goals because a colliding solution had already
      // met the ranges and the pose: it came closest to success. With neither counter raised the
      // solver delivered nothing to judge, and limitDiagnosis() looks for the cause.
      if (colliding > 0)
      {
        s << colliding << " solutions found, all in collision (e.g. " << pairText(collision) << ")";
      }
      else if (outside > 0)
      {
        s << outside << " solutions violate the goal (" << outside_why << ")";
      }
      else
      {
        s << "the "
          << (!pose_goal.has_orientation ? "position"
              : pose_goal.has_position   ? "pose"
                                         : "orientation")
          << " is out of reach within the joint limits"
          << limitDiagnosis(kin, work, pose_goal.link, ik_target, options, bounds, request_deadline);
      }
      return Verdict::fail(Codes::NO_IK_SOLUTION, s.str());
    }
    // Nearest first, which is the order in which plan() tries the straight motions. The sort
    // covers the results of earlier goal sets too, since they are in the same vector.
    std::sort(configs.begin(), configs.end(),
              [&](const Config& a, const Config& b) { return travelTime(q0, a, bounds) < travelTime(q0, b, bounds); });
    return Verdict();
  }

  // Whether the pose is reachable with the joint limits lifted, and which joints then leave their limits
  std::string limitDiagnosis(const kinematics::ChainKinematics& kin, const RobotState& state, const std::string& link,
                             const Eigen::Affine3d& pose, kinematics::IKOptions options,
                             const std::vector<VariableBounds>& bounds, const Deadline& deadline) const
  {
    // This search serves only the error text, so it runs on whatever is left of the request's time
    // and is skipped when nothing is left.
    const double time_left = deadline.secondsLeft();
    if (time_left <= 0.0)
    {
      return " (no time left to tell why)";
    }
    // options is a copy, so these changes do not reach the caller. No filter is passed to the
    // search either: collisions and goal ranges play no part in the question of reach.
    options.ignore_limits = true;
    options.random_restarts = 10;
    options.timeout = std::min(options.timeout, time_left);
    Config solution;
    if (!kin.searchPositionIK(state, link, pose, kin.randomValues(), solution, options))
    {
      return " (beyond the arm's reach)";
    }
    // Of the equivalent values of each joint, the one nearest its range
    std::ostringstream s;
    unsigned int outside = 0;
    s << " (reachable only with";
    for (std::size_t i = 0; i < solution.size(); ++i)
    {
      const VariableBounds& b = bounds[i];
      double v = solution[i];
      const double middle = 0.5 * (b.min_position + b.max_position);
      v += std::round((middle - v) / (2.0 * M_PI)) * 2.0 * M_PI;
      if (b.position_bounded && (v < b.min_position || v > b.max_position))
      {
        s << (outside++ ? "," : "") << " '" << kin.getJointNames()[i] << "' at " << v << ", outside [" << b.min_position
          << ", " << b.max_position << "]";
      }
    }
    s << ")";
    // No joint outside its range means that the solution found here would have been allowed, so
    // the message then blames the search and not the limits.
    return outside > 0 ? s.str() : std::string(" (a solution within the limits exists but was not found)");
  }

  // RRTConnect from q0 to any of the goals; the path (simplified) in path
  Verdict searchPath(const RobotState& start, const moveit::core::JointModelGroup& group, const Config& q0,
                     const std::vector<Config>& goals, const Deadline& deadline, int attempts,
                     std::vector<Config>& path) const
  {
    const std::string& name = group.getName();
    const std::vector<VariableBounds> bounds = groupBounds(group);
    const unsigned int n = static_cast<unsigned int>(q0.size());
    auto space = std::make_shared<ob::RealVectorStateSpace>(n);
    ob::RealVectorBounds ob_bounds(n);
    for (unsigned int i = 0; i < n; ++i)
    {
      ob_bounds.setLow(i, bounds[i].min_position);
      ob_bounds.setHigh(i, bounds[i].max_position);
    }
    space->setBounds(ob_bounds);
    auto si = std::make_shared<ob::SpaceInformation>(space);
    // The validity checker below captures work and q by reference and overwrites them on each
    // call. They must outlive si's use, and the checker must not be called from two threads at
    // once; each searchPath() call has its own pair.
    RobotState work(start);
    Config q(n);
    si->setStateValidityChecker(
        [&](const ob::State* s)
        {
          const double* v = s->as<ob::RealVectorStateSpace::StateType>()->values;
          // The state's values are copied into a Config because valid() takes a vector; reusing q
          // avoids an allocation for each check.
          q.assign(v, v + n);
          // Past the deadline every motion looks blocked, so that no check of a long one runs on after it
          return !deadline.passed() && valid(work, name, q);
        });
    // The validator steps by a fraction of the space's extent; make that step the check resolution
    si->setStateValidityCheckingResolution(std::min(1.0, settings.check_resolution / space->getMaximumExtent()));
    si->setup();
    auto toState = [&](const Config& c, ob::ScopedState<>& s)
    {
      for (unsigned int i = 0; i < n; ++i)
      {
        s[i] = c[i];
      }
    };
    const double time_left = deadline.secondsLeft();
    double best_length = INFINITY;
    // Remembers that at least one attempt ended for lack of time, so that an empty result is
    // reported as TIMED_OUT and not as PLANNING_FAILED.
    bool timed_out = false;
    // Further attempts continue after a success in order to find a shorter path. A request for
    // zero or a negative number of attempts still gets one.
    for (int attempt = 0; attempt < std::max(1, attempts); ++attempt)
    {
      // Until a path is found the search may take all the time left: shares of it (a request may ask for
      // billions of attempts) could each be too short to find any
      const double remaining = deadline.secondsLeft() / (path.empty() ? 1 : std::max(1, attempts) - attempt);
      // Also ends the refinement when a path is already known; timed_out has no effect then, since
      // it is read only for an empty path.
      if (remaining <= 0.0)
      {
        timed_out = true;
        break;
      }
      // Problem definition and planner are made anew for each attempt, so that neither an earlier
      // tree nor an earlier solution is carried over and the attempts are independent.
      auto pdef = std::make_shared<ob::ProblemDefinition>(si);
      ob::ScopedState<> s0(space);
      toState(q0, s0);
      pdef->addStartState(s0);
      // All goal configurations go into one goal, so the search may end at whichever it connects
      // to first, not necessarily the nearest.
      auto goal_states = std::make_shared<ob::GoalStates>(si);
      for (const Config& g : goals)
      {
        ob::ScopedState<> sg(space);
        toState(g, sg);
        goal_states->addState(sg);
      }
      pdef->setGoal(goal_states);
      og::RRTConnect planner(si);
      planner.setProblemDefinition(pdef);
      planner.setup();
      // Ends at the first of the two: the attempt's share of time or a stop request. The share
      // alone would keep a stopped request searching until its time was up.
      const ob::PlannerStatus status = planner.solve(ob::plannerOrTerminationCondition(
          ob::timedPlannerTerminationCondition(remaining),
          ob::PlannerTerminationCondition([&deadline] { return deadline.stopped(); })));
      // An approximate solution ends short of the goals and is not accepted as a path.
      if (status != ob::PlannerStatus::EXACT_SOLUTION)
      {
        timed_out = timed_out || status == ob::PlannerStatus::TIMEOUT;
        continue;
      }
      og::PathGeometric& found = *pdef->getSolutionPath()->as<og::PathGeometric>();
      og::PathSimplifier simplifier(si);
      // Vertices are removed before and after the shortcutting: first to give it less to work on,
      // then to drop those that the shortcuts made needless. Past the deadline the validity
      // checker rejects every state, so no further shortcut is accepted.
      simplifier.reduceVertices(found);
      simplifier.shortcutPath(found);
      simplifier.reduceVertices(found);
      // Keeps the shortest path over the attempts, measured as joint-space length after
      // simplification and not as travel time.
      if (found.length() < best_length)
      {
        best_length = found.length();
        path.clear();
        for (std::size_t k = 0; k < found.getStateCount(); ++k)
        {
          // The values are copied out because the states belong to the path object, which goes
          // away with this attempt's problem definition.
          const double* v = found.getState(k)->as<ob::RealVectorStateSpace::StateType>()->values;
          path.emplace_back(v, v + n);
        }
      }
    }
    if (path.empty())
    {
      std::ostringstream s;
      s << "no collision-free path found in " << time_left << " s to " << goals.size() << " goal configuration(s)";
      return Verdict::fail(timed_out || deadline.passed() ? Codes::TIMED_OUT : Codes::PLANNING_FAILED, s.str());
    }
    // Exact end points: the simplifier keeps them, but the start must be the request's to the last bit
    path.front() = q0;
    return Verdict();
  }

  // Drops every waypoint that a straight segment from an earlier one can skip; past the deadline the rest of the
  // path stays as it is
  void shortcut(const RobotState& start, const std::string& group, const Deadline& deadline,
                std::vector<Config>& path) const
  {
    RobotState work(start);
    std::vector<Config> shortened{path.front()};
    std::size_t i = 0;
    while (i + 1 < path.size())
    {
      // Greedy: from waypoint i the farthest reachable waypoint is tried first, then nearer ones.
      // For waypoints 0 to 4, if 0-4 and 0-3 are blocked and 0-2 is free, waypoint 1 is dropped
      // and the walk goes on from 2.
      std::size_t j = path.size() - 1;
      // The next waypoint, j == i + 1, is taken without a check because the search already
      // validated that segment. This also makes progress certain: past the deadline j falls
      // straight to i + 1 and the remaining waypoints are kept one by one.
      while (j > i + 1 && (deadline.passed() || !motionValid(work, group, path[i], path[j], &deadline)))
      {
        --j;
      }
      shortened.push_back(path[j]);
      i = j;
    }
    path.swap(shortened);
  }
};

ArmPlanner::ArmPlanner(const moveit::core::RobotModelConstPtr& model, const PlannerSettings& settings)
    : impl_(new Impl(model, settings))
{
  // OMPL's log level is global to the process, so this affects other users of OMPL in it as well.
  // Information and debug messages of each search are silenced; warnings and errors remain.
  ompl::msg::setLogLevel(ompl::msg::LOG_WARN);
}

ArmPlanner::~ArmPlanner() = default;

const moveit::core::RobotModelConstPtr& ArmPlanner::getRobotModel() const
{
  return impl_->model;
}

const PlannerSettings& ArmPlanner::getSettings() const
{
  return impl_->settings;
}

collision_detection::CollisionChecker& ArmPlanner::getCollisionChecker()
{
  return impl_->checker;
}

const collision_detection::CollisionChecker& ArmPlanner::getCollisionChecker() const
{
  return impl_->checker;
}

void ArmPlanner::setFrameResolver(const WaitingFrameResolver& resolver)
{
  // plan() reads the resolver without a lock: set it before requests are planned.
  impl_->resolver = resolver;
}

bool ArmPlanner::isMotionValid(const RobotState& state, const std::string& group, const std::vector<double>& from,
                               const std::vector<double>& to) const
{
  const moveit::core::JointModelGroup* g = impl_->model->getJointModelGroup(group);
  // The sizes are checked because the loops of motionValid() index both configurations up to the
  // size of the first.
  if (!g || from.size() != g->getVariableCount() || to.size() != g->getVariableCount())
  {
    return false;
  }
  RobotState work(state);
  // from is checked separately since motionValid() tests the end and the inner samples but not the
  // start of a segment.
  return impl_->valid(work, group, from) && impl_->motionValid(work, group, from, to);
}

void ArmPlanner::plan(const moveit_msgs::MotionPlanRequest& request, const RobotState& current,
                      moveit_msgs::MotionPlanResponse& response, const std::function<bool()>& stop) const
{
  // The geometry of the bodies that the request brought goes when the request's states have gone, last of all
  struct DropGeometry
  {
    const collision_detection::CollisionChecker& checker;
    ~DropGeometry()
    {
      checker.dropUnusedGeometry();
    }
  } drop_geometry{impl_->checker};
  const Clock::time_point started = Clock::now();
  response = moveit_msgs::MotionPlanResponse();
  response.group_name = request.group_name;
  // Single exit of plan(): fills in the error code and the planning time. A failure seen while the
  // caller asks to stop is turned into PREEMPTED, with the original reason kept in brackets,
  // because stages cut short by a stop may report it as a timeout. A success stays a success even
  // if a stop comes at the last moment.
  auto finish = [&](Verdict v)
  {
    if (!v.ok() && v.code != Codes::PREEMPTED && stop && stop())
    {
      v = Verdict::fail(Codes::PREEMPTED, "planning was stopped (" + v.why + ")");
    }
    response.error_code.val = v.code;
    response.planning_time = seconds(Clock::now() - started);
    if (!v.ok())
    {
      response.trajectory = moveit_msgs::RobotTrajectory();
      ROS_ERROR_STREAM("Planning for group '" << request.group_name << "' failed (error code " << v.code
                                              << "): " << v.why);
    }
  };
  const moveit::core::JointModelGroup* group = impl_->model->getJointModelGroup(request.group_name);
  if (!group)
  {
    std::string known;
    for (const std::string& g : impl_->model->getJointModelGroupNames())
    {
      known += (known.empty() ? "'" : ", '") + g + "'";
    }
    return finish(Verdict::fail(Codes::INVALID_GROUP_NAME, "unknown planning group (known: " + known + ")"));
  }
  double planning_time = request.allowed_planning_time;
  // Written as a negated comparison so that NaN lands here too. Infinity also gets the default
  // time and not max_planning_time, because it is not finite.
  if (!(planning_time > 0.0) || !std::isfinite(planning_time))
  {
    // Zero is a request that leaves the time to the planner
    if (planning_time != 0.0)
    {
      ROS_WARN_STREAM("Allowed planning time " << planning_time << " s is not a finite positive number: planning for "
                                               << impl_->settings.default_planning_time << " s");
    }
    planning_time = impl_->settings.default_planning_time;
  }
  else if (planning_time > impl_->settings.max_planning_time)
  {
    ROS_WARN_STREAM("Allowed planning time " << planning_time << " s is more than the "
                                             << impl_->settings.max_planning_time << " s granted: planning for "
                                             << impl_->settings.max_planning_time << " s");
    planning_time = impl_->settings.max_planning_time;
  }
  // Counted from the entry of plan(), so the time spent reading the start state is part of the
  // planning time.
  const Deadline deadline{
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(planning_time)), stop};
  auto out_of_time = [&](const std::string& stage)
  {
    if (deadline.stopped())
    {
      return Verdict::fail(Codes::PREEMPTED, "planning was stopped " + stage);
    }
    std::ostringstream s;
    s << "the planning time of " << planning_time << " s ran out " << stage;
    return Verdict::fail(Codes::TIMED_OUT, s.str());
  };
  const std::string& name = group->getName();
  // The request's start state is applied to a copy of current, so with is_diff true whatever the
  // message does not name keeps its current value.
  RobotState start(current);
  if (!moveit::core::robotStateMsgToRobotState(request.start_state, start, true))
  {
    return finish(Verdict::fail(Codes::INVALID_ROBOT_STATE, "the start state is malformed (see the line above)"));
  }
  Config q0;
  start.copyJointGroupPositions(name, q0);
  const std::vector<VariableBounds> bounds = impl_->groupBounds(*group);
  for (std::size_t i = 0; i < q0.size(); ++i)
  {
    // Readings a hair outside the limits are the limit itself
    if (!bounds[i].satisfiesPositionBounds(q0[i]))
    {
      std::ostringstream s;
      s << "start value of joint '" << group->getVariableNames()[i] << "' (" << q0[i] << ") is out of its limits ["
        << bounds[i].min_position << ", " << bounds[i].max_position << "]";
      return finish(Verdict::fail(Codes::INVALID_ROBOT_STATE, s.str()));
    }
    // Values within the tolerance beyond a limit are moved onto it: with a limit of 2.0, a reading
    // of 2.0005 passes the test above and becomes 2.0. The search space has exactly these limits,
    // so an unclamped start would lie outside it.
    if (bounds[i].position_bounded)
    {
      q0[i] = std::min(std::max(q0[i], bounds[i].min_position), bounds[i].max_position);
    }
  }
  // Written back so that the collision check, the reported trajectory_start and the first waypoint
  // agree on the same values.
  start.setJointGroupPositions(name, q0);
  // A large mesh takes long to build: that counts against the planning time, and holds up no other request
  if (!impl_->checker.buildGeometry(start, [&deadline] { return deadline.passed(); }))
  {
    return finish(out_of_time("while building the collision geometry of the start state's attached bodies"));
  }
  collision_detection::CollisionResult collision;
  if (impl_->checker.isColliding(start, &collision))
  {
    return finish(
        Verdict::fail(Codes::START_STATE_IN_COLLISION, "the start state is in collision: " + pairText(collision)));
  }
  // Filled in once the start has passed its checks. Failures after this point clear the trajectory
  // but leave trajectory_start in the response.
  moveit::core::robotStateToRobotStateMsg(start, response.trajectory_start, true);
  if (request.goal_constraints.empty())
  {
    return finish(Verdict::fail(Codes::INVALID_GOAL_CONSTRAINTS, "the request has no goal constraints"));
  }
  double scaling = request.max_velocity_scaling_factor;
  // Zero is what an unset message field holds, so it means full speed without a warning. Other
  // values outside (0, 1], NaN among them, also plan at full speed but are logged.
  if (scaling == 0.0)
  {
    scaling = 1.0;
  }
  else if (!(scaling > 0.0 && scaling <= 1.0))
  {
    ROS_WARN_STREAM("Velocity scaling factor " << request.max_velocity_scaling_factor
                                               << " is not in (0, 1]: planning at full speed");
    scaling = 1.0;
  }
  // A substring match, so longer configuration names that contain RRTConnect pass without the
  // warning. Planning goes on with RRTConnect either way.
  if (!request.planner_id.empty() && request.planner_id.find("RRTConnect") == std::string::npos)
  {
    ROS_WARN_STREAM("Planner '" << request.planner_id << "' is not available: planning with RRTConnect");
  }
  if (!request.path_constraints.joint_constraints.empty() || !request.path_constraints.position_constraints.empty() ||
      !request.path_constraints.orientation_constraints.empty())
  {
    ROS_WARN_STREAM("Path constraints are not supported and are ignored");
  }

  // A frame that tf may still bring is waited for no longer than the planning time left
  const kinematic_constraints::FrameResolver frames = [&](const std::string& frame, Eigen::Affine3d& pose)
  { return impl_->resolver && impl_->resolver(frame, std::max(0.0, deadline.secondsLeft()), pose); };
  std::vector<Config> goals;
  Verdict first_failure;
  // Counts the goal sets that got an answer, good or bad. A set that ran out of time is not
  // counted, so examined + 1 is the number of the set at which the time ended.
  std::size_t examined = 0;
  // The goal sets are alternatives: one that can be solved is enough, and failures of the others
  // are then not reported. Their solutions gather in goals, from which the motion below is chosen.
  for (const moveit_msgs::Constraints& goal : request.goal_constraints)
  {
    if (deadline.passed())
    {
      break;
    }
    const Verdict v = impl_->goalConfigurations(goal, start, *group, q0, frames, deadline, goals);
    if (v.code != Codes::TIMED_OUT)
    {
      ++examined;
    }
    // The first failure is the one reported when no set can be solved; later ones are dropped.
    if (!v.ok() && first_failure.ok())
    {
      first_failure = v;
    }
  }
  if (goals.empty())
  {
    if (examined < request.goal_constraints.size())
    {
      std::ostringstream s;
      s << "while solving goal set " << examined + 1 << " of " << request.goal_constraints.size();
      if (!first_failure.ok() && first_failure.code != Codes::TIMED_OUT)
      {
        s << " (the first failure: " << first_failure.why << ")";
      }
      return finish(out_of_time(s.str()));
    }
    // Each set was examined and none gave a configuration, so first_failure holds a real failure
    // here.
    return finish(first_failure);
  }
  // Joint goals are appended unsorted by goalConfigurations(), so the combined list needs sorting
  // once more. Goals with equal travel time keep their relative order.
  std::stable_sort(goals.begin(), goals.end(),
                   [&](const Config& a, const Config& b)
                   { return travelTime(q0, a, bounds) < travelTime(q0, b, bounds); });

  std::vector<Config> path;
  RobotState work(start);
  for (const Config& g : goals)
  {
    if (deadline.passed())
    {
      return finish(out_of_time("while checking straight motions to the goal configurations"));
    }
    // motionValid() also returns false when the deadline passes during a check, so a false result
    // alone does not mean blocked. The deadline tests at the top of the loop and before the path
    // search tell the two apart.
    if (impl_->motionValid(work, name, q0, g, &deadline))
    {
      path = {q0, g};
      break;
    }
  }
  // Taken before searchPath() fills path, and used for the log line at the end.
  const bool direct = !path.empty();
  if (!direct)
  {
    if (deadline.passed())
    {
      return finish(out_of_time("before the path search"));
    }
    const Verdict v = impl_->searchPath(start, *group, q0, goals, deadline, request.num_planning_attempts, path);
    if (!v.ok())
    {
      return finish(v);
    }
    // Only searched paths need this; a direct one has just its two end points.
    impl_->shortcut(start, name, deadline, path);
  }
  const double duration = pathDuration(path, bounds, scaling, impl_->settings.max_acceleration);
  // Negated so that NaN is refused along with the infinity that pathDuration() returns for a path
  // that cannot be timed. Checking before the timing avoids building a trajectory that would be
  // thrown away.
  if (!(duration <= impl_->settings.max_duration))
  {
    std::ostringstream s;
    s << "the motion would take " << duration << " s at velocity scaling " << scaling << ", longer than the "
      << impl_->settings.max_duration << " s a trajectory may last";
    return finish(Verdict::fail(Codes::INVALID_MOTION_PLAN, s.str()));
  }
  trajectory_msgs::JointTrajectory& trajectory = response.trajectory.joint_trajectory;
  if (!timeParameterize(path, bounds, scaling, impl_->settings.max_acceleration, impl_->settings.sample_period,
                        trajectory, impl_->settings.max_points))
  {
    return finish(Verdict::fail(Codes::INVALID_MOTION_PLAN, "the motion cannot be timed"));
  }
  // timeParameterize() fills in the points but knows no names. The order matches because each
  // waypoint follows the group's variable order.
  trajectory.joint_names = group->getVariableNames();
  trajectory.header.frame_id = impl_->model->getModelFrame();
  finish(Verdict());
  // points.back() is valid here: the path is not empty, so the timed trajectory has at least its
  // first point, even when the goal equals the start.
  ROS_DEBUG_STREAM("Planned group '" << name << "' in " << response.planning_time * 1e3 << " ms: "
                                     << (direct ? "straight segment" : "searched path") << " of " << path.size()
                                     << " waypoints, " << trajectory.points.back().time_from_start.toSec() << " s");
}

namespace
{
// One straight segment of a timed path, as u in [0, 1] from one waypoint to the next: the slowest joint sets the
// speed and acceleration of u; a trapezoid (or a triangle when the top speed is never reached)
struct SegmentTiming
{
  bool moves = false;
  double u_acc = 0.0;
  double t_acc = 0.0;
  double peak = 0.0;
  double duration = 0.0;

  SegmentTiming(const Config& a, const Config& b, const std::vector<VariableBounds>& bounds, double velocity_scaling,
                double max_acceleration)
  {
    // Both limits are expressed for u: a joint that travels d moves at d * du/dt, so its limit
    // divided by d bounds du/dt, and the smallest quotient holds for all joints. The velocity
    // scaling is applied to the acceleration as well.
    double u_vel = INFINITY;
    u_acc = INFINITY;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
      const double d = std::abs(b[i] - a[i]);
      // Joints that practically stand still are left out, which avoids dividing by zero. If none
      // moves, u_vel stays infinite and the segment is marked as not moving.
      if (d > 1e-12)
      {
        u_vel = std::min(u_vel, bounds[i].max_velocity * velocity_scaling / d);
        u_acc = std::min(u_acc, max_acceleration * velocity_scaling / d);
      }
    }
    if (!std::isfinite(u_vel))
    {
      return;  // repeated waypoint
    }
    moves = true;
    // For one joint travelling 1 rad at limits of 1 rad/s and 4 rad/s^2: u_vel = 1, u_acc = 4,
    // t_acc = 0.25 s and the duration is 0.25 + 1 = 1.25 s. The two ramps together cover u_vel *
    // t_acc = 0.25 of the way and the cruise the rest.
    t_acc = u_vel / u_acc;
    peak = u_vel;
    duration = t_acc + 1.0 / u_vel;
    // The ramps alone would cover the whole segment, so top speed is not reached. With the same
    // limits and 0.1 rad, u_vel = 10, u_acc = 40 and the product is 2.5; t_acc becomes sqrt(1/40)
    // = 0.158 s, the peak 6.32 and the duration 0.316 s.
    if (u_vel * t_acc >= 1.0)
    {
      t_acc = std::sqrt(1.0 / u_acc);
      peak = u_acc * t_acc;
      duration = 2.0 * t_acc;
    }
  }
};

// Time stamps beyond this do not fit a ros::Duration [s]
const double LONGEST_STAMP = 2e9;
}  // namespace

double pathDuration(const std::vector<std::vector<double>>& path, const std::vector<VariableBounds>& bounds,
                    double velocity_scaling, double max_acceleration)
{
  // Negated comparisons, so NaN is refused too. The check must precede SegmentTiming, which
  // divides by u_acc and would divide by zero at a scaling or acceleration of 0.
  if (!(velocity_scaling > 0.0 && velocity_scaling <= 1.0) || !(max_acceleration > 0.0))
  {
    return INFINITY;
  }
  double total = 0.0;
  // An empty path or a single waypoint has no segment and lasts 0 s.
  for (std::size_t k = 1; k < path.size(); ++k)
  {
    const SegmentTiming segment(path[k - 1], path[k], bounds, velocity_scaling, max_acceleration);
    total += segment.moves ? segment.duration : 0.0;
  }
  return std::isfinite(total) ? total : INFINITY;
}

bool timeParameterize(const std::vector<std::vector<double>>& path, const std::vector<VariableBounds>& bounds,
                      double velocity_scaling, double max_acceleration, double sample_period,
                      trajectory_msgs::JointTrajectory& trajectory, unsigned int max_points)
{
  trajectory.points.clear();
  // An empty path counts as timed and gives a trajectory without points, so callers that read the
  // first or last point must pass at least one waypoint.
  if (path.empty())
  {
    return true;
  }
  const double total = pathDuration(path, bounds, velocity_scaling, max_acceleration);
  // Refused before any stamp is made, because the conversion of a larger value to ros::Duration
  // would fail. The negated form also catches NaN.
  if (!(total <= LONGEST_STAMP))
  {
    return false;
  }
  std::vector<SegmentTiming> segments;
  for (std::size_t k = 1; k < path.size(); ++k)
  {
    segments.emplace_back(path[k - 1], path[k], bounds, velocity_scaling, max_acceleration);
  }
  const std::size_t moving =
      std::count_if(segments.begin(), segments.end(), [](const SegmentTiming& t) { return t.moves; });
  // Rounding each segment's sample count up adds at most one point a segment; the first point is the start
  const double budget = static_cast<double>(max_points) - 1.0 - static_cast<double>(moving);
  // With 2000 points and 9 moving segments the budget is 1990: a motion of 398 s gets a period of
  // 0.2 s in place of 0.1 s. The samples then number at most 1990 + 9, and the first point makes
  // 2000. When the budget is below 1 the period is infinite and each moving segment gets just its
  // end point, even if that exceeds max_points.
  const double period = budget >= 1.0 ? std::max(total / budget, sample_period) : INFINITY;
  const std::size_t n = path.front().size();
  trajectory_msgs::JointTrajectoryPoint first;
  first.positions = path.front();
  first.velocities.assign(n, 0.0);
  first.accelerations.assign(n, 0.0);
  trajectory.points.push_back(first);
  double t0 = 0.0;
  for (std::size_t k = 1; k < path.size(); ++k)
  {
    const Config& a = path[k - 1];
    const Config& b = path[k];
    const SegmentTiming& timing = segments[k - 1];
    // Skipping a repeated waypoint keeps the time stamps strictly increasing; a point for it would
    // carry the same stamp as the one before.
    if (!timing.moves)
    {
      continue;
    }
    const double duration = timing.duration;
    const double t_acc = timing.t_acc;
    const double u_acc = timing.u_acc;
    const double peak = timing.peak;
    // Rounded up so that the spacing never exceeds the period: 1.25 s at 0.1 s gives 13 samples
    // about 0.096 s apart.
    const unsigned int samples =
        std::isfinite(period) ? std::max(1u, static_cast<unsigned int>(std::ceil(duration / period))) : 1u;
    // Starts at 1 because the segment's first waypoint was already written, either as the first
    // point or as the end of the segment before.
    for (unsigned int s = 1; s <= samples; ++s)
    {
      const double t = duration * s / samples;
      double u, du, ddu;
      // Speeding up, cruising and slowing down. The pieces join without a jump in u or du: for the
      // 1.25 s example, u is 0.125 at 0.25 s and 0.875 at 1.0 s. In the triangular case the cruise
      // shrinks to the single instant t_acc.
      if (t < t_acc)
      {
        u = 0.5 * u_acc * t * t;
        du = u_acc * t;
        ddu = u_acc;
      }
      else if (t <= duration - t_acc)
      {
        u = 0.5 * u_acc * t_acc * t_acc + peak * (t - t_acc);
        du = peak;
        ddu = 0.0;
      }
      else
      {
        // The slowing phase mirrors the first one, computed from the time that remains, so u
        // approaches 1 and du approaches 0 together.
        const double r = duration - t;
        u = 1.0 - 0.5 * u_acc * r * r;
        du = u_acc * r;
        ddu = -u_acc;
      }
      // The last sample is set to the waypoint itself and to rest, so rounding does not add up
      // from segment to segment and the trajectory ends exactly on the goal.
      if (s == samples)
      {
        u = 1.0;
        du = 0.0;
        ddu = 0.0;
      }
      trajectory_msgs::JointTrajectoryPoint p;
      for (std::size_t i = 0; i < n; ++i)
      {
        p.positions.push_back(s == samples ? b[i] : a[i] + u * (b[i] - a[i]));
        // The chain rule takes u's speed and acceleration back to each joint; the sign of b - a
        // gives the direction.
        p.velocities.push_back(du * (b[i] - a[i]));
        p.accelerations.push_back(ddu * (b[i] - a[i]));
      }
      p.time_from_start = ros::Duration(t0 + t);
      trajectory.points.push_back(p);
    }
    // Advanced by the planned duration and not by the last stamp, so that rounding in the stamps
    // does not accumulate.
    t0 += duration;
  }
  return true;
}

bool setToRandomValidPositions(RobotState& state, const std::string& group,
                               const collision_detection::CollisionChecker& checker, unsigned int max_attempts)
{
  // Each try overwrites the group's joints in state. On failure they hold the last colliding
  // sample and not their former values, so a caller that needs those must keep a copy. With
  // max_attempts of 0, state is untouched and the result is false.
  for (unsigned int attempt = 0; attempt < max_attempts; ++attempt)
  {
    state.setToRandomPositions(group);
    if (!checker.isColliding(state))
    {
      return true;
    }
  }
  return false;
}
}  // namespace planning
