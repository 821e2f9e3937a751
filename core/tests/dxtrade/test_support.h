// Shared helpers of the push-message tests: decoding a literal envelope with a
// fixed clock, and the lines a call writes to standard error.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/envelope.h"
#include "dxtrade/messages.h"

namespace larkspan_core::dxtrade::testing_support {

// 2023-11-14T22:13:20.750Z
inline std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000750));
}
inline constexpr std::string_view kFixedNowText = "2023-11-14T22:13:20Z";

// The lines that `f` writes to standard error.
template <class F>
std::vector<std::string> stderr_lines(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  std::string all = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Each line starts with its expected prefix, and there are no others.
inline void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& prefixes) {
  ASSERT_EQ(got.size(), prefixes.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i].starts_with(prefixes[i])) << got[i] << "\n  does not start with\n" << prefixes[i];
}

inline DxTradeMessage decode_text(std::string_view envelope_text) {
  auto env = read_envelope(envelope_text);
  EXPECT_TRUE(env.has_value()) << envelope_text;
  if (!env) return {};
  return std::move(*env).into_message(fixed_now);
}

// One pushed message and what it decodes to. Without `expect` the message
// must come back Unhandled with its type and body unchanged.
struct Row {
  std::string type;
  std::string body;
  std::optional<DxTradeMessage::Variant> expect;
  std::vector<std::string> lines;  // prefixes of the lines printed, in order
  std::string account = "null";    // the envelope's accountId, as JSON text
};

inline void check(const Row& r) {
  SCOPED_TRACE(r.type + " " + r.body);
  const std::string text = R"({"type":)" + nlohmann::json(r.type).dump() + R"(,"accountId":)" + r.account +
                           R"(,"body":)" + r.body + "}";
  DxTradeMessage got;
  auto lines = stderr_lines([&] { got = decode_text(text); });
  if (r.expect) {
    EXPECT_EQ(got.value, *r.expect);
  } else {
    EXPECT_EQ(got.value, DxTradeMessage::Variant(DxTradeMessage::Unhandled{r.type, nlohmann::json::parse(r.body)}));
  }
  expect_lines(lines, r.lines);
}

}  // namespace larkspan_core::dxtrade::testing_support
