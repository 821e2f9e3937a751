// The fixture of the end-to-end tests: it refuses to start the program unless the key store
// is a throwaway one, starts it, and prints the program's log when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app_run.h"

namespace larkspan_e2e {

// Why main could not isolate the key store ("" when it did).
extern std::string isolation_failure;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = isolation_failure.empty() ? fresh_key_store() : isolation_failure;
    if (!why.empty()) GTEST_FAIL() << "refusing to run the program, which writes its real key-store entries: " << why;
  }
  void TearDown() override {
    if (HasFailure() && run_) std::cerr << "---- the program's log\n" << run_->log() << "----\n";
  }

  // Starts the program; the run stays until the test ends.
  AppRun& start(AppRunOptions options = {}) {
    options.debug = true;
    run_ = std::make_unique<AppRun>(std::move(options));
    run_->wait_until_started();
    return *run_;
  }
  WebDriver& page() { return run_->page(); }
  std::string text(std::string_view css) { return page().text_of(css); }
  // Waits until the element's text is `expected`; the test then compares it, so a miss
  // shows both texts.
  void wait_text(std::string_view css, std::string_view expected) {
    try {
      page().wait_for("document.querySelector(" + nlohmann::json(css).dump() + ")?.textContent === " +
                      nlohmann::json(expected).dump());
    } catch (const std::exception&) {
    }
    EXPECT_EQ(text(css), expected) << css;
  }

  std::unique_ptr<AppRun> run_;
};

}  // namespace larkspan_e2e
