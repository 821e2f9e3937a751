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

#include "ibkr/connect.h"

namespace larkspan_core {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "larkspan-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write(const std::string& name, std::string_view text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Result<Config> load_text(std::string_view text) { return Config::load(write("config.toml", text)); }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

Config minimal_record() {
  Config c;
  c.broker.base_url = "https://x";
  return c;
}

Config full_record() {
  Config c;
  c.broker = {BrokerType::ibkr, "https://dx.example.com", "127.0.0.1:7497", 7, "trader", "hunter2"};
  c.account = {"ACC-1", true};
  c.tui = {250, "debug.log"};
  c.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt},
               {"Alt+1", "limit_sell", 2.5, 0.05},
               {"Shift+X", "close_position", std::nullopt, std::nullopt}};
  c.theme = "terminal";
  return c;
}

TEST_F(ConfigTest, FileWithOnlyBrokerBaseUrlTakesEveryDefault) {
  auto c = load_text("[broker]\nbase_url = \"https://x\"\n");
  ASSERT_TRUE(c) << c.error().text();
  Config expected = minimal_record();
  expected.hotkeys = default_hotkeys();
  EXPECT_EQ(*c, expected);
}

TEST_F(ConfigTest, AcceptedForms) {
  struct Row {
    const char* name;
    std::string text;
    Config expected;
  };
  auto with = [](auto change) {
    Config c = minimal_record();
    c.hotkeys = default_hotkeys();
    change(c);
    return c;
  };
  const std::string broker = "[broker]\nbase_url = \"https://x\"\n";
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
         c.broker.client_id = std::numeric_limits<int32_t>::min();
         c.account.allow_live = true;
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
         c.tui.refresh_ms = 9223372036854775807ULL;
         c.hotkeys = {{"K", "a", 100.0, -1.0}};
       })},
      {"non-ASCII text in strings, quoted keys and comments, after a byte order mark",
       "\xEF\xBB\xBF# caf\xC3\xA9 \xC2\xA7\n[broker]\nbase_url = \"https://x\" # \xE3\x80\x81\n"
       "\"cl\xC3\xA9\" = '\xC2\xA7'\nx.\"\xC3\xA9\" = [\"\xC3\xA9\", { \"\xC3\xA9\" = 1 }]\n[tui]\ndebug_log = \"\"\"\xC3\xA9\\\"\xC2\xA7\n\xC2\xA7\"\"\"\"\n"
       "[[hotkeys]]\nkey = '''\xC2\xA7'''''\naction = \"\xE2\x82\xAC\\u00e9\"\n",
       with([](Config& c) {
         c.tui.debug_log = "\xC3\xA9\"\xC2\xA7\n\xC2\xA7\"";
         c.hotkeys = {{"\xC2\xA7''", "\xE2\x82\xAC\xC3\xA9", std::nullopt, std::nullopt}};
       })},
  };
  for (const Row& r : rows) {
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
    const std::string prefix = "config error: Failed to parse " + p.string() + ": ";
    EXPECT_EQ(c.error().text().substr(0, prefix.size()), prefix) << c.error().text();
    EXPECT_NE(c.error().text().find(r.fragment), std::string::npos) << c.error().text();
  }
}

TEST_F(ConfigTest, PasswordOfTheWrongKindIsNotEchoed) {
  auto c = load_text("[broker]\nbase_url = \"x\"\npassword = 98765432\n");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("invalid type: integer, expected a string for key `broker.password`"),
            std::string::npos)
      << c.error().text();
  EXPECT_EQ(c.error().text().find("98765432"), std::string::npos);
}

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
  EXPECT_EQ(Config::load_if_present(missing), Present(std::nullopt));
  EXPECT_EQ(Config::load_if_present(latin1), Present(fail(Config::load(latin1).error())));
  EXPECT_EQ(Config::load_if_present(write("ok.toml", "[broker]\nbase_url = \"https://x\"\n")),
            Present(loaded));
}

