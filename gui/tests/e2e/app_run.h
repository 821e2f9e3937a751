// One run of the real program for the end-to-end tests and the benchmark: a temporary home
// (the configuration in .config/larkspan, the order log beside it), WebKit's caches in
// temporary folders, the automation build of larkspan-gui started by WebKitWebDriver, and
// the log of what they printed. The run ends (window closed, processes gone) with the object.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "webdriver.h"

namespace larkspan_e2e {

struct AppRunOptions {
  std::optional<std::string> config_toml;  // written as config.toml before the start
  std::vector<std::string> env = {};       // NAME=value, added to the program's environment
  bool debug = false;                      // --debug
  // Another automation build of the program than this tree's (an older one, to compare).
  std::optional<std::string> binary = std::nullopt;
};

class AppRun {
 public:
  explicit AppRun(AppRunOptions options = {});
  ~AppRun();

  WebDriver& page() { return *driver_; }
  std::filesystem::path config_dir() const { return home_.path() / ".config" / "larkspan"; }
  std::filesystem::path config_file() const { return config_dir() / "config.toml"; }
  std::string log() const;
  // The title of the program's top-level window on the display, once it has one that
  // starts with "larkspan v" (waits a few seconds for it).
  std::string window_title() const;

  // Waits until the page's start-up has asked for everything it reads at load, so that a
  // click does not race it.
  void wait_until_started();
  // The web processes of the program (the page's, and any WebKit keeps ready) once each is past
  // its launch; none while one is still starting.
  std::vector<pid_t> web_processes() const;

 private:
  larkspan_test::TempDir home_;
  std::unique_ptr<WebDriver> driver_;
};

// The program writes its real "larkspan" entries in the kernel key store, in the session
// keyring and linked into the user's persistent keyring, which is shared by every session of
// the user. Only in a user namespace of its own (which has a persistent keyring of its own)
// and a session keyring of its own are they kept from the user's.
//
// isolate_key_store moves this process, which must not have started a thread yet, into a new
// user namespace (same ids) and a fresh session keyring; it answers why that failed, or "".
std::string isolate_key_store();
// Why the program must not be run from here ("" when it may).
std::string key_store_not_isolated();
// Starts a fresh session keyring and empties the namespace's persistent keyring, so that a
// run finds no entries of an earlier one; "" or why not.
std::string fresh_key_store();

// The file's text ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace larkspan_e2e
