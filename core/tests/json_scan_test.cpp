/*
 * Holds the JSON scanner to the verdicts of the nlohmann library, first on a table of small texts,
 * then on the prefixes and single-byte corruptions of one larger sample. The nesting limit is the
 * scanner's own rule and is tested apart from the library. The remaining tests cover the outline,
 * a list of entries that locate keys and values as spans of the scanned text, so a span means
 * something only together with that text. A callback may give the length of a value, and the
 * scanner then steps over it unread.
 */
#include "json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace larkspan_core {
namespace {

using nlohmann::json;

// Far above the nesting of the texts scanned with it, so a refusal there comes from the grammar
// and not from the depth limit.
constexpr std::size_t kDeep = 1000;

// accept() parses without building a value or throwing, which makes it a plain yes or no to
// compare with.
bool library_accepts(std::string_view text) { return json::accept(text.begin(), text.end()); }

// Each row's verdict is also the JSON library's: the scanner must agree with it.
TEST(JsonScanTest, AcceptsWhatTheLibraryAccepts) {
  struct Row {
    std::string text;
    bool valid;
  };
  // Puts the range of a double to the test through digits instead of an exponent. A 1 with 308
  // zeros is 1e308 and fits, one more zero makes 1e309 and does not, while 17 with 308 zeros and
  // e-1 is 1.7e308 and fits again. The range is therefore judged on the whole number, not on its
  // digits or exponent alone.
  const std::string zeros308(308, '0');
  // clang-format off
  const Row rows[] = {
      // Grammar and white space.
      {"", false}, {" ", false}, {"{}", true}, {"[]", true}, {" \t\r\n[ 1 , 2 ]\n", true}, {"[1,]", false},
      {"[,1]", false}, {R"({"a":1,})", false}, {R"({"a" 1})", false}, {"{1:1}", false}, {R"({"a":})", false},
      {"[1 2]", false}, {"1 2", false}, {R"(["a""b"])", false}, {R"({"a":1 "b":2})", false}, {"[1]]", false},
      {"]", false}, {"}", false}, {"[", false}, {R"({"a")", false}, {R"({"":0})", true},
      {R"({"a":{"b":[{}, [], ""]}})", true}, {"/*c*/1", false}, {"\f[]", false}, {"[1]x", false},
      // A byte order mark only at the very start.
      {"\xEF\xBB\xBF[]", true}, {"\xEF\xBB\xBF", false}, {"\xEF\xBB[]", false}, {" \xEF\xBB\xBF[]", false},
      {"[]\xEF\xBB\xBF", false},
      // The library takes a zero byte after the value for the end, and nowhere else.
      {std::string("[1] \0x", 6), true}, {std::string("1\0", 2), true}, {std::string("\0", 1), false},
      {std::string("[1,\0]", 5), false}, {std::string("[1 \0]", 5), false}, {std::string("\0[1]", 4), false},
      // Literals.
      {"true", true}, {"false", true}, {"null", true}, {"tru", false}, {"truex", false}, {"nul", false},
      {"NaN", false}, {"Infinity", false}, {"True", false},
      // Numbers in every form, and where they leave the range of a double.
      {"0", true}, {"-0", true}, {"-0.0", true}, {"12", true}, {"1.5", true}, {"1e2", true}, {"1E+2", true},
      {"1e-2", true}, {"0.5E-03", true}, {"18446744073709551615", true}, {"18446744073709551616", true},
      {"-9223372036854775809", true}, {"123456789012345678901234567890", true}, {"1.", false}, {".5", false},
      {"+1", false}, {"01", false}, {"-01", false}, {"1.5e", false}, {"1e+", false}, {"-", false},
      {"0x10", false}, {"1.e2", false}, {"--1", false}, {"1e308", true}, {"1e309", false}, {"-1e309", false},
      {"1.7976931348623157e308", true}, {"1.7976931348623158e308", true}, {"1.7976931348623159e308", false},
      {"-1.7976931348623159e308", false}, {"0.1e310", false}, {"0.01e310", true}, {"10e307", true},
      {"100e307", false}, {"0e999999", true}, {"0.000e999999", true}, {"1e-400", true},
      {"1" + zeros308, true}, {"1" + zeros308 + "0", false}, {"17" + zeros308 + "e-1", true},
      {"1e99999999999999999999999", false}, {"1e-99999999999999999999999", true},
      {"0.00000000000000000001e328", true}, {"0.00000000000000000001e329", false},
      {"1.0e00000000000000000000000000001", true},
      // Escapes and surrogates.
      {R"("\u00e9")", true}, {R"("\uD83D\uDE00")", true}, {R"("\ud83d\ude00")", true}, {R"("\uD83D")", false},
      {R"("\uDE00")", false}, {R"("\uD83D\u0041")", false}, {R"("\uD83Dx")", false}, {R"("\uD83D\")", false},
      {R"("\uD83D\uD83D")", false}, {R"("\u12")", false}, {R"("\u12G4")", false}, {R"("\x")", false},
      {R"("\/\"\\\b\f\n\r\t")", true}, {R"("\u0000")", true}, {R"("\")", false}, {R"("abc)", false},
      {"\"\t\"", false}, {std::string("\"\0\"", 3), false}, {"\"\x1F\"", false}, {"\"\x7F\"", true},
      // UTF-8 inside strings, as the library checks it; outside them, none.
      {"\"\xC3\xA9\"", true}, {"\"\xC0\x80\"", false}, {"\"\xC1\xBF\"", false}, {"\"\xE0\x80\x80\"", false},
      {"\"\xE0\xA0\x80\"", true}, {"\"\xED\x9F\xBF\"", true}, {"\"\xED\xA0\x80\"", false},
      {"\"\xEF\xBF\xBF\"", true}, {"\"\xF0\x90\x80\x80\"", true}, {"\"\xF0\x80\x80\x80\"", false},
      {"\"\xF4\x8F\xBF\xBF\"", true}, {"\"\xF4\x90\x80\x80\"", false}, {"\"\xF5\x80\x80\x80\"", false},
      {"\"\x80\"", false}, {"\"\xC3\"", false}, {"\"\xC3", false}, {"\"\xC3\x41\"", false},
      {"\"\xE2\x82\"", false}, {"\"\xFF\"", false}, {"\xC3\xA9", false},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.text));
    // The table is checked against the library first, so that a wrong row is reported as such and
    // not blamed on the scanner.
    ASSERT_EQ(library_accepts(r.text), r.valid) << "the table disagrees with the library";
    EXPECT_EQ(is_valid_json(r.text, kDeep), r.valid);
  }
}

