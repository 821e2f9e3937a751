/*
 * Collects cookies from reply headers into a name-to-value map and writes them back as one line of
 * pairs. Replies merged in the order they arrived leave the newest value under each name. The line
 * follows the map's hash order, so callers cannot count on any order of pairs.
 */
#include "dxtrade/cookie_jar.h"

#include <algorithm>
#include <cctype>

namespace larkspan_core::dxtrade {
namespace {

bool is_set_cookie(std::string_view name) {
  static constexpr std::string_view want = "set-cookie";
  return name.size() == want.size() &&
         std::equal(name.begin(), name.end(), want.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string_view trim_ws(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void CookieJar::merge_from_response(const HeaderList& reply_headers) {
  for (const auto& h : reply_headers) {
    if (!is_set_cookie(h.name)) continue;
    std::string_view pair(h.value);
    // Without a ";" find gives npos, and the whole value is kept.
    pair = pair.substr(0, pair.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first "=" splits, so "id=a=b; Path=/" is stored as id -> "a=b".
    entries_[std::string(trim_ws(pair.substr(0, eq)))] = std::string(trim_ws(pair.substr(eq + 1)));
  }
}

std::string CookieJar::to_header_string() const {
  std::string out;
  for (const auto& [name, value] : entries_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace larkspan_core::dxtrade
