/*
 * Checks UTF-8 validation, replacement of bad bytes by U+FFFD, and cutting to a byte limit without
 * splitting a character.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace larkspan_core {
namespace {

// The refused rows include a truncated sequence, an overlong slash (c0 af), the surrogate U+D800
// (ed a0 80) and U+110000, one past the last code point.
TEST(Utf8Test, Validity) {
  struct Row {
    std::string_view bytes;
    bool valid;
  } rows[] = {
      {"", true},           {"plain", true},          {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true}, {"\xc3", false},
      {"\xc0\xaf", false},  {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false},
      {"\xff", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_valid_utf8(r.bytes), r.valid) << r.bytes;
}

TEST(Utf8Test, LossyReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(to_utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(to_utf8_lossy("\xe2\x82z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(to_utf8_lossy("\xe2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_lossy("ok\xc3\xa9"), "ok\xc3\xa9");
}

// Limits count bytes: é takes two, so limit 3 drops it whole.
TEST(Utf8Test, PrefixNeverSplitsACharacter) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(utf8_prefix("\xf0\x9f\x98\x80", 3), "");
}

}  // namespace
}  // namespace larkspan_core