TEST(JsonScanTest, NestingDeeperThanTheLimitIsRefused) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{R"({"k":)", "}"}}) {
    // Wraps a 0 in n containers. The number itself adds no depth, which is why 127 of them still
    // pass a limit of 127.
    auto nested = [&](std::size_t n) {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s += open;
      s += "0";
      for (std::size_t i = 0; i < n; ++i) s += close;
      return s;
    };
    EXPECT_TRUE(is_valid_json(nested(126), 127));
    EXPECT_TRUE(is_valid_json(nested(127), 127));
    EXPECT_FALSE(is_valid_json(nested(128), 127));
    // Far deeper than any stack would allow a recursive reader.
    EXPECT_TRUE(is_valid_json(nested(200000), 200000));
    // One level short at this size too, so the limit stays exact and is not just a guard for small
    // depths.
    EXPECT_FALSE(is_valid_json(nested(200000), 199999));
  }
  // Depth counts what is open at once, not how many containers there are.
  EXPECT_TRUE(is_valid_json("[[[]],[[]],[[[]]]]", 4));
  // The text opens eight containers, but at most four at once, inside the last element, so a limit
  // of 3 refuses it.
  EXPECT_FALSE(is_valid_json("[[[]],[[]],[[[]]]]", 3));
}

// A document with a bit of everything, for the prefix and corruption properties.
const std::string kSample =
    "\xEF\xBB\xBF"
    R"( {"type":"ORDERS","accountId":12,"body":[{"a":-0,"b":1.5e-3,"c":"\u00e9\uD83D\uDE00\n","d":[true,false,null]},)"
    "{\"e\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"f\":{},\"g\":[],\"h\":18446744073709551616,\"i\":1E+2}"
    "] } ";

TEST(JsonScanTest, EveryPrefixIsRefusedOrAgreesWithTheLibrary) {
  ASSERT_TRUE(library_accepts(kSample));
  // The bound includes the full length, so the valid text is compared as well. The shortest
  // prefixes cut through the byte order mark, and the one lacking just the final space is valid
  // again.
  for (std::size_t n = 0; n <= kSample.size(); ++n) {
    const std::string_view prefix = std::string_view(kSample).substr(0, n);
    ASSERT_EQ(is_valid_json(prefix, kDeep), library_accepts(prefix)) << n;
  }
}

TEST(JsonScanTest, FlippedBytesAgreeWithTheLibrary) {
  const char replacements[] = {'"', '\\', ',', ':',    '{',    '}',    '[',    ']',    ' ',    '0',
                               'e', '-',  'u', '\x01', '\x80', '\xBF', '\xC3', '\xED', '\xF4', '\xFF'};
  for (std::size_t i = 0; i < kSample.size(); ++i) {
    // A fresh copy for each position keeps the damage to one byte at a time; otherwise earlier
    // replacements would pile up and the text would soon be refused for their sake.
    std::string text = kSample;
    for (char r : replacements) {
      text[i] = r;
      ASSERT_EQ(is_valid_json(text, kDeep), library_accepts(text))
          << i << " " << ::testing::PrintToString(text);
    }
    // Flipping this bit turns { into [ and } into ], changes the case of letters and makes a space
    // a zero byte. At the last space that zero follows the finished value, where it counts as the
    // end.
    text[i] = static_cast<char>(kSample[i] ^ 0x20);
    ASSERT_EQ(is_valid_json(text, kDeep), library_accepts(text))
        << i << " " << ::testing::PrintToString(text);
  }
}

