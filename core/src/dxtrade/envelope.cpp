// The envelope is read in one pass over the text through the JSON library's
// event interface: the account and body values are built straight into the
// envelope (strings moved, not copied), values of unknown keys are skipped
// without being built, and a repeated envelope key is caught, which a parsed
// value could no longer show.
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

#include "dxtrade/envelope.h"
#include "json.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;

std::string invalid_type(const json& found, std::string_view expected) {
  return strfmt("invalid type: {}, expected {}", describe_json_value(found), expected);
}

class EnvelopeReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool b) { return scalar(json(b)); }
  // Only the text -0 arrives here as zero (non-negative integers come as
  // unsigned); it is negative zero, as a double.
  bool number_integer(number_integer_t v) { return scalar(v == 0 ? json(-0.0) : json(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) return fail("number out of range");
    return scalar(json(v));
  }
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool string(string_t& s) {
    if (skipping_ == 0 && depth_ == 1) {
      if (!enter_field()) return false;
      if (slot_ == Slot::Type) {
        env_.type = std::move(s);
        seen_type_ = true;
        return true;
      }
      return place_field(json(std::move(s)));
    }
    return scalar(json(std::move(s)));
  }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skipping_ > 0) return true;
    if (depth_ == 1) {
      Slot slot = Slot::Skip;
      unsigned bit = 0;
      if (k == "type") slot = Slot::Type, bit = 1;
      else if (k == "accountId") slot = Slot::Account, bit = 2;
      else if (k == "body") slot = Slot::Body, bit = 4;
      if (bit != 0) {
        if (seen_keys_ & bit) return fail(strfmt("duplicate field `{}`", k));
        seen_keys_ |= bit;
      }
      slot_ = slot;
      return true;
    }
    member_ = &(*building_.back())[std::move(k)];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) {
      std::string_view what = e.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != std::string_view::npos)
        what.remove_prefix(pos + 2);
      error_ = what;
    }
    return false;
  }

  std::expected<WsEnvelope, std::string> finish(bool ok) {
    if (!ok || !error_.empty())
      return std::unexpected(error_.empty() ? std::string("invalid JSON") : std::move(error_));
    return std::move(env_);
  }

 private:
  enum class Slot { None, Type, Account, Body, Skip };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // A value begins directly inside the envelope: pick its field.
  bool enter_field() {
    if (!array_form_) return true;
    switch (elements_++) {
      case 0: slot_ = Slot::Type; return true;
      case 1: slot_ = Slot::Account; return true;
      case 2: slot_ = Slot::Body; return true;
      default: return fail("trailing characters");
    }
  }

  json* field_target() { return slot_ == Slot::Account ? &env_.account_id : &env_.body; }

  // Where a value inside a field goes: the next array element or the member
  // whose key came last.
  json* inner_target() {
    json* parent = building_.back();
    if (parent->is_array()) {
      parent->emplace_back();
      return &parent->back();
    }
    return member_;
  }

  bool scalar(json value) {
    if (skipping_ > 0) return true;
    if (depth_ == 0) return fail(invalid_type(value, "struct WsEnvelope"));
    if (depth_ == 1) return enter_field() && place_field(std::move(value));
    *inner_target() = std::move(value);
    return true;
  }

  // A whole scalar value directly inside the envelope.
  bool place_field(json value) {
    switch (slot_) {
      case Slot::Type: return fail(invalid_type(value, "a string"));
      case Slot::Account:
      case Slot::Body: *field_target() = std::move(value); return true;
      default: return true;
    }
  }

  bool open(json::value_t kind) {
    if (depth_ >= kMaxJsonDepth) return fail("recursion limit exceeded");
    ++depth_;
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (depth_ == 1) {
      array_form_ = kind == json::value_t::array;
      return true;
    }
    json* target = nullptr;
    if (depth_ == 2) {
      if (!enter_field()) return false;
      switch (slot_) {
        case Slot::Type: return fail(invalid_type(json(kind), "a string"));
        case Slot::Account:
        case Slot::Body: target = field_target(); break;
        default: skipping_ = 1; return true;
      }
    } else {
      target = inner_target();
    }
    *target = json(kind);
    building_.push_back(target);
    return true;
  }

  bool close() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (depth_ > 0) {
      building_.pop_back();
      return true;
    }
    if (array_form_) {
      if (elements_ == 0) return fail("invalid length 0, expected struct WsEnvelope with 3 elements");
    } else if (!seen_type_) {
      return fail("missing field `type`");
    }
    return true;
  }

  WsEnvelope env_;
  std::string error_;
  std::vector<json*> building_;  // open containers inside a field value, innermost last
  json* member_ = nullptr;       // the object member awaiting its value
  int depth_ = 0;                // open containers, the envelope's own included
  int skipping_ = 0;             // open containers inside a skipped value
  bool array_form_ = false;
  Slot slot_ = Slot::None;
  std::size_t elements_ = 0;  // array form: elements begun so far
  unsigned seen_keys_ = 0;
  bool seen_type_ = false;
};

}  // namespace

