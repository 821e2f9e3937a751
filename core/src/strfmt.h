// A minimal "{}"-placeholder formatter (g++ 12's library has no <format>).
// Each "{}" takes the next argument: texts as they are, integers in decimal,
// bools as true/false. Doubles are deliberately not accepted: format them with
// the writer that fixes their text form. "{{" and "}}" give literal braces.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace larkspan_core {
namespace strfmt_detail {

inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void append(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void format_into(std::string& out, std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((pattern[i] == '{' || pattern[i] == '}') && i + 1 < pattern.size() && pattern[i + 1] == pattern[i]) ++i;
    out.push_back(pattern[i]);
  }
}

template <class A, class... Rest>
void format_into(std::string& out, std::string_view pattern, const A& a, const Rest&... rest) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      append(out, a);
      format_into(out, pattern.substr(i + 2), rest...);
      return;
    }
    if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) ++i;
    out.push_back(c);
  }
}

}  // namespace strfmt_detail

template <class... Args>
std::string strfmt(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  strfmt_detail::format_into(out, pattern, args...);
  return out;
}

}  // namespace larkspan_core
