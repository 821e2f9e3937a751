// A payload's lines, for the tests of what goes to the page a line at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspan_test {

// The lines of `text`, without their line breaks; a text without one is a line.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    lines.emplace_back(text.substr(start, end - start));
  lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace larkspan_test
