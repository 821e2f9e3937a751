// A fixture for tests that open the real window under a virtual display: it opens a shell,
// waits for its page, runs scripts in the page and waits for conditions, all on the main
// loop with a deadline so that a broken page fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace larkspan_test {

class WindowFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  // A window named `name` showing `pages` under the program's content security policy,
  // with no handler.
  static larkspan_shell::ShellOptions test_window(std::string name, const larkspan_shell::AssetTable& pages);
  // Builds the shell and waits until its page has loaded.
  void open(larkspan_shell::ShellOptions options);
  larkspan_shell::Shell& shell() { return *shell_; }

  // The settled value of an async function body run in the page, as JSON text.
  std::string eval(const std::string& body);
  // Waits until the JavaScript expression `condition` is true in the page.
  void wait_for(const std::string& condition);
  // Runs the shell's loop until the window is gone.
  void run_until_closed();
  // Iterates the main loop, running no script in the page, until `done()` or `limit`;
  // false on the limit.
  bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  std::unique_ptr<larkspan_shell::Shell> shell_;
};

}  // namespace larkspan_test
