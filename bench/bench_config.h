// What the window benchmarks give the program: a configuration for the fake DXtrade server,
// with one limit-buy hotkey, and JavaScript string literals for the page; and what they read
// back from its log: its stage stamps.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan_bench {

inline std::string config_for(const std::string& base_url) {
  return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url +
         "\"\nusername = \"trader\"\npassword = \"secret\"\n\n"
         "[account]\nallow_live = false\n\n"
         "[[hotkeys]]\nkey = \"1\"\naction = \"limit_buy\"\nquantity = 10.0\nprice_offset = 0.05\n";
}

inline std::string js_string(std::string_view text) { return nlohmann::json(text).dump(); }

// The program's "[stage] <name> <us>" lines, in the order written, as (name, wall clock in us).
inline std::vector<std::pair<std::string, double>> program_stamps(const std::string& log) {
  std::vector<std::pair<std::string, double>> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("[stage] ")) continue;
    std::istringstream fields(line.substr(8));
    std::string name;
    double us = 0;
    if (fields >> name >> us) out.emplace_back(std::move(name), us);
  }
  return out;
}

}  // namespace larkspan_bench
