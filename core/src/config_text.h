// What the settings file's reader (in its messages) and writer share: how a path and an
// operating-system error read in a message, and the TOML text of a number and of a string.
// Pure functions; for the config_*.cpp files only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "utf8.h"

namespace larkspan_core::config_text {

// A path as the trader reads it in a message.
inline std::string display(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

// The system's wording of an errno value, e.g. "Permission denied (os error 13)".
inline std::string os_error(int err) { return Error::io_errno(err).message(); }

// The house number form (100.0, 12.5, 1e16, 1.5e-7), always a TOML float; infinities and
// NaN in TOML's own words.
std::string format_float(double v);

// A TOML basic string: quotes, backslashes and control characters escaped. `text` must be
// valid UTF-8.
std::string toml_string(std::string_view text);

}  // namespace larkspan_core::config_text
