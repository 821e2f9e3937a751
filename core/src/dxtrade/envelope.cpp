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
