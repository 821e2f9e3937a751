// The debug lines of connect and the REST operations (this binary runs with
// LARKSPAN_DEBUG set; see debug_on.cpp).
#include <gmock/gmock.h>

#include "credentials.h"
#include "dxtrade/connect.h"
#include "fast_timings.h"
#include "handle_test_base.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Compares the exact text that handle operations print to stderr. The lines hold the server's own
// base address, so the expected strings are built from base() at run time.
class SessionDebugTest : public HandleTest {
 protected:
  template <class F>
  std::string printed_by(F&& f) {
    ::testing::internal::CaptureStderr();
    // gtest allows a single stderr capture at a time, so f must not start one itself. The handle
    // is made outside f, which keeps the output of its setup out of the result.
    f();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(SessionDebugTest, QuoteSubscriptionLines) {
  auto handle = make();
  std::string b = base();
  std::string ok = printed_by([&] { (void)handle->subscribe_quotes({"AAPL"}); });
  // Both requests go out together: both announced, then both outcomes, in the same order.
  EXPECT_THAT(ok, HasSubstr("[instruments] PUT " + b + "/api/instruments/subscribeInstrumentSymbols body={\"instruments\":[\"AAPL\"]}\n"
                            "[quotes] PUT " + b + "/api/marketdata body={\"symbolsToAdd\":[\"AAPL\"],\"symbolsToRemove\":[]}\n"
                            "[instruments] subscribe response: {}\n"
                            "[quotes] marketdata subscribe response: {}\n"));
  // The rules are added after the first call, so the same handle sees a success and then two
  // different failures. The distinct codes 500 and 502 show that each outcome line reports its own
  // request.
  fake().rule({{"path", "/api/instruments/subscribeInstrumentSymbols"}, {"status", 500}});
  fake().rule({{"path", "/api/marketdata"}, {"status", 502}});
  std::string failed = printed_by([&] { (void)handle->subscribe_quotes({"AAPL"}); });
  // Two separate matches, so the order of the two failure lines is left open here, unlike in the
  // success case above.
  EXPECT_THAT(failed, HasSubstr("[instruments] subscribe failed: " + b + "/api/instruments/subscribeInstrumentSymbols: status code 500\n"));
  EXPECT_THAT(failed, HasSubstr("[quotes] marketdata subscribe failed: " + b + "/api/marketdata: status code 502\n"));
}

TEST_F(SessionDebugTest, HistoryLines) {
  auto handle = make();
  // The same URL is expected twice on failure: once in the announcement and once inside the error
  // text.
  std::string url = base() + "/api/orders/historyToOrders?from=1&to=2";
  EXPECT_THAT(printed_by([&] { (void)handle->request_order_history(1, 2); }),
              HasSubstr("[orders] POST " + url + "\n[orders] historyToOrders request accepted\n"));
  fake().rule({{"path", "/api/orders/historyToOrders"}, {"status", 503}});
  EXPECT_THAT(printed_by([&] { (void)handle->request_order_history(1, 2); }),
              HasSubstr("[orders] POST " + url + "\n[orders] historyToOrders failed: " + url + ": status code 503\n"));
}

TEST_F(SessionDebugTest, ShortLocateLines) {
  auto handle = make();
  std::string b = base() + "/api/shortlocate/";
  // The match stops at "orderId": because the server picks the number. The issue has to come
  // first, since it puts the entry into the model that the next lines read.
  std::string issued = printed_by([&] { (void)handle->request_short_locate("AAPL", 5, "D"); });
  EXPECT_THAT(issued, HasSubstr("[sls] POST " + b + "issue?accountId=PAPER1&symbol=AAPL&quantity=5\n[sls] issue response: {\"orderId\":"));
  std::string id = std::to_string(fake().model().at("short_locates").at(0).at("orderId").get<long>());
  // Full equality, not a substring: a successful accept prints its announcement and no response
  // line.
  EXPECT_EQ(printed_by([&] { (void)handle->accept_short_locate(id); }),
            "[sls] POST " + b + "accept?accountId=PAPER1&shortLocateOrderId=" + id + " (accept)\n");
  // The two 404s differ in origin. The one after locateId= is the id passed in, the last one is
  // the HTTP status for an id the server does not know.
  EXPECT_EQ(printed_by([&] { (void)handle->decline_short_locate("404"); }),
            "[sls] POST " + b + "decline?accountId=PAPER1&locateId=404 (decline)\n"
            "[sls] decline failed: " + b + "decline?accountId=PAPER1&locateId=404: status code 404\n");
}

// Runs a whole connect against the fake server and hands back what it printed. Tests change the
// config or the server's script first, then call run().
class ConnectDebugTest : public FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    // Credentials must be in the store before connect runs, as it gets nothing but the config, the
    // store and the timings.
    ASSERT_TRUE(save_credentials(store, "trader", "secret").has_value());
    config.broker.base_url = base();
    config.account.id = "PAPER1";
  }
  std::string run() {
    ::testing::internal::CaptureStderr();
    // The session lives until run() returns, after the capture has been read, so output from its
    // teardown is not part of the result.
    auto s = connect(config, store, timings);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.has_value()) << err;
    return err;
  }
  MemoryKeyStore store;
  Config config;
  ConnectTimings timings = fast_connect();
};

TEST_F(ConnectDebugTest, RouteOnThePushChannel) {
  std::string err = run();
  // The JSON library sorts object keys, hence "body" before "type". The settings key carries the
  // account id: PAPER1 gives "DEFAULT_ORDER_ROUTE_PAPER1 STOCK".
  std::string message = R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_PAPER1 STOCK":"ROUTE_A"}},"type":"SAVE_USER_SETTINGS"})";
  EXPECT_THAT(err, HasSubstr("[connect] default_stock_route=Some(\"ROUTE_A\") user_has_stock_route=false\n"
                             "[connect] USER_SETTINGS missing STOCK route \u2014 setting DEFAULT_ORDER_ROUTE_PAPER1 STOCK=ROUTE_A\n"
                             "[ws] Writing user settings: " + message + "\n"
                             "[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route\n"));
}

TEST_F(ConnectDebugTest, RouteThroughRestAndMergedLocates) {
  // First channel: closes during the drain; the second brings no destinations.
  fake().set_model({{"push_on_switch", false}});
  // Replaces the PAPER1 of SetUp, so that connect has an account switch to make; the merge line
  // below speaks of the channel before that switch.
  config.account.id = "PAPER2";
  fake().script(json::array({{{"tracking", true}}, {{"snapshot", true}}}));
  // This script limits its snapshot to ACCOUNTS and then closes. The settings write therefore
  // meets a closed connection and has to go through REST.
  fake().script(json::array({{{"tracking", true}}, {{"snapshot", true}, {"types", {"ACCOUNTS"}}}, {{"close", true}}}));
  std::string err = run();
  EXPECT_THAT(err, HasSubstr("[connect] Merging 2 saved short locate destinations from pre-switch WS\n"));
  EXPECT_THAT(err, HasSubstr("[connect] WS settings write failed: WebSocket error: Trying to work with closed connection"
                             " \u2014 trying REST fallback\n"));
  EXPECT_THAT(err, HasSubstr("[connect] userSettings REST response: {\"settings\":"));
}

}  // namespace
}  // namespace larkspan_core::dxtrade