namespace {

// What salvage_envelope needs: an outline of a text that is not valid JSON,
// found by strings and brackets alone. It only says where parts are; every
// part kept is read by the strict reader above.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// The end of the string that opens at t[i], its escapes stepped over.
std::optional<std::size_t> string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The end of the value that begins at t[i]: a string, a container up to the
// bracket that closes it (however deep), or a bare word up to a separator.
std::optional<std::size_t> value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::nullopt;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::string open;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        auto end = string_end(t, i);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      if (c == '{' || c == '[') {
        open.push_back(c);
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return std::nullopt;
        open.pop_back();
        if (open.empty()) return i + 1;
      }
      ++i;
    }
    return std::nullopt;
  }
  std::size_t j = i;
  while (j < t.size() && !is_space(t[j]) && std::string_view(",:]}[{\"").find(t[j]) == std::string_view::npos) ++j;
  if (j == i) return std::nullopt;
  return j;
}

struct Part {
  std::string_view key;  // an object member's key as written, quotes included
  std::string_view value;
};

// The members or elements of `t`, which is one container's text exactly.
std::optional<std::vector<Part>> parts_of(std::string_view t) {
  const bool object = t.front() == '{';
  const char close = object ? '}' : ']';
  std::vector<Part> out;
  std::size_t i = skip_space(t, 1);
  if (i + 1 == t.size() && t[i] == close) return out;
  for (;;) {
    Part part;
    if (object) {
      if (i >= t.size() || t[i] != '"') return std::nullopt;
      auto key_end = string_end(t, i);
      if (!key_end) return std::nullopt;
      part.key = t.substr(i, *key_end - i);
      i = skip_space(t, *key_end);
      if (i >= t.size() || t[i] != ':') return std::nullopt;
      i = skip_space(t, i + 1);
    }
    auto end = value_end(t, i);
    if (!end) return std::nullopt;
    part.value = t.substr(i, *end - i);
    out.push_back(part);
    i = skip_space(t, *end);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == ',') {
      i = skip_space(t, i + 1);
      continue;
    }
    if (t[i] == close && i + 1 == t.size()) return out;
    return std::nullopt;
  }
}

std::string joined(const std::vector<std::string_view>& parts, char open, char close) {
  std::string out(1, open);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  out += close;
  return out;
}

// Why `value` does not read where it stood: inside `prefix` and `suffix`,
// which open the containers around it, so that it is judged at its own depth.
std::optional<std::string> unreadable(std::string_view prefix, std::string_view value, std::string_view suffix) {
  std::string text;
  text.reserve(prefix.size() + value.size() + suffix.size());
  text.append(prefix).append(value).append(suffix);
  auto read = read_envelope(text);
  if (read) return std::nullopt;
  return std::move(read.error());
}

