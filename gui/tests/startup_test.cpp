// Start-up's configuration load and credential migration, on temporary files and an
// in-memory key store.
#include "startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config_file.h"
#include "credentials.h"
#include "kernel_key_store.h"
#include "temp_dir.h"

namespace larkspan_gui {
namespace {

// Reads the raw bytes, so the tests can check that a file was left exactly as it was. A file that
// can't be opened gives an empty string, not a failure.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StartupTest : public ::testing::Test {
 protected:
  // The unnamed stream closes at the end of the statement, so the text is on disk before the next
  // load. Each call replaces what the file held.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  larkspan_test::TempDir dir_;
  // Built from `dir_`, so it must stay declared after it. The file itself does not exist until a
  // test calls `write`.
  std::filesystem::path path_ = dir_.path() / "config.toml";
  larkspan_core::MemoryKeyStore store_;
};

// An empty password counts as not given: that case must leave both the file and the store alone,
// just as a missing password does.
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
    // A new store for each case, hiding nothing saved by an earlier one from the `peek` checks
    // below.
    larkspan_core::MemoryKeyStore store;
    // Only the username is refused, so the later check for an absent password shows that half a
    // pair is not left in the store.
    if (c.store_fails) store.set_fault("username", larkspan_core::KeyStoreError::platform("locked"));
    write(std::string("theme = \"amber\"\n\n[broker]\nbase_url = \"https://demo.example\"\n") + c.credentials);
    const std::string before = read_file(path_);

    auto loaded = load_startup_config(path_, store);
    auto& config = loaded.config;
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(loaded.problem, std::nullopt);
    // Holds in all four cases: the returned configuration carries no credentials even when the
    // file still does.
    EXPECT_EQ(config->broker.username, std::nullopt);
    EXPECT_EQ(config->broker.password, std::nullopt);
    EXPECT_EQ(config->broker.base_url, "https://demo.example");

    if (c.migrated) {
      EXPECT_EQ(store.peek("username"), "trader");
      EXPECT_EQ(store.peek("password"), "s3cret");
      auto rewritten = larkspan_core::Config::load(path_);
      ASSERT_TRUE(rewritten.has_value());
      // The rewritten file loads to the same configuration, so the theme and the address survived
      // the removal of the credentials.
      EXPECT_EQ(*rewritten, *config);
      // Searches the raw text, since a password left outside the parsed fields would not show in
      // the comparison above.
      EXPECT_EQ(read_file(path_).find("s3cret"), std::string::npos);
    } else {
      EXPECT_EQ(store.peek("password"), std::nullopt);
      EXPECT_EQ(read_file(path_), before);
    }
  }
}

// A key store that refuses leaves the credentials in the file and keeps them for this run:
// the store the run reads them from answers them, and says why on the notice.
TEST_F(StartupTest, ARefusingKeyStoreKeepsTheCredentialsForThisRunAndSaysSo) {
  const std::string text = "[broker]\nbase_url = \"https://x\"\nusername = \"trader\"\npassword = \"s3cret\"\n";
  write(text);
  // Shared, because the store for the run is built over it while the test goes on changing its
  // faults.
  auto refusing = std::make_shared<larkspan_core::MemoryKeyStore>();
  refusing->set_fault("username", larkspan_core::KeyStoreError::no_entry());
  refusing->set_fault("password", larkspan_core::KeyStoreError::no_entry());
  auto loaded = load_startup_config(path_, *refusing);
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_EQ(loaded.config->broker.username, std::nullopt);
  EXPECT_EQ(read_file(path_), text) << "the file keeps them";
  // Both entries have a fault, yet the notice names the username alone.
  EXPECT_EQ(loaded.notice, "The key store refused the credentials in " + path_.string() +
                               " (config error: Failed to save username to keyring: No matching entry found in "
                               "secure storage); the file still holds them, and this run uses them from memory");
  auto store = store_for_run(refusing, loaded);
  EXPECT_EQ(larkspan_core::load_credentials(*store), (larkspan_core::Credentials{"trader", "s3cret"}));

  // Once the store takes a save, it answers what it holds.
  refusing->set_fault("username", std::nullopt);
  refusing->set_fault("password", std::nullopt);
  ASSERT_TRUE(larkspan_core::save_credentials(*store, "other", "pw2").has_value());
  // The save went through to the underlying store, and the credentials kept from the file no
  // longer hide it.
  EXPECT_EQ(larkspan_core::load_credentials(*refusing), (larkspan_core::Credentials{"other", "pw2"}));
  EXPECT_EQ(larkspan_core::load_credentials(*store), (larkspan_core::Credentials{"other", "pw2"}));

  // A store that takes them: nothing kept, nothing to say.
  write(text);
  auto taken = load_startup_config(path_, store_);
  EXPECT_EQ(taken.kept, std::nullopt);
  EXPECT_EQ(taken.notice, std::nullopt);
}

