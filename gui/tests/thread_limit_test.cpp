// Under a low limit of threads, as an ordinary user has one (ulimit -u): a flood of broker
// calls that hang on the fake DXtrade server leaves the program the threads it needs, so the
// commands that do not reach the broker still answer at once. The test runs itself again as a
// user of its own, with the limit set (limited_user.h).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>

#include "commands/commands.h"
#include "hung_dxtrade.h"
#include "limited_user.h"
#include "session_fakes.h"

namespace larkspan_gui {
namespace {

using namespace std::chrono_literals;

// Well above what the limits of broker calls let the program hold (about 300 threads at
// their fullest), far below the two per call it held without them.
constexpr rlim_t kThreadLimit = 400;
constexpr int kCalls = 2000;  // searches and cancels, one after the other

// The flood, in the process that runs under the limit.
void flood() {
  larkspan_test::HungDxtrade server;
  auto state = std::make_shared<GuiState>(std::nullopt, server.store);
  state->config.set(server.config);
  // The program's own limits, but a shorter wait in line: the threads it holds are the same.
  Runtime runtime(RuntimeOptions{.broker_calls = {.turn_timeout = 1s}});
  CommandRouter router(
      state, runtime, [](std::string_view, std::string) { return true; }, server.hooks);
  auto call = [&](std::string_view name) { return larkspan_test::call_command(router, name); };
  ASSERT_EQ(call("connect"), CommandResult("null"));

  server.hang_searches_and_cancels();
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kCalls; ++i) {
    const bool search = i % 2 == 0;
    ASSERT_TRUE(router.dispatch(search ? "search_symbol" : "cancel_order",
                                search ? R"({"query":"ZZQ"})" : R"({"orderChainId":"7"})", {},
                                [answered](CommandResult) { ++*answered; }));
  }
  // The searches' places, and the cancels' in the order line beside them.
  const std::size_t in_flight = BrokerCallLimits{}.in_flight + OrderCallLimits{}.in_flight;
  ASSERT_TRUE(larkspan_testing::wait_until([&] { return server.at_server() >= in_flight; }));
  // Answered at once, again and again, while the calls hang and those beyond them are answered.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    for (const char* name : {"get_state", "get_config"}) {
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_TRUE(call(name).has_value()) << name;
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << name;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(larkspan_test::thread_count(), kThreadLimit);
  EXPECT_EQ(server.at_server(), in_flight);

  server.fake.reset();  // lets go of the hung calls
  EXPECT_TRUE(larkspan_testing::wait_until([&] { return answered->load() == kCalls; }, 30s))
      << answered->load();
  EXPECT_EQ(call("disconnect"), CommandResult("null"));
  EXPECT_TRUE(wait_for_order_loggers(10s));
}

TEST(ThreadLimitTest, CommandsAnswerWhileHungCallsMeetALowThreadLimit) {
  if (larkspan_test::in_limited_run()) return flood();
  larkspan_test::run_again_as_limited_user(kThreadLimit);
}

}  // namespace
}  // namespace larkspan_gui