// The array without the elements that do not read; each dropped one noted.
std::string readable_elements(std::string_view prefix, std::string_view suffix,
                              std::string_view where, std::vector<std::string>& dropped,
                              const std::vector<Part>& elements) {
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (auto why = unreadable(prefix, elements[i].value, suffix)) {
      dropped.push_back(strfmt("element {} of {} of {}: {}", i + 1, elements.size(), where, *why));
    } else {
      kept.push_back(elements[i].value);
    }
  }
  return joined(kept, '[', ']');
}

std::optional<std::string> readable_body(std::string_view body, std::vector<std::string>& dropped) {
  constexpr std::string_view kOpen = R"({"type":"","body":)";
  if (!unreadable(kOpen, body, "}")) return std::string(body);
  if (body.front() != '[' && body.front() != '{') return std::nullopt;
  auto parts = parts_of(body);
  if (!parts) return std::nullopt;
  if (body.front() == '[') return readable_elements(R"({"type":"","body":[)", "]}", "the body", dropped, *parts);
  // An object body: only the elements of its array members can go.
  std::vector<std::string> members;
  for (const auto& member : *parts) {
    std::string open(kOpen);
    open.append("{").append(member.key).append(":");
    std::string value(member.value);
    if (unreadable(open, member.value, "}}")) {
      if (member.value.front() != '[') return std::nullopt;
      auto elements = parts_of(member.value);
      if (!elements) return std::nullopt;
      std::string open_array = open;
      open_array += '[';
      value = readable_elements(open_array, "]}}", strfmt("the body's {}", member.key), dropped,
                                *elements);
    }
    std::string text(member.key);
    text.append(":").append(value);
    members.push_back(std::move(text));
  }
  std::vector<std::string_view> views(members.begin(), members.end());
  return joined(views, '{', '}');
}

}  // namespace

std::optional<SalvagedEnvelope> salvage_envelope(std::string_view text) {
  const std::size_t begin = skip_space(text, 0);
  auto end = value_end(text, begin);
  if (!end || skip_space(text, *end) != text.size()) return std::nullopt;
  const std::string_view root = text.substr(begin, *end - begin);
  if (root.front() != '{' && root.front() != '[') return std::nullopt;
  auto parts = parts_of(root);
  if (!parts) return std::nullopt;
  std::string_view type, account, body;
  if (root.front() == '{') {
    for (const auto& part : *parts) {
      std::string_view* slot = part.key == R"("type")"        ? &type
                               : part.key == R"("accountId")" ? &account
                               : part.key == R"("body")"      ? &body
                                                              : nullptr;
      if (slot == nullptr) continue;  // other members are skipped anyway
      if (!slot->empty()) return std::nullopt;  // a repeated field refuses the envelope
      *slot = part.value;
    }
  } else {
    if (parts->empty() || parts->size() > 3) return std::nullopt;
    type = (*parts)[0].value;
    if (parts->size() > 1) account = (*parts)[1].value;
    if (parts->size() > 2) body = (*parts)[2].value;
  }
  if (type.empty()) return std::nullopt;
  SalvagedEnvelope out;
  std::string rebuilt = R"({"type":)" + std::string(type);
  if (!account.empty()) rebuilt.append(R"(,"accountId":)").append(account);
  if (!body.empty()) {
    auto readable = readable_body(body, out.dropped);
    if (!readable) return std::nullopt;
    rebuilt.append(R"(,"body":)").append(*readable);
  }
  rebuilt += '}';
  auto envelope = read_envelope(rebuilt);
  if (!envelope) return std::nullopt;
  out.envelope = std::move(*envelope);
  return out;
}

std::expected<WsEnvelope, std::string> read_envelope(std::string_view text) {
  EnvelopeReader reader;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return reader.finish(ok);
}

}  // namespace larkspan_core::dxtrade
