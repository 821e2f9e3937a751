// The configuration commands called by name, with a temporary HOME (so the real
// configuration file is never touched) and an in-memory credential store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>

#include "command_fixture.h"
#include "strfmt.h"
#include "commands/config_payload.h"
#include "temp_dir.h"

namespace larkspan_gui {
namespace {

using larkspan_test::CommandFixture;
namespace core = larkspan_core;
namespace fs = std::filesystem;
using core::Config;

// Read as binary, so the comparison is byte for byte. A file that cannot be opened gives an empty
// text, not an error, so a test that expects content fails at its comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the folders above the file and replaces what it held. The stream is a temporary, closed
// at the end of the statement, so the text is in the file when the next command reads it.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The tests share the process's environment, so HOME is changed before each test and put back
// after it. The commands find the configuration through HOME, and `config_file` names the same
// path for the test's own reads and writes.
class ConfigCommandsTest : public CommandFixture {
 protected:
  void SetUp() override {
    // Copied into a string before `setenv`, which may invalidate the pointer that `getenv`
    // returned.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // An empty `old_home_` means HOME was not set before, which is not the same as set to an empty
    // text, so it is removed again.
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  fs::path config_file() const { return home_.path() / ".config" / "larkspan" / "config.toml"; }

  // Without a password only the user name is written; a password stored earlier stays as it is.
  // The assertions leave only this helper, not the test that called it.
  void store(std::string username, std::optional<std::string> password) {
    ASSERT_TRUE(store_->set_secret("username", username));
    if (password) {
      ASSERT_TRUE(store_->set_secret("password", *password));
    }
  }

  // The form as the page sends it, with `extra` members appended.
  static std::string form(std::string_view username = "trader", std::string_view password = "s3cret",
                          std::string_view extra = "") {
    // Doubled braces stand for single ones in the result. The arguments are pasted in without
    // escaping, so they must not hold quotes or backslashes, and `extra` has to start with its own
    // comma because it follows the last member directly.
    return core::strfmt(R"({{"config":{{"broker_type":"dxtrade","base_url":"https://demo.dx","username":"{}",)"
                        R"("password":"{}","gateway_address":"","client_id":null,"account_id":"","allow_live":false{}}}}})",
                        username, password, extra);
  }

  larkspan_test::TempDir home_;
  std::optional<std::string> old_home_;
};

// Sets values that a test can recognise when a save carries them over: a refresh of 250, a debug
// log, one hotkey and a theme. The broker's user name stays unset, since credentials belong in the
// key store.
Config full_config() {
  Config c;
  c.broker.broker_type = core::BrokerType::ibkr;
  c.broker.base_url = "https://dx.example.com";
  c.broker.gateway_address = "127.0.0.1:4002";
  c.broker.client_id = 7;
  c.account = {"ACC-1", true};
  c.tui = {250, "debug.log"};
  c.hotkeys = {{"Shift+C", "close_half", std::nullopt, std::nullopt}};
  c.theme = "blood";
  return c;
}

TEST_F(ConfigCommandsTest, GetConfigNeverAnswersThePassword) {
  const char* empty_form =
      R"({"broker_type":"dxtrade","base_url":"","username":"","password":"","gateway_address":"",)"
      R"("client_id":null,"account_id":"","allow_live":false,"theme":null,"load_error":null})";
  EXPECT_EQ(call("get_config"), CommandResult(empty_form)) << "no configuration, nothing stored";
  // A user name alone does not count as stored credentials, so the form shows neither. Only when
  // both are there, as below, does the name appear.
  store("trader", std::nullopt);
  EXPECT_EQ(call("get_config"), CommandResult(empty_form)) << "a user name without a password";

  // The password is in the store now and still comes back as an empty text. The page can send that
  // empty text back without harm, because a save reads it as "keep the stored one".
  store("trader", "hunter2");
  state_->config.set(full_config());
  EXPECT_EQ(call("get_config"),
            CommandResult(R"({"broker_type":"ibkr","base_url":"https://dx.example.com","username":"trader",)"
                          R"("password":"","gateway_address":"127.0.0.1:4002","client_id":7,"account_id":"ACC-1",)"
                          R"("allow_live":true,"theme":"blood","load_error":null})"));
}

TEST_F(ConfigCommandsTest, GetConfigSaysWhyTheFileDidNotLoadWhileNoneIsInForce) {
  const std::string why = "config error: Failed to parse /h/config.toml: expected '=' at line 3, column 7";
  // The problem is set by hand, with no file behind it: the test is about how the reason gets into
  // the answers, not about the parser.
  state_->config_problem.set(why);
  auto answer = call("get_config");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("load_error":"No config loaded: )" + why + R"(. Press Escape to configure."})"),
            std::string::npos)
      << *answer;
  // `connect` refuses with the same sentence as the form's `load_error`, so the user reads one
  // reason in both places.
  EXPECT_EQ(call("connect"), CommandResult(std::unexpected("No config loaded: " + why + ". Press Escape to configure.")));

