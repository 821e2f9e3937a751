// The strict JSON reader and every record reader on one JSON text. Properties:
// - the parsed value and the document read for positions agree, and writing
//   the value compactly gives a text that parses back to it;
// - each record read from the text and from the parsed value agree: the same
//   record, or the same error (the text's with its position), where only the
//   text may refuse a repeated field key;
// - a record read is written as JSON that parses and reads back to the same
//   record (the order's four unwritten fields aside);
// - the lenient helpers give texts that parse back to the value, and the number
//   text form reads back to the same double.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dxtrade/messages.h"
#include "fuzz_check.h"
#include "json.h"
#include "json_read.h"
#include "types.h"
#include "utf8.h"

namespace {

namespace core = larkspan_core;
using core::JsonIn;
using core::Result;
using larkspan_fuzz::without_position;
using nlohmann::json;

std::string show(const json& v) { return core::to_json_text(v); }

template <class R>
using Reader = Result<R> (*)(const JsonIn&);

template <class R>
void written_reads_back(const char* name, Reader<R> read, std::size_t keys, const R& record, R expected) {
  const std::string text = core::to_json_text(record);
  FUZZ_CHECK(core::is_valid_utf8(text), std::string(name) + " wrote invalid UTF-8: " + text);
  auto parsed = core::parse_json(text);
  FUZZ_CHECK(parsed.has_value(), std::string(name) + " wrote unreadable JSON: " + text);
  FUZZ_CHECK(parsed->is_object() && parsed->size() == keys, std::string(name) + " wrote other keys: " + text);
  auto again = read(JsonIn(*parsed));
  FUZZ_CHECK(again.has_value(), std::string(name) + " cannot read what it wrote: " + text + " -> " +
                                    (again ? std::string() : again.error().message()));
  FUZZ_CHECK(*again == expected, std::string(name) + " reads back differently: " + text);
  FUZZ_CHECK(core::to_json_text(*again) == text, std::string(name) + " writes differently the second time: " + text);
}

// `unwritten` clears what the writer leaves out, for the comparison after a
// round trip (null: everything is written).
template <class R>
void check_record(const char* name, Reader<R> read, std::size_t keys, const json& value, const core::JsonText& doc,
                  void (*unwritten)(R&) = nullptr) {
  auto from_value = read(JsonIn(value));
  auto from_text = read(doc.root());
  if (from_text) {
    FUZZ_CHECK(from_value.has_value(), std::string(name) + ": read from text but not from the value: " +
                                           (from_value ? std::string() : from_value.error().message()));
    FUZZ_CHECK(*from_value == *from_text, std::string(name) + ": text and value give different records");
  } else {
    const std::string& text_error = from_text.error().message();
    const bool repeat = text_error.starts_with("duplicate field `");
    if (!repeat) {
      FUZZ_CHECK(!from_value.has_value(), std::string(name) + ": read from the value but not from text: " + text_error);
      // A record array with too many elements: the text reader stops at the first one too many.
      const bool too_long = without_position(text_error) == "trailing characters" &&
                            from_value.error().message().starts_with("invalid length ");
      FUZZ_CHECK(too_long || without_position(text_error) == from_value.error().message(),
                 std::string(name) + ": text error '" + text_error + "' but value error '" +
                     from_value.error().message() + "'");
    }
  }
  if (!from_value) return;
  (void)core::to_diag(*from_value);
  R expected = *from_value;
  if (unwritten) unwritten(expected);
  written_reads_back(name, read, keys, *from_value, std::move(expected));
}

void clear_unwritten(core::Order& o) {
  o.instruments.reset();
  o.created_time.reset();
  o.modified_time.reset();
  o.last_fill_time.reset();
}

// Each list reader agrees with reading its elements one by one.
template <class R>
void check_list(const char* name, Result<std::vector<R>> (*read_list)(const json&), Reader<R> read_one,
                const json& value) {
  auto list = read_list(value);
  if (!value.is_array()) {
    FUZZ_CHECK(!list.has_value(), std::string(name) + " read a list from a non-array");
    return;
  }
  std::vector<R> elements;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto one = read_one(JsonIn(value[i]));
    if (!one) {
      FUZZ_CHECK(!list.has_value() && list.error() == one.error(),
                 std::string(name) + ": the list does not fail with its element " + std::to_string(i));
      return;
    }
    elements.push_back(std::move(*one));
  }
  FUZZ_CHECK(list.has_value() && *list == elements, std::string(name) + ": the list differs from its elements");
}

