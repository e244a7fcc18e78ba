#ifndef IO_SIMULATOR_IO_BOARD_H
#define IO_SIMULATOR_IO_BOARD_H

#include <string>
#include <vector>

namespace io_simulator
{
/// Number of digital outputs of the simulated controller; valid pins are 0 to OUTPUT_COUNT - 1
static const int OUTPUT_COUNT = 8;

/// How the suction cup on the controller's outputs behaves
struct VacuumSettings
{
  /// Output that switches the suction on and off
  int command_pin = 0;
  /// Output that reports the vacuum; driven by the simulation, not by requests
  int check_pin = 1;
  /// true: the check output follows the command output after `delay`; false: it stays clear
  bool builds_up = true;
  /// Time the vacuum takes to build up or fall away after the command output changes [s]
  double delay = 0.0;
};

/// Empty when the settings can be used, otherwise what is wrong with them
std::string validate(const VacuumSettings& settings);

/// Outcome of one request to set an output
enum class SetOutcome
{
  APPLIED,
  FUNCTION_NOT_SERVED,
  PIN_OUT_OF_RANGE,
  PIN_DRIVEN_BY_VACUUM,
  STATE_NOT_DIGITAL,
};

/// Why a request was refused, for the log; empty for APPLIED
std::string describe(SetOutcome outcome, int fun, int pin, double state);

/// The controller's digital outputs with a suction vacuum on two of them. Time is given by the
/// caller in seconds on any steady clock, so that the model runs the same in tests and on ROS.
class IoBoard
{
 public:
  /// `digital_out_functions`: the request function codes that set a digital output
  IoBoard(std::vector<int> digital_out_functions, const VacuumSettings& vacuum);

  /// Sets output `pin` to off (state 0.0) or on (state 1.0) at time `now` [s]
  SetOutcome set_output(int fun, int pin, double state, double now);

  /// States of all outputs at time `now` [s], indexed by pin
  std::vector<bool> outputs(double now) const;

 private:
  bool check_state(double now) const;

  std::vector<int> digital_out_functions_;
  VacuumSettings vacuum_;
  std::vector<bool> outputs_;
  /// Time of the last change of the command output [s]
  double command_changed_at_ = 0.0;
  /// State of the check output when the command output last changed
  bool check_at_change_ = false;
};

}  // namespace io_simulator

#endif  // IO_SIMULATOR_IO_BOARD_H