  // A successful save clears the recorded problem, since a configuration is in force from then on.
  ASSERT_EQ(call("save_config", form()), CommandResult("null"));
  EXPECT_EQ(state_->config_problem.get(), std::nullopt) << "a configuration is in force now";
  answer = call("get_config");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with(R"("load_error":null})")) << *answer;
}

TEST_F(ConfigCommandsTest, TheFormsRecordIsReadStrictly) {
  const std::string base =
      R"("base_url":"u","username":"n","password":"p","account_id":"a","allow_live":true)";
  // A row has either a payload to compare or the start of an error. Only the start, because the
  // reader may add a position after it.
  struct Row {
    std::string text;
    std::optional<ConfigPayload> payload;
    const char* error = "";
  } rows[] = {
      {"{" + base + "}", ConfigPayload{"dxtrade", "u", "n", "p", "", std::nullopt, "a", true, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"theme":"metal","client_id":-2147483648,"gateway_address":"h:1","broker_type":"IBKR","extra":[1],)" +
           base + "}",
       ConfigPayload{"IBKR", "u", "n", "p", "h:1", INT32_MIN, "a", true, "metal", std::nullopt, std::nullopt}},
      {R"(["ibkr","u","n","p","g",5,"a",false])", ConfigPayload{"ibkr", "u", "n", "p", "g", 5, "a", false, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"base_url":"u","username":"n","password":"p","account_id":"a"})", std::nullopt,
       "missing field `allow_live` at line 1 column 63"},
      {R"({"base_url":"u","username":"n","username":"m","password":"p","account_id":"a","allow_live":true})",
       std::nullopt, "duplicate field `username` at line 1 column 41"},
      {R"({"client_id":1.5,)" + base + "}", std::nullopt, "invalid type: floating point `1.5`, expected i32"},
      {R"({"client_id":"7",)" + base + "}", std::nullopt, "invalid type: string \"7\", expected i32"},
      {R"({"client_id":2147483648,)" + base + "}", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {R"({"broker_type":null,)" + base + "}", std::nullopt, "invalid type: null, expected a string"},
      {R"(["dxtrade","u","n","p"])", std::nullopt, "invalid length 4, expected struct ConfigPayload with 9 elements"},
      {R"(["dxtrade","u","n","p","g",5,"a",false,null,"x"])", std::nullopt, "trailing characters"},
      {R"("dxtrade")", std::nullopt, "invalid type: string \"dxtrade\", expected struct ConfigPayload"},
  };
  // What the rows show: members come in any order, unknown ones are skipped, and `broker_type`
  // keeps its spelling. The range of `client_id` starts at -2147483648, which is accepted, and
  // 2147483648 is one too many. In the text without `allow_live`, column 63 is the closing brace,
  // where the absence is certain; for the duplicate, column 41 is the end of the second `username`
  // key.
  for (const Row& r : rows) {
    auto doc = core::JsonText::parse(r.text);
    ASSERT_TRUE(doc) << r.text;
    auto read = read_config_payload(doc->root());
    if (r.payload) {
      EXPECT_EQ(read, *r.payload) << r.text;
    } else {
      ASSERT_FALSE(read) << r.text;
      EXPECT_TRUE(read.error().message().starts_with(r.error)) << r.text << ": " << read.error().message();
    }
  }

  // Through the command, the column counts from the start of the whole argument text, not of the
  // inner record: column 76 is the brace that closes the record, after the ten characters of
  // `{"config":` and the record's own 66.
  auto refused = call("save_config", R"({"config":{"username":"n","password":"p","account_id":"a","allow_live":true}})");
  EXPECT_EQ(refused, CommandResult(std::unexpected(
                         "invalid args `config` for command `save_config`: missing field `base_url` at line 1 column 76")));
  // Reading comes before any effect, so a refused form changes neither the store nor the disk.
  EXPECT_EQ(store_->peek("username"), std::nullopt) << "nothing stored";
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(ConfigCommandsTest, SaveComposesTheFileFromTheFormAndTheConfigurationInForce) {
  // `in_force` is the configuration held in memory before the save, and `file` the complete text
  // expected on disk. The expected texts contain no user name or password although each form sends
  // both: those go to the key store.
  struct Row {
    const char* name;
    std::optional<Config> in_force;
    std::string form;
    std::string file;
  } rows[] = {
      {"nothing in force: no hotkeys, no theme", std::nullopt,
       R"({"config":{"base_url":"","username":"u","password":"p","account_id":"","allow_live":false,"theme":"metal"}})",
       "hotkeys = []\n"
       "\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"\"\n"
       "\n[account]\nallow_live = false\n"
       "\n[tui]\nrefresh_ms = 100\n"},
      {"form's settings; tui, hotkeys and theme in force", full_config(),
       R"({"config":{"broker_type":"ibkr","base_url":"https://b","username":"u","password":"p",)"
       R"("gateway_address":"127.0.0.1:7497","client_id":3,"account_id":"DU1","allow_live":true,"theme":"metal"}})",
       "theme = \"blood\"\n"
       "\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://b\"\ngateway_address = \"127.0.0.1:7497\"\n"
       "client_id = 3\n"
       "\n[account]\nid = \"DU1\"\nallow_live = true\n"
       "\n[tui]\nrefresh_ms = 250\ndebug_log = \"debug.log\"\n"
       "\n[[hotkeys]]\nkey = \"Shift+C\"\naction = \"close_half\"\n"},
      {"only exact ibkr; empty gateway and account are absent", full_config(),
       R"({"config":{"broker_type":"IBKR","base_url":"https://b","username":"u","password":"p",)"
       R"("gateway_address":"","client_id":null,"account_id":"","allow_live":false,"theme":null}})",
       "theme = \"blood\"\n"
       "\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://b\"\n"
       "\n[account]\nallow_live = false\n"
       "\n[tui]\nrefresh_ms = 250\ndebug_log = \"debug.log\"\n"
       "\n[[hotkeys]]\nkey = \"Shift+C\"\naction = \"close_half\"\n"},
  };
  for (const Row& r : rows) {
    // The file of the row before would otherwise be read as the newer truth, and its settings
    // would be mixed into this row.
    fs::remove(config_file());  // nothing on disk: the save builds on the configuration in force
    state_->config.set(r.in_force);
    // Taken from the row itself, so the check below compares with what was in force before the
    // save and not with what the save made of it.
    std::vector<core::HotkeyBinding> hotkeys_before = r.in_force ? r.in_force->hotkeys : std::vector<core::HotkeyBinding>{};
    ASSERT_EQ(call("save_config", r.form), CommandResult("null")) << r.name;
    // The form's own theme "metal" shows up in none of the files: the theme comes from the
    // configuration in force, "blood", or is left out when there is none.
    EXPECT_EQ(read_file(config_file()), r.file) << r.name;
    auto in_force = state_->config.get();
    ASSERT_TRUE(in_force) << r.name;
    // Memory and disk have to agree after a save, so the configuration now in force must write the
    // very same text.
    EXPECT_EQ(in_force->to_toml(), r.file) << r.name;
    EXPECT_EQ(call("get_hotkeys"), CommandResult(core::hotkeys_to_json(hotkeys_before))) << r.name;
  }
  // Collected over all three rows: each save by the form emits one event, even though the hotkeys
  // are the same before and after it.
  EXPECT_EQ(events(), std::vector<std::string>(3, "hotkeys-updated null"));
}

TEST_F(ConfigCommandsTest, AnEmptyPasswordKeepsTheStoredOne) {
  // With nothing stored, an empty password is no error: the user name is saved and no password
  // entry is made.
  ASSERT_EQ(call("save_config", form("trader", "")), CommandResult("null")) << "nothing stored yet";
  EXPECT_EQ(store_->peek("username"), "trader");
  EXPECT_EQ(store_->peek("password"), std::nullopt);

  ASSERT_EQ(call("save_config", form("trader", "first")), CommandResult("null"));
  // A new user name with an empty password changes the name only, so the stored "first" now goes
  // with "trader2".
  ASSERT_EQ(call("save_config", form("trader2", "")), CommandResult("null"));
  EXPECT_EQ(store_->peek("username"), "trader2");
  EXPECT_EQ(store_->peek("password"), "first");
  // The password must not reach the file in any form, whatever table or key it might be under.
  EXPECT_EQ(read_file(config_file()).find("first"), std::string::npos);
}

TEST_F(ConfigCommandsTest, ACredentialFailureStopsTheSaveBeforeTheFile) {
  // `entry` is the key whose write fails. The user name is written also when the password is
  // empty, so the second row fails just like the first.
  struct Row {
    const char* entry;
    const char* form_password;
    const char* error;
  } rows[] = {
      {"username", "p",
       "Failed to save credentials: config error: Failed to save username to keyring: "
       "Platform secure storage failure: locked"},
      {"username", "",
       "Failed to save credentials: config error: Failed to save username to keyring: "
       "Platform secure storage failure: locked"},
      {"password", "p",
       "Failed to save credentials: config error: Failed to save password to keyring: "
       "Platform secure storage failure: locked"},
  };
  for (const Row& r : rows) {
    store_->set_fault(r.entry, core::KeyStoreError::platform("locked"));
    EXPECT_EQ(call("save_config", form("trader", r.form_password)), CommandResult(std::unexpected(r.error)));
    // Cleared again so that the next row sees its own fault only.
    store_->set_fault(r.entry, std::nullopt);
  }
  // Here no fault is set: the store itself refuses an empty secret, and the save stops with that
  // reason.
  EXPECT_EQ(call("save_config", form("", "p")),
            CommandResult(std::unexpected("Failed to save credentials: config error: Failed to save username to "
                                          "keyring: Attribute secret is invalid: cannot be empty")));
  // Checked once for all the rows, which is enough: a single save that went on past its error
  // would have left a file, a configuration or an event.
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(state_->config.get(), std::nullopt);
  EXPECT_TRUE(events().empty());
}

// The DXtrade login sends the user name and password to the Broker URL: one that is not an
// http:// or https:// address is refused before anything is stored or written.
TEST_F(ConfigCommandsTest, ABrokerUrlWithoutAWebSchemeIsRefusedBeforeAnythingIsStored) {
  // The refused rows have to stay in front. They check that no file and no user name exist, which
  // holds only until the first accepted row has saved both.
  struct Row {
    const char* type;
    const char* url;
    bool saved;
  } rows[] = {
      {"dxtrade", "demo.dx", false},        {"dxtrade", "ftp://demo.dx", false}, {"dxtrade", "https:demo.dx", false},
      {"dxtrade", "HTTPS://demo.dx", true}, {"dxtrade", "http://127.0.0.1:1", true}, {"dxtrade", "", true},
      {"ibkr", "demo.dx", true},
  };
  // The scheme needs its two slashes, so "https:demo.dx" is refused, while its case does not
  // matter. An empty address passes, and the address is not checked for "ibkr".
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    const std::string args = core::strfmt(
        R"({{"config":{{"broker_type":"{}","base_url":"{}","username":"trader","password":"pw",)"
        R"("gateway_address":"","client_id":null,"account_id":"","allow_live":false}}}})",
        r.type, r.url);
    auto answer = call("save_config", args);
    if (r.saved) {
      EXPECT_EQ(answer, CommandResult("null"));
      EXPECT_EQ(state_->config.get()->broker.base_url, r.url);
    } else {
      EXPECT_EQ(answer, CommandResult(std::unexpected("Broker URL must start with http:// or https://")));
      EXPECT_FALSE(fs::exists(config_file()));
      EXPECT_EQ(store_->peek("username"), std::nullopt);
    }
  }
}

