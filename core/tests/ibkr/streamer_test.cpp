#include "ibkr/streamer.h"

#include <gtest/gtest.h>

#include "adapter_support.h"

namespace larkspan_core::ibkr {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kExitLines = {"[ibkr] position polling thread exited",
                                             "[ibkr] order stream thread exited", "[ibkr] P&L stream thread exited"};

class StreamerTest : public AdapterTest {
 protected:
  explicit StreamerTest(int sv = 200) : AdapterTest(sv) {}

  // Connects and starts the streamer.
  void start() {
    s = session();
    pnl_request = last("92");
    started = Clock::now();
    auto stream = BrokerStreamer::start(std::move(s.streamer));
    if (!stream) throw std::runtime_error(stream.error().text());
    events.emplace(std::move(stream->events));
  }
  // The next event within the time, skipping the position polls unless asked for.
  std::optional<BrokerEvent> next(std::chrono::milliseconds within = 3s, bool positions_too = false) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto got = events->receive_for(left);
      if (got.status != RecvStatus::Received) return std::nullopt;
      if (positions_too || !std::holds_alternative<event::Positions>(*got.value)) return std::move(got.value);
    }
  }
  template <class E>
  E next_of(std::chrono::milliseconds within = 3s) {
    auto e = next(within, std::is_same_v<E, event::Positions>);
    if (!e || !std::holds_alternative<E>(*e)) throw std::runtime_error("not the event expected");
    return std::get<E>(std::move(*e));
  }
  // Disconnects and waits until every thread has let go of the queue.
  void finish() {
    s.handle->disconnect();
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline)
      if (events->receive_for(100ms).status == RecvStatus::Closed) return;
    ADD_FAILURE() << "the adapter's threads did not end";
  }
  void TearDown() override {
    if (events) finish();
  }
  void push(Script script) { fake.push(std::move(script)); }
  // A P&L update for the subscription opened by connect.
  Fields pnl_reply(const std::string& daily, const std::string& unrealized, const std::string& realized) {
    return pnl(sv(), pnl_request[1], daily, unrealized, realized);
  }

  BrokerSession s;
  Fields pnl_request;
  std::optional<EventReceiver> events;
  Clock::time_point started;
};

TEST_F(StreamerTest, FirstPositionsComeAfterThePeriod) {
  timings.poll_step = 40ms;  // a period of 200 ms
  fake.on("61", Script{position("DU111", 1, "A", "3", "1"), Fields{"62", "1"}});
  start();
  auto early = events->receive_for(100ms);
  EXPECT_EQ(early.status, RecvStatus::TimedOut) << "nothing is sent at the start";
  auto first = next_of<event::Positions>();
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_EQ(first.account_id, "DU111");
  ASSERT_EQ(first.positions.size(), 1u);
  EXPECT_EQ(first.positions[0].quantity, 3);
  // Unanswered polls still send a list, an empty one.
  fake.on("61", Script{Fields{"62", "1"}});
  for (int i = 0; i < 3; ++i)
    if (auto again = next_of<event::Positions>(); again.positions.empty()) return;
  ADD_FAILURE() << "the later polls did not come";
}

TEST_F(StreamerTest, ShutdownIsSeenWithinAStep) {
  timings.poll_step = 100ms;  // a period of 500 ms
  start();
  StderrCapture err;
  const auto asked = Clock::now();
  s.handle->disconnect();
  for (const auto& line : kExitLines) EXPECT_TRUE(err.wait_for_line(line)) << line;
  EXPECT_LT(Clock::now() - asked, 400ms) << "the polling thread waited for its whole period";
  auto rest = events->receive_for(2s);
  EXPECT_EQ(rest.status, RecvStatus::Closed) << "no poll after the shutdown";
  events.reset();
}

