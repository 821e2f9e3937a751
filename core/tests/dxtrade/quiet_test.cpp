// With the debug switch off nothing is printed but the order-rejection line,
// which is always printed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dxtrade/frame.h"
#include "test_support.h"

namespace larkspan_core::dxtrade {
namespace {

[[maybe_unused]] const bool kDebugOff = [] { return ::unsetenv("LARKSPAN_DEBUG") == 0; }();

using namespace testing_support;

TEST(QuietDecoding, OnlyTheRejectionLineIsPrinted) {
  ASSERT_FALSE(types::debug_enabled());
  const std::string frame =
      R"(12|x|{"bad"|{"type":"QUOTE","body":{}}|{"type":"ORDERS","body":[]}|{"type":"NEWS","body":1}|)"
      R"({"type":"SHORT_LOCATE_QUOTE","body":{}}|{"type":"USER_SETTINGS","body":{"settings":{}}}|)"
      R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
      R"("rejectReason":"Too big","symbol":"AAPL"}}]})";
  AtmosphereFrame got;
  auto lines = stderr_lines([&] {
    got = parse_atmosphere_frame(frame);
    for (auto& m : got.messages) std::move(m).into_broker_events();
  });
  EXPECT_EQ(got.messages.size(), 6u);
  expect_lines(lines, {"[ws] ORDER REJECTED: symbol=AAPL reason=Too big"});
}

}  // namespace
}  // namespace larkspan_core::dxtrade
