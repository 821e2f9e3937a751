/*
 * Drives a handle against a fake HTTP server and checks both ends of a call: what the handle
 * returns, and the request as the server recorded it. Rules set on the fake replace an answer,
 * delay it or drop the connection; the tests then read back paths, bodies, connection numbers and
 * arrival times. The timing tests compare a rule's delay with a bound on the clock, so the two
 * have to be changed together.
 */
#include <gmock/gmock.h>

#include <chrono>
#include <set>
#include <thread>

#include "handle_test_base.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class LookupTest : public HandleTest {};

TEST_F(LookupTest, SearchReadsTheSuggestions) {
  auto handle = make();
  auto hits = handle->search_symbol("AA");
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  SymbolSuggest want;
  want.id = "1001";
  want.symbol = "AAPL";
  want.description = "Apple Inc.";
  want.instrument_type = "STOCK";
  want.exchange = "NASDAQ";
  want.tick_size = 0.01;
  EXPECT_EQ(hits->at(0), want);
  // The raw path shows the query as it was sent, with instrumentTypes given once per type instead
  // of as one joined value.
  EXPECT_EQ(last_request("/api/suggest/multiasset").at("raw_path"),
            "/api/suggest/multiasset?text=AA&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");

  (void)handle->search_symbol("A&B C#");
  // Unencoded, the & would start a new parameter and the # would end the query. A space is sent as
  // %20, not as a plus sign.
  EXPECT_EQ(last_request("/api/suggest/multiasset").at("raw_path"),
            "/api/suggest/multiasset?text=A%26B%20C%23&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
}

TEST_F(LookupTest, SearchReplyForms) {
  struct Row {
    const char* reply;
    std::optional<std::vector<SymbolSuggest>> hits;  // nullopt: the read fails
  };
  // Builds the expected entry for the replies below, which name their symbol X; fields not set
  // here keep their defaults.
  auto hit = [](std::optional<std::string> id, std::optional<double> tick = std::nullopt) {
    SymbolSuggest s;
    s.id = std::move(id);
    s.symbol = "X";
    s.tick_size = tick;
    return s;
  };
  // A missing `root` or `suggests` gives an empty list, but a null in either place is an error. A
  // number as id becomes its text, and a null id reads like an absent one. A whole number will do
  // for tickSize, a string will not. Unknown keys are passed over, while a repeated key or text
  // after the end fails the read.
  Row rows[] = {
      {R"({})", std::vector<SymbolSuggest>{}},
      {R"({"root":{}})", std::vector<SymbolSuggest>{}},
      {R"({"root":null})", std::nullopt},
      {R"({"root":{"suggests":null}})", std::nullopt},
      {R"({"root":{"suggests":[{"id":12345,"name":"X"}]}})", std::vector{hit("12345")}},
      {R"({"root":{"suggests":[{"id":"S-1","name":"X"}]}})", std::vector{hit("S-1")}},
      {R"({"root":{"suggests":[{"name":"X"},{"id":null,"name":"X"}]}})", std::vector{hit(std::nullopt), hit(std::nullopt)}},
      {R"({"root":{"suggests":[{"name":"X","tickSize":1}]}})", std::vector{hit(std::nullopt, 1.0)}},
      {R"({"root":{"suggests":[{"name":"X","tickSize":"0.01"}]}})", std::nullopt},
      {R"({"extra":1,"root":{"more":[],"suggests":[{"name":"X","other":{}}]}})", std::vector{hit(std::nullopt)}},
      {R"({"root":{"suggests":[{"name":"X","name":"Y"}]}})", std::nullopt},
      {R"({"root":{"suggests":[]}} x)", std::nullopt},
  };
  auto handle = make();
  for (const auto& row : rows) {
    // The rule of the row before has no limit on its uses, so it is removed first and cannot
    // answer for this row.
    fake().post("clear_rules");
    fake().rule({{"path", "/api/suggest/multiasset"}, {"status", 200}, {"body", row.reply}});
    auto hits = handle->search_symbol("X");
    if (!row.hits) {
      ASSERT_FALSE(hits.has_value()) << row.reply;
      // The server answered with status 200, so the failure counts as one of reading, not as an
      // HTTP error.
      EXPECT_EQ(hits.error().kind(), ErrorKind::IoError) << row.reply;
      EXPECT_THAT(hits.error().text(), StartsWith("IO error: Failed to read JSON: ")) << row.reply;
    } else {
      ASSERT_TRUE(hits.has_value()) << row.reply << ": " << hits.error().text();
      EXPECT_EQ(*hits, *row.hits) << row.reply;
    }
  }
}

TEST_F(LookupTest, InstrumentInfo) {
  auto handle = make();
  auto info = handle->get_instrument_info("MSFT");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->symbol, "MSFT");
  EXPECT_EQ(info->id, "1002");
  EXPECT_EQ(last_request("/api/instruments/info").at("raw_path"),
            "/api/instruments/info?symbol=MSFT&timezoneOffset=-300&withExDividends=true");

  auto missing = handle->get_instrument_info("BRK B");
  ASSERT_FALSE(missing.has_value());
  // The address in the message is the encoded one, with BRK%20B, while the server's own words
  // behind it are shown as they came.
  EXPECT_EQ(missing.error().text(), "HTTP error: HTTP 404 from " + base() +
                                        "/api/instruments/info?symbol=BRK%20B&timezoneOffset=-300&withExDividends=true: "
                                        "unknown symbol BRK B");

  // Status 200 with a symbol of the wrong type: the request succeeds and the reading of the reply
  // is what fails.
  fake().rule({{"path", "/api/instruments/info"}, {"status", 200}, {"body", R"({"symbol":5})"}});
  auto unreadable = handle->get_instrument_info("MSFT");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().text(), StartsWith("IO error: Failed to read JSON: invalid type: integer `5`"));
}

