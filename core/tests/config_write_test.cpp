// Writing the settings file: its fixed layout, what a save keeps and refuses, the page's hotkeys.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <regex>

#include "config.h"
#include "config_test_support.h"

namespace larkspan_core {
namespace {

using namespace config_testing;

// The whole file text is compared, so order and blank lines count as well as values. An absent
// optional leaves out its line instead of writing an empty one. An empty hotkey list is written as
// hotkeys = [] above [broker], because a TOML key placed after a table header would belong to that
// table. With neither a theme nor that line, the file opens directly with [broker] and has no
// leading blank line.
TEST_F(ConfigTest, SaveWritesTheFixedLayout) {
  struct Row {
    const char* name;
    Config record;
    std::string text;
  };
  Config one_hotkey = minimal_record();
  one_hotkey.hotkeys = {{"Shift+C", "close_half", std::nullopt, std::nullopt}};
  Row rows[] = {
      {"full", full_record(),
       "theme = \"terminal\"\n"
       "\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://dx.example.com\"\n"
       "gateway_address = \"127.0.0.1:7497\"\nclient_id = 7\n"
       "\n[account]\nid = \"ACC-1\"\nallow_live = true\n"
       "\n[tui]\nrefresh_ms = 250\ndebug_log = \"debug.log\"\n"
       "\n[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n"
       "\n[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 2.5\nprice_offset = 0.05\n"
       "\n[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_position\"\n"},
      {"minimal, no hotkeys", minimal_record(),
       "hotkeys = []\n"
       "\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://x\"\n"
       "\n[account]\nallow_live = false\n"
       "\n[tui]\nrefresh_ms = 100\n"},
      {"no top-level keys", one_hotkey,
       "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://x\"\n"
       "\n[account]\nallow_live = false\n"
       "\n[tui]\nrefresh_ms = 100\n"
       "\n[[hotkeys]]\nkey = \"Shift+C\"\naction = \"close_half\"\n"},
  };
  // All rows save to the same path, so the shorter minimal text after the full one also shows that
  // a save replaces the old contents instead of leaving a remainder behind.
  for (const Row& r : rows) {
    fs::path p = dir_ / "saved.toml";
    ASSERT_TRUE(r.record.save(p)) << r.name;
    EXPECT_EQ(read(p), r.text) << r.name;
  }
}

// Each value must come out with the same digits in the TOML file and in the page's JSON. The rows
// sit on both sides of the change to exponent form: 0.00001 and 1e15 are written out in full, 1e-6
// and 1e16 are not. Whole numbers keep a trailing .0, without which TOML would read them back as
// integers.
TEST(ConfigTomlTest, NumbersUseTheShortestDigits) {
  struct Row {
    double value;
    std::string text;
  } rows[] = {
      {1.0, "1.0"},       {100.0, "100.0"},      {0.05, "0.05"},     {-12.5, "-12.5"},
      {0.001, "0.001"},   {0.0001, "0.0001"},    {0.00001, "0.00001"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {123456789012345680000.0, "1.2345678901234568e20"},
      {0.30000000000000004, "0.30000000000000004"}, {-0.0, "-0.0"},
  };
  for (const Row& r : rows) {
    Config c = minimal_record();
    c.hotkeys = {{"K", "a", r.value, std::nullopt}};
    std::string text = c.to_toml().value();
    // The newline on each side ties the match to a whole line, so 1.0 could not pass by matching
    // the start of 1.05. The comma in the JSON check below does the same job.
    EXPECT_NE(text.find("\nquantity = " + r.text + "\n"), std::string::npos) << r.text << "\n" << text;
    EXPECT_NE(hotkey_to_json(c.hotkeys[0]).find("\"quantity\":" + r.text + ","), std::string::npos) << r.text;
  }
}

TEST_F(ConfigTest, LoadSaveLoadKeepsTheRecord) {
  Config hostile = full_record();
  // A save leaves the credentials out, so a record that still held them could never equal the one
  // loaded back.
  hostile.broker.username.reset();
  hostile.broker.password.reset();
  // The text contains a closing quote and a table header. Written without escapes it would end the
  // theme early and open a second [broker] table with another base_url.
  hostile.theme = "x\"\n[broker]\nbase_url = \"https://evil\"";
  hostile.broker.base_url = "back\\slash 'single' \"double\" \t tab";
  // The NUL is appended as a single char because a string built from a plain literal would stop at
  // it and lose the rest.
  hostile.account.id = std::string("ctl \x01\x1f\x7f\r\f\b nul:") + '\0' + "end";
  hostile.tui.debug_log = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
  hostile.hotkeys = {{"]]\n[[hotkeys]]\nkey = \"Z", "a = 1 # not a comment", 0.1, 1e16},
                     {"K", "a", -0.0, 123456789012345680000.0},
                     {"L", "b", 1.5e-7, std::numeric_limits<double>::infinity()},
                     {"M", "c", -std::numeric_limits<double>::infinity(), 0.30000000000000004}};
  Config plain = minimal_record();
  plain.hotkeys = default_hotkeys();

  for (const Config& record : {hostile, plain, minimal_record()}) {
    fs::path p = dir_ / "config.toml";
    ASSERT_TRUE(record.save(p));
    std::string first = read(p);
    auto back = Config::load(p);
    ASSERT_TRUE(back) << back.error().text() << "\n" << first;
    EXPECT_EQ(*back, record) << first;
    // Same text again: also catches what == cannot see, such as a lost sign of zero.
    ASSERT_TRUE(back->save(p));
    EXPECT_EQ(read(p), first);
  }
}

// NaN is unequal to itself, so the record comparison used in the round trip above would fail even
// on a correct result. This case therefore looks at the one field with isnan.
TEST_F(ConfigTest, NotANumberSurvivesARoundTrip) {
  Config c = minimal_record();
  c.hotkeys = {{"K", "a", std::nan(""), std::nullopt}};
  fs::path p = dir_ / "config.toml";
  ASSERT_TRUE(c.save(p));
  auto back = Config::load(p);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->hotkeys.size(), 1u);
  EXPECT_TRUE(std::isnan(back->hotkeys[0].quantity.value()));
}

TEST_F(ConfigTest, CredentialsAreReadButNeverWritten) {
  fs::path p = write("config.toml", "[broker]\nbase_url = \"https://x\"\nusername = \"trader\"\npassword = \"hunter2\"\n");
  auto c = Config::load(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->broker.username, "trader");
  EXPECT_EQ(c->broker.password, "hunter2");
  // Saving over the very file that held the credentials shows that they are dropped from it, not
  // carried over from the old text.
  ASSERT_TRUE(c->save(p));
  std::string text = read(p);
  EXPECT_EQ(text.find("trader"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("username"), std::string::npos) << text;
}

TEST_F(ConfigTest, SaveCreatesMissingFoldersAndReportsOnesItCannot) {
  fs::path deep = dir_ / "a" / "b" / "config.toml";
  ASSERT_TRUE(minimal_record().save(deep));
  EXPECT_TRUE(fs::is_regular_file(deep));

  // A regular file stands where the path needs a folder, so creating the folders below it must
  // fail. Only the start of the message is compared, since the reason after it is the system's
  // wording.
  write("file", "x");
  fs::path blocked = dir_ / "file" / "sub" / "config.toml";
  auto r = minimal_record().save(blocked);
  ASSERT_FALSE(r);
  const std::string prefix = "config error: Failed to create config directory " + (dir_ / "file" / "sub").string() + ": ";
  EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix) << r.error().text();
}

TEST_F(ConfigTest, UnwritableRecordIsRefusedBeforeTheFileIsTouched) {
  fs::path p = write("config.toml", "old");
  Config big = minimal_record();
  // This is 2 to the power 63, one more than the largest signed 64-bit integer, which is the range
  // TOML integers have here.
  big.tui.refresh_ms = 9223372036854775808ULL;
  EXPECT_EQ(big.save(p).error().text(),
            "config error: Failed to serialize config: refresh_ms 9223372036854775808 is above the largest "
            "TOML integer 9223372036854775807");
  Config bad_text = minimal_record();
  // In UTF-8 the byte e9 opens a three-byte sequence, and here nothing follows it.
  bad_text.theme = "caf\xe9";
  EXPECT_EQ(bad_text.save(p).error().text(),
            "config error: Failed to serialize config: the value of `theme` is not valid UTF-8");
  // Both refusals must come before the file is opened for writing, otherwise a bad record would
  // cost the user the settings already on disk.
  EXPECT_EQ(read(p), "old");
}

// An absent number is written as null, so both number keys are present in each hotkey object. NaN
// and infinity also become null, because JSON has no way to write them, whereas the TOML file
// keeps them.
TEST(ConfigJsonTest, HotkeysAsThePageReadsThem) {
  EXPECT_EQ(hotkeys_to_json(default_hotkeys()),
            "[{\"key\":\"Shift+!\",\"action\":\"limit_buy\",\"quantity\":1.0,\"price_offset\":null},"
            "{\"key\":\"Shift+@\",\"action\":\"limit_buy\",\"quantity\":2.0,\"price_offset\":null},"
            "{\"key\":\"Alt+1\",\"action\":\"limit_sell\",\"quantity\":1.0,\"price_offset\":0.05},"
            "{\"key\":\"Alt+2\",\"action\":\"limit_sell\",\"quantity\":2.0,\"price_offset\":0.05},"
            "{\"key\":\"Shift+C\",\"action\":\"close_half\",\"quantity\":null,\"price_offset\":null},"
            "{\"key\":\"Shift+X\",\"action\":\"close_position\",\"quantity\":null,\"price_offset\":null}]");
  EXPECT_EQ(hotkey_to_json({"\"q\"\n", "a", std::nan(""), -std::numeric_limits<double>::infinity()}),
            "{\"key\":\"\\\"q\\\"\\n\",\"action\":\"a\",\"quantity\":null,\"price_offset\":null}");
  EXPECT_EQ(hotkeys_to_json({}), "[]");
}

}  // namespace
}  // namespace larkspan_core