// Only a regular file is read, and only so far: what else the path names (a FIFO that would
// block the start, a device that never ends, a file far too large) is named, and so is a link
// that leads nowhere, which is not taken for a missing file.
TEST_F(ConfigTest, OnlyARegularFileOfASaneSizeIsRead) {
  const fs::path fifo = dir_ / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir_ / "zero.toml";
  fs::create_symlink("/dev/zero", device);
  const fs::path dangling = dir_ / "dangling.toml";
  fs::create_symlink(dir_ / "gone.toml", dangling);
  const fs::path loop = dir_ / "loop.toml";
  fs::create_symlink(dir_ / "loop2.toml", loop);
  fs::create_symlink(loop, dir_ / "loop2.toml");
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
  for (const Row& r : rows) {
    fs::path p = dir_ / "saved.toml";
    ASSERT_TRUE(r.record.save(p)) << r.name;
    EXPECT_EQ(read(p), r.text) << r.name;
  }
}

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
    EXPECT_NE(text.find("\nquantity = " + r.text + "\n"), std::string::npos) << r.text << "\n" << text;
    EXPECT_NE(hotkey_to_json(c.hotkeys[0]).find("\"quantity\":" + r.text + ","), std::string::npos) << r.text;
  }
}

TEST_F(ConfigTest, LoadSaveLoadKeepsTheRecord) {
  Config hostile = full_record();
  hostile.broker.username.reset();
  hostile.broker.password.reset();
  hostile.theme = "x\"\n[broker]\nbase_url = \"https://evil\"";
  hostile.broker.base_url = "back\\slash 'single' \"double\" \t tab";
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
  ASSERT_TRUE(c->save(p));
  std::string text = read(p);
  EXPECT_EQ(text.find("trader"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("username"), std::string::npos) << text;
}

TEST_F(ConfigTest, DefaultPathFollowsHome) {
  {
    ScopedEnv home("HOME", dir_.string());
    EXPECT_EQ(default_config_path().value(), dir_ / ".config" / "larkspan" / "config.toml");
    ASSERT_TRUE(minimal_record().save(""));
    EXPECT_TRUE(Config::load(dir_ / ".config" / "larkspan" / "config.toml"));
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(default_config_path().value(), fs::path(".config/larkspan/config.toml"));
  }
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("/h\xff")}) {
    ScopedEnv home("HOME", bad);
    EXPECT_EQ(default_config_path().error().text(), "config error: Cannot determine home directory");
    EXPECT_EQ(minimal_record().save().error().text(), "config error: Cannot determine home directory");
  }
}

TEST_F(ConfigTest, SaveCreatesMissingFoldersAndReportsOnesItCannot) {
  fs::path deep = dir_ / "a" / "b" / "config.toml";
  ASSERT_TRUE(minimal_record().save(deep));
  EXPECT_TRUE(fs::is_regular_file(deep));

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
  big.tui.refresh_ms = 9223372036854775808ULL;
  EXPECT_EQ(big.save(p).error().text(),
            "config error: Failed to serialize config: refresh_ms 9223372036854775808 is above the largest "
            "TOML integer 9223372036854775807");
  Config bad_text = minimal_record();
  bad_text.theme = "caf\xe9";
  EXPECT_EQ(bad_text.save(p).error().text(),
            "config error: Failed to serialize config: the value of `theme` is not valid UTF-8");
  EXPECT_EQ(read(p), "old");
}

TEST_F(ConfigTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old = "[broker]\nbase_url = \"https://old\"\n";
  fs::path p = write("config.toml", old);
  // A file-size limit makes the write fail part-way through the new text.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = full_record().save(p);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "config error: Failed to write " + p.string() + ": File too large (os error 27)");
  EXPECT_EQ(read(p), old);
  EXPECT_EQ(listing(), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigTest, SaveKeepsPermissionBitsAndSymlinks) {
  mode_t old_umask = ::umask(022);
  fs::path fresh = dir_ / "fresh.toml";
  ASSERT_TRUE(minimal_record().save(fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(::chmod(fresh.c_str(), 0640), 0);
  ASSERT_TRUE(full_record().save(fresh));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::umask(old_umask);

  fs::path link = dir_ / "link.toml";
  fs::create_symlink(fresh, link);
  ASSERT_TRUE(minimal_record().save(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Config::load(fresh).value(), minimal_record());
}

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
    if (std::regex_search(line, std::regex("^# [a-z_]+ = ")) && !example) line.erase(0, 2);
    text += line + "\n";
  }
  auto c = Config::from_toml(text);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->broker.gateway_address, ibkr::kDefaultGateway);
  EXPECT_EQ(c->broker.client_id, ibkr::kDefaultClientId);
  EXPECT_EQ(c->tui, TuiConfig{}) << "nothing is made of the tui table: the example suggests no value for it";
}

}  // namespace
}  // namespace larkspan_core