TEST_F(LookupTest, SwitchAccountTakesOnlyAnAccountTheServerAccepted) {
  auto handle = make();
  ASSERT_TRUE(handle->switch_account("PAPER2").has_value());
  EXPECT_EQ(handle->account_id(), "PAPER2");
  // The account is held in two places, the handle's id and its DXACCOUNT cookie, and an accepted
  // switch has to move both.
  EXPECT_EQ(handle->cookies().entries().at("DXACCOUNT"), "PAPER2");

  // Refused with an error status: the server stays where it was, and so does the handle.
  fake().rule({{"path", "/api/accounts/switch"}, {"status", 403}, {"body", "no"}, {"times", 1}});
  ::testing::internal::CaptureStderr();
  auto refused = handle->switch_account("LIVE1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[auth] switch_account got 403 for account LIVE1: no\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "HTTP error: HTTP 403 from " + base() + "/api/accounts/switch?accountId=LIVE1: no");
  // PAPER2 comes from the accepted switch above, not from how the handle was made, so this shows
  // that the last accepted account is what stays.
  EXPECT_EQ(handle->account_id(), "PAPER2");

  // No answer at all: the old id stays.
  fake().rule({{"path", "/api/accounts/switch"}, {"action", "drop"}, {"times", 1}});
  auto failed = handle->switch_account("PAPER1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::HttpError);
  EXPECT_EQ(handle->account_id(), "PAPER2");
}

TEST_F(LookupTest, OperationsWaitForAnAccountSwitchInFlight) {
  auto handle = make();
  // The delay keeps the switch open long enough for the cancel to start meanwhile, and the cookie
  // in the late reply marks any request built after it.
  fake().rule({{"path", "/api/accounts/switch"}, {"delay_ms", 300}, {"status", 200}, {"body", "{}"},
               {"headers", json::array({{"Set-Cookie", "AFTER_SWITCH=1"}})}});
  std::thread switcher([&] { EXPECT_TRUE(handle->switch_account("PAPER2").has_value()); });
  // The cancel may start only once the switch has reached the server; otherwise it could go out
  // first and the test would show nothing about waiting.
  ASSERT_TRUE(wait_until([&] { return !fake().requests_to("/api/accounts/switch").empty(); }));
  (void)handle->cancel_order("PAPER1", "1");
  switcher.join();
  // The cancel's own Cookie header was built after the switch reply was merged.
  EXPECT_THAT(header_values(last_request("/api/orders/cancel"), "Cookie"),
              ::testing::Contains(HasSubstr("AFTER_SWITCH=1")));
}

TEST_F(LookupTest, TheMarketDataSubscriptionWaitsForNoOtherAnswer) {
  // The instrument subscription answered late: the market data, which brings the quote, is at
  // the server long before, on the kept connection; the call returns once both are answered.
  fake().rule({{"path", "/api/instruments/subscribeInstrumentSymbols"}, {"delay_ms", 400}, {"status", 200}, {"body", "{}"}});
  auto handle = make();
  std::set<int> kept;  // the connection the login left open
  // Taken before the subscription, so the set holds just the connections the requests so far have
  // used.
  for (const auto& r : fake().requests()) kept.insert(r.at("conn").get<int>());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle->subscribe_quotes({"AAPL"}).has_value());
  auto took = std::chrono::steady_clock::now() - started;
  auto market = last_request("/api/marketdata");
  // Subtracts the steady clock's start from the server's stamp. This works only while the fake
  // stamps arrivals with the same clock on the same machine.
  auto at_server = std::chrono::nanoseconds(market.at("received_ns").get<std::int64_t>()) - started.time_since_epoch();
  // Half of the 400 ms the other answer is held back, so a request that waited for that answer
  // could not meet this bound.
  EXPECT_LT(at_server, 200ms);
  EXPECT_TRUE(kept.contains(market.at("conn").get<int>())) << market.at("conn");
  EXPECT_EQ(fake().requests_to("/api/instruments/subscribeInstrumentSymbols").size(), 1u);
  EXPECT_GE(took, 400ms);
}

TEST_F(LookupTest, QuotesAndHistoryAlwaysSucceed) {
  auto handle = make();
  ASSERT_TRUE(handle->subscribe_quotes({"AAPL", "MSFT"}).has_value());
  EXPECT_EQ(last_request("/api/instruments/subscribeInstrumentSymbols").at("body"), R"({"instruments":["AAPL","MSFT"]})");
  EXPECT_EQ(last_request("/api/instruments/subscribeInstrumentSymbols").at("method"), "PUT");
  EXPECT_EQ(last_request("/api/marketdata").at("body"), R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})");
  // An empty list is not skipped: both requests go out with empty arrays.
  ASSERT_TRUE(handle->subscribe_quotes({}).has_value());
  EXPECT_EQ(last_request("/api/instruments/subscribeInstrumentSymbols").at("body"), R"({"instruments":[]})");
  EXPECT_EQ(last_request("/api/marketdata").at("body"), R"({"symbolsToAdd":[],"symbolsToRemove":[]})");

  ASSERT_TRUE(handle->request_order_history(-5, 1700000000000).has_value());
  auto history = last_request("/api/orders/historyToOrders");
  EXPECT_EQ(history.at("method"), "POST");
  // The times go into the query as given, a negative one included, and the POST itself has no
  // body.
  EXPECT_EQ(history.at("raw_path"), "/api/orders/historyToOrders?from=-5&to=1700000000000");
  EXPECT_EQ(history.at("body"), "");

  // With debug off nothing is printed, whatever happens.
  fake().rule({{"path", "/api/instruments/subscribeInstrumentSymbols"}, {"status", 500}});
  fake().rule({{"path", "/api/marketdata"}, {"action", "drop"}});
  fake().rule({{"path", "/api/orders/historyToOrders"}, {"status", 503}});
  ::testing::internal::CaptureStderr();
  // One subscription request gets status 500 and the other loses its connection, yet the call
  // reports success.
  EXPECT_TRUE(handle->subscribe_quotes({"AAPL"}).has_value());
  EXPECT_TRUE(handle->request_order_history(0, 1).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Two subscriptions above and the dropped one make three, so the dropped request was not sent a
  // second time.
  EXPECT_EQ(fake().requests_to("/api/marketdata").size(), 3u);
}

}  // namespace
}  // namespace larkspan_core::dxtrade
