/*
 * Pins the exact text that the record readers and writers give, for good input and for refusals. A
 * typical reader test sends a literal through parsed() to get a JSON value, reads a record or an
 * error from it, and compares the written form or the message with the expected text. Tables of
 * rows drive many of the tests, and the failing row's input is streamed into the failure message
 * to identify it. The tests share only constants and helper functions, so they can run in any
 * order.
 */
#include "types.h"

#include <gtest/gtest.h>

#include <limits>

#include "json_read.h"

namespace larkspan_core {
namespace {

using nlohmann::json;

// A bad literal is reported with EXPECT, since ASSERT needs a function returning void. The null
// value returned then lets the calling test go on, so one typing error in a row may show up as two
// failures.
json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

// A read's outcome as one text: the value's compact JSON, or "error: " and the message.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? to_json_text(*r) : "error: " + r.error().message();
}

// Taking the reader as a template argument gives each instantiation the same plain signature, text
// from a JSON value. That is what lets one table hold readers of different result types as
// function pointers.
template <auto Reader>
std::string run(const json& v) {
  return outcome(Reader(JsonIn(v)));
}

TEST(ReadKindTest, AcceptsOnlyItsJsonType) {
  struct Row {
    std::string (*read)(const json&);
    const char* input;
    const char* expected;
  } rows[] = {
      {run<read_string>, R"("x")", R"("x")"},
      {run<read_string>, "5", "error: invalid type: integer `5`, expected a string"},
      {run<read_string>, "null", "error: invalid type: null, expected a string"},
      {run<read_optional<read_string>>, "null", "null"},
      {run<read_int64>, "-3", "-3"},
      {run<read_int64>, "9223372036854775807", "9223372036854775807"},
      {run<read_int64>, "-9223372036854775808", "-9223372036854775808"},
      {run<read_int64>, "9223372036854775808",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {run<read_int64>, "5.0", "error: invalid type: floating point `5.0`, expected i64"},
      {run<read_int64>, "1e3", "error: invalid type: floating point `1000.0`, expected i64"},
      {run<read_int64>, "-0", "error: invalid type: floating point `-0.0`, expected i64"},
      {run<read_int64>, R"("5")", R"(error: invalid type: string "5", expected i64)"},
      {run<read_int32>, "2147483647", "2147483647"},
      {run<read_int32>, "-2147483648", "-2147483648"},
      {run<read_int32>, "2147483648", "error: invalid value: integer `2147483648`, expected i32"},
      {run<read_int32>, "-2147483649", "error: invalid value: integer `-2147483649`, expected i32"},
      {run<read_int32>, "2.0", "error: invalid type: floating point `2.0`, expected i32"},
      {run<read_double>, "5", "5.0"},
      {run<read_double>, "0.01", "0.01"},
      {run<read_double>, "18446744073709551616", "1.8446744073709552e19"},
      {run<read_double>, R"("NaN")", R"(error: invalid type: string "NaN", expected f64)"},
      {run<read_bool>, "false", "false"},
      {run<read_bool>, R"("true")", R"(error: invalid type: string "true", expected a boolean)"},
      {run<read_bool>, "1", "error: invalid type: integer `1`, expected a boolean"},
      {run<read_json_value>, R"({"b":1,"a":[null]})", R"({"a":[null],"b":1})"},
      {run<read_nan_as_none>, "5", "5.0"},
      {run<read_nan_as_none>, R"("NaN")", "null"},
      {run<read_nan_as_none>, R"("1.5")", "null"},
      {run<read_nan_as_none>, "true", "null"},
      {run<read_nan_as_none>, "[1]", "null"},
      {run<read_nan_as_none>, R"({"a":1})", "null"},
      {run<read_list<read_int64>>, "[]", "[]"},
      {run<read_list<read_int64>>, "{}", "error: invalid type: map, expected a sequence"},
      {run<read_list<read_int64>>, R"([1,"x"])", R"(error: invalid type: string "x", expected i64)"},
      {run<read_string_map>, R"({"b":"y","a":"x"})", R"({"a":"x","b":"y"})"},
      {run<read_string_map>, R"({"a":true})", "error: invalid type: boolean `true`, expected a string"},
      {run<read_string_map>, "[]", "error: invalid type: sequence, expected a map"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read(parsed(r.input)), r.expected) << r.input;
}

// Text passes through unchanged; other values except null become their compact JSON, so the source
// spelling is lost: 1.5e3 turns into 1500.0 and object keys come out sorted. 18446744073709551615
// is the largest unsigned 64-bit integer and keeps all its digits, while the next integer up is
// held as a double and loses some.
TEST(StringOrNumberTest, TurnsEveryValueIntoText) {
  struct Row {
    const char* input;
    std::optional<std::string> text;
  } rows[] = {
      {"12345", "12345"},
      {R"("12345")", "12345"},
      {"12345.0", "12345.0"},
      {"1.5e3", "1500.0"},
      {"-7", "-7"},
      {"-0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"true", "true"},
      {R"({"b":1,"a":[2, 3]})", R"({"a":[2,3],"b":1})"},
      {R"("")", ""},
      {"null", std::nullopt},
  };
  for (const auto& r : rows) {
    json v = parsed(r.input);
    EXPECT_EQ(string_or_number::deserialize(&v), r.text) << r.input;
  }
  // A null pointer gives the same empty result as a JSON null, whereas the empty string in the
  // table stays a present, empty text.
  EXPECT_EQ(string_or_number::deserialize(nullptr), std::nullopt);
  std::string out;
  // Both calls append to the same string without clearing it or adding a separator, hence the
  // joined `"5"null` below. Text is written back quoted even when it looks like a number.
  string_or_number::serialize(out, std::string("5"));
  string_or_number::serialize(out, std::nullopt);
  EXPECT_EQ(out, R"("5"null)");
}

// JSON has no spelling for NaN or infinity, so they are written as null, just like an absent
// value. Reading the output back therefore cannot tell the three apart.
TEST(NanAsNoneTest, WritesNullForNoneAndNonFinite) {
  std::string out;
  for (auto v : {std::optional<double>(5), std::optional<double>(), std::optional<double>(std::nan("")),
                 std::optional<double>(-std::numeric_limits<double>::infinity())}) {
    nan_as_none::serialize(out, v);
    out.push_back(' ');
  }
  EXPECT_EQ(out, "5.0 null null null ");
  EXPECT_EQ(nan_as_none::deserialize(nullptr), std::nullopt);
}

// Positive times drop the part below a second, so 1999 gives second 1, but a negative time that is
// not a whole number of seconds gives empty text: -1000 is 23:59:59 of the day before, -1 and
// -1500 are empty. Years outside 0000 to 9999 carry a sign. The rows at 8210266876800000 and
// -8334601228800000 mark both ends of the accepted range; adding 808 to the minimum makes it a
// whole number of seconds, so that row is refused for its range and not for a remainder.
TEST(EpochTest, UtcTextOrEmpty) {
  struct Row {
    std::int64_t ms;
    const char* text;
  } rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1999, "1970-01-01T00:00:01Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-2000, "1969-12-31T23:59:58Z"},
      {-1, ""},
      {-1500, ""},
      {951782400000, "2000-02-29T00:00:00Z"},
      {1700000000123, "2023-11-14T22:13:20Z"},
      {253402300800000 - 1000, "9999-12-31T23:59:59Z"},
      {253402300800000, "+10000-01-01T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {-62167219201000, "-0001-12-31T23:59:59Z"},
      {8210266876800000 - 1000, "+262142-12-31T23:59:59Z"},
      {8210266876800000, ""},
      {-8334601228800000, "-262143-01-01T00:00:00Z"},
      {-8334601228800000 - 1000, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {std::numeric_limits<std::int64_t>::min() + 808, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(epoch_ms_to_iso(r.ms), r.text) << r.ms;
}

// What an empty order writes after account and orderId: the other 22 of its 24 keys, in written
// order. The adjacent literals join into one string, so each piece except the last must end in a
// comma.
constexpr std::string_view kNullOrderTail =
    R"("orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,"legCount":null,)"
    R"("type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
    R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,)"
    R"("limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
    R"("rejectReason":null,"timeInForce":null})";

// Order is the lenient record: a quantity of the wrong kind becomes null instead of failing the
// read, and even the text "5" is not converted to a number. An orderId of another kind is kept as
// text, so an object ends up as an escaped JSON string. Names match by exact case, so "Type" and
// "ORDERID" count as unknown and are ignored. The last row's members leave the written form at 24
// keys.
TEST(OrderTest, FieldReadingEdgeCases) {
  struct Row {
    const char* member;  // one member of an otherwise empty order
    const char* field;   // the written member it gives
  } rows[] = {
      {R"("orderId":12345)", R"("orderId":"12345")"},
      {R"("orderId":12345.0)", R"("orderId":"12345.0")"},
      {R"("orderId":1.5e3)", R"("orderId":"1500.0")"},
      {R"("orderId":true)", R"("orderId":"true")"},
      {R"("orderId":{"b":1,"a":2})", R"("orderId":"{\"a\":2,\"b\":1}")"},
      {R"("orderId":null)", R"("orderId":null)"},
      {R"("orderId":"")", R"("orderId":"")"},
      {R"("quantity":"NaN")", R"("quantity":null)"},
      {R"("quantity":"5")", R"("quantity":null)"},
      {R"("quantity":true)", R"("quantity":null)"},
      {R"("quantity":{})", R"("quantity":null)"},
      {R"("quantity":5)", R"("quantity":5.0)"},
      {R"("quantity":0.1)", R"("quantity":0.1)"},
      {R"("quantity":1e16)", R"("quantity":1e16)"},
      {R"("version":-3)", R"("version":-3)"},
      {R"("legs":null)", R"("legs":null)"},
      {R"("legs":[])", R"("legs":[])"},
      {R"("type":"LIMIT")", R"("type":"LIMIT")"},
      {R"("Type":"LIMIT","ORDERID":1,"extra":{"deep":[1,{"x":null}]})", R"("type":null)"},
      {R"("instruments":{"A":1},"createdTime":1,"modifiedTime":2,"lastFillTime":3)", R"("status":null)"},
  };
  for (const auto& r : rows) {
    auto orders = read_orders(parsed(std::string("[{") + r.member + "}]"));
    // ASSERT leaves the test before front() could be called on a failed result. The streamed
    // message is evaluated only when the assertion fails, so error() is not asked of a successful
    // read.
    ASSERT_TRUE(orders.has_value()) << r.member << ": " << orders.error().message();
    ASSERT_EQ(orders->size(), 1u);
    std::string written = to_json_text(orders->front());
    EXPECT_NE(written.find(r.field), std::string::npos) << r.member << " -> " << written;
    // Parsing the output again proves that it is valid JSON and that unset fields are still
    // written. A dropped key, or one written twice, would bring the count below 24.
    EXPECT_EQ(parsed(written).size(), 24u) << written;
  }
}

// No partial list is returned: in the first row the order with version 1 reads well, yet it is
// lost because the next one has 3.0. These messages carry no line or column, since the reader
// works on an already parsed value.
TEST(OrderTest, OneBadFieldFailsTheWholeList) {
  struct Row {
    const char* list;
    const char* message;
  } rows[] = {
      {R"([{"version":1},{"version":3.0}])", "invalid type: floating point `3.0`, expected i64"},
      {R"([{"version":9223372036854775808}])", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"legs":{}}])", "invalid type: map, expected a sequence"},
      {R"([{"legs":[{"instrument":5}]}])", "invalid type: integer `5`, expected a string"},
      {R"([{}, "x"])", R"(invalid type: string "x", expected struct Order)"},
      {"[7]", "invalid type: integer `7`, expected struct Order"},
      {"[null]", "invalid type: null, expected struct Order"},
      {R"({"account":"A"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& r : rows) {
    auto orders = read_orders(parsed(r.list));
    ASSERT_FALSE(orders.has_value()) << r.list;
    EXPECT_EQ(orders.error().kind(), ErrorKind::JsonError);
    EXPECT_EQ(orders.error().message(), r.message);
  }
}

// A JSON array fills the fields by position and leaves the rest unset. The number 5 lands in the
// order id and becomes the text "5", by the same conversion as in the object form, so reordering
// the fields changes what such input means.
TEST(OrderTest, ArrayFormFillsFieldsInOrder) {
  auto orders = read_orders(parsed(R"([["A1", 5]])"));
  ASSERT_TRUE(orders.has_value());
  Order expected;
  expected.account = "A1";
  expected.order_id = "5";
  EXPECT_EQ(orders->front(), expected);

  std::string long_array = "[[";
  // Builds 29 nulls, with a comma before each but the first. Order has 28 fields, the 24 written
  // ones and four that are only read or set, so this is the shortest array that is too long. The
  // limit has to move when a field is added.
  for (int i = 0; i < 29; ++i) long_array += i ? ",null" : "null";
  long_array += "]]";
  auto too_long = read_orders(parsed(long_array));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "invalid length 29, expected fewer elements in array");
}

// The key order is part of the contract, because the whole text is compared. The infinite limit
// price comes out as null, the quote in the account is escaped, and whole doubles keep a decimal
// point, as in -5.0. The instruments and created_time fields are set to show that they do not
// reach the output.
TEST(OrderTest, WrittenFormHasTwentyFourKeysInOrder) {
  Order o;
  o.account = "A\"1";
  o.order_id = "77";
  o.version = 2;
  o.final_status = false;
  o.legs = std::vector<OrderLeg>{OrderLeg{.instrument = "AAPL", .quantity = 5}};
  o.quantity = -5;
  o.limit_price = std::numeric_limits<double>::infinity();
  o.instruments = json::object();
  o.created_time = 1;
  EXPECT_EQ(to_json_text(o),
            R"({"account":"A\"1","orderId":"77","orderCode":null,"version":2,"clientOrderId":null,)"
            R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
            R"("finalStatus":false,"side":null,"tif":null,"legs":[{"instrument":"AAPL",)"
            R"("positionEffect":null,"price":null,"legRatio":null,"quantity":5.0,"filledQuantity":null,)"
            R"("remainingQuantity":null,"averagePrice":null}],"issueTime":null,"transactionTime":null,)"
            R"("orderChainId":null,"quantity":-5.0,"limitPrice":null,"averagePrice":null,)"
            R"("filledQuantity":null,"remainingQuantity":null,"rejectReason":null,"timeInForce":null})");
  EXPECT_EQ(to_json_text(Order{}),
            std::string(R"({"account":null,"orderId":null,)") + std::string(kNullOrderTail));
}

// Written, read back and written again: the same text (the fields that are
// never written aside).
TEST(RecordTest, WrittenFormsRoundTrip) {
  // The fields that are not written (instruments and the created, modified and last fill times)
  // must stay unset here: they would come back empty and break the comparison of records below.
  // Values such as 1e-7, 0.1 and "r\n" check that number formatting and escaping lose nothing.
  Order o{.account = "ACC",
          .order_id = "12",
          .order_code = "OC",
          .version = 9,
          .client_order_id = "c-1",
          .action_code = "NEW",
          .leg_count = 1,
          .order_type = "LIMIT",
          .instrument = "MSFT",
          .status = "WORKING",
          .final_status = true,
          .side = "BUY",
          .tif = "DAY",
          .legs = std::vector<OrderLeg>{{"MSFT", "OPENING", 1.25, 1, 10, 2, 8, 1.5}},
          .issue_time = "2024-01-02T03:04:05Z",
          .transaction_time = "t",
          .order_chain_id = "99",
          .quantity = 10,
          .limit_price = 0.1,
          .average_price = 1e-7,
          .filled_quantity = 2,
          .remaining_quantity = 8,
          .reject_reason = "r\n",
          .time_in_force = "GTC"};
  std::string text = to_json_text(o);
  auto back = read_orders(parsed("[" + text + "]"));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->front(), o);

  // Position, Instrument and AccountMetrics are filled by position, so the values must follow the
  // declaration order. Swapping two fields of the same type would still compile and round-trip,
  // with the values under the wrong names.
  Position p{"u", "ACC", PositionKey{"42", "PC"},    -3,           1,     2, 3, 0.5, 10,
             11,  "me",  parsed(R"({"b":1,"a":2})"), std::nullopt, "MSFT"};
  text = to_json_text(p);
  // A stored JSON value is written as nested JSON with its keys sorted, not as escaped text as
  // happens with an object given for an order id.
  EXPECT_NE(text.find(R"("takeProfit":{"a":2,"b":1},"stopLoss":null)"), std::string::npos) << text;
  auto positions = read_positions(parsed("[" + text + "]"));
  ASSERT_TRUE(positions.has_value()) << positions.error().message();
  EXPECT_EQ(positions->front(), p);

  Instrument i{"12345",
               "AAPL",
               "Apple",
               "STOCK",
               "CS",
               "USD",
               2,
               4,
               0.01,
               1,
               0,
               0.01,
               1,
               1,
               true,
               "09:30-16:00",
               std::map<std::string, std::string>{{"VELOCITY_EASY_TO_BORROW", "true"}}};
  text = to_json_text(i);
  auto instruments = read_instruments(parsed("[" + text + "]"));
  ASSERT_TRUE(instruments.has_value()) << instruments.error().message();
  EXPECT_EQ(instruments->front(), i);
  // Comparing the text as well as the record also covers the writer: equal records must give
  // identical output, including the additional fields map.
  EXPECT_EQ(to_json_text(instruments->front()), text);

  AccountMetrics m{1, 2, 100, 4, 5, 6, 7, 8, 9, 10, 11, -0.5};
  text = to_json_text(m);
  auto metrics = read_optional_account_metrics(parsed(text));
  ASSERT_TRUE(metrics.has_value() && metrics->has_value());
  // The first star opens the read result and the second the optional inside it, which is why both
  // levels are checked before this line.
  EXPECT_EQ(**metrics, m);
}

// Instrument is strict where Order is lenient: a number given as text is an error here, not null.
// Only the id still accepts a number or text. The value 4294967296 is 2^32, which would become 0
// if it were cut down to 32 bits, so the row proves that the range is checked first.
TEST(InstrumentTest, FieldReadingEdgeCases) {
  struct Row {
    const char* member;
    const char* outcome;  // a written member, or the error message
  } rows[] = {
      {R"("id":12345)", R"("id":"12345")"},
      {R"("id":null)", R"("id":null)"},
      {R"("additionalFields":null)", R"("additionalFields":null)"},
      {R"("additionalFields":{})", R"("additionalFields":{})"},
      {R"("additionalFields":{"K":"true"})", R"("additionalFields":{"K":"true"})"},
      {R"("additionalFields":{"K":true})", "invalid type: boolean `true`, expected a string"},
      {R"("additionalFields":{"K":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"("additionalFields":{"K":null})", "invalid type: null, expected a string"},
      {R"("additionalFields":"x")", R"(invalid type: string "x", expected a map)"},
      {R"("precision":2)", R"("precision":2)"},
      {R"("precision":2.0)", "invalid type: floating point `2.0`, expected i32"},
      {R"("precision":2.5)", "invalid type: floating point `2.5`, expected i32"},
      {R"("currencyPrecision":4294967296)", "invalid value: integer `4294967296`, expected i32"},
      {R"("pipsSize":0.01)", R"("pipsSize":0.01)"},
      {R"("pipsSize":"0.01")", R"(invalid type: string "0.01", expected f64)"},
      {R"("open":"yes")", R"(invalid type: string "yes", expected a boolean)"},
      {R"("type":"STOCK")", R"("type":"STOCK")"},
  };
  for (const auto& r : rows) {
    // The empty object in front shows that an instrument may lack all its fields, and it puts the
    // tested one at index 1. Since a row expects either a written member or a message, the search
    // runs over whichever text the read gave.
    auto list = read_instruments(parsed(std::string("[{}, {") + r.member + "}]"));
    std::string got = list ? to_json_text(list->at(1)) : list.error().message();
    EXPECT_NE(got.find(r.outcome), std::string::npos) << r.member << " -> " << got;
  }
}

// Reading from text can see a repeated key and knows its position, which a parsed value no longer
// holds. The column is that of the last character consumed: in the first row the second "symbol"
// ends at column 22. A null also counts as a repeat. In the array row the 17 fields are filled and
// "extra" is the eighteenth element, reported as trailing characters and not as a wrong length.
TEST(InstrumentTest, ReadStraightFromTextRefusesRepeatedFields) {
  struct Row {
    const char* text;
    const char* outcome;
  } rows[] = {
      {R"({"symbol":"A","symbol":"B"})", "duplicate field `symbol` at line 1 column 22"},
      {"{\"symbol\":\"A\",\n \"symbol\":null}", "duplicate field `symbol` at line 2 column 9"},
      // Unknown keys, stored maps and other objects may repeat keys.
      {R"({"x":1,"x":2,"additionalFields":{"k":"1","k":"2"},"symbol":"B"})",
       R"("additionalFields":{"k":"2"})"},
      {R"({"precision": 2.5})", "invalid type: floating point `2.5`, expected i32 at line 1 column 17"},
      {R"({"open": "x"})", R"(invalid type: string "x", expected a boolean at line 1 column 12)"},
      {"[1,2,3]", "invalid type: integer `2`, expected a string at line 1 column 4"},
      {R"(["1","S","D","T","s","c",1,2,3,4,5,6,7,8,true,"h",{},"extra"])",
       "trailing characters at line 1 column 60"},
      {R"("AAPL")", R"(invalid type: string "AAPL", expected struct Instrument at line 1 column 6)"},
      {R"({"symbol":"A"} x)", "at line 1 column 16"},
  };
  for (const auto& r : rows) {
    auto i = read_instrument_text(r.text);
    std::string got = i ? to_json_text(*i) : i.error().message();
    EXPECT_NE(got.find(r.outcome), std::string::npos) << r.text << " -> " << got;
  }
  // The same repeated key inside a value parsed beforehand keeps the last.
  auto list = read_instruments(parsed(R"([{"symbol":"A","symbol":"B"}])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->front().symbol, "B");
}

// An empty object gives a record with nothing set, while null gives a successful read with no
// record, so callers have to check two levels. Unlike an order's quantity, the text "NaN" is
// refused here.
TEST(AccountMetricsTest, ReadStrictlyWrittenWithTwelveKeys) {
  auto empty = read_optional_account_metrics(parsed("{}"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(
      to_json_text(**empty),
      R"({"availableFunds":null,"openPl":null,"equity":null,"initialMargin":null,)"
      R"("maintenanceMargin":null,"netLiquidation":null,"cashWithoutLoan":null,)"
      R"("stockBuyingPower":null,"settledFunds":null,"dayClosedPl":null,"dayNetPl":null,"dayOpenPl":null})");
  auto hundred = read_optional_account_metrics(parsed(R"({"equity":100})"));
  ASSERT_TRUE(hundred.has_value());
  EXPECT_NE(to_json_text(**hundred).find(R"("equity":100.0)"), std::string::npos);
  auto none = read_optional_account_metrics(parsed("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  for (const char* bad : {R"({"equity":"NaN"})", R"({"openPl":"1"})"}) {
    auto m = read_optional_account_metrics(parsed(bad));
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_NE(m.error().message().find("expected f64"), std::string::npos);
  }
  auto wrong = read_optional_account_metrics(parsed("5"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `5`, expected struct AccountMetrics");
}

// One bad quantity fails the list although the position before it is good. Inside the key, the
// instrument id takes a number and turns 7 into "7", but the key itself must be an object or null.
TEST(PositionTest, NumbersAreStrict) {
  auto nan = read_positions(parsed(R"([{"uid":"a"},{"quantity":"NaN"}])"));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message(), R"(invalid type: string "NaN", expected f64)");
  auto key = read_positions(parsed(R"([{"positionKey":null},{"positionKey":{"instrumentId":7}}])"));
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->at(0).position_key.has_value());
  // The parentheses around the key are needed: without them the preprocessor would split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ(key->at(1).position_key, (PositionKey{"7", std::nullopt}));
  auto bad_key = read_positions(parsed(R"([{"positionKey":"K"}])"));
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().message(), R"(invalid type: string "K", expected struct PositionKey)");
}

// An absent list is written as null and an empty one as [], so the two stay distinct. The
// timestamp is an integer and gets no decimal point, while the ask of 2 is a double and becomes
// 2.0.
TEST(RecordTest, WrittenFormsWithoutReaders) {
  EXPECT_EQ(
      to_json_text(Account{.id = "A1"}),
      R"({"id":"A1","accountCode":null,"paperMoney":null,"cashType":null,"tradeAssetTypes":null,"currency":null})");
  EXPECT_EQ(
      to_json_text(Account{.id = "A1", .paper_money = true, .trade_asset_types = std::vector<std::string>{}}),
      R"({"id":"A1","accountCode":null,"paperMoney":true,"cashType":null,"tradeAssetTypes":[],"currency":null})");
  EXPECT_EQ(to_json_text(PriceQuote{.symbol = "X"}),
            R"({"symbol":"X","bid":null,"ask":null,"last":null,"timestamp":null})");
  EXPECT_EQ(to_json_text(PriceQuote{"X", 1.5, 2, std::nullopt, 1700000000000}),
            R"({"symbol":"X","bid":1.5,"ask":2.0,"last":null,"timestamp":1700000000000})");

  ShortLocateRequest r{"L1", "GME", 100, "LOC", ShortLocateStatus::Pending, std::nullopt, "now"};
  EXPECT_EQ(to_json_text(r),
            R"({"id":"L1","symbol":"GME","requestedQuantity":100,"destination":"LOC","status":"PENDING",)"
            R"("quote":null,"createdAt":"now"})");
  // The quote replaces the null written above and is nested in the same place. Its NaN total cost
  // is written as null without failing the record.
  r.quote = ShortLocateQuote{100, 0.05, std::nan(""), "later"};
  r.status = ShortLocateStatus::Quoted;
  EXPECT_EQ(to_json_text(r),
            R"({"id":"L1","symbol":"GME","requestedQuantity":100,"destination":"LOC","status":"QUOTED",)"
            R"("quote":{"availableQuantity":100,"ratePerShare":0.05,"totalCost":null,"expiresAt":"later"},)"
            R"("createdAt":"now"})");
  const char* words[] = {"\"PENDING\"",  "\"QUOTED\"",  "\"ACCEPTED\"",
                         "\"DECLINED\"", "\"EXPIRED\"", "\"FAILED\""};
  // Casts 0 to 5, so the words must stand in the order of the enum's values. A new or moved status
  // needs both the list and the bound updated.
  for (int s = 0; s < 6; ++s) EXPECT_EQ(to_json_text(static_cast<ShortLocateStatus>(s)), words[s]);
}

// The debug form differs from the JSON form: fields go by their C++ names, optional ones show as
// Some or None, and an enum shows its own name, Expired and not "EXPIRED". A stored JSON value
// keeps its compact JSON form, whereas a map of texts has a space after the colon.
TEST(DiagTest, RecordsRenderFieldByField) {
  Position p;
  p.uid = "u\"1\n";
  p.position_key = PositionKey{"7", std::nullopt};
  p.quantity = 5;
  p.take_profit = parsed(R"({"b":1,"a":2})");
  EXPECT_EQ(
      to_diag(p),
      "Position { uid: Some(\"u\\\"1\\n\"), account_id: None, position_key: Some(PositionKey { "
      "instrument_id: Some(\"7\"), position_code: None }), quantity: Some(5.0), cost: None, cost_basis: "
      "None, "
      "open_cost: None, margin_rate: None, time: None, modified_time: None, user_login: None, take_profit: "
      "Some({\"a\":2,\"b\":1}), stop_loss: None, symbol: None }");
  ShortLocateRequest r{"L1", "GME", 100, "LOC", ShortLocateStatus::Expired, std::nullopt, "t"};
  EXPECT_EQ(
      to_diag(r),
      "ShortLocateRequest { id: \"L1\", symbol: \"GME\", requested_quantity: 100, destination: \"LOC\", "
      "status: Expired, quote: None, created_at: \"t\" }");
  Instrument i;
  i.additional_fields = std::map<std::string, std::string>{{"K", "v"}};
  EXPECT_NE(to_diag(i).find("additional_fields: Some({\"K\": \"v\"}) }"), std::string::npos);
  Order o;
  // The inner braces make one leg with nothing set, so the list is present and has one element.
  o.legs = std::vector<OrderLeg>{{}};
  std::string text = to_diag(o);
  EXPECT_TRUE(text.starts_with("Order { account: None, order_id: None, "));
  EXPECT_NE(text.find("legs: Some([OrderLeg { instrument: None, "), std::string::npos);
  // The last fill time appears here although the JSON writer leaves it out, so debug text shows
  // more of an order than its JSON does.
  EXPECT_TRUE(text.ends_with("last_fill_time: None }"));
}

// Debug lines show a text exactly as the JSON writer does: one escaper for both.
TEST(DiagTest, TextsTakeTheJsonStringForm) {
  // The explicit length 6 is needed because the first byte is zero and would end a plain C string.
  // The last literal is split so that "b" is not taken as another hex digit of \xff, a byte that
  // is never valid in UTF-8.
  const std::string_view texts[] = {"u\"1\\", std::string_view("\x00\x01\x1f\b\f\x7f", 6), "a\xff" "b"};
  for (std::string_view t : texts) {
    std::string diag, json;
    append_diag(diag, t);
    append_json_string(json, t);
    EXPECT_EQ(diag, json);
  }
}

}  // namespace
}  // namespace larkspan_core
