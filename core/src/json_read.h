// Strict readers of JSON values into record fields, and a table-driven reader
// of whole records (from an object by key, or from an array by position).
// Every reader is a pure function of a JsonIn cursor; the error messages are
// the ones the records' contract names ("invalid type: {}, expected {}", ...).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.h"
#include "json.h"

namespace larkspan_core {

// ---- Read kinds (a JSON null is refused; wrap in read_optional for none) ----

Result<std::string> read_string(const JsonIn& in);         // "a string"
Result<std::int64_t> read_int64(const JsonIn& in);         // integer text only, "i64"
Result<std::int32_t> read_int32(const JsonIn& in);         // integer text only, "i32"
Result<double> read_double(const JsonIn& in);              // any number, "f64"
Result<bool> read_bool(const JsonIn& in);                  // "a boolean"
Result<nlohmann::json> read_json_value(const JsonIn& in);  // any value
// An object whose every member is a string (a later repeat of a key wins).
Result<std::map<std::string, std::string>> read_string_map(const JsonIn& in);

// The lenient helpers: they never fail on a well-formed value.
// Any number as a double; anything else (also the text "NaN") none.
std::optional<double> nan_as_none_value(const nlohmann::json& value);
// A string as it is; a number in its text form (an integer written without
// fraction or exponent as its digits); true/false/array/object as compact JSON.
std::optional<std::string> string_or_number_value(const nlohmann::json& value);

template <class F>
using read_value_t = typename std::invoke_result_t<F, const JsonIn&>::value_type;

// JSON null gives none; anything else is read by `Reader`.
template <auto Reader>
Result<std::optional<read_value_t<decltype(Reader)>>> read_optional(const JsonIn& in) {
  if (in.value().is_null()) return std::optional<read_value_t<decltype(Reader)>>();
  auto v = Reader(in);
  if (!v) return fail(std::move(v.error()));
  return std::optional<read_value_t<decltype(Reader)>>(std::move(*v));
}

// A JSON array, each element read by `Reader`; one bad element fails it all.
template <auto Reader>
Result<std::vector<read_value_t<decltype(Reader)>>> read_list(const JsonIn& in) {
  if (!in.value().is_array()) return fail(in.invalid_type("a sequence"));
  std::vector<read_value_t<decltype(Reader)>> out;
  const auto& array = in.value().get_ref<const nlohmann::json::array_t&>();
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto v = Reader(in.element(i, array[i]));
    if (!v) return fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

inline Result<std::optional<double>> read_nan_as_none(const JsonIn& in) {
  return nan_as_none_value(in.value());
}
inline Result<std::optional<std::string>> read_string_or_number(const JsonIn& in) {
  return string_or_number_value(in.value());
}

// ---- Records ---------------------------------------------------------------

// What a missing field means.
enum class Missing {
  Default,     // stays as the record was built (none), in both forms
  ArrayFails,  // none when absent from an object; a too-short array fails
  Fails,       // "missing field `{}`" from an object; a too-short array fails
};

template <class R>
struct FieldSpec {
  std::string_view key;
  Result<void> (*read)(R& record, const JsonIn& value);
  Missing missing = Missing::Default;
};

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
};

template <auto Member, auto Reader>
Result<void> read_member(typename member_traits<decltype(Member)>::record& record, const JsonIn& in) {
  auto v = Reader(in);
  if (!v) return fail(std::move(v.error()));
  record.*Member = std::move(*v);
  return {};
}

// One table entry: `field<&Order::account, read_optional<read_string>>("account")`.
template <auto Member, auto Reader>
constexpr FieldSpec<typename member_traits<decltype(Member)>::record> field(
    std::string_view key, Missing missing = Missing::Default) {
  return {key, &read_member<Member, Reader>, missing};
}

namespace json_read_detail {
// The parts of record reading that do not depend on the record type.
Error duplicate_field(const JsonIn& in, std::size_t offset, std::string_view key);
Error missing_field(const JsonIn& in, std::string_view key);
Error too_long(const JsonIn& in, std::size_t fields);
Error too_short(const JsonIn& in, std::string_view name, std::size_t got, std::size_t fields);
}  // namespace json_read_detail

// Reads record R named `name` (the expectation is "struct {name}"):
// - an object: members matched to fields by exact key, others skipped; a key
//   the text gave twice fails with "duplicate field `{}`";
// - an array: the field values in table order; missing trailing ones per
//   Missing; more elements than fields fail;
// - anything else: "invalid type: {}, expected struct {name}".
template <class R>
Result<R> read_record(const JsonIn& in, std::string_view name, std::span<const FieldSpec<R>> fields) {
  namespace d = json_read_detail;
  R record{};
  const nlohmann::json& v = in.value();
  if (v.is_object()) {
    std::bitset<64> seen;  // no allocation per record; the largest table has 28 fields
    for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (auto repeat = in.repeated_key(key)) return fail(d::duplicate_field(in, *repeat, key));
        auto r = fields[i].read(record, in.member(key, member));
        if (!r) return fail(std::move(r.error()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].missing == Missing::Fails) return fail(d::missing_field(in, fields[i].key));
    }
    return record;
  }
  if (v.is_array()) {
    const auto& array = v.get_ref<const nlohmann::json::array_t&>();
    for (std::size_t i = 0; i < fields.size() && i < array.size(); ++i) {
      auto r = fields[i].read(record, in.element(i, array[i]));
      if (!r) return fail(std::move(r.error()));
    }
    if (array.size() > fields.size()) return fail(d::too_long(in, fields.size()));
    for (std::size_t i = array.size(); i < fields.size(); ++i) {
      if (fields[i].missing != Missing::Default)
        return fail(d::too_short(in, name, array.size(), fields.size()));
    }
    return record;
  }
  return fail(in.invalid_type(std::string("struct ").append(name)));
}

}  // namespace larkspan_core
