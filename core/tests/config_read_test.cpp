/*
 * Checks how settings text becomes a Config, from the file on disk down to single values. Most
 * tests write a small TOML file into the fixture's fresh folder, load it, and compare either the
 * whole record or the error text, since the messages with their line and column are part of what
 * is promised. Others cover what may be read at all, how the default path follows HOME, and
 * whether the shipped example agrees with the defaults in the code.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <limits>
#include <regex>
#include <sstream>

#include "config_test_support.h"
#include "ibkr/connect.h"

namespace larkspan_core {
namespace {

using namespace config_testing;

namespace fs = std::filesystem;

TEST_F(ConfigTest, FileWithOnlyBrokerBaseUrlTakesEveryDefault) {
  auto c = load_text("[broker]\nbase_url = \"https://x\"\n");
  ASSERT_TRUE(c) << c.error().text();
  Config expected = minimal_record();
  // The hotkeys are set by hand because a file without a `hotkeys` key is given default_hotkeys(),
  // and minimal_record only fills in the base URL.
  expected.hotkeys = default_hotkeys();
  EXPECT_EQ(*c, expected);
}

TEST_F(ConfigTest, AcceptedForms) {
  struct Row {
    const char* name;
    std::string text;
    Config expected;
  };
  // Builds an expected record from what the two-line broker text alone would load as, then applies
  // the row's own change, so each row states only its difference.
  auto with = [](auto change) {
    Config c = minimal_record();
    c.hotkeys = default_hotkeys();
    change(c);
    return c;
  };
  // In TOML a bare key belongs to the last table header above it. Top-level keys such as `hotkeys
  // = []` are therefore put before this text, and new tables after it.
  const std::string broker = "[broker]\nbase_url = \"https://x\"\n";
  // In the row of ignored keys, `Base_Url = 5` is skipped although its value is not a string: key
  // names are matched with case, so it is not a wrongly typed base_url.
  Row rows[] = {
      {"every key",
       "theme = \"terminal\"\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://dx.example.com\"\n"
       "gateway_address = \"127.0.0.1:7497\"\nclient_id = 7\nusername = \"trader\"\npassword = \"hunter2\"\n"
       "[account]\nid = \"ACC-1\"\nallow_live = true\n[tui]\nrefresh_ms = 250\ndebug_log = \"debug.log\"\n"
       "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n"
       "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 2.5\nprice_offset = 0.05\n"
       "[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_position\"\n",
       full_record()},
      {"inline tables and inline hotkey array",
       "broker = { base_url = \"https://x\", client_id = -2147483648 }\naccount = { allow_live = true }\n"
       "hotkeys = [ { key = \"A\", action = \"b\", quantity = 2 } ]\n",
       with([](Config& c) {
         // The lowest value a 32-bit signed client id can hold; the failure rows below try
         // 2147483648, one past the highest.
         c.broker.client_id = std::numeric_limits<int32_t>::min();
         c.account.allow_live = true;
         // The file says `quantity = 2`, an integer; fields that expect a number accept it and
         // store 2.0. The reverse does not hold, as 5.0 is refused for client_id.
         c.hotkeys = {{"A", "b", 2.0, std::nullopt}};
       })},
      {"empty hotkeys array means no bindings", "hotkeys = []\n" + broker,
       with([](Config& c) { c.hotkeys.clear(); })},
      {"tui table without refresh_ms", broker + "[tui]\ndebug_log = \"d\"\n",
       with([](Config& c) { c.tui.debug_log = "d"; })},
      {"keys naming no field are ignored at every level",
       "colour = 1\n[broker]\nbase_url = \"https://x\"\nBase_Url = 5\n[extra]\na = 1\n"
       "[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nnote = \"x\"\n",
       with([](Config& c) { c.hotkeys = {{"K", "a", std::nullopt, std::nullopt}}; })},
      {"integers for numbers, limits for integers",
       broker + "[tui]\nrefresh_ms = 9223372036854775807\n"
                "[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nquantity = 100\nprice_offset = -1\n",
       with([](Config& c) {
         // The largest 64-bit signed integer, which is as high as a TOML integer is sure to reach.
         c.tui.refresh_ms = 9223372036854775807ULL;
         c.hotkeys = {{"K", "a", 100.0, -1.0}};
       })},
      {"non-ASCII text in strings, quoted keys and comments, after a byte order mark",
       "\xEF\xBB\xBF# caf\xC3\xA9 \xC2\xA7\n[broker]\nbase_url = \"https://x\" # \xE3\x80\x81\n"
       "\"cl\xC3\xA9\" = '\xC2\xA7'\nx.\"\xC3\xA9\" = [\"\xC3\xA9\", { \"\xC3\xA9\" = 1 }]\n[tui]\ndebug_log = \"\"\"\xC3\xA9\\\"\xC2\xA7\n\xC2\xA7\"\"\"\"\n"
       "[[hotkeys]]\nkey = '''\xC2\xA7'''''\naction = \"\xE2\x82\xAC\\u00e9\"\n",
       with([](Config& c) {
         // The text ends in four quotes: the last three close the multi-line string and the first
         // belongs to it. The escaped quote and the line break inside are kept as well.
         c.tui.debug_log = "\xC3\xA9\"\xC2\xA7\n\xC2\xA7\"";
         c.hotkeys = {{"\xC2\xA7''", "\xE2\x82\xAC\xC3\xA9", std::nullopt, std::nullopt}};
       })},
  };
  for (const Row& r : rows) {
    // Each row overwrites the same config.toml, so nothing carries over from one row to the next.
    auto c = load_text(r.text);
    ASSERT_TRUE(c) << r.name << ": " << c.error().text();
    EXPECT_EQ(*c, r.expected) << r.name;
  }
}

TEST_F(ConfigTest, ParseFailuresNameTheFaultAndWhere) {
  struct Row {
    std::string text;
    std::string fragment;
  };
  const std::string broker = "[broker]\nbase_url = \"https://x\"\n";
  // A value of the wrong kind is an "invalid type", while one of the right kind but out of range
  // is an "invalid value". Positions count from 1: in the unclosed string row, `base_url = ` takes
  // 11 columns, the quote is column 12 and the x 13, so the fault is at column 14, just past the
  // end. One row passes the length 27 to std::string because its text contains a zero byte, which
  // would otherwise cut it short.
  Row rows[] = {
      {"[account]\nallow_live = true\n", "missing field `broker`"},
      {"[broker]\nbroker_type = \"ibkr\"\n", "missing field `base_url` in table `broker` at line 1, column 1"},
      {"[broker]\nbase_url = \"x\"\nbroker_type = \"IBKR\"\n",
       "unknown variant `IBKR`, expected `dxtrade` or `ibkr` for key `broker.broker_type` at line 3"},
      {"[broker]\nbase_url = 5\n", "invalid type: integer `5`, expected a string for key `broker.base_url`"},
      {broker + "client_id = \"5\"\n", "invalid type: string \"5\", expected a 32-bit signed integer"},
      {broker + "client_id = 5.0\n", "invalid type: floating point `5.0`, expected a 32-bit signed integer"},
      {broker + "client_id = 2147483648\n", "invalid value: integer `2147483648`, expected a 32-bit signed"},
      {broker + "[tui]\nrefresh_ms = -1\n", "invalid value: integer `-1`, expected an integer of 0 or more"},
      {broker + "[tui]\nrefresh_ms = 100.0\n", "invalid type: floating point `100.0`"},
      {broker + "[account]\nallow_live = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"theme = 1\n" + broker, "invalid type: integer `1`, expected a string for key `theme` at line 1"},
      {"broker = \"x\"\n", "invalid type: string \"x\", expected a table for key `broker`"},
      {broker + "[[hotkeys]]\nkey = \"K\"\naction = \"a\"\n[[hotkeys]]\nkey = \"J\"\n",
       "missing field `action` in table `hotkeys[1]` at line 6"},
      {broker + "[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nquantity = \"1\"\n",
       "invalid type: string \"1\", expected a number for key `hotkeys[0].quantity`"},
      {"hotkeys = 5\n" + broker, "invalid type: integer `5`, expected an array of tables for key `hotkeys`"},
      {"hotkeys = [1]\n" + broker, "expected a table for key `hotkeys[0]`"},
      {"[broker]\nbase_url = \"x\"\nbase_url = \"y\"\n", "at line 3"},
      {"[broker\n", "at line 1"},
      {"[broker]\nbase_url = \"x\nallow_live = true\n",
       "Error while parsing string: the string is not closed before the end of its line at line 2, column 14"},
      // The TOML library reaches undefined behaviour on these; they never get to it.
      {"[broker]\nbase_url = \"x\" \xC2\xA7\n",
       "non-ASCII character '\xC2\xA7' outside a string or comment at line 2, column 16"},
      {"[broker]\nbase_\xC3\xA9 = \"x\"\n", "non-ASCII character '\xC3\xA9' outside a string or comment at line 2"},
      {"[bro\xE3\x80\x81ker]\n", "non-ASCII character '\xE3\x80\x81' outside a string or comment at line 1, column 5"},
      {broker + "[tui]\ndebug_log = \"\"\"a\\\xC2\xA7\"\"\"\n",
       "non-ASCII character '\xC2\xA7' after a backslash in a multi-line string at line 4, column 18"},
      {broker + "[tui]\ndebug_log = \"\"\"a\\  \n \n  \xC3\xA9\"\"\"\n",
       "non-ASCII character '\xC3\xA9' after a backslash in a multi-line string at line 6, column 3"},
      {broker + "theme = '''x''''\xC2\xA7\n", "non-ASCII character '\xC2\xA7' outside a string or comment"},
      {broker + "theme = \"x\n\xC2\xA7\"\n", "non-ASCII character '\xC2\xA7' outside a string or comment at line 4"},
      {"theme = 1979-05-27T07:32:00z\"caf\xC3\xA9\"\n" + broker,
       "non-ASCII character '\xC3\xA9' in a value or right after it at line 1, column 33"},
      {broker + "[tui]\nrefresh_ms = [1, true\xC2\xA7]\n", "non-ASCII character '\xC2\xA7' in a value or right after it"},
      // Read on across the space after a date, as for its time.
      {std::string("theme = 1978-05--e 3\0_l'\xC3\xA9\n", 27) + broker,
       "non-ASCII character '\xC3\xA9' in a value or right after it"},
      {"theme = 1979-05-27 07:32\"\xC3\xA9\"\n" + broker,
       "non-ASCII character '\xC3\xA9' in a value or right after it at line 1, column 26"},
  };
  for (const Row& r : rows) {
    fs::path p = write("config.toml", r.text);
    auto c = Config::load(p);
    ASSERT_FALSE(c) << r.text;
    // The message must begin with the path of the file, while the row's fragment may stand
    // anywhere after that, so rows need not repeat the full text.
    const std::string prefix = "config error: Failed to parse " + p.string() + ": ";
    EXPECT_EQ(c.error().text().substr(0, prefix.size()), prefix) << c.error().text();
    EXPECT_NE(c.error().text().find(r.fragment), std::string::npos) << c.error().text();
  }
}

// Other fields quote the offending value, as in "integer `5`". For the password only its kind is
// named, so a password written without quotes does not end up in an error message or a log.
TEST_F(ConfigTest, PasswordOfTheWrongKindIsNotEchoed) {
  auto c = load_text("[broker]\nbase_url = \"x\"\npassword = 98765432\n");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("invalid type: integer, expected a string for key `broker.password`"),
            std::string::npos)
      << c.error().text();
  EXPECT_EQ(c.error().text().find("98765432"), std::string::npos);
}

// These failures come before any parsing: a missing file, a folder in place of a file (error 21 on
// Linux), and bytes that are not UTF-8. The lone byte E9 is Latin-1 for é, but in UTF-8 it would
// have to be followed by two continuation bytes.
TEST_F(ConfigTest, FileLevelFailures) {
  fs::path missing = dir_ / "nope" / "config.toml";
  EXPECT_EQ(Config::load(missing).error().text(),
            "config error: Config file not found: " + missing.string() + ". Copy config.example.toml to " +
                missing.string());

  EXPECT_EQ(Config::load(dir_).error().text(),
            "config error: Failed to read " + dir_.string() + ": Is a directory (os error 21)");

  fs::path latin1 = write("latin1.toml", "[broker]\nbase_url = \"caf\xe9\"\n");
  EXPECT_EQ(Config::load(latin1).error().text(),
            "config error: Failed to read " + latin1.string() + ": stream did not contain valid UTF-8");

  // A missing file is told apart from one that does not load.
  using Present = Result<std::optional<Config>>;
  Config loaded = minimal_record();
  loaded.hotkeys = default_hotkeys();
  // Only a missing file becomes an empty optional. The unreadable one keeps the same error that
  // load gives, so a caller cannot mistake a broken file for a first start.
  EXPECT_EQ(Config::load_if_present(missing), Present(std::nullopt));
  EXPECT_EQ(Config::load_if_present(latin1), Present(fail(Config::load(latin1).error())));
  EXPECT_EQ(Config::load_if_present(write("ok.toml", "[broker]\nbase_url = \"https://x\"\n")),
            Present(loaded));
}

// Only a regular file is read, and only so far: what else the path names (a FIFO that would
// block the start, a device that never ends, a file far too large) is named, and so is a link
// that leads nowhere, which is not taken for a missing file.
TEST_F(ConfigTest, OnlyARegularFileOfASaneSizeIsRead) {
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever.
  const fs::path fifo = dir_ / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir_ / "zero.toml";
  fs::create_symlink("/dev/zero", device);
  const fs::path dangling = dir_ / "dangling.toml";
  fs::create_symlink(dir_ / "gone.toml", dangling);
  const fs::path loop = dir_ / "loop.toml";
  // Each link points at the other, so following either never reaches a file. A link can be created
  // before its target exists, which is what makes this order possible.
  fs::create_symlink(dir_ / "loop2.toml", loop);
  fs::create_symlink(loop, dir_ / "loop2.toml");
  // The 1048576 '#' characters form one long comment after 32 bytes of valid settings. The text
  // would otherwise load, so size is the only reason to refuse it, by just 32 bytes.
  const fs::path large = write("large.toml", "[broker]\nbase_url = \"https://x\"\n" + std::string(1 << 20, '#'));
  struct Row {
    fs::path path;
    std::string why;
  } rows[] = {
      {fifo, "it is a FIFO, not a regular file"},
      {device, "it is a character device, not a regular file"},
      {dangling, "it is a symbolic link to " + (dir_ / "gone.toml").string() + ", which does not exist"},
      {loop, "it is a loop of symbolic links"},
      {large, "it is larger than 1048576 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path.string());
    // Read on a thread of its own: a read that blocks fails the test instead of hanging it.
    auto answer = std::make_shared<std::promise<Result<std::optional<Config>>>>();
    auto future = answer->get_future();
    // The thread is detached and shares ownership of the promise, with its own copy of the path.
    // If the read blocks and the test gives up, the thread still refers only to things that exist.
    std::thread([answer, path = r.path] { answer->set_value(Config::load_if_present(path)); }).detach();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the read blocked";
    auto loaded = future.get();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(), "config error: Failed to read " + r.path.string() + ": " + r.why);
  }
}

// The DXtrade login sends the user name and password to base_url: one that is not an http://
// or https:// address fails the load, so that no connect can send them as plain HTTP.
TEST_F(ConfigTest, ADxtradeBaseUrlMustBeAWebAddress) {
  // The scheme is matched without regard to case, an empty address is let through at load, and the
  // rule applies only to the dxtrade type, which is also the type used when broker_type is left
  // out.
  struct Row {
    const char* broker;
    const char* url;
    bool loads;
  } rows[] = {
      {"", "demo.dx:443", false},        {"broker_type = \"dxtrade\"\n", "ftp://demo.dx", false},
      {"", "https://demo.dx", true},     {"", "HTTP://127.0.0.1:8080", true},
      {"", "", true},                    {"broker_type = \"ibkr\"\n", "demo.dx", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    const fs::path path = write("url.toml", std::string("[broker]\n") + r.broker + "base_url = \"" + r.url + "\"\n");
    auto loaded = Config::load(path);
    EXPECT_EQ(loaded.has_value(), r.loads);
    if (!loaded) {
      EXPECT_EQ(loaded.error().text(), "config error: Failed to parse " + path.string() + ": invalid value: string \"" +
                                           r.url + "\", expected an address starting with http:// or https:// for key "
                                           "`broker.base_url`" + (r.broker[0] ? " at line 3, column 12" : " at line 2, column 12"));
    }
  }
}

TEST_F(ConfigTest, DefaultPathFollowsHome) {
  {
    ScopedEnv home("HOME", dir_.string());
    EXPECT_EQ(default_config_path().value(), dir_ / ".config" / "larkspan" / "config.toml");
    // An empty path means the default one. The fixture's folder starts empty, so save also has to
    // create `.config/larkspan` under it.
    ASSERT_TRUE(minimal_record().save(""));
    EXPECT_TRUE(Config::load(dir_ / ".config" / "larkspan" / "config.toml"));
  }
  {
    // An empty HOME is not an error; the path simply becomes relative to the working directory.
    ScopedEnv home("HOME", "");
    EXPECT_EQ(default_config_path().value(), fs::path(".config/larkspan/config.toml"));
  }
  // HOME is first removed and then set to bytes that are not UTF-8. Both leave no usable home
  // directory, and save with no path must report that same error.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("/h\xff")}) {
    ScopedEnv home("HOME", bad);
    EXPECT_EQ(default_config_path().error().text(), "config error: Cannot determine home directory");
    EXPECT_EQ(minimal_record().save().error().text(), "config error: Cannot determine home directory");
  }
}

// Comparing whole sections with default-constructed ones means that an active key in the example
// that departs from its default fails here.
TEST(ConfigExampleTest, ShippedExampleLoadsWithTheDefaults) {
  auto c = Config::load(fs::path(LARKSPAN_SOURCE_DIR) / "config.example.toml");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->broker.broker_type, BrokerType::dxtrade);
  EXPECT_EQ(c->account, AccountConfig{});
  EXPECT_EQ(c->tui, TuiConfig{});
  EXPECT_EQ(c->hotkeys, default_hotkeys());
  EXPECT_FALSE(c->theme);
}

// The keys the example shows commented out, but for the two that are examples (the theme and the
// account id), hold what the program uses when they are left out.
TEST(ConfigExampleTest, ItsCommentedKeysShowTheDefaultsInUse) {
  std::ifstream in(fs::path(LARKSPAN_SOURCE_DIR) / "config.example.toml", std::ios::binary);
  std::string text, line;
  while (std::getline(in, line)) {
    const bool example = line.starts_with("# theme = ") || line.starts_with("# id = ");
    // Drops the leading "# " from lines shaped like `# name = `, which turns a commented setting
    // into an active one. Ordinary prose comments do not have that shape and stay as they are, as
    // do the two lines held back as examples.
    if (std::regex_search(line, std::regex("^# [a-z_]+ = ")) && !example) line.erase(0, 2);
    text += line + "\n";
  }
  auto c = Config::from_toml(text);
  ASSERT_TRUE(c) << c.error();
  // These two defaults are constants of the ibkr connection code rather than of Config, so the
  // example could drift away from them unnoticed without this comparison.
  EXPECT_EQ(c->broker.gateway_address, ibkr::kDefaultGateway);
  EXPECT_EQ(c->broker.client_id, ibkr::kDefaultClientId);
  EXPECT_EQ(c->tui, TuiConfig{}) << "nothing is made of the tui table: the example suggests no value for it";
}

}  // namespace
}  // namespace larkspan_core
