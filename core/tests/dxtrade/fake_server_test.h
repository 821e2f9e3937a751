// Test bases that give each test a freshly reset fake DXtrade server (one
// process per test binary, reset between tests), and one already logged in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "dxtrade/auth.h"
#include "fake_dxtrade.h"

namespace larkspan_core::dxtrade {

using larkspan_testing::header_values;
using larkspan_testing::headers_of;
using larkspan_testing::wait_until;

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
  static larkspan_testing::FakeDxtrade& fake() { return larkspan_testing::FakeDxtrade::shared(); }
  static std::string base() { return fake().base_url(); }
};

class LoggedInTest : public FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    auto token = login(*agent, base(), "trader", "secret", jar);
    ASSERT_TRUE(token.has_value()) << token.error().text();
    csrf = *token;
  }

  std::shared_ptr<HttpAgent> agent = std::make_shared<HttpAgent>(browser_agent_options());
  CookieJar jar;
  std::string csrf;
};

}  // namespace larkspan_core::dxtrade
