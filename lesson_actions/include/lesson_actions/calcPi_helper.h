#ifndef LESSON_ACTIONS_CALCPI_HELPER_H
#define LESSON_ACTIONS_CALCPI_HELPER_H

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

/// Reference value of pi: the double nearest to it.
static const double PI_REFERENCE = 3.141592653589793;

/// Last term of a series whose step still fits the 32-bit denominator: term k has the denominator 2k - 1, so term
/// 1,073,741,824 uses 2147483647 and its step would take the denominator past that.
static const int32_t LAST_SAFE_SERIES_TERM = 1073741823;

/// `v` cut down to `p` decimal places, rounded towards minus infinity; a negative `p` cuts to a multiple of 10^-p.
inline double trimPlaces(double v, int p)
{
  const double s = std::pow(10.0, static_cast<double>(p));
  return std::floor(s * v) / s;
}

/// `v` cut down to `p` - 1 decimal places and written with exactly that many decimals: `p` counts the digits of a
/// value with one integer digit. `p` = 1 ends the text in the decimal point; `p` = 0 gives an empty text for values
/// from 0 up to 10.
inline std::string toString(double v, int p)
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(p) << trimPlaces(v, p - 1);
  std::string text = out.str();
  // The extra decimal written above is always the 0 that trimming left behind.
  if (!text.empty())
  {
    text.pop_back();
  }
  return text;
}

/// Advances the running estimate `calcPi` by one term of the Leibniz series and returns |calcPi - pi|.
/// An estimate of 0.0 (either sign) starts a new series. The series state is shared by the whole process, so one
/// series runs at a time, on one thread; a series must stop after LAST_SAFE_SERIES_TERM terms.
inline double updatePi(double& calcPi)
{
  static int32_t sign = 0;
  static int32_t denom = 0;
  if (calcPi == 0.0)
  {
    calcPi = 0.0;
    sign = 1;
    denom = 1;
  }
  const double inc = 4.0 / static_cast<double>(denom);
  calcPi = sign * inc + calcPi;
  denom = denom + 2;
  sign = -sign;
  return std::fabs(calcPi - PI_REFERENCE);
}

#endif  // LESSON_ACTIONS_CALCPI_HELPER_H
