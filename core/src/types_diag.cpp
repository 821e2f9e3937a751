// The diagnostic texts of plain values (debug lines only); records add theirs
// from their field tables.
#include <cmath>

#include "json.h"
#include "strfmt.h"
#include "types.h"

namespace larkspan_core {

// A text in the JSON string form: quoted, with quotes, backslashes and control characters
// escaped, invalid UTF-8 replaced.
void append_diag(std::string& out, std::string_view text) { append_json_string(out, text); }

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
