// Start-up's configuration load and credential migration, on temporary files and an
// in-memory key store.
#include "startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace larkspan_gui {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StartupTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  larkspan_test::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "config.toml";
  larkspan_core::MemoryKeyStore store_;
};

TEST_F(StartupTest, CredentialsMoveToTheStoreOnlyWhenBothAreGivenAndStored) {
  struct Case {
    const char* name;
    const char* credentials;  // lines of the [broker] table
    bool store_fails;
    bool migrated;
  } cases[] = {
      {"both given", "username = \"trader\"\npassword = \"s3cret\"\n", false, true},
      {"empty password", "username = \"trader\"\npassword = \"\"\n", false, false},
      {"no password", "username = \"trader\"\n", false, false},
      {"store refuses", "username = \"trader\"\npassword = \"s3cret\"\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    larkspan_core::MemoryKeyStore store;
    if (c.store_fails) store.set_fault("username", larkspan_core::KeyStoreError::platform("locked"));
    write(std::string("theme = \"amber\"\n\n[broker]\nbase_url = \"https://demo.example\"\n") + c.credentials);
    const std::string before = read_file(path_);

    auto config = load_startup_config(path_, store);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->broker.username, std::nullopt);
    EXPECT_EQ(config->broker.password, std::nullopt);
    EXPECT_EQ(config->broker.base_url, "https://demo.example");

    if (c.migrated) {
      EXPECT_EQ(store.peek("username"), "trader");
      EXPECT_EQ(store.peek("password"), "s3cret");
      auto rewritten = larkspan_core::Config::load(path_);
      ASSERT_TRUE(rewritten.has_value());
      EXPECT_EQ(*rewritten, *config);
      EXPECT_EQ(read_file(path_).find("s3cret"), std::string::npos);
    } else {
      EXPECT_EQ(store.peek("password"), std::nullopt);
      EXPECT_EQ(read_file(path_), before);
    }
  }
}

TEST_F(StartupTest, AnUnloadableFileGivesNoConfiguration) {
  EXPECT_EQ(load_startup_config(path_, store_), std::nullopt);  // missing
  write("[broker\nbase_url = 1");
  EXPECT_EQ(load_startup_config(path_, store_), std::nullopt);  // not TOML
  write("theme = \"amber\"\n");
  EXPECT_EQ(load_startup_config(path_, store_), std::nullopt);  // no broker table
}

}  // namespace
}  // namespace larkspan_gui