void check_number_form(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return;
  double d;
  std::memcpy(&d, data, sizeof d);
  const std::string text = core::format_json_number(d);
  if (!std::isfinite(d)) {
    FUZZ_CHECK(text == "null", "non-finite written as " + text);
    return;
  }
  FUZZ_CHECK(text.find_first_of(".e") != std::string::npos, "number without point or exponent: " + text);
  FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == d && std::signbit(std::strtod(text.c_str(), nullptr)) == std::signbit(d),
             "number text does not read back: " + text);
  auto parsed = core::parse_json(text);
  FUZZ_CHECK(parsed && parsed->is_number() && parsed->get<double>() == d, "number text is not JSON: " + text);
}

void check_lenient_helpers(const json& value) {
  const auto text = core::string_or_number_value(value);
  if (value.is_null()) {
    FUZZ_CHECK(!text.has_value(), "string_or_number of null");
  } else if (value.is_string()) {
    FUZZ_CHECK(text == value.get<std::string>(), "string_or_number changed a string");
  } else {
    FUZZ_CHECK(text.has_value(), "string_or_number gave none for " + show(value));
    auto back = core::parse_json(*text);
    FUZZ_CHECK(back && *back == value, "string_or_number text does not parse back: " + *text);
  }
  const auto number = core::nan_as_none_value(value);
  FUZZ_CHECK(number.has_value() == value.is_number(), "nan_as_none of " + show(value));
  (void)larkspan_core::dxtrade::value_to_string(value);
  (void)core::describe_json_value(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_number_form(data, size);
  const std::string_view text = larkspan_fuzz::as_text(data, size);
  auto value = core::parse_json(text);
  auto doc = core::JsonText::parse(text);
  FUZZ_CHECK(value.has_value() == doc.has_value(), "parse_json and JsonText disagree on whether it is JSON");
  if (!value) {
    FUZZ_CHECK(value.error() == doc.error(), "different parse errors");
    return 0;
  }
  FUZZ_CHECK(*value == doc->value(), "parse_json and JsonText give different values");

  const std::string compact = show(*value);
  auto reparsed = core::parse_json(compact);
  FUZZ_CHECK(reparsed && *reparsed == *value, "compact text does not parse back: " + compact);
  FUZZ_CHECK(show(*reparsed) == compact, "compact text is not stable: " + compact);
  check_lenient_helpers(*value);

  check_record<core::Order>("Order", core::read_order, 24, *value, *doc, clear_unwritten);
  check_record<core::OrderLeg>("OrderLeg", core::read_order_leg, 8, *value, *doc);
  check_record<core::Position>("Position", core::read_position, 14, *value, *doc);
  check_record<core::PositionKey>("PositionKey", core::read_position_key, 2, *value, *doc);
  check_record<core::AccountMetrics>("AccountMetrics", core::read_account_metrics, 12, *value, *doc);
  check_record<core::Instrument>("Instrument", core::read_instrument, 17, *value, *doc);
  check_list<core::Order>("orders", core::read_orders, core::read_order, *value);
  check_list<core::Position>("positions", core::read_positions, core::read_position, *value);
  check_list<core::Instrument>("instruments", core::read_instruments, core::read_instrument, *value);

  // The instrument-details reply is read straight from the text, like the document.
  auto instrument_text = core::read_instrument_text(text);
  auto instrument_doc = core::read_instrument(doc->root());
  FUZZ_CHECK(instrument_text.has_value() == instrument_doc.has_value() &&
                 (instrument_text ? *instrument_text == *instrument_doc : instrument_text.error() == instrument_doc.error()),
             "read_instrument_text differs from reading the document");

  auto metrics = core::read_optional_account_metrics(*value);
  if (value->is_null()) FUZZ_CHECK(metrics && !metrics->has_value(), "metrics of null");

  auto account = larkspan_core::dxtrade::read_dxtrade_account(doc->root());
  if (account) {
    core::Account normalized = std::move(*account).into_normalized();
    auto written = core::parse_json(core::to_json_text(normalized));
    FUZZ_CHECK(written.has_value() && written->size() == 6, "account written as " + core::to_json_text(normalized));
  }
  return 0;
}
