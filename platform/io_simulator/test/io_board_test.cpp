/*
 * Checks the board's rules without ROS and without waiting: every call takes its time as an
 * argument, so the tests step through delays with made-up seconds. Most tests build a board from
 * the vacuum() helper, send set requests and compare the outputs at chosen times. The last one
 * checks the settings validation alone.
 */
#include "io_simulator/io_board.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using io_simulator::IoBoard;
using io_simulator::SetOutcome;
using io_simulator::VacuumSettings;

namespace
{
// The tests rely on these pins: 3 commands the suction, 5 reports the vacuum.
VacuumSettings vacuum(bool builds_up, double delay)
{
  VacuumSettings settings;
  settings.command_pin = 3;
  settings.check_pin = 5;
  settings.builds_up = builds_up;
  settings.delay = delay;
  return settings;
}
}  // namespace

TEST(IoBoard, RefusesRequestsItCannotApply)
{
  struct Case
  {
    int fun;
    int pin;
    double state;
    SetOutcome outcome;
  };
  // Pin 5 is within range but refused, because the vacuum drives it.
  const std::vector<Case> cases = {
      {0, 3, 1.0, SetOutcome::APPLIED},
      {1, 7, 0.0, SetOutcome::APPLIED},
      {2, 3, 1.0, SetOutcome::FUNCTION_NOT_SERVED},
      {-1, 3, 1.0, SetOutcome::FUNCTION_NOT_SERVED},
      {0, 8, 1.0, SetOutcome::PIN_OUT_OF_RANGE},
      {0, -1, 1.0, SetOutcome::PIN_OUT_OF_RANGE},
      {0, 5, 1.0, SetOutcome::PIN_DRIVEN_BY_VACUUM},
      {0, 3, 0.5, SetOutcome::STATE_NOT_DIGITAL},
      {0, 3, -1.0, SetOutcome::STATE_NOT_DIGITAL},
  };
  for (const Case& c : cases)
  {
    // A new board for each row keeps an applied request from showing up in the next row's outputs.
    IoBoard board({0, 1}, vacuum(true, 0.0));
    EXPECT_EQ(c.outcome, board.set_output(c.fun, c.pin, c.state, 0.0)) << "fun " << c.fun << " pin " << c.pin;
    if (c.outcome != SetOutcome::APPLIED)
    {
      // a refused request leaves every output as it was
      EXPECT_EQ(std::vector<bool>(8, false), board.outputs(1.0));
      EXPECT_FALSE(io_simulator::describe(c.outcome, c.fun, c.pin, c.state).empty());
    }
  }
}

// Output 6 is neither the command nor the check pin, so exactly one output may change.
TEST(IoBoard, SetsAndClearsOneOutput)
{
  IoBoard board({0}, vacuum(true, 0.0));
  ASSERT_EQ(SetOutcome::APPLIED, board.set_output(0, 6, 1.0, 0.0));
  std::vector<bool> expected(8, false);
  expected[6] = true;
  EXPECT_EQ(expected, board.outputs(0.0));
  ASSERT_EQ(SetOutcome::APPLIED, board.set_output(0, 6, 0.0, 1.0));
  EXPECT_EQ(std::vector<bool>(8, false), board.outputs(1.0));
}

TEST(IoBoard, VacuumFollowsTheCommandAfterTheDelay)
{
  IoBoard board({0}, vacuum(true, 0.5));
  // On at 10.0 with a delay of 0.5 makes the vacuum due at 10.5: still off at 10.49, on at exactly
  // 10.5.
  ASSERT_EQ(SetOutcome::APPLIED, board.set_output(0, 3, 1.0, 10.0));
  EXPECT_TRUE(board.outputs(10.0)[3]);
  EXPECT_FALSE(board.outputs(10.49)[5]);
  EXPECT_TRUE(board.outputs(10.5)[5]);
  // switching on again does not restart the build-up
  ASSERT_EQ(SetOutcome::APPLIED, board.set_output(0, 3, 1.0, 11.0));
  // A restarted build-up would not be due before 11.5, so reading true at 11.0 shows that the
  // first one still counts.
  EXPECT_TRUE(board.outputs(11.0)[5]);
  // the vacuum falls away with the same delay
  ASSERT_EQ(SetOutcome::APPLIED, board.set_output(0, 3, 0.0, 12.0));
  EXPECT_TRUE(board.outputs(12.4)[5]);
  EXPECT_FALSE(board.outputs(12.5)[5]);
}

TEST(IoBoard, ShortOffKeepsTheVacuumItHad)
{
  IoBoard board({0}, vacuum(true, 0.5));
  board.set_output(0, 3, 1.0, 0.0);
  board.set_output(0, 3, 0.0, 0.2);  // off before the vacuum was up
  // The first command would have been due at 0.5, so false at 0.6 shows that switching off at 0.2
  // cancelled it.
  EXPECT_FALSE(board.outputs(0.6)[5]);
  board.set_output(0, 3, 1.0, 1.0);
  EXPECT_FALSE(board.outputs(1.4)[5]);
  // The delay counts afresh from the second command: 1.0 plus 0.5 gives 1.5, with nothing carried
  // over from the first 0.2 s.
  EXPECT_TRUE(board.outputs(1.5)[5]);
}

TEST(IoBoard, VacuumThatNeverBuildsUp)
{
  // With no delay and a reading 100 s later, only builds_up being false can keep the check output
  // off.
  IoBoard board({0}, vacuum(false, 0.0));
  board.set_output(0, 3, 1.0, 0.0);
  EXPECT_TRUE(board.outputs(100.0)[3]);
  EXPECT_FALSE(board.outputs(100.0)[5]);
}

TEST(VacuumSettings, Validation)
{
  struct Case
  {
    int command_pin;
    int check_pin;
    double delay;
    bool valid;
  };
  // Usable settings have two different pins from 0 to 7 and a finite delay of 0 or more; each
  // invalid row breaks one of these rules.
  const std::vector<Case> cases = {
      {0, 1, 0.0, true},
      {7, 0, 2.0, true},
      {8, 1, 0.0, false},
      {0, -1, 0.0, false},
      {2, 2, 0.0, false},
      {0, 1, -0.1, false},
      {0, 1, std::numeric_limits<double>::infinity(), false},
  };
  for (const Case& c : cases)
  {
    VacuumSettings settings;
    settings.command_pin = c.command_pin;
    settings.check_pin = c.check_pin;
    settings.delay = c.delay;
    EXPECT_EQ(c.valid, io_simulator::validate(settings).empty())
        << c.command_pin << " " << c.check_pin << " " << c.delay;
  }
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
