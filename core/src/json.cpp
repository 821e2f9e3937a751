/*
 * Writes JSON text in the house form and parses it with nlohmann's SAX interface, keeping track of
 * where in the text each event occurs. A shared mark pointer, advanced by the input iterator, lets
 * two handlers turn events into byte offsets: TreeBuilder makes the value and notes repeated keys,
 * while Locator finds where one value ends. JsonText joins the value to its text, and JsonIn
 * cursors chain back to the root. Positions are worked out only when an error is made, by parsing
 * the text a second time along the cursor's path.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include "strfmt.h"
#include "utf8.h"

namespace larkspan_core {

// ---- Writing ---------------------------------------------------------------

void append_json_number(std::string& out, double value) {
  // JSON has no text for NaN or the infinities.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Zero is handled apart because -0.0 compares equal to 0; only signbit shows which one it is.
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±xx.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus, which to_chars writes for exponents from zero up.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  const int p = exponent + 1;  // the value is 0.D times ten to the p

  if (negative) out.push_back('-');
  if (p >= n && p <= 16) {
    // Whole number: zeros fill the places up to the decimal point. For 100 the digits are "1" and
    // p is 3, giving "1", "00" and ".0".
    out.append(digits);
    out.append(static_cast<std::size_t>(p - n), '0');
    out.append(".0");
  } else if (p >= 1 && p <= 16) {
    // The point falls inside the digits: 123.45 has digits "12345" and p = 3. Here p is below n,
    // so at least one digit follows the point.
    out.append(digits, 0, static_cast<std::size_t>(p));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(p));
  } else if (p >= -4 && p <= 0) {
    // Small fraction: 0.001 has p = -2, so two zeros stand between the point and the digit. The
    // smallest power of ten written this way is 0.00001, with p = -4.
    out.append("0.");
    out.append(static_cast<std::size_t>(-p), '0');
    out.append(digits);
  } else {
    // Exponent form, with one digit before the point: 1.5e-7 has p = -6, and p - 1 restores the
    // exponent. 1e16 has p = 17 and lands here as well, without a point because it has a single
    // digit.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(strfmt("{}", p - 1));
  }
}

std::string format_json_number(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

namespace {

// Works byte by byte and expects valid UTF-8. Bytes of multi-byte characters match no case and are
// copied unchanged.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out.push_back(hex[(c >> 4) & 0xF]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Valid text is escaped directly, without making a repaired copy first.
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, to_utf8_lossy(text));
  }
  out.push_back('"');
}

// Recurses once per nesting level. Values from parse_json are at most kJsonMaxDepth deep, but a
// value built in code has no such limit.
void append_json(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out.append("null");
      return;
    case Type::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      out.append(strfmt("{}", value.get<std::int64_t>()));
      return;
    // Kept apart from signed integers so that numbers above the int64 maximum print correctly.
    case Type::number_unsigned:
      out.append(strfmt("{}", value.get<std::uint64_t>()));
      return;
    case Type::number_float:
      append_json_number(out, value.get<double>());
      return;
    case Type::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json(out, item);
      }
      out.push_back('}');
      return;
    }
    case Type::binary:
      // Never produced by parsing text; written as its byte list.
      out.push_back('[');
      for (std::size_t i = 0; i < value.get_binary().size(); ++i) {
        if (i) out.push_back(',');
        out.append(strfmt("{}", static_cast<unsigned>(value.get_binary()[i])));
      }
      out.push_back(']');
      return;
  }
}

void write_json(std::string& out, std::string_view text) { append_json_string(out, text); }
void write_json(std::string& out, const std::string& text) { append_json_string(out, text); }
// Without this overload a string literal would choose the bool one, since pointer to bool is a
// built-in conversion and is preferred to building a string_view. text must be a NUL-terminated
// string, not null.
void write_json(std::string& out, const char* text) { append_json_string(out, text); }
void write_json(std::string& out, bool flag) { out.append(flag ? "true" : "false"); }
void write_json(std::string& out, std::int32_t number) { out.append(strfmt("{}", number)); }
void write_json(std::string& out, std::int64_t number) { out.append(strfmt("{}", number)); }
void write_json(std::string& out, std::uint64_t number) { out.append(strfmt("{}", number)); }
void write_json(std::string& out, double number) { append_json_number(out, number); }

// ---- Parsing ---------------------------------------------------------------

namespace {

using json = nlohmann::json;

// An input iterator over the text that publishes how far the parser has read,
// so that SAX events can be placed in the text.
struct TrackingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Copies of the iterator share this target, so progress is published whichever copy the parser
  // advances.
  const char** mark = nullptr;

  reference operator*() const { return *p; }
  TrackingIter& operator++() {
    ++p;
    *mark = p;
    return *this;
  }
  // Steps through the prefix form so that the mark moves here too.
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++*this;
    return old;
  }
  // Compares only the position; the mark plays no part in where the text ends.
  bool operator==(const TrackingIter& o) const { return p == o.p; }
};

// Reads ahead one character past a number; everything else ends exactly.
std::size_t value_end(std::string_view text, const char* mark, bool number) {
  std::size_t at = static_cast<std::size_t>(mark - text.data());
  // A JSON number ends in a digit, so any other last character was read ahead. In "12," the mark
  // is at 3 and the end becomes 2; at the end of the text "12" nothing was read ahead and it stays
  // 2.
  if (number && at > 0 && (text[at - 1] < '0' || text[at - 1] > '9')) --at;
  return at;
}

// "syntax error while parsing value - unexpected end of input; ..." out of
// nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 1: ...".
std::string parse_error_reason(const nlohmann::detail::exception& ex) {
  // Both prefixes are removed only when found, so a message worded differently passes through
  // whole. The view points into ex, hence the copy on return.
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.starts_with("parse error")) {
    std::size_t colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

// Builds the value tree from SAX events; optionally records repeated keys.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const char* const* mark, JsonText::Repeats* repeats)
      : text_(text), mark_(mark), repeats_(repeats) {}

  // Complete only when the parse succeeded; after a failure it holds whatever was built so far.
  json root;
  std::vector<json> replaced;  // kept alive while repeats are recorded
  // Set by the parser's own syntax errors and by the depth check in open().
  std::optional<Error> error;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  // Only the text -0 arrives here as zero (non-negative integers come as
  // unsigned); it is negative zero, as a double.
  bool number_integer(std::int64_t v) { return put(v == 0 ? json(-0.0) : json(v)); }
  bool number_unsigned(std::uint64_t v) { return put(json(v)); }
  bool number_float(double v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    auto& object = stack_.back()->get_ref<json::object_t&>();
    // For a repeated key try_emplace leaves the old value in place and hands it back. The value
    // that follows then overwrites it, so the last occurrence wins.
    auto [it, inserted] = object.try_emplace(std::move(k));
    if (!inserted && repeats_) {
      // The first repeat is where a reader of the text would stop.
      (*repeats_)[&object].try_emplace(it->first, value_end(text_, *mark_, false));
      // Moving the old value out keeps its containers alive at their addresses. If they were
      // freed, a later object could get the same address and inherit entries in the repeats map
      // that are not its own.
      replaced.push_back(std::move(it->second));
    }
    // The member is null until its value arrives. The pointer stays valid while other keys are
    // added, because the map's nodes do not move.
    slot_ = &it->second;
    return true;
  }

  // Keeps an error that is already set. Returning false tells the parser to stop.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error) {
      error = Error::json(parse_error_reason(ex) + " at " +
                          json_position(text_, std::min(position, text_.size())));
    }
    return false;
  }

 private:
  // Puts v where the parse currently stands and returns its address in the tree, which open()
  // needs for the stack. An empty stack means that v is the root.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      auto& array = top->get_ref<json::array_t&>();
      array.push_back(std::move(v));
      // This address holds until the array grows again. That happens only after the child has
      // closed and left the stack, so stack_ never keeps a stale pointer.
      return &array.back();
    }
    *slot_ = std::move(v);
    // Nested objects change slot_ too, but key() sets it anew before each member's value.
    return slot_;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json container) {
    // Checked before the container is placed: 128 levels may be open, and the 129th is refused.
    // The parser does not call parse_error when a handler returns false, so the error has to be
    // recorded here.
    if (stack_.size() >= kJsonMaxDepth) {
      error =
          Error::json("recursion limit exceeded at " + json_position(text_, value_end(text_, *mark_, false)));
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    // Nothing is left to store, because the container has been in the tree since open().
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  // A pointer to the mark, not a copy of it, because the iterator keeps moving the mark while
  // events arrive.
  const char* const* mark_;
  JsonText::Repeats* repeats_;
  // The containers still open, outermost first; the last one receives the next value.
  std::vector<json*> stack_;
  json* slot_ = nullptr;
};

template <class Handler>
bool run_sax(std::string_view text, const char** mark, Handler& handler) {
  *mark = text.data();
  // Both ends carry the same mark, but only the first is advanced.
  TrackingIter first{text.data(), mark};
  TrackingIter last{text.data() + text.size(), mark};
  // sax_parse is strict by default, so anything except white space after the value counts as a
  // syntax error. It also returns false when the handler stops the parse.
  return json::sax_parse(first, last, &handler);
}

// Shared by both parse entry points. Repeats go straight into the caller's map, keyed by object
// address. They stay valid when the tree is moved out, since a json value holds its object through
// a pointer.
Result<json> build(std::string_view text, JsonText::Repeats* repeats, std::vector<json>* replaced = nullptr) {
  const char* mark = nullptr;
  TreeBuilder builder(text, &mark, repeats);
  try {
    if (run_sax(text, &mark, builder)) {
      if (replaced) *replaced = std::move(builder.replaced);
      return std::move(builder.root);
    }
  } catch (const std::exception& ex) {
    return fail(Error::json(ex.what()));
  }
  if (builder.error) return fail(std::move(*builder.error));
  // Fallback for a failed parse for which the builder recorded no reason.
  return fail(Error::json("invalid JSON text at " + json_position(text, text.size())));
}

// Follows the SAX events of the text with the path of the current value and
// notes where the value at the target path ends.
class Locator {
 public:
  Locator(std::string_view text, const char* const* mark, std::span<const JsonText::Step> target)
      : text_(text), mark_(mark), target_(target) {}

  // Overwritten on each match, so for a repeated key it ends at the last occurrence, the one that
  // TreeBuilder kept.
  std::optional<std::size_t> found;

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(std::int64_t) { return scalar(true); }
  bool number_unsigned(std::uint64_t) { return scalar(true); }
  bool number_float(double, const std::string&) { return scalar(true); }
  bool string(std::string&) { return scalar(false); }
  bool binary(json::binary_t&) { return scalar(false); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Only the latest key matters: together with the outer frames it names the value that comes
    // next.
    frames_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // One open container and the place reached inside it. The frames together spell out the path of
  // the current value.
  struct Frame {
    bool object;
    std::string key;
    std::size_t count = 0;  // elements begun so far (arrays)
  };
  void begin_value() {
    // Counts an array element as it begins, so the element at index 0 is current while count is 1.
    // Object members are named by key instead.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
  }
  bool at_target() const {
    // With an empty target only the root matches, when no container is open.
    if (frames_.size() != target_.size()) return false;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.object) {
        // A step of the wrong kind gives null here, so an index never matches inside an object,
        // nor a key inside an array.
        auto* key = std::get_if<std::string_view>(&target_[i]);
        if (!key || *key != f.key) return false;
      } else {
        auto* index = std::get_if<std::size_t>(&target_[i]);
        if (!index || *index + 1 != f.count) return false;
      }
    }
    return true;
  }
  bool scalar(bool number) {
    // Must come before the match test, or the comparison would use the count of the previous
    // element.
    begin_value();
    if (at_target()) found = value_end(text_, *mark_, number);
    return true;
  }
  bool open(bool object) {
    // Runs before the push so that the parent array counts this container, not the new frame.
    begin_value();
    frames_.push_back(Frame{object, {}, 0});
    return true;
  }
  bool close() {
    // The frame is removed first, because the path of a container leads through its parents only.
    // For path "a", 1 in {"a":[5,[6]]}, the inner bracket closes with "a" and count 2 on the
    // frames, and found becomes 11.
    frames_.pop_back();
    if (at_target()) found = value_end(text_, *mark_, false);
    return true;
  }

  std::string_view text_;
  const char* const* mark_;
  // Borrowed from the caller of locate() and must outlive the run.
  std::span<const JsonText::Step> target_;
  std::vector<Frame> frames_;
};

}  // namespace

// Passing no repeats map means that repeated keys are accepted silently and their earlier values
// are dropped.
Result<nlohmann::json> parse_json(std::string_view text) { return build(text, nullptr); }

std::string json_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return strfmt("line {} column {}", line, offset - line_start);
}

Result<JsonText> JsonText::parse(std::string_view text) {
  Repeats repeats;
  std::vector<nlohmann::json> replaced;
  auto value = build(text, &repeats, &replaced);
  if (!value) return fail(std::move(value.error()));
  // Value, repeats and replaced values must travel together, since the repeats refer to objects by
  // address.
  return JsonText(text, std::move(*value), std::move(repeats), std::move(replaced));
}

JsonIn JsonText::root() const {
  JsonIn in(value_);
  // The cursor stores the document's address, which is what gives its errors a position.
  in.doc_ = this;
  return in;
}

std::optional<std::size_t> JsonText::repeated_key(const nlohmann::json::object_t* object,
                                                  std::string_view key) const {
  // Looked up by address, so only an object in this document's own tree can match; a copy of it
  // has no entry.
  auto in_object = repeats_.find(object);
  if (in_object == repeats_.end()) return std::nullopt;
  auto repeat = in_object->second.find(key);
  if (repeat == in_object->second.end()) return std::nullopt;
  return repeat->second;
}

// Parses the whole text again, so the cost grows with the document and not with the path. This
// suits error reporting, not regular reading.
std::size_t JsonText::locate(std::span<const Step> path) const {
  const char* mark = nullptr;
  Locator locator(text_, &mark, path);
  try {
    run_sax(text_, &mark, locator);
  } catch (const std::exception&) {
  }
  // A path that is not found falls back to the end of the text.
  return locator.found.value_or(text_.size());
}

// value should be this object's member under key, since the two are not compared. The cursor keeps
// a view of key, so the key's characters must live as long as the cursor.
JsonIn JsonIn::member(std::string_view key, const nlohmann::json& value) const& {
  JsonIn in(value);
  in.doc_ = doc_;
  in.parent_ = this;
  in.step_ = key;
  return in;
}

// index must be the element's real place in the array, as locate() relies on it to find the
// position.
JsonIn JsonIn::element(std::size_t index, const nlohmann::json& value) const& {
  JsonIn in(value);
  in.doc_ = doc_;
  in.parent_ = this;
  in.step_ = index;
  return in;
}

std::optional<std::size_t> JsonIn::repeated_key(std::string_view key) const {
  if (!doc_ || !value_->is_object()) return std::nullopt;
  return doc_->repeated_key(value_->get_ptr<const nlohmann::json::object_t*>(), key);
}

Error JsonIn::fail(std::string message) const {
  if (!doc_) return Error::json(std::move(message));
  std::vector<JsonText::Step> path;
  // Climbs from this value to the root, whose own step is left out because it has no parent. The
  // steps come out innermost first: for a[1] they are 1, then "a", hence the reversal.
  for (const JsonIn* in = this; in->parent_; in = in->parent_) path.push_back(in->step_);
  std::reverse(path.begin(), path.end());
  return fail_at(doc_->locate(path), std::move(message));
}

Error JsonIn::fail_at(std::size_t offset, std::string message) const {
  // Without a document there is no text to point into, so the offset is dropped.
  if (!doc_) return Error::json(std::move(message));
  return Error::json(message + " at " + json_position(doc_->text(), offset));
}

Error JsonIn::invalid_type(std::string_view expected) const {
  return fail(strfmt("invalid type: {}, expected {}", describe_json_value(*value_), expected));
}

std::string describe_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return "null";
    case Type::boolean:
      return strfmt("boolean `{}`", value.get<bool>());
    case Type::number_integer:
      return strfmt("integer `{}`", value.get<std::int64_t>());
    case Type::number_unsigned:
      return strfmt("integer `{}`", value.get<std::uint64_t>());
    case Type::number_float:
      // Uses the house number form, so a whole double shows as 2.0 and can be told from the
      // integer 2.
      return "floating point `" + format_json_number(value.get<double>()) + "`";
    case Type::string: {
      std::string out = "string ";
      // Quotes and escapes the text, so control characters in the input cannot break up the error
      // message.
      append_json_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case Type::array:
    // Binary is named like an array, in line with append_json, which writes it as a list.
    case Type::binary:
      return "sequence";
    case Type::object:
      return "map";
  }
  return "value";
}

}  // namespace larkspan_core
