#include "broker_number.h"

#include <charconv>
#include <cmath>

namespace larkspan_core {

std::string broker_number(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  if (value == 0) return "0";
  // Fifteen significant digits is as many as every decimal has that a double can hold; the
  // digits past them are the noise of binary arithmetic.
  char buf[400];  // enough for the longest fixed-form double
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  double meant = value;
  std::from_chars(buf, sci.ptr, meant);
  auto r = std::to_chars(buf, buf + sizeof buf, meant, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace larkspan_core
