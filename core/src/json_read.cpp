/*
 * Checks the JSON type of the value under a cursor, then hands back a C++ value or an error built
 * by that cursor. The scalar readers have the signature that read_optional, read_list and
 * read_member take as a template argument, so record tables plug them in directly. The two lenient
 * helpers work on a bare value and return none instead of an error. The error builders at the end
 * serve read_record, which picks the case and passes in the counts or offset.
 */
#include "json_read.h"

#include <limits>

#include "strfmt.h"

namespace larkspan_core {

Result<std::string> read_string(const JsonIn& in) {
  if (!in.value().is_string()) return fail(in.invalid_type("a string"));
  return in.value().get<std::string>();
}

namespace {

// An integer written without fraction or exponent, within [lo, hi].
template <class I>
Result<I> read_integer(const JsonIn& in, std::string_view expected) {
  const auto& v = in.value();
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  // Must come before the signed test, because the library's is_number_integer is also true for
  // unsigned values; read as int64, one above the int64 maximum would wrap negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // For int32, 3000000000 exceeds 2147483647 and fails here instead of being cut down by the
    // cast.
    if (u > static_cast<std::uint64_t>(hi))
      return fail(in.fail(strfmt("invalid value: integer `{}`, expected {}", u, expected)));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < lo || s > hi)
      return fail(in.fail(strfmt("invalid value: integer `{}`, expected {}", s, expected)));
    return static_cast<I>(s);
  }
  // Floats land here too, so 1.0 is refused although its value is whole.
  return fail(in.invalid_type(expected));
}

}  // namespace

Result<std::int64_t> read_int64(const JsonIn& in) { return read_integer<std::int64_t>(in, "i64"); }
Result<std::int32_t> read_int32(const JsonIn& in) { return read_integer<std::int32_t>(in, "i32"); }

Result<double> read_double(const JsonIn& in) {
  if (!in.value().is_number()) return fail(in.invalid_type("f64"));
  return in.value().get<double>();
}

Result<bool> read_bool(const JsonIn& in) {
  if (!in.value().is_boolean()) return fail(in.invalid_type("a boolean"));
  return in.value().get<bool>();
}

Result<nlohmann::json> read_json_value(const JsonIn& in) { return in.value(); }

Result<std::map<std::string, std::string>> read_string_map(const JsonIn& in) {
  if (!in.value().is_object()) return fail(in.invalid_type("a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, member] : in.value().get_ref<const nlohmann::json::object_t&>()) {
    auto text = read_string(in.member(key, member));
    if (!text) return fail(std::move(text.error()));
    out.insert_or_assign(key, std::move(*text));
  }
  return out;
}

std::optional<double> nan_as_none_value(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<std::string> string_or_number_value(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  // Only floats go through double; a large integer such as 9007199254740993 would lose its last
  // digit there.
  if (value.is_number_float()) return format_json_number(value.get<double>());
  return to_json_text(value);  // integers as digits; true/false, arrays, objects compact
}

namespace json_read_detail {

Error duplicate_field(const JsonIn& in, std::size_t offset, std::string_view key) {
  return in.fail_at(offset, strfmt("duplicate field `{}`", key));
}

Error missing_field(const JsonIn& in, std::string_view key) {
  return in.fail(strfmt("missing field `{}`", key));
}

// Needs an array with more than `fields` elements, since the index below is unchecked; with 3
// fields and 5 elements, the text error points at index 3.
Error too_long(const JsonIn& in, std::size_t fields) {
  const auto& array = in.value().get_ref<const nlohmann::json::array_t&>();
  // A reader of text stops at the first element too many.
  if (in.from_text()) return in.element(fields, array[fields]).fail("trailing characters");
  return in.fail(strfmt("invalid length {}, expected fewer elements in array", array.size()));
}

Error too_short(const JsonIn& in, std::string_view name, std::size_t got, std::size_t fields) {
  return in.fail(strfmt("invalid length {}, expected struct {} with {} elements", got, name, fields));
}

}  // namespace json_read_detail
}  // namespace larkspan_core