TEST_F(ConfigCommandsTest, AFailedWriteKeepsTheConfigurationInForceAndTheStoredCredentials) {
  // A plain file where the folder belongs makes creating the folder fail, which works regardless
  // of the user's permissions.
  write_file(home_.path() / ".config", "a file where the folder should be");
  state_->config.set(full_config());
  auto answer = call("save_config", form());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to save config: config error: Failed to create config directory "))
      << answer.error();
  // The configuration is put in force only after the file is written, so a failed write leaves the
  // old one. The credentials are stored before that step and are not taken back.
  EXPECT_EQ(state_->config.get(), full_config());
  EXPECT_EQ(store_->peek("password"), "s3cret");
  EXPECT_TRUE(events().empty());
}

TEST_F(ConfigCommandsTest, AFileThatDoesNotLoadIsKeptBesideItByTheFirstSaveOverIt) {
  const fs::path copy = config_file().string() + ".bak";
  // The second line has 24 characters, `base_url = ` being 11 and the open string 13, so the
  // parser finds the missing quote at column 25, one past the end.
  const std::string broken = "[broker]\nbase_url = \"https://mine\nhotkeys = []\n";  // the string is not closed
  const std::string why = "config error: Failed to parse " + config_file().string() +
                          ": Error while parsing string: the string is not closed before the end of its line at line 2, column 25";
  // The two commands that write the file take different ways to it, so both are run against the
  // same broken file. `saved` is the start of the sentence each one answers with.
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const char* command;
    std::string args;
    std::string saved;
  } rows[] = {
      {"the form's Save, with none in force", [this] { state_->config.set(std::nullopt); }, "save_config", form(),
       "Config saved"},
      {"the theme key, with one in force", [this] { state_->config.set(full_config()); }, "save_theme",
       R"({"theme":"metal"})", "Theme saved"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(config_file(), broken);
    // An older copy with wider permissions is in the way on purpose: the save has to replace its
    // text and also narrow its mode, not just write into it.
    write_file(copy, "an older copy");
    ::chmod(copy.c_str(), 0644);
    r.arrange();
    ::testing::internal::CaptureStderr();
    auto answer = call(r.command, r.args);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // The one sentence is used twice, as a JSON string in the answer and as a line on the error
    // output, so the user is told of the copy in both places.
    const std::string line = r.saved + ". The old file did not load (" + why + "); it is kept as " + copy.string();
    EXPECT_EQ(answer, CommandResult(core::to_json_text(line)));
    EXPECT_EQ(printed, "[config] " + line + "\n");
    EXPECT_EQ(read_file(copy), broken);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The mask drops the bits for the file type. Only the owner may read the copy, since a
    // configuration file can hold a user name and a password written by hand.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(Config::load(config_file()));

    // The next save finds a file that loads: the copy stays as it is.
    ASSERT_EQ(call(r.command, r.args), CommandResult("null"));
    EXPECT_EQ(read_file(copy), broken);
  }

  // With nothing in force the theme key has nothing to write: the file stays, and the answer says why.
  write_file(config_file(), broken);
  // Removed so that the check at the end of this part proves that no new copy was made.
  fs::remove(copy);
  state_->config.set(std::nullopt);
  ::testing::internal::CaptureStderr();
  auto answer = call("save_theme", R"({"theme":"metal"})");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, CommandResult(core::to_json_text("No config loaded: " + why + ". Press Escape to configure.")));
  EXPECT_EQ(read_file(config_file()), broken);
  EXPECT_FALSE(fs::exists(copy));

  // A folder at the copy's path makes writing the copy fail. The save must then stop before it
  // touches the broken file, or the user's text would be lost with no copy of it.
  fs::create_directory(copy);  // the copy cannot be written
  auto refused = call("save_config", form());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to save config: config error: Failed to keep a copy of "))
      << refused.error();
  EXPECT_EQ(read_file(config_file()), broken) << "left as it was";
}

