// A test base that gives each test a freshly reset fake DXtrade server
// (one process per test binary, reset between tests).
#pragma once

#include <gtest/gtest.h>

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

}  // namespace larkspan_core::dxtrade
