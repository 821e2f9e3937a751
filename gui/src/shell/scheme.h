// The page's own scheme: larkspan://localhost/ serves the embedded files, and nothing else.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/assets.h"

namespace larkspan_shell {

inline constexpr std::string_view kOrigin = "larkspan://localhost/";

bool on_origin(std::string_view uri);

// Serves `assets` (which outlive the context) under the page's origin, with the page's policy.
void register_page_scheme(WebKitWebContext* context, const AssetTable* assets);

}  // namespace larkspan_shell
