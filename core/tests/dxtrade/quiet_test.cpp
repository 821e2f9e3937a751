// With the debug switch off nothing is printed but what was lost (a message or
// an element that could not be read) and the order-rejection line.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dxtrade/frame.h"
#include "test_support.h"

namespace larkspan_core::dxtrade {
namespace {

[[maybe_unused]] const bool kQuietDebugOff = [] { return ::unsetenv("LARKSPAN_DEBUG") == 0; }();

using namespace testing_support;

TEST(QuietDecoding, OnlyLossesAndTheRejectionLineArePrinted) {
  ASSERT_FALSE(types::debug_enabled());
  const std::string frame =
      R"(12|x|{"bad"|{"type":"ORDERS","body":[{"orderId":1,"price":NaN},{"orderId":2}]}|{"type":"QUOTE","body":{}}|{"type":"ORDERS","body":[]}|{"type":"NEWS","body":1}|)"
      R"({"type":"SHORT_LOCATE_QUOTE","body":{}}|{"type":"USER_SETTINGS","body":{"settings":{}}}|)"
      R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
      R"("rejectReason":"Too big","symbol":"AAPL"}}]})";
  AtmosphereFrame got;
  auto lines = stderr_lines([&] {
    got = parse_atmosphere_frame(frame);
    for (auto& m : got.messages) std::move(m).into_broker_events();
  });
  EXPECT_EQ(got.messages.size(), 7u);
  expect_lines(lines, {R"([ws] Failed to parse envelope: )",
                       "[ws] ORDERS message: dropped element 1 of 2 of the body: ",
                       "[ws] ORDER REJECTED: symbol=AAPL reason=Too big"});
}

}  // namespace
}  // namespace larkspan_core::dxtrade
