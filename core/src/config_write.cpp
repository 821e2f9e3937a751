// Writing the settings: the file's fixed layout, the save that puts it in place, and the
// hotkeys as the page reads them.
#include <cmath>
#include <limits>
#include <system_error>

#include "config.h"
#include "config_replace.h"
#include "config_text.h"
#include "json.h"
#include "strfmt.h"
#include "utf8.h"

namespace larkspan_core {
namespace config_text {

// The house number form (100.0, 12.5, 1e16, 1.5e-7), always a TOML float;
// infinities and NaN use TOML's own words.
std::string format_float(double v) {
  // NaN and the infinities are handled before format_json_number because JSON has no number text
  // for them; past these two lines the value is finite.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return format_json_number(v);
}

// A TOML basic string: quotes, backslashes and control characters escaped, so
// no text can end the string early or start a key or table of its own.
// `text` must be valid UTF-8.
std::string toml_string(std::string_view text) {
  std::string out;
  // Two extra bytes for the enclosing quotes; text that needs escapes grows past this, which costs
  // a reallocation and nothing else.
  out.reserve(text.size() + 2);
  out.push_back('"');
  // The loop variable is unsigned so that bytes of multi-byte UTF-8 characters (0x80 and up) stay
  // above 0x20. As a signed char they would be negative and be escaped one by one as control
  // characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace config_text

namespace {

namespace fs = std::filesystem;
using config_text::display;
using config_text::format_float;
using config_text::os_error;
using config_text::toml_string;

// Builds the TOML text piece by piece in one buffer. A text that is not UTF-8 does not stop the
// writing; it is noted, and finish() then returns the error in place of the buffer.
class TomlWriter {
 public:
  void section(std::string_view header) {
    // The blank line separates a section from what precedes it, so a file that opens with a
    // section has none at its top.
    if (!out_.empty()) out_ += '\n';
    out_ += header;
    out_ += '\n';
  }
  // Writes the value as it is given, so the caller must pass finished TOML such as a quoted
  // string, a number, true or [].
  void line(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += " = ";
    out_ += value;
    out_ += '\n';
  }
  // A text value; remembers the first one that is not UTF-8 (TOML cannot hold it).
  void text(std::string_view key, std::string_view value) {
    if (!is_valid_utf8(value) && !bad_text_) bad_text_ = strfmt("the value of `{}` is not valid UTF-8", key);
    // toml_string requires valid UTF-8, so a bad value is written as an empty string; finish()
    // discards that text anyway.
    line(key, toml_string(is_valid_utf8(value) ? value : std::string_view{}));
  }
  // An absent value writes no line at all, since TOML has no null.
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void number(std::string_view key, const std::optional<double>& value) {
    if (value) line(key, format_float(*value));
  }

  // Moves the buffer out, so it can be called only on a writer that is given up, as in
  // std::move(w).finish().
  std::expected<std::string, std::string> finish() && {
    if (bad_text_) return std::unexpected(*bad_text_);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::optional<std::string> bad_text_;
};

void append_json_number(std::string& out, const std::optional<double>& v) {
  if (!v) {
    out += "null";
  } else {
    // The qualification is needed: unqualified, the name would find this very function, the double
    // would convert to an optional, and the call would recurse without end.
    larkspan_core::append_json_number(out, *v);
  }
}

}  // namespace

std::expected<std::string, std::string> Config::to_toml() const {
  // TOML integers are written here within the signed 64-bit range, while refresh_ms is compared as
  // unsigned and could exceed it.
  constexpr uint64_t kLargestTomlInteger = std::numeric_limits<int64_t>::max();
  if (tui.refresh_ms > kLargestTomlInteger)
    return std::unexpected(
        strfmt("refresh_ms {} is above the largest TOML integer {}", tui.refresh_ms, kLargestTomlInteger));

  TomlWriter w;
  // Keys without a table must come before the first section header, or they would belong to that
  // table. The empty array is written only when the loop below adds no [[hotkeys]] table, because
  // TOML forbids defining the key both ways.
  if (hotkeys.empty()) w.line("hotkeys", "[]");
  w.optional_text("theme", theme);

  w.section("[broker]");
  w.text("broker_type", broker_type_name(broker.broker_type));
  w.text("base_url", broker.base_url);
  w.optional_text("gateway_address", broker.gateway_address);
  if (broker.client_id) w.line("client_id", strfmt("{}", *broker.client_id));

  w.section("[account]");
  w.optional_text("id", account.id);
  w.line("allow_live", account.allow_live ? "true" : "false");

  w.section("[tui]");
  w.line("refresh_ms", strfmt("{}", tui.refresh_ms));
  w.optional_text("debug_log", tui.debug_log);

  for (const HotkeyBinding& h : hotkeys) {
    w.section("[[hotkeys]]");
    w.text("key", h.key);
    w.text("action", h.action);
    w.number("quantity", h.quantity);
    w.number("price_offset", h.price_offset);
  }
  return std::move(w).finish();
}

Result<void> Config::save(const fs::path& path) const {
  fs::path target = path;
  if (target.empty()) {
    auto def = default_config_path();
    if (!def) return fail(std::move(def.error()));
    target = std::move(*def);
  }

  fs::path parent = target.parent_path();
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return fail(Error::config(
          strfmt("Failed to create config directory {}: {}", display(parent), os_error(ec.value()))));
  }

  // The whole text is ready before replace_file is called, so a value that cannot be serialized
  // leaves the existing file as it was.
  auto text = to_toml();
  if (!text) return fail(Error::config(strfmt("Failed to serialize config: {}", text.error())));

  auto written = replace_file(target, *text);
  if (!written)
    return fail(Error::config(strfmt("Failed to write {}: {}", display(target), os_error(written.error().err))));
  return {};
}

// All four keys are written every time; a missing quantity or price offset becomes null, unlike in
// the TOML file, where its line is left out.
std::string hotkey_to_json(const HotkeyBinding& binding) {
  std::string out = "{\"key\":";
  append_json_string(out, binding.key);
  out += ",\"action\":";
  append_json_string(out, binding.action);
  out += ",\"quantity\":";
  append_json_number(out, binding.quantity);
  out += ",\"price_offset\":";
  append_json_number(out, binding.price_offset);
  out += '}';
  return out;
}

std::string hotkeys_to_json(const std::vector<HotkeyBinding>& bindings) {
  std::string out = "[";
  for (size_t i = 0; i < bindings.size(); ++i) {
    // A comma goes before each element but the first, so an empty list gives [].
    if (i) out += ',';
    out += hotkey_to_json(bindings[i]);
  }
  out += ']';
  return out;
}

}  // namespace larkspan_core
