// What the window benchmarks give the program: a configuration for the fake DXtrade server,
// with one limit-buy hotkey, and JavaScript string literals for the page.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace larkspan_bench {

inline std::string config_for(const std::string& base_url) {
  return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url +
         "\"\nusername = \"trader\"\npassword = \"secret\"\n\n"
         "[account]\nallow_live = false\n\n"
         "[[hotkeys]]\nkey = \"1\"\naction = \"limit_buy\"\nquantity = 10.0\nprice_offset = 0.05\n";
}

inline std::string js_string(std::string_view text) { return nlohmann::json(text).dump(); }

}  // namespace larkspan_bench
