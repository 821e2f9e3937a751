// The window's first start, with no configuration file, and the build that allows automation
// being the only one that does.
#include <gtest/gtest.h>

#include "config.h"
#include "credentials.h"
#include "e2e_fixture.h"
#include "temp_dir.h"

namespace larkspan_e2e {
namespace {

TEST_F(EndToEnd, FirstRunSavesTheFormsConfigurationWithTheCredentialsInTheKeyStore) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  AppRun& app = start();
  EXPECT_EQ(app.window_title(), "larkspan v0.9.137 (f9f35c45)");
  EXPECT_EQ(text("#version-badge"), "v0.9.137 (f9f35c45)");

  page().click(page().find("#connect-btn"));
  wait_text("#status-text", "Error: No config loaded. Press Escape to configure.");

  page().press(kEscape);
  page().wait_for("getComputedStyle(document.getElementById('config-modal')).display !== 'none'");
  page().type(page().find("#cfg-url"), server.base_url());
  page().type(page().find("#cfg-user"), "trader");
  page().type(page().find("#cfg-pass"), "secret");
  page().click(page().find("#cfg-save"));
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
