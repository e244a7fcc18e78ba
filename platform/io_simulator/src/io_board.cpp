/*
 * Models digital outputs of which one, the check pin, is computed on reading instead of stored.
 * set_output() refuses or stores a request and notes when the command pin changes; outputs()
 * derives the check state from that note and the caller's time. Calls should therefore pass times
 * from one clock that does not run backwards.
 */
#include "io_simulator/io_board.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

namespace io_simulator
{
namespace
{
bool valid_pin(int pin)
{
  return pin >= 0 && pin < OUTPUT_COUNT;
}
}  // namespace

// Reports only the first problem found. The finite test is needed because NAN would pass the
// comparison with zero.
std::string validate(const VacuumSettings& settings)
{
  std::ostringstream problem;
  if (!valid_pin(settings.command_pin))
  {
    problem << "suction command pin " << settings.command_pin << " is not an output (0 to " << OUTPUT_COUNT - 1 << ")";
  }
  else if (!valid_pin(settings.check_pin))
  {
    problem << "suction check pin " << settings.check_pin << " is not an output (0 to " << OUTPUT_COUNT - 1 << ")";
  }
  else if (settings.command_pin == settings.check_pin)
  {
    problem << "suction command and check pin are both " << settings.command_pin;
  }
  else if (!std::isfinite(settings.delay) || settings.delay < 0.0)
  {
    problem << "vacuum delay " << settings.delay << " s is not a time of zero or more";
  }
  return problem.str();
}

std::string describe(SetOutcome outcome, int fun, int pin, double state)
{
  std::ostringstream text;
  switch (outcome)
  {
    case SetOutcome::APPLIED:
      break;
    case SetOutcome::FUNCTION_NOT_SERVED:
      text << "function " << fun << " is not served";
      break;
    case SetOutcome::PIN_OUT_OF_RANGE:
      text << "pin " << pin << " is not an output (0 to " << OUTPUT_COUNT - 1 << ")";
      break;
    case SetOutcome::PIN_DRIVEN_BY_VACUUM:
      text << "pin " << pin << " reports the vacuum and cannot be set";
      break;
    case SetOutcome::STATE_NOT_DIGITAL:
      text << "state " << state << " is neither 0 nor 1";
      break;
  }
  return text.str();
}

// The settings must have passed validate(): both pins later index outputs_ without a range check.
IoBoard::IoBoard(std::vector<int> digital_out_functions, const VacuumSettings& vacuum)
    : digital_out_functions_(std::move(digital_out_functions)), vacuum_(vacuum), outputs_(OUTPUT_COUNT, false)
{
}

SetOutcome IoBoard::set_output(int fun, int pin, double state, double now)
{
  if (std::find(digital_out_functions_.begin(), digital_out_functions_.end(), fun) == digital_out_functions_.end())
  {
    return SetOutcome::FUNCTION_NOT_SERVED;
  }
  if (!valid_pin(pin))
  {
    return SetOutcome::PIN_OUT_OF_RANGE;
  }
  if (pin == vacuum_.check_pin)
  {
    return SetOutcome::PIN_DRIVEN_BY_VACUUM;
  }
  if (state != 0.0 && state != 1.0)
  {
    return SetOutcome::STATE_NOT_DIGITAL;
  }
  const bool on = state == 1.0;
  // Only a real change restarts the delay; repeating the current command leaves a running build-up
  // alone. The check state must be taken before the time and the output change, as it depends on
  // both.
  if (pin == vacuum_.command_pin && outputs_[pin] != on)
  {
    // the vacuum keeps its state at this moment and moves towards the new command from here
    check_at_change_ = check_state(now);
    command_changed_at_ = now;
  }
  outputs_[pin] = on;
  return SetOutcome::APPLIED;
}

std::vector<bool> IoBoard::outputs(double now) const
{
  std::vector<bool> states = outputs_;
  states[vacuum_.check_pin] = check_state(now);
  return states;
}

// With a delay of 0.5 s and suction switched on at 10.0 s from rest, the result is false at 10.4 s
// and true from 10.5 s.
bool IoBoard::check_state(double now) const
{
  if (!vacuum_.builds_up)
  {
    return false;
  }
  if (now - command_changed_at_ >= vacuum_.delay)
  {
    return outputs_[vacuum_.command_pin];
  }
  return check_at_change_;
}

}  // namespace io_simulator
