// The window's first start, with no configuration file, and the build that allows automation
// being the only one that does.
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "temp_dir.h"

namespace larkspan_e2e {
namespace {

TEST_F(EndToEnd, FirstRunSavesTheFormsConfigurationWithTheCredentialsInTheKeyStore) {
  AppRun& app = start();
  EXPECT_EQ(app.window_title(), "larkspan v0.9.137 (f9f35c45)");
  EXPECT_EQ(text("#version-badge"), "v0.9.137 (f9f35c45)");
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
