// Helpers for the push-channel debug lines. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan_core::dxtrade {

// The first `max_chars` characters of `text`, never cut inside a multi-byte
// character; invalid UTF-8 is shown as U+FFFD.
std::string cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace larkspan_core::dxtrade
