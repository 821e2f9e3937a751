// The house JSON forms shared by every module: the number text form, minimal
// string escaping, a compact writer (ascending keys, our numbers), a parser
// that never throws, and a parsed document that remembers enough of its text
// to report repeated keys and error positions the way a streaming reader would.
// Pure functions and plain values; safe to use from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace larkspan_core {

// ---- Writing ---------------------------------------------------------------

// The number text form: shortest round-trip digits; a whole number keeps its
// ".0" (100.0), plain notation for decimal exponents -4..16, otherwise 1e16 /
// 1.5e-7 style. Zero is 0.0 (or -0.0). Non-finite values give "null".
std::string format_json_number(double value);
void append_json_number(std::string& out, double value);

// A JSON string literal with the minimal escaping: \" \\ \b \t \n \f \r and
// \u00xx for other control characters; everything else as itself. Invalid
// UTF-8 is replaced by U+FFFD so that the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Compact text of a whole value: no whitespace, object members in the value's
// own (ascending key) order, numbers in the number text form, non-finite as
// null. nlohmann's dump() writes numbers differently; use this one.
void append_json(std::string& out, const nlohmann::json& value);

// write_json overloads: one per value type that records hold. Records add
// their own overloads (found by argument-dependent lookup).
void write_json(std::string& out, std::string_view text);
void write_json(std::string& out, const std::string& text);
void write_json(std::string& out, const char* text);
void write_json(std::string& out, bool flag);
void write_json(std::string& out, std::int32_t number);
void write_json(std::string& out, std::int64_t number);
void write_json(std::string& out, std::uint64_t number);
void write_json(std::string& out, double number);
template <class J>
requires std::same_as<J, nlohmann::json>
void write_json(std::string& out, const J& value) { append_json(out, value); }
template <class T>
void write_json(std::string& out, const std::optional<T>& value);
template <class T>
void write_json(std::string& out, const std::vector<T>& list);
template <class T>
void write_json(std::string& out, const std::map<std::string, T>& map);

template <class T>
void write_json(std::string& out, const std::optional<T>& value) {
  if (value) {
    write_json(out, *value);
  } else {
    out.append("null");
  }
}

template <class T>
void write_json(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    write_json(out, item);
  }
  out.push_back(']');
}

template <class T>
void write_json(std::string& out, const std::map<std::string, T>& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : map) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    write_json(out, item);
  }
  out.push_back('}');
}

// The compact JSON text of anything that has a write_json overload.
template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  write_json(out, value);
  return out;
}

// Writes one compact object member by member: `JsonObjectWriter w(out);
// w.field("a", x); w.close();`. The caller gives the members in their order.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  template <class T>
  JsonObjectWriter& field(std::string_view key, const T& value) {
    key_(key);
    write_json(out_, value);
    return *this;
  }
  // Starts a member whose value the caller appends to the returned text.
  std::string& raw_field(std::string_view key) {
    key_(key);
    return out_;
  }
  void close() { out_.push_back('}'); }

 private:
  void key_(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, key);
    out_.push_back(':');
  }
  std::string& out_;
  bool first_ = true;
};

// ---- Parsing ---------------------------------------------------------------

// Deepest nesting of arrays and objects accepted; deeper text is refused, so
// that nothing built from a parsed value can exhaust the stack.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Parses one JSON text (only white space may follow the value). Repeated keys
// keep their last value; the text -0 becomes the double -0.0. Never throws:
// a failure is Error::json("{what} at line {} column {}").
Result<nlohmann::json> parse_json(std::string_view text);

// "The value at line L column C" for a byte offset into `text`: lines count
// from 1, the column is the number of bytes from the line's start to `offset`.
std::string json_position(std::string_view text, std::size_t offset);

class JsonIn;

// A document parsed from text that also remembers which object keys the text
// repeated, and can find where a value sat in the text. Readers given a
// cursor on it refuse repeated record fields and put positions in their
// errors. The text is borrowed and must outlive the document.
class JsonText {
 public:
  static Result<JsonText> parse(std::string_view text);

  // Moving keeps the value's containers in place; a copy would not, so none.
  JsonText(JsonText&&) noexcept = default;
  JsonText& operator=(JsonText&&) noexcept = default;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  const nlohmann::json& value() const { return value_; }
  JsonIn root() const;
  std::string_view text() const { return text_; }

  // A step from a container to one of its values.
  using Step = std::variant<std::string_view, std::size_t>;
  // Offset just after the key's second occurrence when `object` repeated it.
  std::optional<std::size_t> repeated_key(const nlohmann::json::object_t* object, std::string_view key) const;
  // Offset where the value at `path` (from the root) ends in the text; for a
  // repeated key, the occurrence that was kept (the last).
  std::size_t locate(std::span<const Step> path) const;

  // Per object, each repeated key with the offset of its second occurrence.
  using Repeats = std::map<const nlohmann::json::object_t*, std::map<std::string, std::size_t, std::less<>>>;

 private:
  JsonText(std::string_view text, nlohmann::json value, Repeats repeats, std::vector<nlohmann::json> replaced)
      : text_(text), value_(std::move(value)), repeats_(std::move(repeats)), replaced_(std::move(replaced)) {}
  std::string_view text_;
  nlohmann::json value_;
  Repeats repeats_;
  // Values that a repeated key replaced, kept so that no container of the
  // value can reuse the address of one that `repeats_` names.
  std::vector<nlohmann::json> replaced_;
};

// A cursor on one value being read: the value, and where it sits (for error
// positions when the document was read from text). A child cursor refers to
// its parent and must not outlive it (so children are only made from named
// cursors), nor may the document be moved while cursors on it exist.
class JsonIn {
 public:
  // A value parsed beforehand: errors carry no position.
  explicit JsonIn(const nlohmann::json& value) : value_(&value) {}

  const nlohmann::json& value() const { return *value_; }
  bool from_text() const { return doc_ != nullptr; }

  JsonIn member(std::string_view key, const nlohmann::json& value) const&;
  JsonIn element(std::size_t index, const nlohmann::json& value) const&;
  JsonIn member(std::string_view, const nlohmann::json&) const&& = delete;
  JsonIn element(std::size_t, const nlohmann::json&) const&& = delete;

  // Offset of the repeat when this object's text gave `key` twice.
  std::optional<std::size_t> repeated_key(std::string_view key) const;

  // Error::json(message), with " at line L column C" of this value when read
  // from text.
  Error fail(std::string message) const;
  // The same at a given offset of the text (ignored for parsed values).
  Error fail_at(std::size_t offset, std::string message) const;
  // "invalid type: {what this value is}, expected {expected}".
  Error invalid_type(std::string_view expected) const;

 private:
  friend class JsonText;
  const nlohmann::json* value_;
  const JsonText* doc_ = nullptr;
  const JsonIn* parent_ = nullptr;
  JsonText::Step step_{std::size_t{0}};
};

// What a value is, as read errors name it: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace larkspan_core
