#include "ibkr/streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "adapter_support.h"

namespace larkspan_core::ibkr {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kExitLines = {"[ibkr] position polling thread exited",
                                             "[ibkr] order stream thread exited", "[ibkr] P&L stream thread exited"};

const Order* find_order(const AppState& state, const std::string& id) {
  for (const auto& o : state.orders)
    if (o.order_id == id) return &o;
  return nullptr;
}
std::string status_of(const AppState& state, const std::string& id) {
  const Order* o = find_order(state, id);
  return o ? o->status.value_or("(none)") : "(no order)";
}
std::vector<std::string> order_ids(const AppState& state) {
  std::vector<std::string> out;
  for (const auto& o : state.orders) out.push_back(o.order_id.value_or("?"));
  return out;
}
OrderRequest market(std::string symbol) {
  return OrderRequest{.symbol = std::move(symbol), .side = OrderSide::Buy, .order_type = OrderType::Market, .quantity = 5};
}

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
  // Folds every event into `state` as the pump does, until `done` holds.
  bool fold_until(AppState& state, const std::function<bool(const AppState&)>& done,
                  std::chrono::milliseconds within = 3s) {
    const auto deadline = Clock::now() + within;
    while (!done(state)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      auto got = events->receive_for(left);
      if (got.status != RecvStatus::Received) return false;
      state.apply(std::move(*got.value));
    }
    return true;
  }
  // Every event until the queue closes (nothing read after the time).
  std::vector<BrokerEvent> until_closed(std::chrono::milliseconds within = 5s) {
    std::vector<BrokerEvent> out;
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      auto got = events->receive_for(50ms);
      if (got.status == RecvStatus::Closed) return out;
      if (got.status == RecvStatus::Received) out.push_back(std::move(*got.value));
    }
    ADD_FAILURE() << "the queue did not close";
    return out;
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
  // A poll that finds no positions sends an empty list.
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

// Every state of an order goes out, however close together TWS sends them.
TEST_F(StreamerTest, OneRowAndTwoStatusesGiveThreeEvents) {
  timings.poll_steps = 1000;  // no position polls in the way
  start();
  const int v = sv();
  OpenOrderSpec row;  // order 7, Submitted
  push({order_status(v, 99, "PreSubmitted", "0", "5"),  // no row yet: nothing
        Fields{"11", "-1", "7", "x"},                    // an execution report: ignored
        err_msg(v, 7, 399, "Order message: warning"),    // a warning: ignored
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
  AppState state = s.state;

  // The row of 99 comes later: its stored status comes with it. An order of
  // another account carries that account, in that account's list.
  OpenOrderSpec late;
  late.order_id = "99";
  late.account = "DU222";
  push({open_order(v, late)});
  auto e = next_of<event::Orders>();
  EXPECT_EQ(e.account_id, "DU222");
  ASSERT_EQ(e.orders.size(), 1u);
  EXPECT_EQ(e.orders[0].account, "DU222");
  EXPECT_EQ(e.orders[0].status, "PENDING");
  EXPECT_EQ(e.orders[0].remaining_quantity, 5);
  EXPECT_FALSE(state.apply(e)) << "another account's list is not shown";
  EXPECT_FALSE(next(100ms)) << "nothing else";
}

TEST_F(StreamerTest, ProfitAndLossJoinsTheSummary) {
  timings.poll_steps = 1000;
  auto asked = std::make_shared<int>(0);
  fake.on("62", [asked](const Fields& r) {
    // From the fifth request on (the connect's, then one per update), TWS refuses.
    if (++*asked > 4) return Script{err_msg(200, std::stoi(r[2]), 322, "Maximum number of account summary requests exceeded")};
    auto row = [&](const char* tag, const char* value) { return Fields{"63", "1", r[2], "DU111", tag, value, "USD"}; };
    return Script{row("NetLiquidation", "1000"), row("BuyingPower", "4000"), row("UnrealizedPnL", "999"),
                  row("RealizedPnL", "888"), Fields{"64", "1", r[2]}};
  });
  start();
  const std::string kUnset = "1.7976931348623157E308";
  struct Row {
    std::string daily, unrealized, realized;
    std::optional<double> open_pl, day_closed_pl, day_net_pl;
  } rows[] = {
      {"12.5", "100", "-3", 100, -3, 12.5},
      // TWS's unset figures are unknown, never 0 and never the summary's figures.
      {"1", kUnset, kUnset, std::nullopt, std::nullopt, 1},
      {kUnset, "5", "6", 5, 6, std::nullopt},
      {"2", "3", "4", 3, 4, 2},  // the summary fails: its last figures stay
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
    want.day_net_pl = r.day_net_pl;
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

// A switch to an account the login does not manage is refused and changes
// nothing, with the streamer running: no switch is announced, no P&L is asked
// for another account, orders and positions stay with the current account.
TEST_F(StreamerTest, SwitchToAnAccountThisLoginDoesNotManageIsRefused) {
  timings.poll_step = 10ms;
  fake.on("61", Script{position("DU111", 1, "A", "1", "1"), position("DU222", 2, "B", "2", "2"), Fields{"62", "1"}});
  start();
  for (std::string id : {"DU999", "du222", ""}) {
    auto r = s.handle->switch_account(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(),
              "config error: Account " + id + " is not among the accounts managed by this login (DU111, DU222)");
  }
  // The P&L thread looks at the account every 10 ms, the polls every 50 ms.
  EXPECT_FALSE(fake.wait_for("92", 2, 300ms)) << "P&L asked for " << last("92", 2)[2];
  for (int polls = 0; polls < 3;) {
    auto e = next(3s, true);
    ASSERT_TRUE(e);
    ASSERT_FALSE(std::holds_alternative<event::AccountSwitched>(*e))
        << std::get<event::AccountSwitched>(*e).account_id;
    if (auto* p = std::get_if<event::Positions>(&*e)) {
      EXPECT_EQ(p->account_id, "DU111");
      ++polls;
    }
  }
  ASSERT_TRUE(s.handle->place_order(market("AAPL")));
  EXPECT_EQ(last("3")[23], "DU111");

  // A managed account is taken, and that is seen.
  ASSERT_TRUE(s.handle->switch_account("DU222"));
  EXPECT_EQ(next_of<event::AccountSwitched>().account_id, "DU222");
  EXPECT_EQ(last("92", 2)[2], "DU222");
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

  OrderRequest buy{.symbol = "AAPL", .side = OrderSide::Buy, .order_type = OrderType::Limit, .quantity = 5,
                   .limit_price = 99.5};
  EXPECT_EQ(s.handle->place_order(buy), "Order 1 submitted");
  ASSERT_TRUE(fold_until(state, [](const AppState& st) { return status_of(st, "1") == "WORKING"; }));
  ASSERT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.orders[0].limit_price, 99.5);
  EXPECT_EQ(state.orders[0].remaining_quantity, 5);

  EXPECT_EQ(s.handle->cancel_order("DU111", *state.orders[0].order_chain_id), "Order 1 cancelled");
  EXPECT_TRUE(fold_until(state, [](const AppState& st) { return status_of(st, "1") == "CANCELLED"; }));

  push({pnl_reply("-4", "20", "1.5")});
  EXPECT_TRUE(state.apply(next_of<event::AccountMetrics>()));
  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->day_net_pl, -4);
  EXPECT_EQ(state.metrics->open_pl, 20);
  EXPECT_EQ(state.metrics->day_closed_pl, 1.5);
}

// The list a refresh applies is the list the stream sends: get_orders folds
// TWS's open orders into the orders the stream knows and answers the
// account's whole list, so orders TWS no longer lists as open (filled,
// cancelled) neither vanish at a refresh nor come back at the next update.
TEST_F(StreamerTest, GetOrdersAnswersTheListTheStreamSends) {
  timings.poll_steps = 1000;
  fake.on("16", Script{open_order(sv(), OpenOrderSpec{}), Fields{"53", "1"}});  // order 7, working
  fake.on("3", accept_order);
  fake.on("4", [](const Fields& r) { return Script{order_status(200, std::stoi(r[1]), "Cancelled", "0", "5")}; });
  start();
  AppState state = s.state;
  for (const char* symbol : {"A", "B"}) ASSERT_TRUE(s.handle->place_order(market(symbol)));
  ASSERT_TRUE(fold_until(state, [](const AppState& st) {
    return status_of(st, "1") == "WORKING" && status_of(st, "2") == "WORKING";
  }));
  push({order_status(sv(), 1, "Filled", "5", "0", "10.5")});
  ASSERT_EQ(s.handle->cancel_order("DU111", "2"), "Order 2 cancelled");
  ASSERT_TRUE(fold_until(state, [](const AppState& st) {
    return status_of(st, "1") == "FILLED" && status_of(st, "2") == "CANCELLED";
  }));

  // TWS lists the orders still open: 7, and 9, placed meanwhile by another
  // client; 8 is another account's.
  OpenOrderSpec elsewhere, theirs;
  elsewhere.order_id = "9";
  theirs.order_id = "8";
  theirs.account = "DU222";
  fake.on("16", Script{open_order(sv(), OpenOrderSpec{}), open_order(sv(), theirs), open_order(sv(), elsewhere),
                       Fields{"53", "1"}});
  auto refreshed = s.handle->get_orders();
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  const std::vector<std::string> all = {"7", "1", "2", "9"};
  EXPECT_TRUE(state.apply(event::Orders{"DU111", *refreshed}));  // as the refresh does
  EXPECT_EQ(order_ids(state), all);
  EXPECT_EQ(status_of(state, "1"), "FILLED");
  EXPECT_EQ(status_of(state, "2"), "CANCELLED");
  ASSERT_TRUE(find_order(state, "1"));
  EXPECT_EQ(find_order(state, "1")->average_price, 10.5);

  // The stream's lists from now on keep the filled and cancelled orders (one
  // it built from TWS's reply before get_orders folded 9 in may still come
  // without 9), and a refresh answers what the stream sent last.
  push({order_status(sv(), 9, "Submitted", "0", "100")});
  const std::vector<std::string> before_9(all.begin(), all.end() - 1);
  for (;;) {
    auto e = next_of<event::Orders>();
    if (e.account_id != "DU111") continue;
    std::vector<std::string> ids;
    for (const auto& o : e.orders) ids.push_back(o.order_id.value_or("?"));
    EXPECT_TRUE(ids == all || ids == before_9) << ::testing::PrintToString(ids);
    if (ids.size() == all.size() && e.orders.back().remaining_quantity == 100) {
      EXPECT_EQ(s.handle->get_orders().value(), e.orders);
      break;
    }
  }
}

// The order stream at each server version its messages were tried at: their
// layouts differ from one to the next.
class StreamerVersionTest : public StreamerTest, public ::testing::WithParamInterface<int> {
 protected:
  StreamerVersionTest() : StreamerTest(GetParam()) {}
  // TWS takes every order, answering in this version's layouts.
  Responder accepting() const {
    return [v = sv()](const Fields& r) { return accept_order_at(v, r); };
  }
};

INSTANTIATE_TEST_SUITE_P(ServerVersions, StreamerVersionTest, ::testing::Values(176, 188, 200));

// Each update sends the account's whole list: the snapshot's orders and every
// new one stay, an update changes only its own row.
TEST_P(StreamerVersionTest, OrderUpdatesKeepTheWholeList) {
  timings.poll_steps = 1000;
  fake.on("16", Script{open_order(sv(), OpenOrderSpec{}), Fields{"53", "1"}});  // order 7, working
  fake.on("3", accepting());
  start();
  AppState state = s.state;
  ASSERT_EQ(order_ids(state), std::vector<std::string>{"7"});
  for (const char* symbol : {"A", "B", "C"}) ASSERT_TRUE(s.handle->place_order(market(symbol)));
  const std::vector<std::string> all = {"7", "1", "2", "3"};
  ASSERT_TRUE(fold_until(state, [&](const AppState& st) {
    return order_ids(st) == all && status_of(st, "3") == "WORKING";
  })) << ::testing::PrintToString(order_ids(state));

  push({order_status(sv(), 2, "Filled", "5", "0", "10.5")});
  ASSERT_TRUE(fold_until(state, [](const AppState& st) { return status_of(st, "2") == "FILLED"; }));
  EXPECT_EQ(order_ids(state), all);
  EXPECT_EQ(status_of(state, "7"), "WORKING");
  EXPECT_EQ(find_order(state, "2")->average_price, 10.5);
}

// What TWS says about an order decides what the trader sees of it: a rejection
// (201 at any time; TWS's errors below 10000, such as 110 or 200, answering the
// placing, before TWS took the order) with TWS's text, a cancel notice (202) as cancelled; warnings, before
// TWS took the order or after, and errors about a request on a working order
// change nothing.
TEST_P(StreamerVersionTest, TwsNoticesDecideAnOrdersOutcome) {
  timings.poll_steps = 1000;
  const int v = sv();
  const std::string kNoPermission = "Order rejected - reason:No trading permissions for this exchange";
  const std::string kTick = "The price does not conform to the minimum price variation for this contract.";
  const std::string kNoContract = "No security definition has been found for the request";
  fake.on("3", [&, accept = accepting()](const Fields& r) -> Script {
    const int id = std::stoi(r[1]);
    if (r[3] == "REJ") return {err_msg(v, id, 201, kNoPermission)};
    if (r[3] == "TICK") return {err_msg(v, id, 110, kTick)};
    if (r[3] == "NOSEC") return {err_msg(v, id, 200, kNoContract)};
    Script taken = accept(r);
    if (r[3] == "WARN")  // order presets TWS applied, before its first row
      taken.insert(taken.begin(), err_msg(v, id, 10349, "Order TIF was set to DAY based on order preset."));
    return taken;
  });
  start();
  AppState state = s.state;
  ASSERT_EQ(s.handle->place_order(market("REJ")), "Order 1 submitted");
  ASSERT_TRUE(fold_until(state, [](const AppState& st) { return find_order(st, "1"); }));
  const Order* rejected = find_order(state, "1");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, "REJECTED");
  EXPECT_EQ(rejected->reject_reason, kNoPermission);
  EXPECT_EQ(rejected->instrument, "REJ");
  EXPECT_EQ(rejected->account, "DU111");
  EXPECT_EQ(rejected->quantity, 5);
  // The rejection itself follows, for the state to fold.
  auto rejection = next_of<event::OrderRejection>();
  EXPECT_EQ(rejection.order_code, "1");
  EXPECT_EQ(rejection.symbol, "REJ");
  EXPECT_EQ(rejection.reason, kNoPermission);
  EXPECT_TRUE(state.apply(rejection));

  ASSERT_EQ(s.handle->place_order(market("TICK")), "Order 2 submitted");
  ASSERT_EQ(s.handle->place_order(market("AAPL")), "Order 3 submitted");
  ASSERT_TRUE(fold_until(state, [](const AppState& st) {
    return status_of(st, "2") == "REJECTED" && status_of(st, "3") == "WORKING";
  }));
  EXPECT_EQ(find_order(state, "2")->reject_reason, kTick);

  // A warning and a refused cancel leave the working order as it is; then the
  // exchange rejects it.
  push({err_msg(v, 3, 399, "Order Message: Warning: your order will not be placed at the exchange until"),
        err_msg(v, 3, 161, "Cancel attempted when order is not in a cancellable state."),
        err_msg(v, 3, 201, kNoPermission)});
  ASSERT_TRUE(fold_until(state, [](const AppState& st) { return status_of(st, "3") == "REJECTED"; }));
  EXPECT_EQ(find_order(state, "3")->reject_reason, kNoPermission);

  ASSERT_EQ(s.handle->place_order(market("AAPL")), "Order 4 submitted");
  ASSERT_TRUE(fold_until(state, [](const AppState& st) { return status_of(st, "4") == "WORKING"; }));
  push({err_msg(v, 4, 202, "Order Canceled - reason:")});
  ASSERT_TRUE(fold_until(state, [](const AppState& st) { return status_of(st, "4") == "CANCELLED"; }));
  EXPECT_FALSE(find_order(state, "4")->reject_reason);

  ASSERT_EQ(s.handle->place_order(market("WARN")), "Order 5 submitted");
  ASSERT_TRUE(fold_until(state, [](const AppState& st) { return status_of(st, "5") == "WORKING"; }))
      << status_of(state, "5");
  push({err_msg(v, 5, 404, "Shares for this order are not immediately available for short sale."),
        order_status(v, 5, "Submitted", "1", "4", "10")});
  ASSERT_TRUE(fold_until(state, [](const AppState& st) {
    const Order* o = find_order(st, "5");
    return o && o->remaining_quantity == 4;
  }));
  EXPECT_EQ(status_of(state, "5"), "WORKING");
  EXPECT_FALSE(find_order(state, "5")->reject_reason);

  ASSERT_EQ(s.handle->place_order(market("NOSEC")), "Order 6 submitted");
  ASSERT_TRUE(fold_until(state, [](const AppState& st) { return status_of(st, "6") == "REJECTED"; }));
  EXPECT_EQ(find_order(state, "6")->reject_reason, kNoContract);
  EXPECT_EQ(order_ids(state), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// Some servers fill the unset limit and stop prices of an order with 0.0.
TEST_P(StreamerVersionTest, UnsetPricesSentAsZeroAreNoPrices) {
  timings.poll_steps = 1000;
  start();
  OpenOrderSpec mkt;
  mkt.order_type = "MKT";
  mkt.limit_price = "0.0";
  mkt.aux_price = "0.0";
  push({open_order(sv(), mkt)});
  auto e = next_of<event::Orders>();
  ASSERT_EQ(e.orders.size(), 1u);
  EXPECT_EQ(e.orders[0].order_type, "MARKET");
  EXPECT_FALSE(e.orders[0].limit_price);
}

// An error for the P&L request is reported once and the updates are asked for
// again at the next poll: a lasting refusal costs one request per poll period,
// not one per account check. The thread lives on.
TEST_P(StreamerVersionTest, ProfitAndLossIsAskedForAgainAfterAnError) {
  timings.poll_step = 30ms;  // a poll period of 150 ms; the account is looked at every 10 ms
  const int v = sv();
  auto asked = std::make_shared<std::atomic<int>>(0);
  fake.on("92", [v, asked](const Fields& r) -> Script {
    if (++*asked > 3) return {};  // the connect's request and two more are refused
    return {err_msg(v, std::stoi(r[1]), 321, "Error validating request.-'bK' : cause - x")};
  });
  StderrCapture err;
  start();
  ASSERT_TRUE(fake.wait_for("92", 3));
  const auto at = fake.arrivals("92");
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(at[i] - at[i - 1], 140ms) << "request " << i;
  Fields again = last("92", 4);
  EXPECT_EQ(again[2], "DU111");
  push({pnl(v, again[1], "5", "6", "7")});
  auto m = next_of<event::AccountMetrics>();
  EXPECT_EQ(m.account_id, "DU111");
  EXPECT_EQ(m.metrics.day_net_pl, 5);
  std::vector<std::string> reported;
  for (const auto& line : err.lines())
    if (line.starts_with("[ibkr] P&L")) reported.push_back(line);
  EXPECT_EQ(reported, std::vector<std::string>{"[ibkr] P&L updates of DU111 failed: TWS error 321: Error validating "
                                               "request.-'bK' : cause - x; asking again"})
      << "reported once, and the thread goes on";
  EXPECT_TRUE(fake.requests("93").empty()) << "nothing to cancel for a request TWS refused";
}

// A refused P&L request is asked for at once at the next account switch, for
// the new account and again for the one switched back to, without waiting for
// the poll.
TEST_F(StreamerTest, ARefusedProfitAndLossIsAskedForAtTheNextSwitch) {
  timings.poll_steps = 1000;  // no poll within the test
  fake.on("92", [v = sv()](const Fields& r) { return Script{err_msg(v, std::stoi(r[1]), 321, "refused")}; });
  start();
  for (const char* account : {"DU222", "DU111"}) {
    const std::size_t before = fake.requests("92").size();
    ASSERT_TRUE(s.handle->switch_account(account));
    EXPECT_EQ(last("92", before + 1)[2], account);
  }
  std::this_thread::sleep_for(50ms);  // five account checks
  const auto asked = fake.requests("92");
  ASSERT_EQ(asked.size(), 3u) << "once at connect, once per switch";
  EXPECT_EQ((Fields{asked[0][2], asked[1][2], asked[2][2]}), (Fields{"DU111", "DU222", "DU111"}));
}

// TWS dropping the connection ends the stream: a line with the reason, and
// ConnectionLost as the last event before the queue closes.
TEST_F(StreamerTest, ALostConnectionEndsTheStream) {
  for (auto [end, reason] : {std::pair<Step, std::string>{Drop{}, "TWS closed the connection"},
                             {Reset{}, "TWS reset the connection"}}) {
    SCOPED_TRACE(reason);
    timings.poll_step = 20ms;
    fake.on("61", Script{position("DU111", 1, "A", "3", "1"), Fields{"62", "1"}});
    start();
    StderrCapture err;
    push({open_order(sv(), OpenOrderSpec{}), end});
    auto rest = until_closed();
    ASSERT_FALSE(rest.empty());
    ASSERT_TRUE(std::holds_alternative<event::ConnectionLost>(rest.back()));
    EXPECT_EQ(std::get<event::ConnectionLost>(rest.back()).reason, reason);
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
      EXPECT_FALSE(std::holds_alternative<event::ConnectionLost>(rest[i])) << "one ConnectionLost, last";
      if (auto* p = std::get_if<event::Positions>(&rest[i])) {
        EXPECT_EQ(p->positions.size(), 1u) << "never wiped";
      }
    }
    EXPECT_TRUE(err.wait_for_line("[ibkr] connection to TWS lost: " + reason));
    for (const auto& line : kExitLines) EXPECT_TRUE(err.wait_for_line(line)) << line;
    s.handle->disconnect();
    events.reset();
  }
}

// TWS that stops answering is a lost connection too, once a poll has waited its time.
TEST_F(StreamerTest, ATwsGoneSilentEndsTheStream) {
  timings.poll_step = 10ms;
  timings.request_timeout = 500ms;
  fake.on("61", Script{position("DU111", 1, "A", "3", "1"), Fields{"62", "1"}});
  start();
  EXPECT_EQ(next_of<event::Positions>().positions.size(), 1u);
  StderrCapture err;
  fake.on("61", Script{});  // positions are no longer answered
  auto rest = until_closed();
  ASSERT_FALSE(rest.empty());
  const std::string reason = "TWS sent no reply to the positions request within 500 ms";
  ASSERT_TRUE(std::holds_alternative<event::ConnectionLost>(rest.back()));
  EXPECT_EQ(std::get<event::ConnectionLost>(rest.back()).reason, reason);
  for (const auto& e : rest) {
    if (auto* p = std::get_if<event::Positions>(&e)) {
      EXPECT_EQ(p->positions.size(), 1u) << "never wiped";
    }
  }
  EXPECT_TRUE(err.wait_for_line("[ibkr] connection to TWS lost: " + reason));
  events.reset();
  s.handle->disconnect();
}

// A fill changes the position at once: the positions are read again then, not
// at the next poll; a status that fills nothing more reads nothing.
TEST_F(StreamerTest, AFillReadsThePositionsAtOnce) {
  timings.poll_steps = 1000;  // no poll within the test
  fake.on("61", Script{position("DU111", 1, "AAPL", "100", "150"), Fields{"62", "1"}});
  start();
  const std::size_t asked = fake.requests("61").size();
  // The first Positions event within the time, whatever else comes before it.
  const auto positions_within = [&](std::chrono::milliseconds within) -> std::optional<event::Positions> {
    const auto deadline = Clock::now() + within;
    for (auto e = next(within, true); e; e = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), true))
      if (auto* p = std::get_if<event::Positions>(&*e)) return std::move(*p);
    return std::nullopt;
  };
  const auto positions_read = [&] { return positions_within(100ms).has_value(); };
  push({open_order(sv(), OpenOrderSpec{}), order_status(sv(), 7, "Submitted", "0", "100")});
  EXPECT_FALSE(positions_read()) << "nothing filled, nothing read";
  EXPECT_EQ(fake.requests("61").size(), asked);
  struct Fill {
    const char* status;
    const char* filled;
    const char* remaining;
  } fills[] = {{"Submitted", "40", "60"}, {"Filled", "100", "0"}};
  for (const auto& f : fills) {
    SCOPED_TRACE(f.filled);
    push({order_status(sv(), 7, f.status, f.filled, f.remaining, "150")});
    auto positions = positions_within(500ms);
    ASSERT_TRUE(positions) << "not read again at once";
    ASSERT_EQ(positions->positions.size(), 1u);
    EXPECT_EQ(positions->positions[0].quantity, 100);
  }
  push({order_status(sv(), 7, "Filled", "100", "0", "150")});  // the same fill again
  EXPECT_FALSE(positions_read()) << "a status repeated is no new fill";
}

// A TWS that stops answering, with nothing asked of it, is found by a probe
// within the probe's time; the order placed into the silence is shown, as
// sent and unconfirmed, before the stream ends.
TEST_F(StreamerTest, ASilentTwsIsFoundByAProbe) {
  timings.poll_steps = 1000;  // no poll within the test
  timings.quiet_before_probe = 100ms;
  timings.probe_reply = 500ms;
  start();
  EXPECT_TRUE(fake.wait_for("49")) << "a quiet TWS is probed";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events->receive_for(10ms).status == RecvStatus::TimedOut) << "a TWS that answers the probe is live";
  fake.on("49", Script{});  // TWS goes silent
  fake.on("3", Script{});
  StderrCapture err;
  ASSERT_EQ(s.handle->place_order(market("MSFT")), "Order 1 submitted");
  const auto placed = Clock::now();
  auto rest = until_closed(3s);
  EXPECT_LT(Clock::now() - placed, 2s);
  ASSERT_GE(rest.size(), 2u);
  const auto* orders = std::get_if<event::Orders>(&rest[rest.size() - 2]);
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->account_id, "DU111");
  ASSERT_EQ(orders->orders.size(), 1u);
  const Order& o = orders->orders[0];
  EXPECT_EQ(o.order_id, "1");
  EXPECT_EQ(o.instrument, "MSFT");
  EXPECT_EQ(o.quantity, 5);
  EXPECT_EQ(o.status, "UNCONFIRMED");
  const std::string reason = "TWS sent nothing for 600 ms, not even the answer to a probe";
  ASSERT_TRUE(std::holds_alternative<event::ConnectionLost>(rest.back()));
  EXPECT_EQ(std::get<event::ConnectionLost>(rest.back()).reason, reason);
  EXPECT_TRUE(err.wait_for_line("[ibkr] connection to TWS lost: " + reason));
  events.reset();
  s.handle->disconnect();
}

// A poll that fails for another reason sends nothing: an empty list would wipe the positions.
TEST_F(StreamerTest, AFailedPollSendsNoEmptyList) {
  timings.poll_step = 10ms;
  start();
  fake.on("61", Script{position("DU111", 1, "A", "3", "1"), Fields{"61", "3", "DU111"}});  // cut short
  StderrCapture err;
  EXPECT_FALSE(next(300ms, true)) << "no Positions event";
  const auto lines = err.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.starts_with("[ibkr] failed to fetch positions: malformed position message from TWS");
  })) << ::testing::PrintToString(lines);
  fake.on("61", Script{position("DU111", 1, "A", "3", "1"), Fields{"62", "1"}});
  EXPECT_EQ(next_of<event::Positions>().positions.size(), 1u);
}

}  // namespace
}  // namespace larkspan_core::ibkr