TEST_F(ConfigCommandsTest, SavesKeepWhatWasWrittenInTheFileMeanwhileAndPutItInForce) {
  state_->config.set(full_config());
  // Writes the configuration in force to the disk, which gives the test a complete file to edit.
  ASSERT_EQ(call("save_theme", R"({"theme":"terminal"})"), CommandResult("null"));
  EXPECT_TRUE(events().empty()) << "the hotkeys did not change";
  // Edited by hand while the program runs: two hotkeys more, the tui table, a theme, credentials.
  std::string edited = read_file(config_file());
  // The numbers are the lengths of the texts searched for: 16 characters here and 9 for the table
  // header with its line break. If a text were not found, `replace` would throw and the test would
  // fail at once.
  edited.replace(edited.find("refresh_ms = 250"), 16, "refresh_ms = 40");
  edited.replace(edited.find("[broker]\n"), 9, "[broker]\nusername = \"hand\"\npassword = \"written\"\n");
  edited += "\n[[hotkeys]]\nkey = \"F2\"\naction = \"market_buy\"\nquantity = 10\n"
            "\n[[hotkeys]]\nkey = \"F3\"\naction = \"market_sell\"\nquantity = 10\n";
  write_file(config_file(), edited);
  const std::vector<core::HotkeyBinding> hotkeys = {{"Shift+C", "close_half", std::nullopt, std::nullopt},
                                                    {"F2", "market_buy", 10.0, std::nullopt},
                                                    {"F3", "market_sell", 10.0, std::nullopt}};

  // The save reads the file again and changes only the theme in it. Building on the memory alone
  // would bring back the refresh of 250 and drop the two new hotkeys.
  ASSERT_EQ(call("save_theme", R"({"theme":"metal"})"), CommandResult("null"));
  auto saved = Config::load(config_file());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->hotkeys, hotkeys);
  EXPECT_EQ(saved->tui.refresh_ms, 40u);
  EXPECT_EQ(saved->theme, "metal");
  EXPECT_EQ(saved->broker.username, std::nullopt) << "moved to the store, as at start-up";
  EXPECT_EQ(store_->peek("username"), "hand");
  EXPECT_EQ(store_->peek("password"), "written");
  // What was edited by hand takes effect with the save, without a restart.
  EXPECT_EQ(state_->config.get(), *saved);
  EXPECT_EQ(call("get_hotkeys"), CommandResult(core::hotkeys_to_json(hotkeys)));
  // One event for both theme saves together: the first left the hotkeys alone, the second took
  // them from one to three.
  EXPECT_EQ(events(), std::vector<std::string>{"hotkeys-updated null"}) << "the page reads them again";

  // The form's Save: its own fields from the form, all else from the file as it is now.
  edited = read_file(config_file());
  // The theme is changed by hand once more, and `form` sends none, so "blood" can only come from
  // the file.
  edited.replace(edited.find("theme = \"metal\""), 15, "theme = \"blood\"");
  edited += "\n[[hotkeys]]\nkey = \"F4\"\naction = \"close_position\"\n";
  write_file(config_file(), edited);
  ASSERT_EQ(call("save_config", form()), CommandResult("null"));
  saved = Config::load(config_file());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->broker.base_url, "https://demo.dx");
  EXPECT_EQ(saved->broker.broker_type, core::BrokerType::dxtrade);
  // The form's account is empty and not live, which equals a default account: the values of
  // `full_config` are replaced, not merged.
  EXPECT_EQ(saved->account, core::AccountConfig{});
  EXPECT_EQ(saved->tui.refresh_ms, 40u);
  EXPECT_EQ(saved->tui.debug_log, "debug.log");
  EXPECT_EQ(saved->theme, "blood");
  // One from the start, two from the first edit and one from the second.
  EXPECT_EQ(saved->hotkeys.size(), 4u);
  EXPECT_EQ(state_->config.get(), *saved);
  EXPECT_EQ(store_->peek("username"), "trader") << "the form's credentials";
}