TEST_F(StreamerTest, OneRowAndTwoStatusesGiveThreeEvents) {
  timings.poll_steps = 1000;  // no position polls in the way
  start();
  const int v = sv();
  OpenOrderSpec row;  // order 7, Submitted
  push({order_status(v, 99, "PreSubmitted", "0", "5"),                   // no row yet: nothing
        Fields{"11", "-1", "7", "x"},                                     // an execution report: ignored
        err_msg(v, 7, 399, "Order message: warning"),  // a notice: ignored
        open_order(v, row), order_status(v, 7, "Submitted", "0", "100"),
        order_status(v, 7, "Filled", "100", "0", "150.2")});
  std::vector<Order> got;
  for (int i = 0; i < 3; ++i) {
    auto e = next_of<event::Orders>();
    EXPECT_EQ(e.account_id, "DU111");
    ASSERT_EQ(e.orders.size(), 1u);
    got.push_back(e.orders[0]);
  }
  EXPECT_EQ(got[0].status, "WORKING");
  EXPECT_FALSE(got[0].filled_quantity);
  EXPECT_EQ(got[1].remaining_quantity, 100);
  EXPECT_EQ(got[2].status, "FILLED");
  EXPECT_EQ(got[2].average_price, 150.2);
  EXPECT_EQ(got[2].limit_price, 150.25) << "rebuilt from the stored row";

  // The row of 99 comes later: its stored status comes with it. An order of
  // another account carries that account.
  OpenOrderSpec late;
  late.order_id = "99";
  late.account = "DU222";
  push({open_order(v, late)});
  auto e = next_of<event::Orders>();
  EXPECT_EQ(e.account_id, "DU222");
  EXPECT_EQ(e.orders[0].account, "DU222");
  EXPECT_EQ(e.orders[0].status, "PENDING");
  EXPECT_EQ(e.orders[0].remaining_quantity, 5);
  EXPECT_FALSE(next(100ms)) << "nothing else";
}

TEST_F(StreamerTest, ProfitAndLossJoinsTheSummary) {
  timings.poll_steps = 1000;
  fake.on("62", [](const Fields& r) {
    auto row = [&](const char* tag, const char* value) { return Fields{"63", "1", r[2], "DU111", tag, value, "USD"}; };
    return Script{row("NetLiquidation", "1000"), row("BuyingPower", "4000"), row("UnrealizedPnL", "999"),
                  row("RealizedPnL", "888"), Fields{"64", "1", r[2]}};
  });
  start();
  const std::string kUnset = "1.7976931348623157E308";
  struct Row {
    std::string daily, unrealized, realized;
    std::optional<double> open_pl, day_closed_pl;
  } rows[] = {
      {"12.5", "100", "-3", 100, -3},
      {"1", kUnset, kUnset, std::nullopt, 0.0},  // never the summary's figures
  };
  for (const auto& r : rows) {
    push({pnl_reply(r.daily, r.unrealized, r.realized)});
    auto e = next_of<event::AccountMetrics>();
    EXPECT_EQ(e.account_id, "DU111");
    AccountMetrics want;
    want.net_liquidation = 1000;
    want.stock_buying_power = 4000;
    want.open_pl = r.open_pl;
    want.day_closed_pl = r.day_closed_pl;
    want.day_net_pl = std::stod(r.daily);
    EXPECT_EQ(e.metrics, want);
  }
}

TEST_F(StreamerTest, EachThreadEndsAtItsNextSendOnceThePumpIsGone) {
  timings.poll_step = 30ms;
  start();
  StderrCapture err;
  events.reset();  // the pump ends
  push({open_order(sv(), OpenOrderSpec{}), pnl_reply("1", "2", "3")});
  for (const auto& line : kExitLines) EXPECT_TRUE(err.wait_for_line(line)) << line;
  // The P&L thread's end released its subscription.
  EXPECT_EQ(last("93"), (Fields{"93", pnl_request[1]}));
  s.handle->disconnect();
}

