/*
 * Checks the last step of the path, in which a decoded message is consumed by into_broker_events
 * and becomes zero or more BrokerEvents. A table covers the message kinds one by one, a second
 * test covers unhandled messages, and a third runs a raw frame through parsing and mapping
 * together. Table results are compared as the texts that to_diag gives, and stderr is captured so
 * that unexpected output fails a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/frame.h"
#include "dxtrade/messages.h"
#include "test_support.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using Msg = DxTradeMessage;
using namespace testing_support;

// Turns events into text in their order, so comparing two results checks count, order and content
// at once. Two events count as equal when to_diag prints them alike.
std::vector<std::string> diag_of(const std::vector<BrokerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(to_diag(e));
  return out;
}

PriceQuote quote(std::string symbol, double last) { return PriceQuote{std::move(symbol), {}, {}, last, {}}; }

// Only the id varies, so in a list of locates the id alone shows order and which account each one
// was paired with.
ShortLocateRequest locate(std::string id) {
  return ShortLocateRequest{std::move(id), "GME", 100, "D", ShortLocateStatus::Quoted, {}, "2023-11-14T22:13:20Z"};
}

TEST(EventMapping, EachMessageGivesItsEventsInOrder) {
  struct Case {
    const char* name;
    Msg message;
    std::vector<BrokerEvent> want;
  };
  Order order;
  order.order_id = "7";
  AccountMetrics metrics;
  metrics.equity = 5.0;
  Instrument instrument;
  instrument.symbol = "AAPL";
  // The mapping turns wire ids into text: 42 becomes "42" and null becomes an empty string. The
  // empty asset list must stay an empty list and not turn into an absent one.
  const DxTradeAccount wire42{42, "C", true, {}, std::vector<std::string>{}, "USD"};
  const DxTradeAccount wire_null{nullptr, {}, {}, {}, {}, {}};
  // Orders, positions and accounts travel as one event per message, so an empty list still gives
  // an event, which tells a listener that nothing is left. Quotes, trades, summaries and locate
  // orders give one event per element, so an empty list gives none. Each locate order keeps its
  // own account, even an empty one.
  Case cases[] = {
      {"accounts, none", {Msg::Accounts{}}, {event::Accounts{}}},
      {"accounts",
       {Msg::Accounts{wire42, {wire_null, DxTradeAccount{"ABC", {}, false, "CASH", {}, {}}}}},
       {event::Accounts{Account{"42", "C", true, {}, std::vector<std::string>{}, "USD"},
                        {Account{"", {}, {}, {}, {}, {}}, Account{"ABC", {}, false, "CASH", {}, {}}}}}},
      {"switched", {Msg::AccountSwitched{"A2"}}, {event::AccountSwitched{"A2"}}},
      {"metrics", {Msg::AccountMetrics{"A1", metrics}}, {event::AccountMetrics{"A1", metrics}}},
      {"orders, empty", {Msg::Orders{"A1", {}}}, {event::Orders{"A1", {}}}},
      {"orders", {Msg::Orders{"", {order, order}}}, {event::Orders{"", {order, order}}}},
      {"positions, empty", {Msg::Positions{"A1", {}}}, {event::Positions{"A1", {}}}},
      {"instruments", {Msg::Instruments{{instrument}}}, {event::Instruments{{instrument}}}},
      {"quotes",
       {Msg::Quotes{{quote("A", 1), quote("B", 2), quote("C", 3)}}},
       {event::PriceUpdate{quote("A", 1)}, event::PriceUpdate{quote("B", 2)}, event::PriceUpdate{quote("C", 3)}}},
      {"quotes, empty", {Msg::Quotes{}}, {}},
      {"trades", {Msg::Trades{{quote("T", 4)}}}, {event::PriceUpdate{quote("T", 4)}}},
      {"summaries", {Msg::Summaries{{quote("S", 5)}}}, {event::PriceUpdate{quote("S", 5)}}},
      {"summaries, empty", {Msg::Summaries{}}, {}},
      {"destinations", {Msg::ShortLocateDestinations{{"B", "A"}, "ACC1"}},
       {event::ShortLocateDestinations{{"B", "A"}, "ACC1"}}},
      {"locate update", {Msg::ShortLocateUpdate{locate("L1"), "ACC1"}}, {event::ShortLocateUpdate{locate("L1"), "ACC1"}}},
      {"locate orders, each of its account",
       {Msg::ShortLocateOrders{{{locate("1"), "LIVE1"}, {locate("2"), ""}}}},
       {event::ShortLocateUpdate{locate("1"), "LIVE1"}, event::ShortLocateUpdate{locate("2"), ""}}},
      {"locate orders, empty", {Msg::ShortLocateOrders{}}, {}},
      {"routes", {Msg::DefaultRoutes{{{"A1", {{"STOCK", "R"}}}}}}, {event::DefaultRoutes{{{"A1", {{"STOCK", "R"}}}}}}},
      {"settings", {Msg::UserSettings{{{"k", "v"}}}}, {event::UserSettings{{{"k", "v"}}}}},
      {"rejection", {Msg::OrderRejection{"C1", "AAPL", "No"}}, {event::OrderRejection{"C1", "AAPL", "No"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BrokerEvent> got;
    // The message is moved from, so a case can be mapped once only; this is why the loop takes the
    // cases by non-const reference.
    auto lines = stderr_lines([&] { got = std::move(c.message).into_broker_events(); });
    EXPECT_EQ(diag_of(got), diag_of(c.want));
    EXPECT_TRUE(lines.empty());
  }
}

TEST(EventMapping, UnhandledGivesNoEventAndOneDebugLine) {
  // The keys go in as b, a and are printed as a, b, because the json type keeps object keys
  // sorted.
  Msg m{Msg::Unhandled{"NEWS", json{{"b", 1}, {"a", {1.5, nullptr}}}}};
  std::vector<BrokerEvent> got;
  auto lines = stderr_lines([&] { got = std::move(m).into_broker_events(); });
  EXPECT_TRUE(got.empty());
  expect_lines(lines, {R"([ws] Unhandled message type=NEWS body={"a":[1.5,null],"b":1})"});
}

TEST(EventMapping, FromFrameTextToEvents) {
  // The first envelope is 81 characters long, so the leading 99 does not end on a message boundary
  // and the frame is split at the bars instead.
  const std::string frame = R"(99|{"type":"QUOTE","body":[{"symbol":"AAPL","bid":1.5,"ask":1.52,"markPrice":1.51}]})"
                            R"(|{"type":"ORDERS","accountId":123,"body":[{"orderId":9,"quantity":-1}]}|)";
  std::vector<BrokerEvent> events;
  // Parsing prints debug lines; capturing them keeps them out of the test output, and they are not
  // checked here.
  stderr_lines([&] {
    for (auto& m : parse_atmosphere_frame(frame, fixed_now).messages)
      for (auto& e : std::move(m).into_broker_events()) events.push_back(std::move(e));
  });
  // Guards the indexing below: one quote and one ORDERS message give exactly two events, in frame
  // order.
  ASSERT_EQ(events.size(), 2u);
  auto* price = std::get_if<event::PriceUpdate>(&events[0]);
  ASSERT_NE(price, nullptr);
  // With no other last price in the body, markPrice fills that field.
  EXPECT_EQ(price->quote, (PriceQuote{"AAPL", 1.5, 1.52, 1.51, {}}));
  auto* orders = std::get_if<event::Orders>(&events[1]);
  ASSERT_NE(orders, nullptr);
  EXPECT_EQ(orders->account_id, "123");
  ASSERT_EQ(orders->orders.size(), 1u);
  // The numeric envelope id 123 becomes text and is copied into the order, which had no account of
  // its own. The side below likewise comes from the quantity -1.
  EXPECT_EQ(orders->orders[0].account, "123");
  EXPECT_EQ(orders->orders[0].side, "SELL");
  EXPECT_EQ(orders->orders[0].order_id, "9");
}

}  // namespace
}  // namespace larkspan_core::dxtrade