TEST_F(ConfigCommandsTest, SaveThemeSetsOrClearsTheThemeInForce) {
  // With no configuration in force and no file there is nothing to add a theme to, yet the command
  // answers as a success.
  EXPECT_EQ(call("save_theme", R"({"theme":"terminal"})"), CommandResult("null"));
  EXPECT_FALSE(fs::exists(config_file())) << "no configuration, nothing written";

  state_->config.set(full_config());
  // "default" and the empty text both clear the theme, so the file has no theme at all, not one by
  // the name of "default".
  struct Row {
    const char* theme;
    std::optional<std::string> stored;
  } rows[] = {{"terminal", "terminal"}, {"default", std::nullopt}, {"metal", "metal"}, {"", std::nullopt}};
  for (const Row& r : rows) {
    ASSERT_EQ(call("save_theme", core::strfmt(R"({{"theme":"{}"}})", r.theme)), CommandResult("null"));
    EXPECT_EQ(state_->config.get()->theme, r.stored) << r.theme;
    EXPECT_EQ(Config::load(config_file())->theme, r.stored) << r.theme;
  }

  fs::remove_all(home_.path() / ".config");
  write_file(home_.path() / ".config", "not a folder");
  auto failed = call("save_theme", R"({"theme":"blood"})");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to save config: config error: ")) << failed.error();
  // The last row above had cleared the theme, so "blood" comes from this very call: a theme is
  // applied in memory even when the write fails, unlike the form's settings, which are dropped.
  EXPECT_EQ(state_->config.get()->theme, "blood") << "kept in memory";
}

