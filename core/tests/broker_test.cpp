/*
 * Exercises the broker layer without any network, through two small adapters defined here: a
 * handle that gives fixed answers and a streamer that sends numbered events. Orders go through
 * check_order as plain fields and come back typed or refused with a text. Streamers go through
 * BrokerStreamer::start, which yields an event queue and a thread; the queue closes once the
 * sending thread lets go of its sender. Other tests pin down how an adapter thread ends and the
 * exact diagnostic text of events.
 */
#include "broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

namespace larkspan_core {
namespace {

using namespace std::chrono_literals;

// Implements only what the contract leaves to every adapter.
class BareHandle : public BrokerHandle {
 public:
  // These overrides return fixed values so that the class can be instantiated; of them, the tests
  // below call only broker_name.
  Result<std::string> place_order(const OrderRequest&) override { return "placed"; }
  Result<std::string> cancel_order(const std::string&, const std::string&) override { return "cancelled"; }
  Result<std::string> close_position(const std::string&, const std::string&,
                                     const std::optional<std::string>&) override {
    return "closed";
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
  Result<void> switch_account(const std::string&) override { return {}; }
  std::string broker_name() override { return "bare"; }
};

// The calls go through a BrokerHandle pointer to methods BareHandle does not override, so the base
// class bodies run: subscribing and asking for history succeed, and positions and orders are empty
// lists rather than errors.
TEST(BrokerHandleTest, DefaultBodies) {
  std::shared_ptr<BrokerHandle> handle = std::make_shared<BareHandle>();
  EXPECT_TRUE(handle->subscribe_quotes({"AAPL"}).has_value());
  EXPECT_TRUE(handle->request_order_history(0, 1).has_value());
  auto positions = handle->get_positions();
  ASSERT_TRUE(positions.has_value());
  EXPECT_TRUE(positions->empty());
  auto orders = handle->get_orders();
  ASSERT_TRUE(orders.has_value());
  EXPECT_TRUE(orders->empty());
  handle->disconnect();

  // The braced list needs one type for its three results, so the short locate calls have to keep
  // the same return type for this loop to compile. Unlike the defaults above, these fail, so a
  // caller can tell an unsupported request from one that was accepted.
  for (auto r : {handle->request_short_locate("GME", 100, "LOC"), handle->accept_short_locate("L1"),
                 handle->decline_short_locate("L1")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
    EXPECT_EQ(r.error().text(), "HTTP error: Short locate not supported");
  }
}

// The page's order fields are taken only as the page's own values; anything else is refused
// with a text that names the field, and a price is kept only where the type needs it.
TEST(CheckOrderTest, TakesThePagesValuesAndRefusesTheRest) {
  // Both infinity and NaN are needed: every ordered comparison with NaN is false, so a check that
  // only looked for values at or below 0, or above the maximum, would let NaN through.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // The fields are side, order type, quantity, limit price, stop price and time in force, in that
  // order. Names must match exactly, including case, and kMaxOrderQuantity itself is still
  // accepted. An absent price is refused without a "not ..." ending, while a present but unusable
  // one, such as -5.5, is quoted.
  struct Row {
    OrderFields fields;
    std::string refused;  // empty: taken
  } rows[] = {
      {{"BUY", "MARKET", 100, std::nullopt, std::nullopt, "DAY"}, ""},
      {{"SELL", "LIMIT", 2.5, 10.25, 9.0, "GTC"}, ""},
      {{"SELL", "STOP_LIMIT", 1, 10, 9, "IOC"}, ""},
      {{"BUY", "STOP_MARKET", kMaxOrderQuantity, 5, 9, "DAY"}, ""},
      {{"buy", "MARKET", 1, std::nullopt, std::nullopt, "DAY"}, R"(Order refused: side must be BUY or SELL, not "buy")"},
      {{"", "MARKET", 1, std::nullopt, std::nullopt, "DAY"}, R"(Order refused: side must be BUY or SELL, not "")"},
      {{"BUY", "STOP", 1, std::nullopt, std::nullopt, "DAY"},
       R"(Order refused: order type must be MARKET, LIMIT, STOP_MARKET or STOP_LIMIT, not "STOP")"},
      {{"BUY", "limit", 1, 5, std::nullopt, "DAY"},
       R"(Order refused: order type must be MARKET, LIMIT, STOP_MARKET or STOP_LIMIT, not "limit")"},
      {{"BUY", "MARKET", 1, std::nullopt, std::nullopt, "GTD"},
       R"(Order refused: time in force must be DAY, GTC or IOC, not "GTD")"},
      {{"BUY", "MARKET", 1, std::nullopt, std::nullopt, "day"},
       R"(Order refused: time in force must be DAY, GTC or IOC, not "day")"},
      {{"BUY", "MARKET", 0, std::nullopt, std::nullopt, "DAY"},
       "Order refused: quantity must be above 0 and at most 100000000, not 0"},
      {{"SELL", "MARKET", -100, std::nullopt, std::nullopt, "DAY"},
       "Order refused: quantity must be above 0 and at most 100000000, not -100"},
      {{"BUY", "MARKET", 1e30, std::nullopt, std::nullopt, "DAY"},
       "Order refused: quantity must be above 0 and at most 100000000, not 1e+30"},
      {{"BUY", "MARKET", inf, std::nullopt, std::nullopt, "DAY"},
       "Order refused: quantity must be above 0 and at most 100000000, not inf"},
      {{"BUY", "MARKET", nan, std::nullopt, std::nullopt, "DAY"},
       "Order refused: quantity must be above 0 and at most 100000000, not nan"},
      {{"BUY", "LIMIT", 1, std::nullopt, std::nullopt, "DAY"}, "Order refused: a LIMIT order needs a limit price above 0"},
      {{"BUY", "LIMIT", 1, 0.0, std::nullopt, "DAY"}, "Order refused: a LIMIT order needs a limit price above 0, not 0"},
      {{"BUY", "LIMIT", 1, -5.5, std::nullopt, "DAY"},
       "Order refused: a LIMIT order needs a limit price above 0, not -5.5"},
      {{"BUY", "LIMIT", 1, nan, std::nullopt, "DAY"}, "Order refused: a LIMIT order needs a limit price above 0, not nan"},
      {{"BUY", "STOP_LIMIT", 1, 5, std::nullopt, "DAY"},
       "Order refused: a STOP_LIMIT order needs a stop price above 0"},
      {{"BUY", "STOP_MARKET", 1, std::nullopt, -inf, "DAY"},
       "Order refused: a STOP_MARKET order needs a stop price above 0, not -inf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.fields.side) + " " + std::string(r.fields.order_type) + " " + std::string(r.fields.tif));
    auto checked = check_order(r.fields);
    if (!r.refused.empty()) {
      // The word "taken" stands in for the error when an order passes by mistake, so the failure
      // prints a readable difference and error() is read only when there is one.
      EXPECT_EQ(checked ? std::string("taken") : checked.error(), r.refused);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error();
    // Turning the typed values back into text must give the input again, which checks the parsing
    // and the text functions against each other.
    EXPECT_EQ(order_side_text(checked->side), r.fields.side);
    EXPECT_EQ(order_type_text(checked->order_type), r.fields.order_type);
    EXPECT_EQ(tif_text(checked->tif), r.fields.tif);
    EXPECT_EQ(checked->quantity, r.fields.quantity);
    // A price the type does not use is dropped, not refused: the LIMIT row passes 10.25 and 9.0,
    // and comes back with limit price 10.25 and no stop price.
    EXPECT_EQ(checked->limit_price, needs_limit_price(checked->order_type) ? r.fields.limit_price : std::nullopt);
    EXPECT_EQ(checked->stop_price, needs_stop_price(checked->order_type) ? r.fields.stop_price : std::nullopt);
  }
}

// Sends `count` events from its own thread, then ends.
class CountingStreamer : public BrokerStreamer {
 public:
  // With `refuse` set, launch fails before any thread exists, which lets a test reach the failure
  // path of start.
  explicit CountingStreamer(int count, bool refuse = false) : count_(count), refuse_(refuse) {}

 protected:
  Result<AdapterThread> launch(EventSender events) override {
    if (refuse_) return fail(Error::io("Resource temporarily unavailable (os error 11)"));
    // The body captures a copy of the count and takes over the sender, not `this`, so it reads no
    // member of the streamer once launch has returned. Destroying the body destroys the sender,
    // and that is what closes the queue.
    return spawn_adapter_thread([count = count_, events = std::move(events)] mutable {
      for (int i = 0; i < count; ++i) {
        // A false result from send ends the loop early, so the thread does not go on producing
        // events that are not taken.
        if (!events.send(event::AccountSwitched{std::to_string(i)})) return;
      }
    });
  }

 private:
  int count_;
  bool refuse_;
};

// Three events numbered 0 to 2 must arrive in the order sent. The five-second limit makes a lost
// event fail the test instead of hanging it.
TEST(BrokerStreamerTest, StartHandsOverTheQueueAndTheThread) {
  auto stream = BrokerStreamer::start(std::make_unique<CountingStreamer>(3));
  ASSERT_TRUE(stream.has_value());
  for (int i = 0; i < 3; ++i) {
    auto r = stream->events.receive_for(5s);
    ASSERT_EQ(r.status, RecvStatus::Received);
    EXPECT_EQ(std::get<event::AccountSwitched>(*r.value).account_id, std::to_string(i));
  }
  // Closed, not a timeout, is expected here: the sender has gone and the three queued events have
  // already been read.
  EXPECT_EQ(stream->events.receive_for(5s).status, RecvStatus::Closed);
  ASSERT_TRUE(stream->thread.joinable());
  stream->thread.join();
}

// The error from launch must come through start with its kind intact. A null streamer is also
// answered with a failed result.
TEST(BrokerStreamerTest, StartFailsWhenTheThreadCannotBeMade) {
  auto stream = BrokerStreamer::start(std::make_unique<CountingStreamer>(1, true));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), ErrorKind::IoError);
  EXPECT_FALSE(BrokerStreamer::start(nullptr).has_value());
}

// The captured unique_ptr makes the lambda impossible to copy, so this would not compile if the
// spawn function stored its body in a std::function. Joining before the end of the scope keeps
// `seen` alive while the thread uses it; 41 + 1 gives 42.
TEST(AdapterThreadTest, TakesMoveOnlyBodies) {
  auto owned = std::make_unique<int>(41);
  std::promise<int> seen;
  auto result = seen.get_future();
  auto thread = spawn_adapter_thread([owned = std::move(owned), &seen] { seen.set_value(*owned + 1); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(result.get(), 42);
}

TEST(AdapterThreadTest, LetGoOfThreadRunsOnAndAnEscapingExceptionEndsOnlyIt) {
  std::promise<void> release;
  std::promise<void> done;
  auto released = release.get_future();
  auto finished = done.get_future();
  {
    // The thread waits for `release`, which is set only after the handle's scope has ended, so it
    // is certain to be still running when the handle is destroyed. A plain std::thread would call
    // std::terminate there, and again for the exception leaving the body.
    auto thread = spawn_adapter_thread([&released, &done] {
      released.wait();
      done.set_value();
      throw std::runtime_error("escaped");
    });
    ASSERT_TRUE(thread.has_value());
  }  // handle destroyed while the thread runs: detached, not terminated
  release.set_value();
  EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
}

// Unset optionals print as None and set ones as Some(...), a double keeps its ".0", and strings
// are quoted with escapes. The row with "closed (1001)" needs the raw string delimiter x because
// its text contains a parenthesis followed by a quote, which would end a plain raw string.
TEST(BrokerEventTest, DiagnosticForms) {
  struct Row {
    BrokerEvent event;
    const char* text;
  } rows[] = {
      {event::Heartbeat{}, "Heartbeat"},
      {event::ConnectionLost{"closed (1001)"}, R"x(ConnectionLost { reason: "closed (1001)" })x"},
      {event::AccountSwitched{"A\"1"}, R"(AccountSwitched { account_id: "A\"1" })"},
      {event::Accounts{Account{.id = "A"}, {}},
       R"(Accounts { current_account: Some(Account { id: "A", account_code: None, paper_money: None, )"
       R"(cash_type: None, trade_asset_types: None, currency: None }), available_accounts: [] })"},
      {event::Orders{"A", {Order{}, Order{}}}, nullptr},
      {event::Positions{"", {}}, R"(Positions { account_id: "", positions: [] })"},
      {event::Instruments{}, "Instruments([])"},
      {event::PriceUpdate{PriceQuote{"X", 1.5, std::nullopt, 2, 9}},
       R"(PriceUpdate(PriceQuote { symbol: "X", bid: Some(1.5), ask: None, last: Some(2.0), timestamp: Some(9) }))"},
      {event::ShortLocateDestinations{{"LOC", "X\n"}}, R"(ShortLocateDestinations(["LOC", "X\n"]))"},
      {event::OrderRejection{"C1", "", "no"},
       R"(OrderRejection { order_code: "C1", symbol: "", reason: "no" })"},
      {event::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}}}, R"(DefaultRoutes({"A": {"STOCK": "R1"}}))"},
      {event::UserSettings{{{"k", "v"}}}, R"(UserSettings({"k": "v"}))"},
  };
  for (const auto& r : rows) {
    std::string text = to_diag(r.event);
    // A null text marks the Orders row, whose full form is long; only its beginning and end are
    // compared.
    if (r.text) {
      EXPECT_EQ(text, r.text);
    } else {
      EXPECT_TRUE(text.starts_with(R"(Orders { account_id: "A", orders: [Order { account: None, )")) << text;
      EXPECT_TRUE(text.ends_with("last_fill_time: None }] }")) << text;
    }
  }
  AccountMetrics m;
  m.equity = 100;
  EXPECT_TRUE(
      to_diag(BrokerEvent(event::AccountMetrics{"A", m}))
          .starts_with(
              R"(AccountMetrics { account_id: "A", metrics: AccountMetrics { available_funds: None)"));
  // The expected text is built from to_diag of the request itself, so this checks the wrapping
  // alone and not the request's own fields.
  ShortLocateRequest req{"L1", "GME", 5, "LOC", ShortLocateStatus::Failed, std::nullopt, "t"};
  EXPECT_EQ(to_diag(BrokerEvent(event::ShortLocateUpdate{req})), "ShortLocateUpdate(" + to_diag(req) + ")");
}

// A streamer with a count of 0 sends nothing, so Closed is the first thing received. That shows
// the moved session still holds a streamer that can be started. The thread is not joined here; its
// handle detaches it.
TEST(BrokerSessionTest, MovesWhole) {
  BrokerSession session{AppState{}, std::make_shared<BareHandle>(), std::make_unique<CountingStreamer>(0)};
  session.state.status = "Connected";
  BrokerSession moved = std::move(session);
  EXPECT_EQ(moved.state.status, "Connected");
  EXPECT_EQ(moved.handle->broker_name(), "bare");
  auto stream = BrokerStreamer::start(std::move(moved.streamer));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->events.receive_for(5s).status, RecvStatus::Closed);
}

}  // namespace
}  // namespace larkspan_core
