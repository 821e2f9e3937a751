// Stamps along the path of a pushed frame to the page, and of a command from the page to the
// broker's server, for the latency benchmark: each is one line "[stage] <name> <wall clock in
// microseconds>" on standard error. The wall clock, because the page has no other clock in
// common with the program. Off unless LARKSPAN_STAGE_STAMPS is set when the process first
// asks; off, a stamp costs a look at a flag.
#pragma once

#include <string_view>

namespace larkspan_core {

bool stage_stamps_on();
// Writes the stamp when stamps are on.
void stamp_stage(std::string_view stage);

}  // namespace larkspan_core