// A key store whose first write waits until the test lets it go.
class GatedStore : public core::MemoryKeyStore {
 public:
  // Two latches for the two directions: `entered` tells the test that the first write has begun,
  // and `release` lets that write go on.
  std::latch entered{1};
  std::latch release{1};
  std::atomic<int> writes{0};

 protected:
  core::KeyStoreResult<void> write_bytes(std::string_view user, std::string_view secret) override {
    // `fetch_add` returns the count before the addition, so exactly one call sees 0 and waits,
    // even with several threads writing. Later writes pass straight through but are still counted.
    if (writes.fetch_add(1) == 0) {
      entered.count_down();
      release.wait();
    }
    return MemoryKeyStore::write_bytes(user, secret);
  }
};

TEST_F(ConfigCommandsTest, SavesRunOneAtATime) {
  // The fixture's own store does not block, so the test builds its own state and router around
  // this one and takes only the runtime from the fixture.
  auto gated = std::make_shared<GatedStore>();
  auto state = std::make_shared<GuiState>(std::nullopt, gated);
  CommandRouter router(state, runtime_, [](std::string_view, std::string) { return true; });
  struct Release {  // lets the first save go on even when an expectation fails early
    GatedStore& store;
    bool done = false;
    void now() {
      // The latch may be counted down once only, and both the test and the destructor come through
      // here. The flag makes the second call do nothing.
      if (!std::exchange(done, true)) store.release.count_down();
    }
    ~Release() { now(); }
  } release{*gated};
  std::promise<CommandResult> first, second;
  router.dispatch("save_config", form("first", "one"), {}, [&](CommandResult r) { first.set_value(std::move(r)); });
  // Waits until the first save is inside its first write. Only then is the second one sent, so
  // which save comes first does not depend on how the threads are scheduled.
  gated->entered.wait();
  router.dispatch("save_config", form("second", "two"), {}, [&](CommandResult r) { second.set_value(std::move(r)); });
  auto second_answer = second.get_future();
  // The timeout is the expected result. A slow machine cannot make this check fail by mistake,
  // because the second save has no way to finish while the first is held.
  EXPECT_EQ(second_answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The single write is the first save's user name, still waiting. A second save running alongside
  // would have added its own.
  EXPECT_EQ(gated->writes.load(), 1) << "the second save waits for the first";
  release.now();

  EXPECT_EQ(first.get_future().get(), CommandResult("null"));
  EXPECT_EQ(second_answer.get(), CommandResult("null"));
  // Both entries come from the second save. Without the one-at-a-time rule, the writes could mix
  // and leave the name of one with the password of the other.
  EXPECT_EQ(gated->peek("username"), "second");
  EXPECT_EQ(gated->peek("password"), "two");
  // Two saves with two writes each, the user name and the password.
  EXPECT_EQ(gated->writes.load(), 4);
}

}  // namespace
}  // namespace larkspan_gui
