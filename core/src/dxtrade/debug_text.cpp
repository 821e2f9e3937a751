#include "dxtrade/debug_text.h"

#include <algorithm>

#include "utf8.h"

namespace larkspan_core::dxtrade {

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  // No character is longer than four bytes; past that nothing is shown.
  std::string shown = to_utf8_lossy(text.substr(0, std::min(text.size(), 4 * max_chars)));
  std::size_t end = 0;
  for (std::size_t chars = 0; end < shown.size() && chars < max_chars; ++chars) {
    ++end;
    while (end < shown.size() && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) ++end;
  }
  shown.resize(end);
  return shown;
}

}  // namespace larkspan_core::dxtrade
