/*
 * Stamps a stage with whole microseconds since the epoch, dropping the rest: 2 s and 3,999 ns give
 * 2000003. Any value of the variable turns stamps on.
 */
#include "stage_stamp.h"

#include <time.h>

#include <cstdlib>

#include "error.h"
#include "strfmt.h"

namespace larkspan_core {

bool stage_stamps_on() {
  static const bool on = std::getenv("LARKSPAN_STAGE_STAMPS") != nullptr;
  return on;
}

void stamp_stage(std::string_view stage) {
  if (!stage_stamps_on()) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  diag_line(strfmt("[stage] {} {}", stage, us));
}

}  // namespace larkspan_core
