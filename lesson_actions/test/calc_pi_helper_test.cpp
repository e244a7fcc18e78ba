/*
 * Checks the helper header's cutting, text form and series step without ROS. The first two cases
 * walk tables in which each row names its own input in the failure message, and the rest drive
 * updatePi directly. As updatePi keeps its sign and denominator in process-wide statics, each
 * series case starts from an estimate of zero, which resets them and makes the order of the cases
 * irrelevant.
 */
#include <gtest/gtest.h>
#include <lesson_actions/calcPi_helper.h>

#include <cmath>
#include <string>

namespace
{
struct TrimCase
{
  double v;
  int p;
  double expected;
};

struct TextCase
{
  double v;
  int p;
  std::string expected;
};
}  // namespace

TEST(TrimPlaces, RoundsTowardsMinusInfinity)
{
  // Flooring moves negative values away from zero: -1.25 to one place gives floor(-12.5) / 10 =
  // -13 / 10 = -1.3.
  const TrimCase cases[] = {
      {3.14159265, 3, 3.141}, {2.71828, 2, 2.71}, {12.3456, 1, 12.3},   {3.14159265, 0, 3.0},
      {3.14159265, -1, 0.0},  {0.29, 2, 0.28},  // 100 * 0.29 is just below 29 in double precision
      {-1.25, 1, -1.3},       {-1.25, 0, -2.0},   {1234.5, -2, 1200.0}, {-1234.5, -2, -1300.0},
  };
  for (const TrimCase& c : cases)
  {
    EXPECT_DOUBLE_EQ(c.expected, trimPlaces(c.v, c.p)) << c.v << " to " << c.p << " places";
  }
}

TEST(ToString, ShowsTheDigitsReachedWithoutRounding)
{
  const TextCase cases[] = {
      {3.14159265, 4, "3.141"},
      {3.14159265, 1, "3."},
      {2.71828, 3, "2.71"},
      {12.3456, 2, "12.3"},
      {3.14159265, 0, ""},
      {0.0, 0, ""},
      {9.99, 0, ""},
      {3.1415999, 5, "3.1415"},  // cut, never rounded up
      {-1.25, 1, "-2."},
  };
  for (const TextCase& c : cases)
  {
    EXPECT_EQ(c.expected, toString(c.v, c.p)) << c.v << " with " << c.p << " digits";
  }
}

TEST(UpdatePi, FirstTermsFromZero)
{
  double pi = 0.0;
  EXPECT_DOUBLE_EQ(0.8584073464102069, updatePi(pi));
  EXPECT_EQ(4.0, pi);
  EXPECT_DOUBLE_EQ(0.47492598692312615, updatePi(pi));
  EXPECT_DOUBLE_EQ(2.666666666666667, pi);
  updatePi(pi);
  EXPECT_DOUBLE_EQ(3.466666666666667, pi);
  updatePi(pi);
  EXPECT_DOUBLE_EQ(2.8952380952380956, pi);
}

TEST(UpdatePi, EitherZeroRestartsTheSeries)
{
  for (const double start : {0.0, -0.0})
  {
    double pi = 0.0;
    // Seven terms leave the sign at -1 and the denominator at 15, so a missed restart would show
    // in the next value.
    for (int i = 0; i < 7; ++i)
    {
      updatePi(pi);
    }
    pi = start;
    EXPECT_DOUBLE_EQ(0.8584073464102069, updatePi(pi)) << "start " << start;
    EXPECT_EQ(4.0, pi);
    EXPECT_FALSE(std::signbit(pi));
    updatePi(pi);
    EXPECT_DOUBLE_EQ(2.666666666666667, pi) << "start " << start;
  }
}

TEST(UpdatePi, ErrorFallsBelowEachPowerOfTenAtTheExpectedTerm)
{
  double pi = 0.0;
  double err = 1.0;
  int term = 0;
  while (err >= 0.1)
  {
    err = updatePi(pi);
    ++term;
  }
  EXPECT_EQ(10, term);
  EXPECT_DOUBLE_EQ(0.09975303466038987, err);
  // Carries on the same series, whose error after n terms is close to 1/n, so the count goes on
  // from 10 to 100.
  while (err >= 0.01)
  {
    err = updatePi(pi);
    ++term;
  }
  EXPECT_EQ(100, term);
  EXPECT_DOUBLE_EQ(0.00999975003123943, err);
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
