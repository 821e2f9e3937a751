// Every request of a DXtrade session is bounded: a server that goes quiet ends it with a
// clear error at the stall time-out, whatever the request, and no reply is read past
// 10 MiB, however small it was on the wire.
#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "credentials.h"
#include "dxtrade/connect.h"
#include "fast_timings.h"
#include "handle_test_base.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr auto kStall = 200ms;
// Well past the stall time-out (and a second request after it), well short of any wait
// the server holds: a call still running then was never cut.
constexpr auto kBound = 3s;
const std::string kStalled = "Network Error: the server sent nothing for 200 ms";

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().text(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

class LimitsTest : public HandleTest {
 protected:
  LimitsTest() { agent = std::make_shared<HttpAgent>(browser_agent_options(30s, kStall)); }

  static void stall(std::string_view path) { fake().rule({{"path", path}, {"action", "stall"}}); }

  // Runs `call` and gives its outcome, or a failure when it is still running after
  // kBound (the fake then lets go of its stalled answers, so the call ends).
  static std::string bounded(std::function<std::string()> call) {
    auto task = std::async(std::launch::async, std::move(call));
    if (task.wait_for(kBound) == std::future_status::ready) return task.get();
    fake().reset();
    task.wait();
    return "still waiting after " + std::to_string(kBound.count()) + " s";
  }
};

TEST_F(LimitsTest, EveryRequestOfTheHandleEndsWhenItsServerGoesQuiet) {
  struct Row {
    const char* path;
    std::function<std::string(DxTradeHandle&)> call;
    std::string expect;  // the outcome, or its end when it starts with "..."
  } rows[] = {
      {"/api/orders/single",
       [](DxTradeHandle& h) { return outcome(h.place_order({.symbol = "AAPL", .side = "BUY", .order_type = "MARKET",
                                                           .quantity = 1, .tif = "DAY"})); },
       "HTTP error: " + base() + "/api/orders/single: " + kStalled},
      {"/api/prospectiveMetrics/orders/single",  // only the pre-check: the order still goes out
       [](DxTradeHandle& h) { return outcome(h.place_order({.symbol = "AAPL", .side = "BUY", .order_type = "MARKET",
                                                           .quantity = 1, .tif = "DAY"})); },
       "ok"},
      {"/api/orders/cancel", [](DxTradeHandle& h) { return outcome(h.cancel_order("PAPER1", "7")); },
       "HTTP error: " + base() + "/api/orders/cancel?accountId=PAPER1&orderChainId=7: " + kStalled},
      {"/api/positions/close",
       [](DxTradeHandle& h) { return outcome(h.close_position("AAPL-1", "AAPL", std::nullopt)); },
       "..." + kStalled},
      {"/api/suggest/multiasset", [](DxTradeHandle& h) { return outcome(h.search_symbol("AA")); }, "..." + kStalled},
      {"/api/instruments/info", [](DxTradeHandle& h) { return outcome(h.get_instrument_info("AAPL")); },
       "..." + kStalled},
      {"/api/accounts/switch", [](DxTradeHandle& h) { return outcome(h.switch_account("PAPER2")); },
       "HTTP error: " + base() + "/api/accounts/switch?accountId=PAPER2: " + kStalled},
      {"/api/instruments/subscribeInstrumentSymbols",
       [](DxTradeHandle& h) { return outcome(h.subscribe_quotes({"AAPL"})); }, "ok"},
      {"/api/orders/historyToOrders", [](DxTradeHandle& h) { return outcome(h.request_order_history(0, 1)); },
       "ok"},
      {"/api/shortlocate/issue", [](DxTradeHandle& h) { return outcome(h.request_short_locate("GME", 100, "X")); },
       "HTTP error: Short locate issue failed: " + base() + "/api/shortlocate/issue?accountId=PAPER1&symbol=GME"
       "&quantity=100: " + kStalled},
      {"/api/shortlocate/accept", [](DxTradeHandle& h) { return outcome(h.accept_short_locate("9")); },
       "..." + kStalled},
      {"/api/shortlocate/decline", [](DxTradeHandle& h) { return outcome(h.decline_short_locate("9")); },
       "..." + kStalled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    fake().reset();
    auto token = login(*agent, base(), "trader", "secret", jar);
    ASSERT_TRUE(token.has_value());
    csrf = *token;
    auto handle = make();
    stall(row.path);
    ::testing::internal::CaptureStderr();
    std::string got = bounded([&] { return row.call(*handle); });
    // The order does not wait for its pre-check, whose line comes when the stall watch ends it.
    if (std::string_view(row.path) == "/api/prospectiveMetrics/orders/single") std::this_thread::sleep_for(kStall + 300ms);
    std::string printed = ::testing::internal::GetCapturedStderr();
    if (row.expect.starts_with("...")) {
      EXPECT_THAT(got, EndsWith(row.expect.substr(3)));
    } else {
      EXPECT_EQ(got, row.expect);
    }
    EXPECT_EQ(fake().requests_to(row.path).size(), 1u);
    if (std::string_view(row.path) == "/api/prospectiveMetrics/orders/single") {
      EXPECT_THAT(printed, HasSubstr("[order] pre-check failed (continuing): " + base() +
                                     "/api/prospectiveMetrics/orders/single: " + kStalled + "\n"));
      EXPECT_EQ(fake().requests_to("/api/orders/single").size(), 1u);
    }
  }
}

TEST_F(LimitsTest, AReplyThatStopsHalfWayIsUnreadable) {
  fake().rule({{"path", "/api/orders/single"}, {"action", "stall"}, {"status", 200}, {"body", "{\"orderId\":"}});
  auto handle = make();
  ::testing::internal::CaptureStderr();
  std::string got = bounded([&] {
    return outcome(handle->place_order({.symbol = "AAPL", .side = "BUY", .order_type = "MARKET", .quantity = 1,
                                        .tif = "DAY"}));
  });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "IO error: the server sent nothing for 200 ms");
}

// The order-history reply's body is not read: a body that never ends, or one far past any
// limit, costs the request nothing once the reply's headers are in.
TEST_F(LimitsTest, TheOrderHistoryRequestReadsNoBody) {
  agent = std::make_shared<HttpAgent>(browser_agent_options(30s, 30s));  // a stall would outlast kBound
  auto handle = make();
  const json replies[] = {
      {{"action", "stall"}, {"status", 200}, {"body", "[{\"orderId\":"}},
      {{"status", 200}, {"body_size", 64 * 1024 * 1024}},
      {{"action", "stall"}, {"status", 302}, {"body", "moved"}},  // no Location: the reply itself
  };
  for (json reply : replies) {
    SCOPED_TRACE(reply.dump());
    reply["path"] = "/api/orders/historyToOrders";
    fake().rule(reply);
    const auto start = Clock::now();
    EXPECT_EQ(bounded([&] { return outcome(handle->request_order_history(0, 1)); }), "ok");
    EXPECT_LT(Clock::now() - start, 1s);
    fake().post("clear_rules");
  }
}

TEST_F(LimitsTest, AStalledSwitchLetsGoOfTheCookiesWhenItEnds) {
  auto handle = make();
  stall("/api/accounts/switch");
  auto switched = std::async(std::launch::async, [&] { return outcome(handle->switch_account("PAPER2")); });
  ASSERT_TRUE(wait_until([&] { return !fake().requests_to("/api/accounts/switch").empty(); }));
  // Waits for the switch's lock on the cookies, then goes out.
  std::string cancelled = bounded([&] { return outcome(handle->cancel_order("PAPER1", "1")); });
  EXPECT_EQ(cancelled, "HTTP error: HTTP 404 from " + base() +
                           "/api/orders/cancel?accountId=PAPER1&orderChainId=1: order 1 not found");
  ASSERT_EQ(switched.wait_for(kBound), std::future_status::ready);
  EXPECT_THAT(switched.get(), EndsWith(kStalled));
  EXPECT_EQ(handle->account_id(), "PAPER1");
}

TEST_F(LimitsTest, LoginAndConnectEndWhenTheServerGoesQuiet) {
  struct Row {
    const char* path;
    std::string expect;
  } rows[] = {
      {"/", "HTTP error: " + base() + ": " + kStalled},
      {"/api/auth/login", "HTTP error: " + base() + "/api/auth/login: " + kStalled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    fake().reset();
    stall(row.path);
    CookieJar fresh;
    EXPECT_EQ(bounded([&] { return outcome(login(*agent, base(), "trader", "secret", fresh)); }), row.expect);

    fake().reset();
    stall(row.path);
    MemoryKeyStore store;
    ASSERT_TRUE(save_credentials(store, "trader", "secret").has_value());
    Config config;
    config.broker.base_url = base();
    ConnectTimings timings = fast_connect();
    timings.http_stall_timeout = kStall;
    EXPECT_EQ(bounded([&] { return outcome(connect(config, store, timings)); }), row.expect);
  }
}

TEST_F(LimitsTest, NoReplyIsReadPastTenMebibytesAfterDecoding) {
  // The fake compresses 20 MiB for each reply, which on a loaded machine can take longer
  // than the short stall time-out of the other tests; this one is about the cap alone.
  agent = std::make_shared<HttpAgent>(browser_agent_options(30s, 20s));
  // About 20 KiB on the wire, 20 MiB once decoded.
  json bomb = {{"status", 200}, {"body_size", 20 * 1024 * 1024}, {"gzip", true}, {"content_type", "application/json"}};
  const std::string too_big = "IO error: response too big: more than 10 MiB";
  struct Row {
    const char* path;
    std::function<std::string()> call;
    std::string expect;
  } rows[] = {
      {"/", [&] { CookieJar j; return outcome(login(*agent, base(), "trader", "secret", j)); },
       "IO error: response too big for into_string"},
      {"/api/auth/login", [&] { CookieJar j; return outcome(login(*agent, base(), "trader", "secret", j)); },
       too_big},
      {"/api/suggest/multiasset", [&] { return outcome(make()->search_symbol("AA")); }, too_big},
      {"/api/instruments/info", [&] { return outcome(make()->get_instrument_info("AAPL")); }, too_big},
      {"/api/orders/cancel", [&] { return outcome(make()->cancel_order("PAPER1", "1")); },
       "IO error: response too big for into_string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    json rule = bomb;
    rule["path"] = row.path;
    fake().reset();
    ASSERT_TRUE(login(*agent, base(), "trader", "secret", jar).has_value());
    fake().rule(rule);
    EXPECT_EQ(row.call(), row.expect);
  }
}

}  // namespace
}  // namespace larkspan_core::dxtrade