TEST(JsonScanTest, OutlineLocatesMembersAndTheirElements) {
  const std::string text =
      R"( {"type" : "ORDERS", "a\"b":{"x":[1]}, "body":[ {"k":1} , "s", [2,[3]] ], "n":{}} )";
  // The last argument is how many levels the outline records. The 2 takes in the root's members
  // and what lies directly inside them, so [3], one level further down, gets no entry of its own.
  auto outline = scan_json(text, kDeep, 2);
  ASSERT_TRUE(outline.has_value());
  EXPECT_EQ(outline->root, '{');
  struct Expected {
    int depth;
    bool member;
    std::string key;
    std::string value;
  };
  // Entries come in document order, a container before its contents. Keys are the raw text between
  // the quotes, so the escape in a\"b stays undecoded, and array elements have an empty key with
  // member false. Values run from their first to their last byte, without the white space around
  // them.
  const std::vector<Expected> expected = {
      {1, true, "type", R"("ORDERS")"},
      {1, true, R"(a\"b)", R"({"x":[1]})"},
      {2, true, "x", "[1]"},
      {1, true, "body", R"([ {"k":1} , "s", [2,[3]] ])"},
      {2, false, "", R"({"k":1})"},
      {2, false, "", R"("s")"},
      {2, false, "", "[2,[3]]"},
      {1, true, "n", "{}"},
  };
  // Stops the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(outline->entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = outline->entries[i];
    EXPECT_EQ(e.depth, expected[i].depth);
    EXPECT_EQ(e.member, expected[i].member);
    EXPECT_EQ(e.key.of(text), expected[i].key);
    EXPECT_EQ(e.value.of(text), expected[i].value);
  }
  // Without the level argument the text is still checked, but nothing is recorded.
  EXPECT_TRUE(scan_json(text, kDeep)->entries.empty());
  EXPECT_EQ(scan_json("[]", kDeep, 2)->root, '[');
  EXPECT_EQ(scan_json("\"x\"", kDeep, 2)->root, '"');
  // The comma comes after a complete root value, yet the outline is withheld: a caller gets
  // entries only for a text that is valid to its end.
  EXPECT_FALSE(scan_json(text + ",", kDeep, 2).has_value());
}

TEST(JsonScanTest, KnownValuesAreSteppedOverAsIfScanned) {
  const std::string text = R"({"a":[{"x":1},[2,3],"s"],"b":{"k":{"y":[]}},"c":[],"d":0})";
  const auto plain = scan_json(text, kDeep, 2);
  ASSERT_TRUE(plain.has_value());
  // Asked at every value of the outline's deepest level, with its container;
  // each answered with its own length, the outline is the same.
  std::vector<std::pair<std::string, std::string>> asked;  // the container's key, the value
  // Plays a caller that knows the lengths beforehand, by looking up the value's start in the plain
  // outline. The depth must match too, since the entries also hold values of the first level.
  auto answer = [&](const JsonOutline& so_far, const JsonOutline::Entry& parent, std::size_t begin) {
    // The entry for the value is already in the list, with its start set, when the question is
    // asked.
    EXPECT_EQ(so_far.entries.back().value.begin, begin);
    for (const auto& e : plain->entries) {
      if (e.depth != 2 || e.value.begin != begin) continue;
      asked.emplace_back(parent.key.of(text), e.value.of(text));
      return e.value.end - e.value.begin;
    }
    // ADD_FAILURE does not leave the lambda, so a length must still be returned; 0 lets the
    // scanner read the value itself.
    ADD_FAILURE() << "asked at " << begin;
    return std::size_t{0};
  };
  const auto stepped = scan_json(text, kDeep, 2, answer);
  ASSERT_TRUE(stepped.has_value());
  EXPECT_EQ(stepped->entries, plain->entries);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", R"({"x":1})"}, {"a", "[2,3]"}, {"a", R"("s")"}, {"b", R"({"y":[]})"}};
  EXPECT_EQ(asked, expected);
  // What is stepped over is the caller's word; an answer of 0 has it scanned.
  auto six = [](const JsonOutline&, const JsonOutline::Entry&, std::size_t) { return std::size_t{6}; };
  // {oops} is six bytes long, so the scanner lands exactly on the closing bracket and never sees
  // that the skipped text is no JSON.
  EXPECT_TRUE(scan_json(R"({"a":[{oops}]})", kDeep, 2, six).has_value());
  auto none = [](const JsonOutline&, const JsonOutline::Entry&, std::size_t) { return std::size_t{0}; };
  EXPECT_FALSE(scan_json(R"({"a":[{oops}]})", kDeep, 2, none).has_value());
  // Nothing is asked above the second level.
  EXPECT_FALSE(scan_json(R"([{oops}])", kDeep, 1, six).has_value());
}

}  // namespace
}  // namespace larkspan_core
