// The event pump over a fake adapter queue: what it logs, forwards, applies and prints,
// and when it ends.
#include "session/event_pump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "json.h"
#include "payloads.h"
#include "session_fakes.h"
#include "temp_dir.h"
#include "utf8.h"

namespace larkspan_gui {
namespace {

using larkspan_core::Account;
using larkspan_core::AppState;
using larkspan_core::BrokerEvent;
using larkspan_core::Order;
using larkspan_core::ShortLocateRequest;
using larkspan_core::strfmt;
using larkspan_core::to_json_text;
using larkspan_test::Feed;
using larkspan_test::order;
using larkspan_test::FakeStreamer;
using larkspan_test::Recorder;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace ev = larkspan_core::event;

AppState state_of(std::optional<std::string> current) {
  AppState s;
  if (current) s.current_account = Account{.id = *current};
  return s;
}

class EventPumpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (auto logger = state_->order_logger.take()) logger->shutdown();
    EXPECT_TRUE(wait_for_order_loggers(std::chrono::seconds(10)));
  }

  std::shared_ptr<const SessionHooks> hooks(bool debug, std::chrono::milliseconds wait = std::chrono::milliseconds(20),
                                            Recorder* rec = nullptr) {
    auto h = std::make_shared<SessionHooks>();
    h->lines = (rec ? *rec : rec_).sink();
    h->debug = debug;
    h->pump_wait = wait;
    // The pump runs on the thread that starts it, so a test sees it end.
    h->run_pump = [](Runtime&, Task task) {
      task();
      return true;
    };
    return h;
  }
  // Starts the pump as the program does and, with hooks(), runs it on this thread to its end.
  void run(EventPump pump) {
    auto started = spawn_event_pump(runtime_, std::move(pump));
    EXPECT_TRUE(started.has_value()) << started.error();
  }
  // Runs a pump over `events` on this thread until its queue closes after them.
  void pump(std::vector<BrokerEvent> events, bool debug = true) {
    run(EventPump{state_, rec_.emitter(), std::make_unique<FakeStreamer>(nullptr, std::move(events)), stop_, hooks(debug)});
  }
  void start_order_log() {
    auto logger = OrderLogger::start(db_, rec_.sink());
    ASSERT_TRUE(logger.has_value());
    state_->order_logger.set(std::move(*logger));
  }
  std::vector<std::string> logged_rows() {
    if (auto logger = state_->order_logger.take()) logger->shutdown();
    EXPECT_TRUE(wait_for_order_loggers(std::chrono::seconds(10)));
    return larkspan_test::order_log_rows(db_);
  }

  larkspan_test::TempDir dir_;
  std::filesystem::path db_ = dir_.path() / "orders.db";
  Runtime runtime_;
  Recorder rec_;
  std::shared_ptr<GuiState> state_ = std::make_shared<GuiState>(std::nullopt);
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
};

