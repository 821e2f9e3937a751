// Upper-casing of symbols and queries by the full Unicode mapping (so "ß" becomes "SS"),
// the same for every locale. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace larkspan_gui {

// `text` upper-cased; an invalid UTF-8 sequence becomes U+FFFD.
std::string to_upper(std::string_view text);

}  // namespace larkspan_gui