// Switching the account moves the state, the P&L subscription and the labels to it.
TEST_F(StreamerTest, SwitchAccountIsAnnouncedAndFollowed) {
  timings.poll_step = 20ms;
  fake.on("61", Script{position("DU111", 1, "A", "1", "1"), position("DU222", 2, "B", "2", "2"), Fields{"62", "1"}});
  fake.on("62", [](const Fields& r) {
    return Script{Fields{"63", "1", r[2], "DU111", "NetLiquidation", "111", "USD"},
                  Fields{"63", "1", r[2], "DU222", "NetLiquidation", "222", "USD"}, Fields{"64", "1", r[2]}};
  });
  start();
  AppState state = s.state;
  ASSERT_TRUE(s.handle->switch_account("DU222"));
  auto switched = next_of<event::AccountSwitched>();
  EXPECT_EQ(switched.account_id, "DU222");
  state.apply(switched);
  EXPECT_EQ(state.current_account->id, "DU222");

  // The old account's subscription is cancelled and one for the new opened.
  EXPECT_EQ(last("93"), (Fields{"93", pnl_request[1]}));
  Fields moved = last("92", 2);
  EXPECT_EQ(moved[2], "DU222");
  push({pnl(sv(), moved[1], "5", "6", "7")});
  auto metrics = next_of<event::AccountMetrics>();
  EXPECT_EQ(metrics.account_id, "DU222");
  EXPECT_EQ(metrics.metrics.net_liquidation, 222);

  // Positions follow the current account; an order keeps its own.
  for (;;) {
    auto p = next_of<event::Positions>();
    if (p.account_id == "DU111") continue;  // a poll from before the switch
    EXPECT_EQ(p.account_id, "DU222");
    ASSERT_EQ(p.positions.size(), 1u);
    EXPECT_EQ(p.positions[0].symbol, "B");
    break;
  }
  push({open_order(sv(), OpenOrderSpec{})});
  auto orders = next_of<event::Orders>();
  EXPECT_EQ(orders.account_id, "DU111");
  EXPECT_FALSE(state.apply(orders)) << "another account's order is not shown";
  EXPECT_TRUE(state.orders.empty());
}

// The whole road of one order, with the events folded into a state as the
// back end's pump does.
TEST_F(StreamerTest, TradesAPaperAccountThroughTheState) {
  timings.poll_steps = 1000;
  fake.on("61", Script{position("DU111", 265598, "AAPL", "10", "100"), Fields{"62", "1"}});
  fake.on("3", accept_order);
  fake.on("4", [](const Fields& r) { return Script{order_status(200, std::stoi(r[1]), "Cancelled", "0", "5")}; });
  start();
  AppState state = s.state;
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].cost, 1000);

  OrderRequest buy{.symbol = "AAPL", .side = "BUY", .order_type = "LIMIT", .quantity = 5, .limit_price = 99.5,
                   .tif = "DAY"};
  EXPECT_EQ(s.handle->place_order(buy), "Order 1 submitted");
  EXPECT_TRUE(state.apply(next_of<event::Orders>()));
  EXPECT_TRUE(state.apply(next_of<event::Orders>()));
  ASSERT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.orders[0].status, "WORKING");
  EXPECT_EQ(state.orders[0].limit_price, 99.5);
  EXPECT_EQ(state.orders[0].remaining_quantity, 5);

  EXPECT_EQ(s.handle->cancel_order("DU111", *state.orders[0].order_chain_id), "Order 1 cancelled");
  EXPECT_TRUE(state.apply(next_of<event::Orders>()));
  EXPECT_EQ(state.orders[0].status, "CANCELLED");

  push({pnl_reply("-4", "20", "1.5")});
  EXPECT_TRUE(state.apply(next_of<event::AccountMetrics>()));
  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->day_net_pl, -4);
  EXPECT_EQ(state.metrics->open_pl, 20);
  EXPECT_EQ(state.metrics->day_closed_pl, 1.5);
}

}  // namespace
}  // namespace larkspan_core::ibkr
