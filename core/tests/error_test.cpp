/*
 * Pins the texts and categories of Error, the joining of a text into one line, and the debug
 * switch. Errors are built by one maker per kind, which fixes the prefix of the text and the
 * starting category; in() then changes the category alone. The debug switch is tested twice: as a
 * plain function of the variable's value, and as the generated function that reads the environment
 * once.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace larkspan_core {
namespace {

TEST(ErrorTest, KindsRenderWithTheirPrefix) {
  struct Row {
    Error error;
    std::string text;
  } rows[] = {
      {Error::config("Cannot determine home directory"), "config error: Cannot determine home directory"},
      {Error::login_failed("bad password"), "login failed: bad password"},
      {Error::http("HTTP 404 from http://h/x: nope"), "HTTP error: HTTP 404 from http://h/x: nope"},
      {Error::websocket("Connection closed normally"), "WebSocket error: Connection closed normally"},
      {Error::json("expected value at line 1 column 1"), "JSON error: expected value at line 1 column 1"},
      {Error::io("stream did not contain valid UTF-8"), "IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.error.text(), r.text);
}

// Each kind starts in its usual category; its maker may say better without changing the text.
TEST(ErrorTest, CategoriesAreReadWithoutTheText) {
  struct Row {
    Error error;
    ErrorCategory category;
  } rows[] = {
      {Error::config("x"), ErrorCategory::Configuration},
      {Error::login_failed("x"), ErrorCategory::Refused},
      {Error::http("x"), ErrorCategory::Network},
      {Error::websocket("x"), ErrorCategory::Network},
      {Error::json("x"), ErrorCategory::BadInput},
      {Error::io("x"), ErrorCategory::Internal},
      {Error::io_errno(EAGAIN), ErrorCategory::Internal},
      {Error::live_account_guard("A", false), ErrorCategory::Guard},
      {Error::ibkr(ErrorCategory::Network, "x"), ErrorCategory::Network},
      {Error::http("HTTP 404 from u: no").in(ErrorCategory::Refused), ErrorCategory::Refused},
  };
  for (const auto& r : rows) EXPECT_EQ(r.error.category(), r.category) << r.error.text();
  // The category is kept apart from the text, so changing it must leave what the user reads as it
  // was.
  EXPECT_EQ(Error::http("x").in(ErrorCategory::Refused).text(), Error::http("x").text());
  EXPECT_EQ(Error::ibkr(ErrorCategory::Refused, "Failed to place order: TWS error 201: no").text(),
            "IBKR error: Failed to place order: TWS error 201: no");
}

// The flag has three states, and all are shown: unknown prints as None, known values as
// Some(false) or Some(true). The guard names the account in each case.
TEST(ErrorTest, LiveAccountGuardNamesTheFlag) {
  const std::string tail = "). Set allow_live = true to trade on live accounts.";
  EXPECT_EQ(Error::live_account_guard("unknown", std::nullopt).text(),
            "live account guard: account unknown is not a paper account (paperMoney=None" + tail);
  EXPECT_EQ(Error::live_account_guard("ACC1", false).text(),
            "live account guard: account ACC1 is not a paper account (paperMoney=Some(false)" + tail);
  EXPECT_EQ(Error::live_account_guard("ACC1", true).text(),
            "live account guard: account ACC1 is not a paper account (paperMoney=Some(true)" + tail);
}

TEST(ErrorTest, OsErrorCarriesNumber) {
  // 111 is ECONNREFUSED on Linux, so the expected text holds on that platform only.
  EXPECT_EQ(Error::io_errno(ECONNREFUSED).text(), "IO error: Connection refused (os error 111)");
}

TEST(ErrorTest, OneLineJoinsTheLinesOfAText) {
  // A run of line breaks and the white space after it becomes one space: "a\r\n\r\nb\n" gives "a
  // b". At the end of the text the run vanishes, while at the start it leaves its space, as in "
  // lead".
  const std::pair<const char*, const char*> rows[] = {
      {"plain", "plain"},
      {"Login failed: {\n  \"error\": \"denied\",\n  \"code\": 7\n}", "Login failed: { \"error\": \"denied\", \"code\": 7 }"},
      {"a\r\n\r\nb\n", "a b"},
      {"\n\tlead", " lead"},
  };
  for (const auto& [text, line] : rows) EXPECT_EQ(one_line(text), line) << text;
}

TEST(DebugSwitchTest, AnyValidTextSwitchesOn) {
  // Only a missing variable or invalid UTF-8 leaves the switch off. The content is not read as a
  // yes or no, so "", "0" and "false" all switch it on.
  EXPECT_FALSE(debug_switch_from(std::nullopt));
  EXPECT_TRUE(debug_switch_from(""));
  EXPECT_TRUE(debug_switch_from("0"));
  EXPECT_TRUE(debug_switch_from("false"));
  EXPECT_FALSE(debug_switch_from("\xff\xfe"));
}

namespace cached {
// Defines debug_enabled() in a namespace of its own, so the test has a kept answer that no other
// code has asked for.
LARKSPAN_DEFINE_DEBUG_SWITCH()
}

TEST(DebugSwitchTest, AnswerIsKeptAfterFirstCall) {
  unsetenv("LARKSPAN_DEBUG");
  bool first = cached::debug_enabled();
  setenv("LARKSPAN_DEBUG", "1", 1);
  // The variable has changed since the first call, so an equal answer shows that the environment
  // was not read again.
  EXPECT_EQ(cached::debug_enabled(), first);
  unsetenv("LARKSPAN_DEBUG");
}

}  // namespace
}  // namespace larkspan_core
