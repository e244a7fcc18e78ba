#ifndef KEY_TELEOP_JOG_KEYS_H
#define KEY_TELEOP_JOG_KEYS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

namespace key_teleop
{
/// Number of jogged joints, "joint_1" to "joint_6".
static const std::size_t JOINT_COUNT = 6;

/// One jog key: the joint it moves, the direction of the step, and the strict bound the position must lie
/// inside (below it for a positive step, above it for a negative one) for the step to be taken [rad].
struct JogKey
{
  char key;
  std::size_t joint;
  double direction;
  double bound;
};

/// The twelve jog keys. The windows of joint_2 and joint_3 are not symmetric.
static const std::array<JogKey, 2 * JOINT_COUNT> JOG_KEYS = {{
    {'q', 0, 1.0, 3.14},
    {'w', 0, -1.0, -3.14},
    {'a', 1, 1.0, 1.91},
    {'s', 1, -1.0, -1.74},
    {'z', 2, 1.0, 1.1},
    {'x', 2, -1.0, -1.0},
    {'e', 3, 1.0, 3.4},
    {'r', 3, -1.0, -3.4},
    {'d', 4, 1.0, 2.0},
    {'f', 4, -1.0, -2.0},
    {'c', 5, 1.0, 6.9},
    {'v', 5, -1.0, -6.9},
}};

/// Position range of one joint [rad]; an end without a limit is infinite.
struct JointLimits
{
  double lower;
  double upper;
};

/// Limits of "joint_1" to "joint_6" in that order.
typedef std::array<JointLimits, JOINT_COUNT> JointLimitTable;

/// Joints without limits: only the key windows stop them.
inline JointLimitTable noJointLimits()
{
  JointLimitTable table;
  table.fill({-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()});
  return table;
}

/// Applies one byte typed by the operator to `positions` [rad], using `steps` as the step of each joint per
/// key press [rad]. The key's bound is tested on the position before the step, so within its window a joint may
/// end up to one step beyond the bound; a step never takes a joint past its limit in `limits`, where it stops
/// instead, and no step is taken from the limit outwards. Returns true when the byte is a jog key, whether or not
/// its joint moved; any other byte changes nothing and returns false.
inline bool applyJogKey(char byte, const std::array<double, JOINT_COUNT>& steps, std::vector<double>& positions,
                        const JointLimitTable& limits)
{
  for (const JogKey& k : JOG_KEYS)
  {
    if (k.key != byte)
    {
      continue;
    }
    if (k.joint < positions.size())
    {
      double& p = positions[k.joint];
      const JointLimits& range = limits[k.joint];
      if (k.direction > 0.0 && p < k.bound && p < range.upper)
      {
        p = std::min(p + steps[k.joint], range.upper);
      }
      else if (k.direction < 0.0 && p > k.bound && p > range.lower)
      {
        p = std::max(p - steps[k.joint], range.lower);
      }
    }
    return true;
  }
  return false;
}

/// As above, for joints that only the key windows stop.
inline bool applyJogKey(char byte, const std::array<double, JOINT_COUNT>& steps, std::vector<double>& positions)
{
  return applyJogKey(byte, steps, positions, noJointLimits());
}

}  // namespace key_teleop

#endif  // KEY_TELEOP_JOG_KEYS_H