TEST_F(EventPumpTest, LogsForwardsAndAppliesEachEventInOrderAndSendsWhatOtherEventsChangedBeforeAForwardedOne) {
  ShortLocateRequest locate{.id = "L-1", .symbol = "GME", .requested_quantity = 100, .destination = "LOCATE"};
  auto script = [&] {
    std::vector<BrokerEvent> events;
    events.emplace_back(ev::Orders{"A", {order("1", "WORKING")}});
    events.emplace_back(ev::Orders{"B", {order("2", "FILLED")}});  // another account: logged, not shown
    events.emplace_back(ev::ShortLocateUpdate{locate});
    events.emplace_back(ev::ShortLocateDestinations{{"LOCATE", "ETB"}});
    events.emplace_back(ev::Heartbeat{});
    return events;
  };
  AppState after_orders = state_of("A");
  after_orders.orders = {order("1", "WORKING")};
  after_orders.order_history.keep(order("1", "WORKING"));
  AppState after_locate = after_orders;
  after_locate.short_locate_requests = {locate};
  const std::vector<std::string> expected_events = {
      "state-update " + to_json_text(StateUpdatePayload{after_orders}),
      "short-locate-update " + to_json_text(locate),
      R"(short-locate-destinations ["LOCATE","ETB"])",
      "state-update " + to_json_text(StateUpdatePayload{after_locate}),
  };

  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    Recorder rec;
    db_ = dir_.path() / (debug ? "debug-on.db" : "debug-off.db");
    state_->app_state.set(state_of("A"));
    start_order_log();
    run(EventPump{state_, rec.emitter(), std::make_unique<FakeStreamer>(nullptr, script()), stop_,
                             hooks(debug, std::chrono::milliseconds(20), &rec)});
    EXPECT_EQ(rec.events(), expected_events);
    EXPECT_THAT(logged_rows(), ElementsAre("A|1|WORKING", "B|2|FILLED"));
    EXPECT_EQ(state_->app_state.get()->short_locate_destinations, (std::vector<std::string>{"LOCATE", "ETB"}));
    if (!debug) {
      EXPECT_THAT(rec.lines("[gui-ws]"), IsEmpty());
      continue;
    }
    const std::string same = " account_before=Some(\"A\") account_after=Some(\"A\")";
    // All five were waiting: the state the orders changed goes out before the first
    // forwarded event; what the locate update changed goes out after the batch.
    EXPECT_THAT(rec.lines("[gui-ws]"),
                ElementsAre(AllOf(StartsWith("[gui-ws] event=Orders { account_id: \"A\", orders: [Order { "),
                                  EndsWith(" applied=true" + same)),
                            AllOf(StartsWith("[gui-ws] event=Orders { account_id: \"B\""), EndsWith("applied=false" + same)),
                            "[gui-ws] emitting state-update: account=Some(\"A\") metrics=false positions=0 orders=1",
                            AllOf(StartsWith("[gui-ws] event=ShortLocateUpdate(ShortLocateRequest { id: \"L-1\""),
                                  EndsWith("applied=true" + same)),
                            "[gui-ws] event=ShortLocateDestinations([\"LOCATE\", \"ETB\"]) applied=false" + same,
                            "[gui-ws] event=Heartbeat applied=false" + same,
                            "[gui-ws] emitting state-update: account=Some(\"A\") metrics=false positions=0 orders=1"));
  }
}

ev::PriceUpdate bid(double value) { return ev::PriceUpdate{{.symbol = "S", .bid = value}}; }

// What the page is sent: the bids of the states, in order.
std::vector<double> sent_bids(const Recorder& rec) {
  std::vector<double> out;
  for (const auto& p : rec.payloads("state-update")) out.push_back(p.at("state").at("prices").at("S").at("bid"));
  return out;
}

