/*
 * Pins down the exact text of the JSON layer: how numbers and strings are written, how a document
 * is parsed, and what its errors say. JsonText keeps what parsing learned about the source, and
 * JsonIn carries it down from root() through member() and element(), so an error can name a line
 * and column. A JsonIn made from a bare value walks the same way but has no positions. Several
 * tests write a parsed value back out, so they rely on parser and writer together.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_read.h"

namespace larkspan_core {
namespace {

using nlohmann::json;

// Numbers are plain from 0.00001 up to below 1e16 and take an exponent outside that range. A whole
// double keeps its .0, which sets it apart from an integer, and the non-finite values become null
// because JSON has no number for them.
TEST(JsonNumberTest, TextForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // The digits are the fewest that read back to the same double. The one nearest to
  // 1234567890123456.7 ends in .75, so .8 names it as well as .7 does. Near 12345678901234567
  // doubles are 2 apart, hence the final 8.
  struct Row {
    double value;
    const char* text;
  } rows[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5, "5.0"},
      {100, "100.0"},
      {-42, "-42.0"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001234, "1.234e-6"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.5e300, "-1.5e300"},
      {5e-324, "5e-324"},
      {inf, "null"},
      {-inf, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_json_number(r.value), r.text) << r.text;
}

// Just the quote, the backslash and control characters below 0x20 are escaped; the slash, 0x7f and
// valid UTF-8 pass through as they are.
TEST(JsonStringTest, MinimalEscaping) {
  struct Row {
    std::string_view text;
    const char* written;
  } rows[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f caf\xc3\xa9 \xe2\x82\xac", "\"/ \x7f caf\xc3\xa9 \xe2\x82\xac\""},
      // Invalid UTF-8 never reaches the output.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
  };
  for (const auto& r : rows) {
    std::string out;
    append_json_string(out, r.text);
    EXPECT_EQ(out, r.written);
  }
}

TEST(JsonWriterTest, CompactHouseForm) {
  auto v = parse_json(R"( { "b" : [1, -2, 1.5e3, 18446744073709551615, true, null],
                            "a" : {"z": "x", "A": 1e16}, "c": -0 } )");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // Keys come out in byte order, A before z, whatever their order in the source. Integers stay
  // integers, while 1.5e3 was parsed as a double and is written as 1500.0.
  EXPECT_EQ(to_json_text(*v),
            R"({"a":{"A":1e16,"z":"x"},"b":[1,-2,1500.0,18446744073709551615,true,null],"c":-0.0})");
  EXPECT_EQ(to_json_text(json::object()), "{}");
  EXPECT_EQ(to_json_text(json::array()), "[]");
  EXPECT_EQ(to_json_text(json(std::nan(""))), "null");
}

TEST(JsonParseTest, RepeatedKeyKeepsLastValue) {
  auto v = parse_json(R"({"a":1,"a":2,"b":3,"a":{"x":4}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json_text(*v), R"({"a":{"x":4},"b":3})");
}

TEST(JsonParseTest, MinusZeroIsNegativeZero) {
  auto v = parse_json("[-0, 0, -0.0, -1]");
  ASSERT_TRUE(v.has_value());
  // An integer cannot hold the sign of -0, so it is stored as a double. The next check needs
  // signbit because -0.0 compares equal to 0.0.
  EXPECT_TRUE((*v)[0].is_number_float());
  EXPECT_TRUE(std::signbit((*v)[0].get<double>()));
  EXPECT_TRUE((*v)[1].is_number_unsigned());
  EXPECT_EQ(to_json_text(*v), "[-0.0,0,-0.0,-1]");
}

TEST(JsonParseTest, FailuresAreErrorsWithPosition) {
  // Lines count from 1, and the column is how many bytes of the line were read when the error
  // showed: 0 for empty text, 8 for the brace after the trailing comma, 6 for the last digit of
  // 1e999.
  struct Row {
    std::string_view text;
    const char* position;
  } rows[] = {
      {"", "line 1 column 0"},        {"{\"a\":1,}", "line 1 column 8"}, {"[1,\n 2", "line 2 column 2"},
      {"{} x", "line 1 column 4"},    {"\"\xff\"", "line 1 column 2"},   {"[NaN]", "line 1 column 2"},
      {"[1e999]", "line 1 column 6"},
  };
  for (const auto& r : rows) {
    auto v = parse_json(r.text);
    ASSERT_FALSE(v.has_value()) << r.text;
    EXPECT_EQ(v.error().kind(), ErrorKind::JsonError);
    const std::string& m = v.error().message();
    EXPECT_NE(m.find(std::string(" at ") + r.position), std::string::npos) << m;
    EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
  }
}

TEST(JsonParseTest, NestingBeyondTheLimitIsRefused) {
  std::string ok(kJsonMaxDepth, '[');
  ok.append(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  std::string deep(100000, '[');
  deep.append(100000, ']');
  auto v = parse_json(deep);
  ASSERT_FALSE(v.has_value());
  // With one bracket per column, column 129 places the refusal near the start of the 100000
  // brackets.
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonTextTest, RemembersRepeatedKeysPerObject) {
  constexpr std::string_view text = R"({"a":1,"n":{"k":1,"k":2},"a":3})";
  auto doc = JsonText::parse(text);
  ASSERT_TRUE(doc.has_value());
  JsonIn root = doc->root();
  // The offset is the one just past the closing quote of the repeated key, here that of its colon.
  // In the nested object the second k gives 21 in the same way.
  EXPECT_EQ(root.repeated_key("a"), std::optional<std::size_t>(28));
  EXPECT_EQ(root.repeated_key("n"), std::nullopt);
  const json& inner = doc->value().at("n");
  EXPECT_EQ(root.member("n", inner).repeated_key("k"), std::optional<std::size_t>(21));
  // A value parsed beforehand knows nothing of its text.
  EXPECT_EQ(JsonIn(doc->value()).repeated_key("a"), std::nullopt);

  // The object that replaced one with a repeated key has none of its own.
  auto replaced = JsonText::parse(R"({"a":{"k":1,"k":2},"a":{"k":3}})");
  ASSERT_TRUE(replaced.has_value());
  JsonIn top = replaced->root();
  EXPECT_EQ(top.member("a", replaced->value().at("a")).repeated_key("k"), std::nullopt);
}

TEST(JsonTextTest, ErrorsNameWhereTheValueEnds) {
  constexpr std::string_view text = "{\"list\": [1, \"two\",\n {\"x\": true}], \"s\": 25}";
  auto doc = JsonText::parse(text);
  ASSERT_TRUE(doc.has_value());
  JsonIn root = doc->root();
  const json& list = doc->value().at("list");
  JsonIn list_in = root.member("list", list);
  // Position 1 of the list is "two", whose closing quote is the 18th byte of the first line. The
  // caller passes the index and the value together, so they must belong to each other.
  EXPECT_EQ(list_in.element(1, list[1]).invalid_type("i64").message(),
            "invalid type: string \"two\", expected i64 at line 1 column 18");
  const json& obj = list[2];
  JsonIn obj_in = list_in.element(2, obj);
  EXPECT_EQ(obj_in.member("x", obj.at("x")).invalid_type("a string").message(),
            "invalid type: boolean `true`, expected a string at line 2 column 11");
  EXPECT_EQ(obj_in.fail("missing field `y`").message(), "missing field `y` at line 2 column 12");
  EXPECT_EQ(root.member("s", doc->value().at("s")).fail("bad").message(), "bad at line 2 column 22");
  // For the root the end is its closing brace, the last byte of the text.
  EXPECT_EQ(root.fail("bad").message(), "bad at line 2 column 23");
  // The same value parsed beforehand: no position.
  JsonIn plain(doc->value());
  EXPECT_EQ(plain.member("s", doc->value().at("s")).fail("bad").message(), "bad");
}

TEST(JsonDescribeTest, NamesWhatWasFound) {
  struct Row {
    const char* text;
    const char* described;
  } rows[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"5.0", "floating point `5.0`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  // The parse result is dereferenced unchecked, so each row must hold valid JSON. Scalars are
  // shown with their value, a string escaped again, but containers by kind alone.
  for (const auto& r : rows) EXPECT_EQ(describe_json_value(*parse_json(r.text)), r.described);
}

}  // namespace
}  // namespace larkspan_core
