// The build's version text: the window title's suffix and the answer of get_version.
#pragma once

#include <string_view>

namespace larkspan_gui {

inline constexpr std::string_view APP_VERSION = "0.9.137 (f9f35c45)";

}  // namespace larkspan_gui
