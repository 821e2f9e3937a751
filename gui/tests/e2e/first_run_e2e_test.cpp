// The window's first start, with no configuration file, and the build that allows automation
// being the only one that does.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "credentials.h"
#include "e2e_fixture.h"
#include "error.h"
#include "temp_dir.h"

namespace larkspan_e2e {
namespace {

// Escape, the fake's address and credentials typed into the form, Save.
void save_from_the_form(WebDriver& page, const std::string& base_url) {
  page.press(kEscape);
  page.wait_for("getComputedStyle(document.getElementById('config-modal')).display !== 'none'");
  page.type(page.find("#cfg-url"), base_url);
  page.type(page.find("#cfg-user"), "trader");
  page.type(page.find("#cfg-pass"), "secret");
  page.click(page.find("#cfg-save"));
}

TEST_F(EndToEnd, FirstRunSavesTheFormsConfigurationWithTheCredentialsInTheKeyStore) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  AppRun& app = start();
  EXPECT_EQ(app.window_title(), "larkspan v0.9.137 (f9f35c45)");
  EXPECT_EQ(text("#version-badge"), "v0.9.137 (f9f35c45)");

  page().click(page().find("#connect-btn"));
  wait_text("#status-text", "Error: No config loaded. Press Escape to configure.");

  save_from_the_form(page(), server.base_url());
  wait_text("#status-text", "Config saved");

  auto saved = larkspan_core::Config::load(app.config_file());
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->broker.base_url, server.base_url());
  std::string file = read_file(app.config_file());
  EXPECT_EQ(file.find("trader"), std::string::npos) << file;
  EXPECT_EQ(file.find("secret"), std::string::npos) << file;
  auto stored = larkspan_core::load_credentials();
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_EQ(*stored, (larkspan_core::Credentials{"trader", "secret"}));

  // The next connect logs in with what the store holds.
  page().click(page().find("#connect-btn"));
  wait_text("#status-text", "dxTrade", kSessionLimit);
  EXPECT_EQ(text("#connect-btn"), "Disconnect");
}

// A file with a typo: the window says why and where it did not load, and so does the program's
// log; the form's Save keeps the trader's text beside the new file and says where it went.
TEST_F(EndToEnd, AFileThatDoesNotLoadIsNamedAndKeptByTheFirstSave) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  const std::string broken = "theme = \"metal\"\n\n[broker]\nbase_url = \"" + server.base_url() +
                             "\n\n[[hotkeys]]\nkey = \"F2\"\naction = \"market_buy\"\n";
  AppRun& app = start({.config_toml = broken});
  const std::string file = app.config_file().string();
  const std::string problem = "config error: Failed to parse " + file +
                              ": Error while parsing string: the string is not closed before the end of its line "
                              "at line 4, column " + std::to_string(13 + server.base_url().size());
  const std::string why = "No config loaded: " + problem + ". Press Escape to configure.";
  wait_text("#status-text", why);
  EXPECT_NE(app.log().find("[config] " + why + "\n"), std::string::npos) << "the same line on stderr";
  page().click(page().find("#connect-btn"));
  wait_text("#status-text", "Error: " + why);

  save_from_the_form(page(), server.base_url());
  const std::string kept = "Config saved. The old file did not load (" + problem + "); it is kept as " + file + ".bak";
  wait_text("#status-text", kept);
  EXPECT_NE(app.log().find("[config] " + kept + "\n"), std::string::npos) << "the same line on stderr";
  EXPECT_EQ(read_file(file + ".bak"), broken);
  auto saved = larkspan_core::Config::load(app.config_file());
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->broker.base_url, server.base_url());
}

// Hotkeys added to the file while the program runs are kept by the theme key, and the page
// takes them up.
TEST_F(EndToEnd, HotkeysWrittenIntoTheFileMeanwhileOutliveTheThemeKey) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  AppRun& app = start({.config_toml = "[broker]\nbase_url = \"" + server.base_url() + "\"\n\n[[hotkeys]]\n"
                                      "key = \"F2\"\naction = \"market_buy\"\nquantity = 10.0\n"});
  std::string text = read_file(app.config_file());
  text += "\n[[hotkeys]]\nkey = \"F3\"\naction = \"market_sell\"\nquantity = 10.0\n"
          "\n[[hotkeys]]\nkey = \"F4\"\naction = \"close_position\"\n";
  {
    std::ofstream(app.config_file(), std::ios::binary | std::ios::trunc) << text;
  }
  page().press("t");
  page().wait_for("document.documentElement.dataset.theme === 'terminal'");
  page().wait_for("Keys.bound().length === 3");
  EXPECT_EQ(page().execute("return Keys.bound();"), nlohmann::json::array({"F2", "F3", "F4"}));
  auto saved = larkspan_core::Config::load(app.config_file());
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->theme, "terminal");
  ASSERT_EQ(saved->hotkeys.size(), 3u);
  EXPECT_EQ(saved->hotkeys[2].key, "F4");
}

// The lines of `log` that start with `tag`.
std::vector<std::string> lines_of(const std::string& log, const std::string& tag) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(tag)) out.push_back(line);
  return out;
}

// Without --debug, a refused login and a refused switch reach standard error as the page shows
// them, each on one line of its own.
TEST_F(EndToEnd, ConnectAndSwitchFailuresArePrintedWithoutTheDebugSwitch) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  server.set_model({{"password", "another"}});
  AppRun& app =
      start({.config_toml = "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + server.base_url() +
                            "\"\nusername = \"trader\"\npassword = \"secret\"\n"},
            false);
  const auto status = [&] {
    return page().execute("return document.getElementById('status-text').textContent;").get<std::string>();
  };
  page().press("c");
  page().wait_for("document.getElementById('status-text').textContent.startsWith('Error: ')", kSessionLimit);
  const std::string refused = status().substr(std::string("Error: ").size());
  EXPECT_TRUE(refused.starts_with("Connection failed: login failed: ")) << refused;

  server.set_model({{"password", "secret"}});
  page().press("c");
  wait_text("#status-text", "dxTrade", kSessionLimit);
  page().click(page().find("#account-select option[value='LIVE1']"));
  const std::string blocked = "Blocked: LIVE1 is a live account (enable Allow Live Accounts in config)";
  wait_text("#status-text", "Switch failed: " + blocked, kSessionLimit);

  const std::string log = app.log();
  EXPECT_EQ(lines_of(log, "[gui-connect] "),
            std::vector<std::string>{"[gui-connect] " + larkspan_core::one_line(refused)})
      << log;
  EXPECT_EQ(lines_of(log, "[gui-switch] "), std::vector<std::string>{"[gui-switch] " + blocked}) << log;
}

// The program itself never lets a driver take its window: no session ever starts.
TEST_F(EndToEnd, TheInstalledProgramCannotBeDriven) {
  larkspan_test::TempDir home;
  Program program;
  program.binary = LARKSPAN_GUI_BINARY;
  program.env = {"HOME=" + home.path().string(), "XDG_CACHE_HOME=" + home.path().string(),
                 "XDG_DATA_HOME=" + home.path().string(), "MESA_SHADER_CACHE_DISABLE=true"};
  program.log_path = (home.path() / "run.log").string();
  program.start_limit = std::chrono::seconds(10);
  EXPECT_THROW(WebDriver driver(program), std::runtime_error);
}

}  // namespace
}  // namespace larkspan_e2e
