// The diagnostic texts of plain values (debug lines only); records add theirs
// from their field tables.
#include <cmath>

#include "strfmt.h"
#include "types.h"
#include "utf8.h"

namespace larkspan_core {

void append_diag(std::string& out, std::string_view text) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_utf8_lossy(text);
    text = repaired;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default: {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          out.append("\\u{");
          if (u >= 0x10) out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

void append_diag(std::string& out, const std::string& text) { append_diag(out, std::string_view(text)); }
void append_diag(std::string& out, const char* text) { append_diag(out, std::string_view(text)); }
void append_diag(std::string& out, bool flag) { out.append(flag ? "true" : "false"); }
void append_diag(std::string& out, std::int32_t number) { out.append(strfmt("{}", number)); }
void append_diag(std::string& out, std::int64_t number) { out.append(strfmt("{}", number)); }
void append_diag(std::string& out, std::size_t number) { out.append(strfmt("{}", number)); }

void append_diag(std::string& out, double number) {
  if (std::isnan(number)) {
    out.append("NaN");
  } else if (std::isinf(number)) {
    out.append(number < 0 ? "-inf" : "inf");
  } else {
    append_json_number(out, number);
  }
}

}  // namespace larkspan_core