// The kernel's own refusal: a session keyring revoked (in a session of the test's own).
TEST_F(StartupTest, ARevokedSessionKeyringStillLetsThisRunReadTheFilesCredentials) {
  // The first pass starts this program again with the variable set and stops here; the second
  // finds it and does the real check. Without it the test would start itself endlessly.
  if (!getenv("LARKSPAN_REVOKED_RUN")) {
    // Resolved here because inside the command the same link would name the shell.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // `keyctl session -` gives the command a new session keyring, so the revoke does not touch the
    // caller's. `exec` hands the test's exit status back. The filter must match this test's name,
    // as one that matches nothing runs no test.
    const std::string command =
        "LARKSPAN_REVOKED_RUN=1 keyctl session - sh -c 'keyctl revoke @s && exec " + self +
        " --gtest_filter=StartupTest.ARevokedSessionKeyringStillLetsThisRunReadTheFilesCredentials' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "run it alone for its output";
    return;
  }
  const std::string text = "[broker]\nbase_url = \"https://x\"\nusername = \"trader\"\npassword = \"s3cret\"\n";
  write(text);
  auto kernel = std::make_shared<larkspan_core::KernelKeyStore>(std::string(larkspan_core::kCredentialService));
  auto loaded = load_startup_config(path_, *kernel);
  ASSERT_TRUE(loaded.notice.has_value());
  EXPECT_NE(loaded.notice->find("The key store refused the credentials"), std::string::npos);
  EXPECT_EQ(read_file(path_), text);
  EXPECT_EQ(larkspan_core::load_credentials(*store_for_run(kernel, loaded)),
            (larkspan_core::Credentials{"trader", "s3cret"}));
}

TEST_F(StartupTest, AFileThatDoesNotLoadGivesNoConfigurationAndSaysWhyAndWhere) {
  // Must come before any `write`, while the file does not yet exist.
  auto missing = load_startup_config(path_, store_);
  EXPECT_EQ(missing.config, std::nullopt);
  EXPECT_EQ(missing.problem, std::nullopt) << "no file is no fault";
  EXPECT_EQ(no_config_text(missing.problem), "No config loaded. Press Escape to configure.");

  const std::string parse = "config error: Failed to parse " + path_.string() + ": ";
  struct Row {
    const char* text;
    std::string problem;
  } rows[] = {
      {"[broker]\nbase_url = \"https://x\n", parse + "Error while parsing string: the string is not closed before the end of its line at line 2, column 22"},
      {"[broker]\nbase_ulr = \"https://x\"\n", parse + "missing field `base_url` in table `broker` at line 1, column 1"},
      {"theme = \"amber\"\n", parse + "missing field `broker`"},
  };
  for (const Row& r : rows) {
    write(r.text);
    auto loaded = load_startup_config(path_, store_);
    EXPECT_EQ(loaded.config, std::nullopt) << r.text;
    EXPECT_EQ(loaded.problem, r.problem) << r.text;
    EXPECT_EQ(read_file(path_), r.text) << "left as it is";
  }
  EXPECT_EQ(no_config_text(rows[0].problem), "No config loaded: " + rows[0].problem + ". Press Escape to configure.");
}

}  // namespace
}  // namespace larkspan_gui