// Events already waiting when the pump wakes are folded together, at most a batch's worth
// (counting the orders), and the page gets the state after them once; each order is still
// logged, in order.
TEST_F(EventPumpTest, EventsAlreadyWaitingAreSentAsOneStatePerBatch) {
  struct Case {
    std::size_t batch;
    std::vector<double> bids;  // of the states sent
  } cases[] = {{kPumpBatchMax, {7}}, {3, {2, 5, 7}}, {1, {1, 2, 2, 3, 4, 5, 5, 6, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    Recorder rec;
    db_ = dir_.path() / strfmt("batch-{}.db", c.batch);
    state_->app_state.set(state_of("A"));
    start_order_log();
    std::vector<BrokerEvent> events;
    for (int i = 1; i <= 7; ++i) {
      events.emplace_back(bid(i));
      if (i == 2 || i == 5) events.emplace_back(ev::Orders{"A", {order(std::to_string(i), "NEW")}});
    }
    auto h = std::make_shared<SessionHooks>(*hooks(false, std::chrono::milliseconds(20), &rec));
    h->pump_batch_max = c.batch;
    run(EventPump{state_, rec.emitter(), std::make_unique<FakeStreamer>(nullptr, std::move(events)), stop_, h});
    EXPECT_EQ(sent_bids(rec), c.bids);
    EXPECT_EQ(rec.payloads("state-update").back().at("state").at("orders").at(0).at("orderId"), "5");
    EXPECT_THAT(logged_rows(), ElementsAre("A|2|NEW", "A|5|NEW"));
  }
}

// A long run of short-locate updates (one pushed list of many) is forwarded one by one but
// costs one state, not one per update: each state carries the whole growing list, so a state
// per update would grow with the square of the list.
TEST_F(EventPumpTest, ARunOfShortLocateUpdatesCostsOneState) {
  state_->app_state.set(state_of("A"));
  constexpr int kUpdates = 2000;
  std::vector<BrokerEvent> events;
  events.emplace_back(bid(1));
  for (int i = 0; i < kUpdates; ++i)
    events.emplace_back(ev::ShortLocateUpdate{ShortLocateRequest{.id = strfmt("L-{}", i), .symbol = "GME"}});
  events.emplace_back(bid(2));
  // Batches bounded by their count alone, however slow the machine.
  auto h = std::make_shared<SessionHooks>(*hooks(false, std::chrono::milliseconds(20)));
  h->pump_batch_time = std::chrono::hours(1);
  run(EventPump{state_, rec_.emitter(), std::make_unique<FakeStreamer>(nullptr, std::move(events)), stop_, h});
  EXPECT_EQ(rec_.payloads("short-locate-update").size(), std::size_t{kUpdates});
  // The quote before the run is on the page before the run's first update; then one state
  // per batch, the last with the whole list.
  EXPECT_EQ(rec_.names().at(0), "state-update");
  EXPECT_EQ(rec_.names().at(1), "short-locate-update");
  const std::vector<double> bids = sent_bids(rec_);
  EXPECT_LE(bids.size(), kUpdates / kPumpBatchMax + 2);
  EXPECT_EQ(bids.back(), 2);
  EXPECT_EQ(rec_.payloads("state-update").back().at("state").at("short_locate_requests").size(),
            std::size_t{kUpdates});
}

// Events that come one at a time are each sent at once: no batching holds one back.
TEST_F(EventPumpTest, AnEventOnItsOwnIsSentAtOnce) {
  state_->app_state.set(state_of("A"));
  auto feed = std::make_shared<Feed>();
  // A pump that lingered for more events to come would not send before an hour.
  auto h = std::make_shared<SessionHooks>(*hooks(false, std::chrono::hours(1)));
  h->pump_batch_time = std::chrono::hours(1);
  std::thread pump_thread(
      [&] { run(EventPump{state_, rec_.emitter(), std::make_unique<FakeStreamer>(feed), stop_, h}); });
  ASSERT_TRUE(larkspan_testing::wait_until([&] { return feed->started(); }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(feed->send(bid(i)));
    ASSERT_TRUE(rec_.wait_for_events(i));
    EXPECT_EQ(sent_bids(rec_).back(), i);
  }
  feed->close();
  pump_thread.join();
  EXPECT_EQ(sent_bids(rec_), (std::vector<double>{1, 2, 3}));
}

// Another account's short-locate pushes reach the page neither on their own nor in the state.
TEST_F(EventPumpTest, ShortLocatePushesOfAnotherAccountAreNotForwarded) {
  state_->app_state.set(state_of("A"));
  ShortLocateRequest foreign{.id = "L-1", .symbol = "TSLA"};
  ShortLocateRequest own{.id = "L-2", .symbol = "GME"};
  std::vector<BrokerEvent> events;
  events.emplace_back(ev::ShortLocateUpdate{foreign, "B"});
  events.emplace_back(ev::ShortLocateDestinations{{"B_ONLY"}, "B"});
  events.emplace_back(ev::ShortLocateUpdate{foreign, ""});  // an update of B's request
  events.emplace_back(ev::ShortLocateUpdate{own, "A"});
  pump(std::move(events));
  EXPECT_EQ(rec_.events(), (std::vector<std::string>{"short-locate-update " + to_json_text(own),
                                                     "state-update " + to_json_text(StateUpdatePayload{[&] {
                                                       AppState s = state_of("A");
                                                       s.short_locate_requests = {own};
                                                       return s;
                                                     }()})}));
  EXPECT_TRUE(state_->app_state.get()->short_locate_destinations.empty());
}

TEST_F(EventPumpTest, WithoutAStateEventsAreStillLoggedAndForwardedButNotApplied) {
  start_order_log();
  ShortLocateRequest locate{.id = "L-2", .symbol = "AMC"};
  std::vector<BrokerEvent> events;
  events.emplace_back(ev::ShortLocateUpdate{locate});
  events.emplace_back(ev::Orders{"A", {order("3", "NEW")}});
  pump(std::move(events));

  EXPECT_EQ(rec_.events(), (std::vector<std::string>{"short-locate-update " + to_json_text(locate)}));
  EXPECT_THAT(rec_.lines("[gui-ws]"),
              ElementsAre(AllOf(StartsWith("[gui-ws] event=ShortLocateUpdate("),
                                EndsWith(") \u2014 no state to apply to")),
                          AllOf(StartsWith("[gui-ws] event=Orders {"), EndsWith(" \u2014 no state to apply to"))));
  EXPECT_FALSE(state_->app_state.get().has_value());
  EXPECT_THAT(logged_rows(), ElementsAre("A|3|NEW"));
}

TEST_F(EventPumpTest, DebugLinesShowTheAccountBeforeAndAfterAnAccountChange) {
  state_->app_state.set(state_of(std::nullopt));
  std::vector<BrokerEvent> events;
  events.emplace_back(ev::Accounts{Account{.id = "A"}, {Account{.id = "A"}}});
  pump(std::move(events));
  EXPECT_THAT(rec_.lines("[gui-ws]"),
              ElementsAre(EndsWith(" applied=true account_before=None account_after=Some(\"A\")"),
                          "[gui-ws] emitting state-update: account=Some(\"A\") metrics=false positions=0 orders=0"));
  EXPECT_EQ(state_->app_state.get()->current_account_id(), "A");
}

// The caller hears why, and undoes its connect; the pump touches nothing of the session.
TEST_F(EventPumpTest, AStreamerThatCannotStartIsTheCallersError) {
  auto handle = std::make_shared<larkspan_test::ScriptedHandle>();
  state_->app_state.set(state_of("A"));
  state_->broker.set(handle);
  state_->connected.set(true);
  auto started = spawn_event_pump(
      runtime_, EventPump{state_, rec_.emitter(),
                          std::make_unique<FakeStreamer>(nullptr, std::vector<BrokerEvent>{},
                                                         larkspan_core::Error::io("no thread")),
                          stop_, hooks(true)});
  EXPECT_EQ(started, std::unexpected(std::string("Failed to start the broker's event stream: IO error: no thread")));
  EXPECT_THAT(rec_.events(), IsEmpty());
  EXPECT_THAT(rec_.lines("[gui-ws]"), IsEmpty());
  EXPECT_TRUE(state_->connected.get());
  EXPECT_THAT(handle->calls(), IsEmpty());
}

TEST_F(EventPumpTest, AnEventThatArrivesWithTheFlagSetIsDroppedUnhandled) {
  state_->app_state.set(state_of("A"));
  start_order_log();
  stop_->set();
  std::vector<BrokerEvent> events;
  events.emplace_back(ev::Orders{"A", {order("4", "NEW")}});
  events.emplace_back(ev::ShortLocateDestinations{{"LOCATE"}});
  pump(std::move(events));
  EXPECT_THAT(rec_.events(), IsEmpty());
  EXPECT_THAT(rec_.lines("[gui-ws]"), IsEmpty());
  EXPECT_THAT(state_->app_state.get()->orders, IsEmpty());
  EXPECT_THAT(logged_rows(), IsEmpty());
}

TEST_F(EventPumpTest, EndsOnItsFlagWithinOneWaitOrAtOnceWhenTheQueueCloses) {
  struct Case {
    const char* what;
    std::chrono::milliseconds wait;
    void (*end)(StopFlag& stop, Feed& feed);
  } cases[] = {
      {"flag set while the queue is silent", std::chrono::milliseconds(20), [](StopFlag& s, Feed&) { s.set(); }},
      {"queue closed, flag clear", std::chrono::hours(1), [](StopFlag&, Feed& f) { f.close(); }},
  };
  for (const Case& c : cases) {
    auto feed = std::make_shared<Feed>();
    auto stop = std::make_shared<StopFlag>();
    std::packaged_task<void()> task([&] {
      run(EventPump{state_, rec_.emitter(), std::make_unique<FakeStreamer>(feed), stop, hooks(true, c.wait)});
    });
    auto ended = task.get_future();
    std::thread pump_thread(std::move(task));
    ASSERT_TRUE(larkspan_testing::wait_until([&] { return feed->started(); })) << c.what;
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(60)), std::future_status::timeout) << c.what;
    c.end(*stop, *feed);
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.what;
    if (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) feed->close();
    pump_thread.join();
  }
}

TEST_F(EventPumpTest, TheLabelIsTheDebugTextCutAtTwoHundredCharacters) {
  EXPECT_EQ(event_label(ev::Heartbeat{}), "Heartbeat");
  // Two-, three- and four-byte characters, so that a cut by bytes would land inside one.
  std::vector<std::string> names(120, "\u00e9\u20ac\U0001F600");
  const BrokerEvent long_event = ev::ShortLocateDestinations{names};
  const std::string full = larkspan_core::to_diag(long_event);
  const std::string label = event_label(long_event);
  EXPECT_TRUE(full.starts_with(label));
  EXPECT_TRUE(larkspan_core::is_valid_utf8(label));
  std::size_t chars = 0;
  for (unsigned char byte : label) chars += (byte & 0xC0) != 0x80;
  EXPECT_EQ(chars, kEventLabelChars);
}

}  // namespace
}  // namespace larkspan_gui
