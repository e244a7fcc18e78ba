/*
 * Runs readJointLimits on small robot descriptions assembled as text and compares the table, the
 * summary and the return value. The helpers nest: limit() goes into joint(), and the joints go
 * into chain(), which supplies the links they refer to. The cases cover a mixed arm, bounds that
 * form no range, and text that the reader refuses.
 */
#include "key_teleop/jog_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
using key_teleop::JointLimitTable;
using key_teleop::readJointLimits;

const std::vector<std::string> NAMES = {"joint_1", "joint_2", "joint_3", "joint_4", "joint_5", "joint_6"};

/// A chain of links joined by `joints`, each "<joint ...>...</joint>" naming link_<k-1> as parent and link_<k> as
/// child.
std::string chain(const std::vector<std::string>& joints)
{
  // link_0 is the root: joint k hangs link_k below link_<k-1>, so the links form one tree with a
  // single root, as a robot description must.
  std::string xml = "<robot name=\"arm\"><link name=\"link_0\"/>";
  for (std::size_t k = 1; k <= joints.size(); ++k)
  {
    xml += "<link name=\"link_" + std::to_string(k) + "\"/>" + joints[k - 1];
  }
  return xml + "</robot>";
}

// `k` is the place in the chain and sets the links, independently of the name: joint_7 at place 6
// joins link_5 to link_6.
std::string joint(const std::string& name, std::size_t k, const std::string& type, const std::string& limit)
{
  return "<joint name=\"" + name + "\" type=\"" + type + "\"><parent link=\"link_" + std::to_string(k - 1) +
         "\"/><child link=\"link_" + std::to_string(k) + "\"/><axis xyz=\"0 0 1\"/>" + limit + "</joint>";
}

// The bounds are text, so a case can pass what a double could not carry, such as "-1e400".
std::string limit(const std::string& lower, const std::string& upper)
{
  return "<limit lower=\"" + lower + "\" upper=\"" + upper + "\" velocity=\"1\" effort=\"1\"/>";
}

const double INF = std::numeric_limits<double>::infinity();

TEST(JogLimits, EachJointTakesTheRangeItsDescriptionGives)
{
  const std::string xml = chain({
      joint("joint_1", 1, "revolute", limit("-3.05", "3.05")),
      joint("joint_2", 2, "revolute", limit("-1.9", "2.2")),
      joint("joint_3", 3, "continuous", ""),
      joint("joint_4", 4, "prismatic", limit("0", "0.5")),
      joint("joint_5", 5, "fixed", ""),
      // joint_6 is not described; another joint is
      joint("joint_7", 6, "revolute", limit("-1", "1")),
  });
  JointLimitTable limits = key_teleop::noJointLimits();
  std::string summary, error;
  ASSERT_TRUE(readJointLimits(xml, NAMES, limits, summary, error)) << error;
  // Rows follow NAMES, not the description: joint_7 has no row, and row 6 stays unlimited because
  // joint_6 is missing.
  const double expected[6][2] = {{-3.05, 3.05}, {-1.9, 2.2}, {-INF, INF}, {0.0, 0.5}, {-INF, INF}, {-INF, INF}};
  for (std::size_t i = 0; i < 6; ++i)
  {
    EXPECT_EQ(expected[i][0], limits[i].lower) << NAMES[i];
    EXPECT_EQ(expected[i][1], limits[i].upper) << NAMES[i];
  }
  EXPECT_EQ(
      "joint_1 -3.05 to 3.05, joint_2 -1.9 to 2.2, joint_3 without limits, joint_4 0 to 0.5, joint_5 without limits, "
      "joint_6 not described",
      summary);
}

TEST(JogLimits, ARangeThatIsNoRangeIsNoLimit)
{
  struct RangeCase
  {
    const char* lower;
    const char* upper;
    bool readable;  // false: the description's parser refuses the whole text
  };
  // The first two parse as numbers but have lower above upper, the second by hardly more than 1,
  // so only that joint loses its range.
  const RangeCase cases[] = {
      {"2", "1", true}, {"1", "-1e-300", true}, {"-1e400", "1", false}, {"-1", "inf", false}, {"nan", "1", false}};
  for (const RangeCase& c : cases)
  {
    SCOPED_TRACE(std::string(c.lower) + " to " + c.upper);
    JointLimitTable limits = key_teleop::noJointLimits();
    std::string summary, error;
    const std::string xml = chain({joint("joint_1", 1, "revolute", limit(c.lower, c.upper))});
    EXPECT_EQ(c.readable, readJointLimits(xml, NAMES, limits, summary, error)) << error;
    // Holds for both outcomes: a dropped range leaves the entry unlimited, and a refused text
    // leaves the table as it was passed in.
    EXPECT_EQ(-INF, limits[0].lower);
    EXPECT_EQ(INF, limits[0].upper);
    // Only joint_1 is described, so the summary goes on with the other five names; position 0
    // checks just its beginning.
    if (c.readable)
    {
      EXPECT_EQ(0u, summary.find("joint_1 without limits")) << summary;
    }
  }
}

TEST(JogLimits, TextThatIsNoDescriptionLeavesTheLimitsAlone)
{
  // The single null byte is a text of length 1, so it passes the empty() test and has to be
  // refused by the parser.
  for (const std::string& text : {std::string(), std::string("not xml"), std::string("<robot name=\"r\"/>"),
                                  std::string("<robot name=\"r\"><link name=\"a\"/>"), std::string(1, '\0')})
  {
    SCOPED_TRACE(text);
    JointLimitTable limits = key_teleop::noJointLimits();
    // A finite range, since a table wrongly reset to no limits would otherwise look unchanged.
    limits[0] = {-1.0, 1.0};
    std::string summary = "untouched", error;
    EXPECT_FALSE(readJointLimits(text, NAMES, limits, summary, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ("untouched", summary);
    EXPECT_EQ(-1.0, limits[0].lower);
    EXPECT_EQ(1.0, limits[0].upper);
  }
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
