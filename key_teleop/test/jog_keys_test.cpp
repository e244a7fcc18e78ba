#include "key_teleop/jog_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

namespace
{
using key_teleop::applyJogKey;
using key_teleop::JOINT_COUNT;

const std::array<double, JOINT_COUNT> STEPS = {{0.02, 0.02, 0.02, 0.05, 0.05, 0.05}};

struct KeyCase
{
  char key;
  std::size_t joint;
  double change;  // signed step [rad]
  double bound;   // strict bound tested before the step [rad]
};

// Written out independently of the table in the header, so a swapped key, joint, sign or bound shows.
const KeyCase CASES[] = {
    {'q', 0, 0.02, 3.14}, {'w', 0, -0.02, -3.14}, {'a', 1, 0.02, 1.91}, {'s', 1, -0.02, -1.74},
    {'z', 2, 0.02, 1.1},  {'x', 2, -0.02, -1.0},  {'e', 3, 0.05, 3.4},  {'r', 3, -0.05, -3.4},
    {'d', 4, 0.05, 2.0},  {'f', 4, -0.05, -2.0},  {'c', 5, 0.05, 6.9},  {'v', 5, -0.05, -6.9},
};

std::vector<double> zeros()
{
  return std::vector<double>(JOINT_COUNT, 0.0);
}

TEST(JogKeys, EachKeyStepsOnlyItsJointInItsDirection)
{
  for (const KeyCase& c : CASES)
  {
    SCOPED_TRACE(std::string("key ") + c.key);
    std::vector<double> p = zeros();
    EXPECT_TRUE(applyJogKey(c.key, STEPS, p));
    for (std::size_t j = 0; j < JOINT_COUNT; ++j)
    {
      EXPECT_EQ(j == c.joint ? c.change : 0.0, p[j]) << "joint index " << j;
    }
  }
}

TEST(JogKeys, BoundIsStrictAndTestedBeforeTheStep)
{
  for (const KeyCase& c : CASES)
  {
    SCOPED_TRACE(std::string("key ") + c.key);
    const double outward = c.change > 0.0 ? 1.0 : -1.0;

    // Just inside: the whole step is taken, ending beyond the bound.
    std::vector<double> p = zeros();
    p[c.joint] = c.bound - outward * 1e-9;
    EXPECT_TRUE(applyJogKey(c.key, STEPS, p));
    EXPECT_DOUBLE_EQ(c.bound - outward * 1e-9 + c.change, p[c.joint]);

    // Exactly on the bound and beyond it: no step, but still a jog key.
    for (double at : {c.bound, c.bound + outward * 5.0})
    {
      p = zeros();
      p[c.joint] = at;
      EXPECT_TRUE(applyJogKey(c.key, STEPS, p));
      EXPECT_EQ(at, p[c.joint]);
    }

    // The opposite direction is not limited by this bound.
    p = zeros();
    p[c.joint] = c.bound;
    const KeyCase& opposite = CASES[(&c - CASES) ^ 1];
    ASSERT_EQ(c.joint, opposite.joint);
    EXPECT_TRUE(applyJogKey(opposite.key, STEPS, p));
    EXPECT_DOUBLE_EQ(c.bound + opposite.change, p[c.joint]);
  }
}

TEST(JogKeys, RepeatedPressesStopWithinOneStepBeyondTheBound)
{
  for (const KeyCase& c : CASES)
  {
    SCOPED_TRACE(std::string("key ") + c.key);
    std::vector<double> p = zeros();
    int moved = 0;
    for (int i = 0; i < 1000; ++i)
    {
      const double before = p[c.joint];
      applyJogKey(c.key, STEPS, p);
      moved += p[c.joint] != before ? 1 : 0;
    }
    const double beyond = (p[c.joint] - c.bound) / c.change;
    EXPECT_GE(beyond, 0.0);
    EXPECT_LT(beyond, 1.0);
    EXPECT_NEAR(std::fabs(c.bound) / std::fabs(c.change), moved, 1.0);
  }
}

// Limits like the cell arm's description: narrower than the windows of joint_1, joint_4 and joint_6, wider than the
// others'.
const key_teleop::JointLimitTable ARM_LIMITS = {
    {{-3.05, 3.05}, {-1.9, 2.2}, {-2.9, 2.3}, {-3.3, 3.3}, {-2.2, 2.2}, {-6.2832, 6.2832}}};

TEST(JogKeys, AStepStopsAtTheJointLimit)
{
  struct LimitCase
  {
    char key;
    double from;
    double to;
  };
  const LimitCase cases[] = {
      // the step would end past the limit: it ends on it
      {'q', 3.04, 3.05},
      {'w', -3.04, -3.05},
      {'e', 3.28, 3.3},
      {'c', 6.26, 6.2832},
      {'v', -6.25, -6.2832},
      // on the limit, or beyond it inside the window: no step outwards
      {'q', 3.05, 3.05},
      {'q', 3.1, 3.1},
      {'r', -3.3, -3.3},
      // back towards the range
      {'w', 3.1, 3.08},
      // the window is the narrower: the whole step, up to one beyond the window
      {'a', 1.905, 1.925},
      {'x', -0.99, -1.01},
      {'d', 1.99, 2.04},
  };
  for (const LimitCase& c : cases)
  {
    SCOPED_TRACE(std::string("key ") + c.key + " from " + std::to_string(c.from));
    const KeyCase& k =
        *std::find_if(std::begin(CASES), std::end(CASES), [&](const KeyCase& kc) { return kc.key == c.key; });
    std::vector<double> p = zeros();
    p[k.joint] = c.from;
    EXPECT_TRUE(applyJogKey(c.key, STEPS, p, ARM_LIMITS));
    EXPECT_NEAR(c.to, p[k.joint], 1e-12);
    if (c.to == ARM_LIMITS[k.joint].lower || c.to == ARM_LIMITS[k.joint].upper)
    {
      EXPECT_EQ(c.to, p[k.joint]) << "a joint stopped by its limit stands exactly on it";
    }
  }
}

TEST(JogKeys, HeldKeysEndAtTheNearerOfLimitAndWindow)
{
  for (const KeyCase& c : CASES)
  {
    SCOPED_TRACE(std::string("key ") + c.key);
    const key_teleop::JointLimits& range = ARM_LIMITS[c.joint];
    const double limit = c.change > 0.0 ? range.upper : range.lower;
    std::vector<double> limited = zeros(), windowed = zeros();
    for (int i = 0; i < 1000; ++i)
    {
      applyJogKey(c.key, STEPS, limited, ARM_LIMITS);
      applyJogKey(c.key, STEPS, windowed);
    }
    if (std::fabs(limit) < std::fabs(windowed[c.joint]))
    {
      EXPECT_EQ(limit, limited[c.joint]);
    }
    else
    {
      EXPECT_EQ(windowed[c.joint], limited[c.joint]) << "the limit is wider than the window: the window alone counts";
    }
    for (std::size_t j = 0; j < JOINT_COUNT; ++j)
    {
      EXPECT_EQ(j == c.joint ? limited[c.joint] : 0.0, limited[j]);
    }
  }
}

TEST(JogKeys, NoLimitsJogAsTheWindowsAlone)
{
  for (const KeyCase& c : CASES)
  {
    SCOPED_TRACE(std::string("key ") + c.key);
    for (double from : {0.0, c.bound - c.change / 2.0, c.bound + c.change})
    {
      std::vector<double> p = zeros(), q = zeros();
      p[c.joint] = q[c.joint] = from;
      applyJogKey(c.key, STEPS, p, key_teleop::noJointLimits());
      applyJogKey(c.key, STEPS, q);
      EXPECT_EQ(q, p);
    }
  }
}

TEST(JogKeys, OtherBytesChangeNothing)
{
  const std::string others =
      std::string("QWASZXERDFCV0123456789 \r\n\t\x1b[A~-+") + std::string(1, '\0') + "\x01\x02\x03\x7f\xc3\xa4";
  for (char b : others)
  {
    SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(b)));
    std::vector<double> p = {0.1, -0.2, 0.3, -0.4, 0.5, -0.6};
    const std::vector<double> before = p;
    EXPECT_FALSE(applyJogKey(b, STEPS, p));
    EXPECT_EQ(before, p);
  }
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
