// connect, disconnect, switch_account and refresh, called by name through the command
// router, against a scripted broker handle and a streamer whose queue the test feeds. The
// order log goes beside the configuration file, under a temporary HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <future>

#include "commands/commands.h"
#include "ibkr/connect.h"
#include "json.h"
#include "key_store.h"
#include "payloads.h"
#include "session/history_window.h"
#include "session_fakes.h"
#include "temp_dir.h"

namespace larkspan_gui {
namespace {

using larkspan_core::Account;
using larkspan_core::AppState;
using larkspan_core::BrokerSession;
using larkspan_core::Config;
using larkspan_core::Error;
using larkspan_core::Order;
using larkspan_core::Position;
using larkspan_core::Result;
using larkspan_core::to_json_text;
using larkspan_test::Feed;
using larkspan_test::order;
using larkspan_test::FakeStreamer;
using larkspan_test::Recorder;
using larkspan_test::ScriptedHandle;
using larkspan_testing::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
namespace ev = larkspan_core::event;

// Runs whole sessions through the command router, with a real order log in a temporary home. A
// test queues a session with `expect_session`, calls `connect`, and then pushes broker events
// through the returned feed; the pump applies them to `state_`, sends them to the recorder and
// logs the orders. The tests compare recorded events, printed lines, broker calls and log rows. A
// feed should be used only after its stream has started, and the log is read only after its
// loggers have ended. Waits on answers and loggers give up after this limit.
constexpr auto kWait = std::chrono::seconds(10);

Position position(std::string symbol, double quantity) {
  Position p;
  p.symbol = std::move(symbol);
  p.quantity = quantity;
  return p;
}

// `paper` may be empty, which is not the same as false in the data, though the live-account guard
// blocks both.
Account account(std::string id, std::optional<bool> paper) { return Account{.id = std::move(id), .paper_money = paper}; }

// A connected session's first state: current account "A" (paper) of the accounts A and L.
AppState initial_state(std::optional<std::string> current = "A") {
  AppState s;
  s.accounts = {account("A", true), account("L", false)};
  // The current account is marked paper whatever its id, so `initial_state("L")` has L as a paper
  // current account although the list has it as live. Tests that use L look at the id alone.
  if (current) s.current_account = account(*current, true);
  s.connected = true;
  s.status = "Connected";
  return s;
}

// `s` with `orders` shown, as the pump or a refresh folds them in (into the history too).
AppState showing(AppState s, std::vector<Order> orders) {
  // The orders go in as account A's, so the state passed should have A as its current account.
  s.apply(ev::Orders{"A", std::move(orders)}, nullptr);
  return s;
}

// The state a session leaves behind, which says how it ended.
AppState ended(AppState s, std::string status) {
  s.connected = false;
  s.status = std::move(status);
  return s;
}

// With `allow_live` false the guard lets through listed paper accounts only; with true it doesn't
// look at the account list.
Config test_config(bool allow_live = false) {
  Config c;
  c.broker.base_url = "http://127.0.0.1:9";
  c.account.allow_live = allow_live;
  return c;
}

// The text has the recorder's form, event name, a space, then the JSON, so it can be compared as a
// string. The status follows from `connected` alone; a lost connection or a failed connect carries
// its own reason, and those tests build the text themselves.
std::string status_event(bool connected, std::optional<std::string> account) {
  return "connection-status " +
         to_json_text(ConnectionStatusPayload{connected, std::move(account), connected ? "Connected" : "Disconnected"});
}
std::string state_event(const AppState& s) { return "state-update " + to_json_text(StateUpdatePayload{s}); }

class SessionCommandsTest : public ::testing::Test {
 protected:
  // HOME belongs to the whole process and decides where the order log goes, so it points to the
  // temporary folder for the length of one test and is put back by the destructor.
  SessionCommandsTest() {
    set_hooks([](SessionHooks&) {});
    const char* home = getenv("HOME");
    // Copied into a string at once, because the `setenv` below may invalidate the pointer that
    // `getenv` returned.
    if (home) saved_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
  }
  ~SessionCommandsTest() override {
    // Every pump and order logger this test started ends before the runtime and the
    // recorder they use go.
    for (auto& feed : feeds_) feed->close();
    if (auto stop = state_->stop_pump.get()) stop->set();
    // `take` empties the slot, so a logger that the test or a disconnect has already taken out is
    // not shut down a second time here.
    if (auto logger = state_->order_logger.take()) logger->shutdown();
    EXPECT_TRUE(wait_for_order_loggers(kWait));
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  // Commands from now on run with the test's hooks as `change` leaves them.
  void set_hooks(const std::function<void(SessionHooks&)>& change) {
    // Each change builds new hooks and a new router instead of altering those in use. `state_` is
    // shared by the routers, so a session opened before the change stays in force and can still be
    // disconnected through the new router.
    auto hooks = std::make_shared<SessionHooks>();
    hooks->connect = [this](const Config& config) { return next_session(config); };
    // Short, so that a pump does not sit long in one wait. The test about replaced sessions raises
    // this to an hour, to show that ending a pump does not depend on the wait running out.
    hooks->pump_wait = std::chrono::milliseconds(20);
    hooks->lines = rec_.sink();
    hooks->debug = true;
    // Runs after the defaults are filled in, so a test can override one of them, even set
    // `connect` to null.
    change(*hooks);
    router_ = std::make_unique<CommandRouter>(state_, runtime_, rec_.emitter(), hooks);
  }
  // The session the next connect opens; its feed.
  std::shared_ptr<Feed> expect_session(AppState initial, std::shared_ptr<ScriptedHandle> handle,
                                       std::optional<Error> stream_failure = std::nullopt) {
    // The feed is shared by the streamer, the test and `feeds_`; the last lets the destructor
    // close it even when a test returns early on a failed assertion.
    auto feed = std::make_shared<Feed>();
    feeds_.push_back(feed);
    std::lock_guard lock(mu_);
    // Sessions are handed out in the order they were queued, one for each connect that isn't
    // scripted to fail.
    sessions_.push_back(BrokerSession{std::move(initial), std::move(handle),
                                      std::make_unique<FakeStreamer>(feed, std::vector<larkspan_core::BrokerEvent>{},
                                                                     std::move(stream_failure))});
    return feed;
  }
  // What the next connect's adapter does instead of opening a session.
  void expect_connect_failure(std::function<Result<BrokerSession>()> outcome) {
    std::lock_guard lock(mu_);
    failure_ = std::move(outcome);
  }

  // Turns the callback into a blocking call. The promise is shared with the callback, so an answer
  // that comes after the wait has given up still has somewhere to go. An unknown name or a missing
  // answer comes back as an error text, which then fails the test's comparison instead of hanging
  // it.
  CommandResult call(std::string_view name, std::string args = "{}") {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    if (!router_->dispatch(name, std::move(args), {}, [answer](CommandResult r) { answer->set_value(std::move(r)); }))
      return std::unexpected("not in the table");
    if (future.wait_for(kWait) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
  }
  // The wait for the stream makes it possible to push events right after this returns. It is meant
  // for connects expected to succeed: after a refusal the stream never starts and the wait itself
  // fails.
  CommandResult connect_and_wait_for_pump(const std::shared_ptr<Feed>& feed) {
    CommandResult answer = call("connect");
    EXPECT_TRUE(wait_until([&] { return feed->started(); }));
    return answer;
  }
  // For tests that place a broker in the state by hand and so have no connect to open the log.
  // `ASSERT_TRUE` leaves this helper only, not the calling test.
  void start_order_log() {
    auto logger = OrderLogger::start(db_path(), rec_.sink());
    ASSERT_TRUE(logger.has_value());
    state_->order_logger.set(std::move(*logger));
  }
  // The order log's rows once every logger has written what it was given.
  std::vector<std::string> logged_rows() {
    // Takes the logger away from the session, so orders that arrive later are not logged; call
    // this once the orders of interest are in. After a disconnect the slot is already empty and
    // only the wait below matters. Rows read account, order id, status, as in `A|1|WORKING`.
    if (auto logger = state_->order_logger.take()) logger->shutdown();
    EXPECT_TRUE(wait_for_order_loggers(kWait));
    return larkspan_test::order_log_rows(db_path());
  }
  // Written out here instead of asked from the program, so the tests also pin where the file goes.
  std::filesystem::path db_path() const { return home_.path() / ".config" / "larkspan" / "orders.db"; }
  std::vector<Config> configs_seen() {
    std::lock_guard lock(mu_);
    return configs_;
  }

  // Declared first and therefore destroyed last, after the members that may still use files under
  // it.
  larkspan_test::TempDir home_;
  // Empty if HOME was not set at the start; the destructor then unsets it instead of leaving an
  // empty value.
  std::optional<std::string> saved_home_;
  Recorder rec_;
  std::shared_ptr<larkspan_core::MemoryKeyStore> store_ = std::make_shared<larkspan_core::MemoryKeyStore>();
  std::shared_ptr<GuiState> state_ = std::make_shared<GuiState>(test_config(), store_);
  std::vector<std::shared_ptr<Feed>> feeds_;
  // Declared after the recorder, the state and the feeds, so it is destroyed before them; the
  // router, which is given this runtime, comes later and goes earlier still.
  Runtime runtime_;
  std::unique_ptr<CommandRouter> router_;

 private:
  Result<BrokerSession> next_session(const Config& config) {
    std::lock_guard lock(mu_);
    // Noted before the outcome is chosen, so a connect that fails is listed too.
    configs_.push_back(config);
    // A scripted failure comes before queued sessions and is used once: the exchange clears it
    // before it runs, so the next connect takes a session again. It runs with `mu_` held, so it
    // must not call `expect_session` or `expect_connect_failure`, which lock the same mutex.
    if (failure_) return std::exchange(failure_, nullptr)();
    // A connect that no test prepared gets an error at once, which shows up in the answer.
    if (sessions_.empty()) return larkspan_core::fail(Error::config("no session scripted"));
    BrokerSession s = std::move(sessions_.front());
    sessions_.pop_front();
    return s;
  }

  std::mutex mu_;
  std::deque<BrokerSession> sessions_;               // guarded by mu_
  std::function<Result<BrokerSession>()> failure_;   // guarded by mu_
  std::vector<Config> configs_;                      // guarded by mu_
};

// ---- connect

TEST_F(SessionCommandsTest, ConnectRefusalsAnswerWithTheirTextAndChangeNothing) {
  struct Case {
    const char* what;
    // Runs after the row's starting state is in place, so it may replace the configuration or the
    // hooks.
    std::function<void()> arrange;
    std::string answer;  // {client}: the client id the next IBKR connect of the process uses
  } cases[] = {
      {"no configuration", [this] { state_->config.set(std::nullopt); },
       "No config loaded. Press Escape to configure."},
      {"adapter error",
       [this] {
         expect_connect_failure([] { return larkspan_core::fail(Error::login_failed("invalid credentials")); });
       },
       "Connection failed: login failed: invalid credentials"},
      {"adapter error over several lines",
       [this] {
         expect_connect_failure(
             [] { return larkspan_core::fail(Error::login_failed("Login failed: {\n  \"error\": \"denied\"\n}")); });
       },
       "Connection failed: login failed: Login failed: {\n  \"error\": \"denied\"\n}"},
      {"IBKR chosen by the broker type",
       [this] {
         Config c = test_config();
         c.broker.broker_type = larkspan_core::BrokerType::ibkr;
         // Port 0 is rejected while the address is being read, so the row gets its error without a
         // gateway.
         c.broker.gateway_address = "127.0.0.1:0";
         state_->config.set(c);
         set_hooks([](SessionHooks& h) { h.connect = nullptr; });  // the program's own adapter choice
       },
       "Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:0 "
       "(client_id={client}): "
       "invalid address '127.0.0.1:0': the port must be a number from 1 to 65535"},
      {"DXtrade chosen by the default broker type, with the window's credential store",
       [this] {
         // The fault is set in the fixture's own store. Its text can appear in the answer only if
         // the adapter read the credentials from the store the window was given.
         store_->set_fault("username", larkspan_core::KeyStoreError::platform("test store"));
         set_hooks([](SessionHooks& h) { h.connect = nullptr; });
       },
       "Connection failed: config error: Failed to load username from keyring: "
       "Platform secure storage failure: test store"},
      {"adapter fault",
       [this] {
         expect_connect_failure([]() -> Result<BrokerSession> { throw std::runtime_error("adapter fault"); });
       },
       "Task join error: adapter fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.clear();
    // A broker and an app state from before, placed by hand. The refused connect must leave both
    // as they are and must not call the old handle, not even to disconnect it.
    auto earlier = std::make_shared<ScriptedHandle>();
    state_->broker.set(earlier);
    state_->app_state.set(initial_state("L"));
    c.arrange();
    // The default client id, moved on by every IBKR connect the process made before.
    std::string want = c.answer;
    // Worked out before the call, because the connect itself moves the offset on. With an offset
    // of 3 the eight characters of `{client}` become 2004.
    if (auto at = want.find("{client}"); at != std::string::npos)
      want.replace(at, 8, std::to_string(2001 + larkspan_core::ibkr::CLIENT_ID_OFFSET.load()));
    const CommandResult answer = call("connect");
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(answer.error(), want);
    // Printed whatever the debug switch says, on one line.
    EXPECT_THAT(rec_.lines("[gui-connect]"), ElementsAre("[gui-connect] " + larkspan_core::one_line(want)));
    // A refusal is told through the answer and the printed line; the page gets no status event,
    // since nothing about its session changed.
    EXPECT_THAT(rec_.events(), IsEmpty());
    EXPECT_FALSE(state_->connected.get());
    EXPECT_EQ(state_->broker.get(), earlier);
    EXPECT_EQ(state_->app_state.get()->current_account_id(), "L");
    EXPECT_FALSE(state_->order_logger.get().has_value());
    EXPECT_THAT(earlier->calls(), IsEmpty());
    // Undoes what `arrange` may have replaced, so the next row starts from the usual configuration
    // and hooks.
    state_->config.set(test_config());
    set_hooks([](SessionHooks&) {});
  }
}

TEST_F(SessionCommandsTest, ConnectInstallsTheSessionRefreshesAndPumpsUntilDisconnect) {
  auto handle = std::make_shared<ScriptedHandle>();
  handle->orders = std::vector<Order>{order("1", "WORKING")};
  auto feed = expect_session(initial_state(), handle);
  // The two clock readings enclose the moment at which connect asks for the order history, so the
  // end of the requested window can be checked without a fixed clock.
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(connect_and_wait_for_pump(feed), CommandResult("null"));
  const auto after = std::chrono::system_clock::now();

  const AppState refreshed = showing(initial_state(), {order("1", "WORKING")});
  // The order counts: the page hears that it is connected, then gets the session's first state,
  // and only then the state with the refreshed orders.
  EXPECT_EQ(rec_.events(), (std::vector<std::string>{status_event(true, "A"), state_event(initial_state()),
                                                     state_event(refreshed)}));
  EXPECT_THAT(configs_seen(), ElementsAre(test_config()));
  EXPECT_TRUE(state_->connected.get());
  EXPECT_EQ(state_->broker.get(), handle);
  EXPECT_TRUE(state_->order_logger.get().has_value());
  EXPECT_THAT(handle->calls(), ElementsAre("get_positions", "get_orders", "request_order_history"));
  auto [from_ms, to_ms] = *handle->last_history();
  const std::chrono::system_clock::time_point to{std::chrono::milliseconds(to_ms)};
  // The window's end is in whole milliseconds, so the earlier reading is floored as well. If it
  // were at 1000.7 ms, a correct end of 1000 would otherwise seem too early.
  EXPECT_LE(std::chrono::floor<std::chrono::milliseconds>(before), to);
  EXPECT_LE(to, after);
  // The start is recomputed from the end the broker was given, so the check holds whatever the
  // day.
  EXPECT_EQ(from_ms, history_window(to)->from_ms);

  // Pushed orders: applied, sent, logged.
  ASSERT_TRUE(feed->send(ev::Orders{"A", {order("2", "FILLED")}}));
  // Three events came from the connect; the push adds the fourth.
  ASSERT_TRUE(rec_.wait_for_events(4));
  // The list is the push's own; the history keeps the refreshed order too.
  const AppState pushed = showing(refreshed, {order("2", "FILLED")});
  EXPECT_EQ(rec_.events()[3], state_event(pushed));

  EXPECT_EQ(call("disconnect"), CommandResult("null"));
  EXPECT_EQ(rec_.events().back(), status_event(false, std::nullopt));
  EXPECT_EQ(handle->calls().back(), "disconnect");
  EXPECT_EQ(state_->broker.get(), nullptr);
  EXPECT_FALSE(state_->connected.get());
  EXPECT_FALSE(state_->order_logger.get().has_value());
  EXPECT_TRUE(wait_until([&] { return feed->pump_gone(); }));
  // The disconnect keeps the last state for the page: the account and orders stay, and just the
  // connected flag and the status differ.
  EXPECT_EQ(call("get_state"), CommandResult(to_json_text(StatePayload{false, "A", ended(pushed, "Disconnected")})));
  // Both sources are logged, order 1 from the refresh during connect and order 2 from the push.
  EXPECT_THAT(logged_rows(), ElementsAre("A|1|WORKING", "A|2|FILLED"));
  EXPECT_THAT(rec_.lines("[order-logger] "), ElementsAre("[order-logger] started, db=" + db_path().string(),
                                                         "[order-logger] shutting down"));
}

// An order log that cannot open its file does not fail the connect: the session runs on, the
// window is told at once and for as long as it lasts (also a page that asks afresh), and the
// orders of the session are written once the file can be opened.
TEST_F(SessionCommandsTest, ConnectWhoseOrderLogCannotOpenSaysSoAndTheOrdersAreWrittenLater) {
  set_hooks([](SessionHooks& h) { h.order_log_retry = std::chrono::milliseconds(20); });
  // The folder takes the file's name, so the open fails for as long as it stands, and its parent
  // folders exist once it is removed.
  std::filesystem::create_directories(db_path());  // a folder where the file should be
  auto handle = std::make_shared<ScriptedHandle>();
  handle->orders = std::vector<Order>{order("1", "WORKING")};
  auto feed = expect_session(initial_state(), handle);
  ASSERT_EQ(connect_and_wait_for_pump(feed), CommandResult("null"));
  // The answer to connect does not wait for the order log's report, so the event is waited for
  // separately.
  ASSERT_TRUE(wait_until([&] { return !rec_.payloads("order-log-status").empty(); }));
  const std::string problem = "The order log cannot write " + db_path().string() +
                              ": Failed to open orders DB: unable to open database file"
                              "; the orders are kept and written once it can";
  EXPECT_EQ(rec_.payloads("order-log-status").front(), nlohmann::json({{"problem", problem}}));
  EXPECT_THAT(rec_.lines("[order-logger] "), ::testing::Contains("[order-logger] " + problem));
  auto state = nlohmann::json::parse(*call("get_state"));
  EXPECT_EQ(state["order_log_problem"], problem);

  ASSERT_TRUE(feed->send(ev::Orders{"A", {order("2", "FILLED")}}));
  // The folder is removed only after order 2 has shown up in the state, so the session is seen to
  // go on working while the log can't be opened.
  ASSERT_TRUE(rec_.wait_for_state([](const nlohmann::json& s) { return s.dump().find("FILLED") != std::string::npos; }));
  // Removes the folder itself, which works because it is empty; the next retry can then create the
  // file.
  std::filesystem::remove(db_path());
  // The event says that the problem is over with an explicit null, while `get_state` leaves the
  // key out altogether. The page has to handle both forms.
  ASSERT_TRUE(wait_until([&] { return rec_.payloads("order-log-status").back() == nlohmann::json({{"problem", nullptr}}); }));
  EXPECT_FALSE(nlohmann::json::parse(*call("get_state")).contains("order_log_problem"));
  EXPECT_THAT(logged_rows(), ElementsAre("A|1|WORKING", "A|2|FILLED"));
}

TEST_F(SessionCommandsTest, ConnectWithoutACurrentAccountAnnouncesNoneAndRefreshesUnderTheEmptyId) {
  auto handle = std::make_shared<ScriptedHandle>();
  handle->orders = std::vector<Order>{order("5", "NEW")};
  auto feed = expect_session(initial_state(std::nullopt), handle);
  ASSERT_EQ(connect_and_wait_for_pump(feed), CommandResult("null"));
  ASSERT_FALSE(rec_.events().empty());
  EXPECT_EQ(rec_.events()[0], status_event(true, std::nullopt));
  EXPECT_EQ(state_->app_state.get()->orders.size(), 1u) << "replaced directly, not put aside";
  // The first field is empty because the session has no account id; the order is logged all the
  // same.
  EXPECT_THAT(logged_rows(), ElementsAre("|5|NEW"));
}

// A session's pump must not outlive it: with one flag shared by every session, the old
// pump would still apply its events after a later connect cleared that flag.
TEST_F(SessionCommandsTest, ANewSessionStopsThePumpOfTheOneBefore) {
  // The old pump waits for as long as it takes: only its flag or its queue can end it.
  set_hooks([](SessionHooks& h) { h.pump_wait = std::chrono::hours(1); });
  // The old session has to stop both when it was ended first and when a connect simply replaces
  // it, which are different paths to the same result.
  for (bool disconnect_first : {true, false}) {
    SCOPED_TRACE(disconnect_first ? "disconnect, then connect" : "connect over a live session");
    auto old_handle = std::make_shared<ScriptedHandle>();
    auto old_feed = expect_session(initial_state(), old_handle);
    ASSERT_EQ(connect_and_wait_for_pump(old_feed), CommandResult("null"));
    if (disconnect_first) {
      ASSERT_EQ(call("disconnect"), CommandResult("null"));
    }
    auto new_feed = expect_session(initial_state(), std::make_shared<ScriptedHandle>());
    ASSERT_EQ(connect_and_wait_for_pump(new_feed), CommandResult("null"));
    // Counted after the new connect has answered, so its own status and state events are not
    // mistaken for the effect of the pushes below.
    const std::size_t events_so_far = rec_.events().size();

    // Either outcome is fine here. The old pump may already be gone and refuse the push, or the
    // queue may still take it; the checks below make sure the order has no effect.
    EXPECT_TRUE(old_feed->send(ev::Orders{"A", {order("old", "FILLED")}}) || old_feed->pump_gone());
    ASSERT_TRUE(wait_until([&] { return old_feed->pump_gone(); }));
    ASSERT_TRUE(new_feed->send(ev::Orders{"A", {order("new", "NEW")}}));
    ASSERT_TRUE(rec_.wait_for_events(events_so_far + 1));

    const AppState expected = showing(initial_state(), {order("new", "NEW")});
    EXPECT_EQ(rec_.events().back(), state_event(expected));
    // Exactly one more event, the new session's. An event from the old pump would make it two,
    // even if the last one looked right.
    EXPECT_EQ(rec_.events().size(), events_so_far + 1);
    EXPECT_EQ(state_->app_state.get()->orders, expected.orders);
    // The order sent to the old feed must be missing from the log as well as from the state.
    EXPECT_THAT(logged_rows(), ElementsAre("A|new|NEW"));
    // Replaced, not ended: only a disconnect calls the handle's disconnect.
    EXPECT_EQ(std::ranges::count(old_handle->calls(), "disconnect"), disconnect_first ? 1 : 0);

    ASSERT_EQ(call("disconnect"), CommandResult("null"));
    // The next round uses the same path, so the rows of this one must be gone before it starts.
    std::filesystem::remove_all(db_path().parent_path());
  }
}

// A stream that ends without the back end asking closes its session the way a disconnect
// does, and the page hears why; the trader can connect again at once.
TEST_F(SessionCommandsTest, ALostConnectionClosesItsSessionAndSaysWhy) {
  struct Case {
    const char* what;
    // Two ways for a stream to end: an event that carries the reason, or a closed queue with no
    // reason, for which the program supplies its own text.
    std::function<void(Feed&)> end;
    std::string status;
  } cases[] = {
      {"the adapter says why",
       [](Feed& f) { ASSERT_TRUE(f.send(ev::ConnectionLost{"closed by the server (1001)"})); },
       "Connection lost: closed by the server (1001)"},
      {"the queue closes", [](Feed& f) { f.close(); }, "Connection lost: the broker's event stream ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.clear();
    auto handle = std::make_shared<ScriptedHandle>();
    auto feed = expect_session(initial_state(), handle);
    ASSERT_EQ(connect_and_wait_for_pump(feed), CommandResult("null"));
    const std::size_t events_so_far = rec_.events().size();

    // Sent just before the end, so the pump has to finish this push before it closes the session:
    // the order must be in the final state and in the log.
    ASSERT_TRUE(feed->send(ev::Orders{"A", {order("1", "FILLED")}}));
    c.end(*feed);
    // The session is closed from the pump's side, with no command whose answer could be waited on,
    // so the test watches for the status event.
    ASSERT_TRUE(wait_until([&] { return !rec_.payloads("connection-status").back().at("connected"); }));

    const AppState last = showing(initial_state(), {order("1", "FILLED")});
    const std::vector<std::string> events = rec_.events();
    // Exactly two events may follow, first the state with the last order and then the status with
    // the reason. A second status from the closing would fail here.
    EXPECT_EQ(std::vector(events.begin() + events_so_far, events.end()),
              (std::vector<std::string>{
                  state_event(last),
                  "connection-status " + to_json_text(ConnectionStatusPayload{false, std::nullopt, c.status})}));
    // `Connection lost: ` is 17 characters long, so the cut leaves just the reason, `closed by the
    // server (1001)` in the first row. The printed line puts its own words before it.
    EXPECT_EQ(rec_.lines("[gui-ws] connection lost"),
              (std::vector<std::string>{"[gui-ws] connection lost: " + c.status.substr(17)}));
    EXPECT_EQ(handle->calls().back(), "disconnect");
    EXPECT_EQ(state_->broker.get(), nullptr);
    EXPECT_FALSE(state_->connected.get());
    EXPECT_FALSE(state_->order_logger.get().has_value());
    EXPECT_EQ(call("get_state"), CommandResult(to_json_text(StatePayload{false, "A", ended(last, c.status)})));
    EXPECT_THAT(logged_rows(), ElementsAre("A|1|FILLED"));
    // A single line shows that the logger was shut down once, though `logged_rows` has also looked
    // for one to stop.
    EXPECT_EQ(rec_.lines("[order-logger] shutting down").size(), 1u);

    // The same router and state have to carry a new session at once, without a disconnect from the
    // page in between.
    auto again = expect_session(initial_state(), std::make_shared<ScriptedHandle>());
    EXPECT_EQ(connect_and_wait_for_pump(again), CommandResult("null"));
    EXPECT_TRUE(state_->connected.get());
    EXPECT_EQ(rec_.payloads("connection-status").back().at("status"), "Connected");
    ASSERT_EQ(call("disconnect"), CommandResult("null"));
    // The log's thread may still have the file open after the disconnect has answered, so it must
    // end before the folder is deleted.
    ASSERT_TRUE(wait_for_order_loggers(kWait));
    std::filesystem::remove_all(db_path().parent_path());
  }
}

// A session that cannot get its order log, its event stream or its pump would look live
// and never change: connect undoes it, the page hears why, and connect answers the same.
TEST_F(SessionCommandsTest, AConnectThatCannotStartWhatKeepsItsSessionGoingFailsAndUndoesIt) {
  // The rows follow the order in which connect starts things: the order log comes before the
  // refresh, the event stream and the pump after it. So the first two rows leave no fetched orders
  // behind, and the last two do.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<Error> stream_failure;
    std::string answer;
    bool refreshed;  // the failure came after the refresh
  } cases[] = {
      {"no home for the order log", [] { unsetenv("HOME"); }, std::nullopt,
       "Failed to determine DB path: config error: Cannot determine home directory", false},
      {"the order logger",
       [this] {
         set_hooks([](SessionHooks& h) {
           h.start_logger = [](const std::filesystem::path&) -> std::expected<OrderLogger, std::string> {
             return std::unexpected("no thread could be started");
           };
         });
       },
       std::nullopt, "Failed to start order logger: no thread could be started", false},
      {"the event stream", [] {}, Error::io("no thread could be started"),
       "Failed to start the broker's event stream: IO error: no thread could be started", true},
      {"the pump", [this] { set_hooks([](SessionHooks& h) { h.run_pump = [](Runtime&, Task) { return false; }; }); },
       std::nullopt, "Failed to start event pump: no thread could be started for it", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.clear();
    auto handle = std::make_shared<ScriptedHandle>();
    handle->orders = std::vector<Order>{order("1", "WORKING")};
    // The session itself opens in each row; the optional error makes its streamer fail at the
    // start.
    auto feed = expect_session(initial_state(), handle, c.stream_failure);
    c.arrange();
    EXPECT_EQ(call("connect"), CommandResult(std::unexpected(c.answer)));
    // Restores what the first row removed, since the following rows need a home for their log.
    setenv("HOME", home_.path().c_str(), 1);

    const AppState refreshed = showing(initial_state(), {order("1", "WORKING")});
    std::vector<std::string> events = {status_event(true, "A"), state_event(initial_state())};
    // The page has already been told that it is connected by the time the start fails, so the
    // closing status has to follow those earlier events and not replace them.
    if (c.refreshed) events.push_back(state_event(refreshed));
    events.push_back("connection-status " + to_json_text(ConnectionStatusPayload{false, std::nullopt, c.answer}));
    EXPECT_EQ(rec_.events(), events);
    EXPECT_EQ(rec_.lines("[gui-connect]"),
              (std::vector<std::string>{"[gui-connect] " + c.answer + "; session closed"}));
    // The handle's disconnect is called in each row, since the broker session was already open
    // when the failure came.
    const std::vector<std::string> calls =
        c.refreshed ? std::vector<std::string>{"get_positions", "get_orders", "request_order_history", "disconnect"}
                    : std::vector<std::string>{"disconnect"};
    EXPECT_EQ(handle->calls(), calls);
    // The stream may never have started, which is fine; if it did, its pump side has to be gone
    // again.
    EXPECT_TRUE(!feed->started() || wait_until([&] { return feed->pump_gone(); })) << "no stream outlives it";
    EXPECT_EQ(state_->broker.get(), nullptr);
    EXPECT_FALSE(state_->connected.get());
    EXPECT_FALSE(state_->order_logger.get().has_value());
    EXPECT_EQ(call("get_state"),
              CommandResult(to_json_text(
                  StatePayload{false, "A", ended(c.refreshed ? refreshed : initial_state(), c.answer)})));
    // Orders fetched by the refresh are written even though the connect then fails. A failure
    // before the refresh leaves no database file at all.
    if (c.refreshed) {
      EXPECT_THAT(logged_rows(), ElementsAre("A|1|WORKING"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(db_path()));
    }
    set_hooks([](SessionHooks&) {});
    std::filesystem::remove_all(db_path().parent_path());
  }
}

// ---- disconnect

TEST_F(SessionCommandsTest, DisconnectStopsThePumpAndClearsConnectedBeforeTheBrokerCallEnds) {
  auto handle = std::make_shared<ScriptedHandle>();
  // The shared future can be copied, which `std::function` requires of whatever its lambda
  // captures; a plain future can only be moved.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handle->on_disconnect = [released] { released.wait(); };
  auto feed = expect_session(initial_state(), handle);
  ASSERT_EQ(connect_and_wait_for_pump(feed), CommandResult("null"));
  const std::size_t events_so_far = rec_.events().size();

  // The command does not answer until the broker call is released, so it runs on another thread
  // while this one looks at the state in between.
  auto answer = std::async(std::launch::async, [this] { return call("disconnect"); });
  EXPECT_TRUE(wait_until([&] { return !handle->calls().empty() && handle->calls().back() == "disconnect"; }));
  EXPECT_FALSE(state_->connected.get());
  EXPECT_TRUE(wait_until([&] { return feed->pump_gone(); }));
  EXPECT_EQ(state_->broker.get(), handle) << "emptied only once the broker call is back";
  // The page is not told of the disconnect while the broker call is still under way.
  EXPECT_EQ(rec_.events().size(), events_so_far);

  release.set_value();
  EXPECT_EQ(answer.get(), CommandResult("null"));
  EXPECT_EQ(state_->broker.get(), nullptr);
  EXPECT_EQ(rec_.events().back(), status_event(false, std::nullopt));
}

// The disconnect ends the session it found; a connect that completes while the broker's
// disconnect is still under way is a later session, and keeps everything it installed.
TEST_F(SessionCommandsTest, AConnectThatCompletesDuringASlowDisconnectKeepsItsSession) {
  larkspan_test::Gate gate;
  auto first = std::make_shared<ScriptedHandle>();
  first->on_disconnect = gate.hold();
  auto first_feed = expect_session(initial_state(), first);
  ASSERT_EQ(connect_and_wait_for_pump(first_feed), CommandResult("null"));
  const std::size_t before_first_order = rec_.events().size();
  // Applied before the disconnect begins, so this row belongs to the first session's log and must
  // survive that session's end.
  ASSERT_TRUE(first_feed->send(ev::Orders{"A", {order("1", "NEW")}}));
  ASSERT_TRUE(rec_.wait_for_events(before_first_order + 1));

  auto disconnected = std::async(std::launch::async, [this] { return call("disconnect"); });
  // From here the first session's disconnect is stuck in its broker call, and the second connect
  // below runs to its end within that gap.
  ASSERT_TRUE(gate.wait_reached());
  auto second = std::make_shared<ScriptedHandle>();
  auto second_feed = expect_session(initial_state(), second);
  ASSERT_EQ(connect_and_wait_for_pump(second_feed), CommandResult("null"));
  // Only now can the first disconnect go on, with the second session already installed. If it
  // cleared the state without looking whose session is there, the checks below would fail.
  gate.open();
  ASSERT_EQ(disconnected.get(), CommandResult("null"));

  // The late disconnect must not announce itself, or the page would show the live second session
  // as disconnected.
  EXPECT_EQ(rec_.payloads("connection-status").back().at("status"), "Connected");
  EXPECT_TRUE(state_->connected.get());
  EXPECT_EQ(state_->broker.get(), second);
  EXPECT_TRUE(state_->order_logger.get().has_value());
  EXPECT_TRUE(wait_until([&] { return first_feed->pump_gone(); }));

  const std::size_t events_so_far = rec_.events().size();
  // A push through the second feed shows that its pump still runs and wasn't stopped by the first
  // session's ending.
  ASSERT_TRUE(second_feed->send(ev::Orders{"A", {order("2", "NEW")}}));
  ASSERT_TRUE(rec_.wait_for_events(events_so_far + 1));
  EXPECT_EQ(rec_.names().back(), "state-update");
  // The first session's rows were written before its log was let go of. Its thread and the
  // second session's write the file each on its own, so the two rows may land in either order.
  EXPECT_THAT(logged_rows(), UnorderedElementsAre("A|1|NEW", "A|2|NEW"));
  EXPECT_EQ(std::ranges::count(second->calls(), "disconnect"), 0);
}

// A session ended while its refresh waits for the broker: the refresh's answers change
// nothing and reach the page never, wherever the refresh was started from.
TEST_F(SessionCommandsTest, ARefreshOfASessionEndedMeanwhileChangesAndSendsNothing) {
  const char* from[] = {"connect", "refresh", "switch_account"};
  for (std::string_view command : from) {
    SCOPED_TRACE(command);
    rec_.clear();
    larkspan_test::Gate gate;
    auto handle = std::make_shared<ScriptedHandle>();
    // Neither is part of the initial state, so an answer applied too late would show in the
    // comparison.
    handle->positions = std::vector<Position>{position("AAPL", 10)};
    handle->orders = std::vector<Order>{order("9", "NEW")};
    auto feed = expect_session(initial_state(), handle);
    // For `connect` the refresh held up is part of the connect itself, so no session is opened
    // beforehand. The other two commands need a complete session first.
    const bool in_connect = command == "connect";
    if (!in_connect) {
      ASSERT_EQ(connect_and_wait_for_pump(feed), CommandResult("null"));
    }
    // Set after that first connect, whose own refresh would otherwise be held up too.
    handle->on_fetch = gate.hold();  // nothing calls the handle meanwhile
    const std::string args = command == "switch_account" ? R"({"accountId":"A"})" : "{}";
    auto answer = std::async(std::launch::async, [&] { return call(command, args); });
    ASSERT_TRUE(gate.wait_reached());
    // The disconnect completes while the other command still waits for its first fetch.
    ASSERT_EQ(call("disconnect"), CommandResult("null"));
    // As the disconnect left it (it says so in the state): the held call changes nothing.
    const std::string before = to_json_text(*state_->app_state.get());
    const std::size_t events_so_far = rec_.events().size();
    gate.open();
    // Being overtaken by a disconnect is no failure: the held command answers as if it had
    // succeeded.
    EXPECT_EQ(answer.get(), CommandResult("null"));

    EXPECT_EQ(rec_.events().size(), events_so_far);
    EXPECT_EQ(rec_.events().back(), status_event(false, std::nullopt));
    EXPECT_EQ(to_json_text(*state_->app_state.get()), before);
    EXPECT_FALSE(state_->connected.get());
    // A connect overtaken during its refresh may stop before it starts the stream, so a stream
    // that never started is accepted.
    EXPECT_TRUE(!feed->started() || wait_until([&] { return feed->pump_gone(); }));
    // Only the connect's own refresh, when it was not the one held up, logged its orders.
    EXPECT_EQ(logged_rows(), in_connect ? std::vector<std::string>{} : std::vector<std::string>{"A|9|NEW"});
    std::filesystem::remove_all(db_path().parent_path());
  }
}

TEST_F(SessionCommandsTest, DisconnectWithoutASessionStillAnnouncesIt) {
  EXPECT_EQ(call("disconnect"), CommandResult("null"));
  EXPECT_EQ(call("disconnect"), CommandResult("null"));
  EXPECT_EQ(rec_.events(), (std::vector<std::string>{status_event(false, std::nullopt), status_event(false, std::nullopt)}));
  // No connect ever gave this test a state, so the account and the state are null, unlike after a
  // session that has ended.
  EXPECT_EQ(call("get_state"), CommandResult(R"({"connected":false,"account":null,"state":null})"));
}

// ---- switch_account

TEST_F(SessionCommandsTest, TheLiveAccountGuardLetsOnlyListedPaperAccountsThroughUnlessLiveIsAllowed) {
  // The target is looked up in the account list and the first entry with its id decides: with P
  // listed as live and then as paper, P is blocked. What can't be shown to be paper, whether its
  // flag is absent, it isn't listed or there is no state, counts as live.
  struct Case {
    const char* what;
    std::optional<Config> config;
    std::optional<std::vector<Account>> accounts;  // none: no state yet
    std::string target;
    bool passes;
  } cases[] = {
      {"paper account", test_config(), {{account("P", true)}}, "P", true},
      {"live account", test_config(), {{account("L", false)}}, "L", false},
      {"paper flag absent", test_config(), {{account("L", std::nullopt)}}, "L", false},
      {"not listed", test_config(), {{account("P", true)}}, "X", false},
      {"no state yet", test_config(), std::nullopt, "P", false},
      {"only the first entry of an id counts", test_config(), {{account("P", false), account("P", true)}}, "P", false},
      {"no configuration: paper passes", std::nullopt, {{account("P", true)}}, "P", true},
      {"no configuration: live is blocked", std::nullopt, {{account("L", false)}}, "L", false},
      {"live allowed: anything passes", test_config(true), std::nullopt, "ANY", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto handle = std::make_shared<ScriptedHandle>();
    // The guard and the switch need just a broker in the state, so the rows go without a connect,
    // a pump or a log.
    state_->broker.set(handle);
    state_->config.set(c.config);
    state_->app_state.set(std::nullopt);
    if (c.accounts) {
      AppState s;
      s.accounts = *c.accounts;
      state_->app_state.set(s);
    }
    auto answer = call("switch_account", R"({"accountId":")" + c.target + R"("})");
    if (c.passes) {
      EXPECT_EQ(answer, CommandResult("null"));
      // A switch that passes is followed by a refresh, so the fetches come after the handle has
      // changed accounts.
      EXPECT_THAT(handle->calls(), ElementsAre("switch_account " + c.target, "get_positions", "get_orders",
                                               "request_order_history"));
    } else {
      EXPECT_EQ(answer, CommandResult(std::unexpected("Blocked: " + c.target +
                                                      " is a live account (enable Allow Live Accounts in config)")));
      // The check comes before the broker: a blocked target must not get as far as the handle.
      EXPECT_THAT(handle->calls(), IsEmpty());
    }
  }
}

TEST_F(SessionCommandsTest, SwitchAccountFailuresAnswerPrintTheirTextAndAnnounceNothing) {
  const std::string called = "[gui-switch] switch_account called: target=A";
  const std::string calling = "[gui-switch] calling handle.switch_account...";
  struct Case {
    const char* what;
    std::function<void(ScriptedHandle&)> script;  // null: no handle at all
    std::string answer;
    std::vector<std::string> debug_lines;  // before the answer's own line
    // Needed for the row where the printed line words the failure differently from the answer.
    std::string printed = "";              // the answer's own line; empty: "[gui-switch] " + answer
  } cases[] = {
      {"no handle", nullptr, "Not connected", {called}},
      {"a live account",
       [this](ScriptedHandle&) {
         AppState s;
         s.accounts = {account("A", false)};
         state_->app_state.set(s);
       },
       "Blocked: A is a live account (enable Allow Live Accounts in config)", {called}},
      {"broker refuses", [](ScriptedHandle& h) { h.switched = larkspan_core::fail(Error::http("Status 500")); },
       "HTTP error: Status 500", {called, calling}, "[gui-switch] switch failed: HTTP error: Status 500"},
      {"adapter fault", [](ScriptedHandle& h) { h.throw_in_fetch = true; }, "Task join error: adapter fault",
       {called, calling}},
  };
  // The rows run with the debug switch on and off: the progress lines follow it, but the line with
  // the failure is printed either way.
  for (const bool debug : {true, false}) {
    set_hooks([debug](SessionHooks& h) { h.debug = debug; });
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (debug ? ", debug on" : ", debug off"));
      rec_.clear();
      state_->app_state.set(initial_state());
      auto handle = std::make_shared<ScriptedHandle>();
      // Runs after the usual state is set, because the live-account row replaces that state from
      // inside its script.
      if (c.script) c.script(*handle);
      state_->broker.set(c.script ? handle : nullptr);

      EXPECT_EQ(call("switch_account", R"({"accountId":"A"})"), CommandResult(std::unexpected(c.answer)));
      EXPECT_THAT(rec_.events(), IsEmpty());
      std::vector<std::string> lines = debug ? c.debug_lines : std::vector<std::string>{};
      lines.push_back(c.printed.empty() ? "[gui-switch] " + c.answer : c.printed);
      // The full list of lines is compared, so an extra or repeated line fails as well.
      EXPECT_EQ(rec_.lines(), lines);
    }
  }
}

// The refresh's lists are the target's, fetched once the handle trades it: the state follows the
// target before they go in, though the broker's own switch event has not come yet, and the
// orders are logged as the target's.
TEST_F(SessionCommandsTest, SwitchAccountAnnouncesTheTargetThenRefreshesUnderTheTarget) {
  auto handle = std::make_shared<ScriptedHandle>();
  handle->positions = std::vector<Position>{position("AAPL", 10)};
  handle->orders = std::vector<Order>{order("9", "NEW")};
  state_->broker.set(handle);
  AppState s = initial_state();
  // Has to be listed as paper, or the guard would block the switch before the handle is asked.
  s.accounts.push_back(account("A2", true));
  state_->app_state.set(s);
  // The log must be in the state before the switch, since the refresh hands its orders to the
  // logger it finds there.
  start_order_log();

  EXPECT_EQ(call("switch_account", R"({"accountId":"A2"})"), CommandResult("null"));
  AppState refreshed = s;
  // The expected state is built by the same kind of events. The account change goes first, because
  // the lists after it are meant for A2 as the current account.
  refreshed.apply(ev::AccountSwitched{"A2"}, nullptr);
  refreshed.apply(ev::Positions{"A2", *handle->positions}, nullptr);
  refreshed.apply(ev::Orders{"A2", *handle->orders}, nullptr);
  // Checks the expectation itself: had the event been ignored, the comparison below would rest on
  // a wrong state.
  ASSERT_EQ(refreshed.current_account_id(), "A2");
  // One status and one state: the page gets the new account and its lists together in a single
  // state update.
  EXPECT_EQ(rec_.events(), (std::vector<std::string>{status_event(true, "A2"), state_event(refreshed)}));
  EXPECT_EQ(rec_.lines("[gui-switch]"),
            (std::vector<std::string>{"[gui-switch] switch_account called: target=A2",
                                      "[gui-switch] calling handle.switch_account...",
                                      "[gui-switch] switch succeeded",
                                      "[gui-switch] emitting connection-status for account=A2"}));
  EXPECT_THAT(logged_rows(), ElementsAre("A2|9|NEW"));

  set_hooks([](SessionHooks& h) { h.debug = false; });
  rec_.clear();
  EXPECT_EQ(call("switch_account", R"({"accountId":"A2"})"), CommandResult("null"));
  EXPECT_THAT(rec_.lines(), IsEmpty()) << "the debug lines follow the debug switch";
}

// ---- refresh

TEST_F(SessionCommandsTest, RefreshWithoutASessionDoesNothing) {
  // A state without a broker, as it remains after a disconnect; it must not be sent again.
  state_->app_state.set(initial_state());
  EXPECT_EQ(call("refresh"), CommandResult("null"));
  EXPECT_THAT(rec_.events(), IsEmpty());
  EXPECT_THAT(rec_.lines(), IsEmpty());
}

TEST_F(SessionCommandsTest, RefreshPrintsEachFailureAndAppliesWhatItGot) {
  // `held` is in the state before the refresh and `fetched` comes from the broker, so the
  // positions afterwards tell whether the fetch was applied: MSFT if it failed, AAPL if it went
  // through.
  const Position held = position("MSFT", 5);
  const Position fetched = position("AAPL", 10);
  const Order working = order("7", "WORKING");
  struct Case {
    const char* what;
    std::function<void(ScriptedHandle&)> script;
    // Printed text is folded onto one line, while the answer keeps the line breaks of the broker's
    // message, as the history row shows.
    std::vector<std::string> lines;
    std::vector<Position> positions;  // the state's afterwards
    std::vector<Order> orders;
    // The state is sent even if both fetches fail. It is held back only when the worker ends
    // without a result to apply.
    bool emitted;
    // Failures are joined with `; ` in the order of the fetches, so the trader reads about both
    // and not just the first.
    std::string answer;  // the refresh's error: what the trader reads instead of "Refreshed"
  } cases[] = {
      {"both fetches fail",
       [](ScriptedHandle& h) {
         h.positions = larkspan_core::fail(Error::http("down"));
         h.orders = larkspan_core::fail(Error::http("down"));
       },
       {"[refresh] get_positions failed: HTTP error: down", "[refresh] get_orders failed: HTTP error: down"},
       {held}, {}, true, "Refresh failed: get_positions failed: HTTP error: down; get_orders failed: HTTP error: down"},
      {"positions fail: the orders still apply",
       [](ScriptedHandle& h) { h.positions = larkspan_core::fail(Error::io("reset")); },
       {"[refresh] get_positions failed: IO error: reset"}, {held}, {working}, true,
       "Refresh failed: get_positions failed: IO error: reset"},
      {"history request fails: only printed, on one line",
       [](ScriptedHandle& h) { h.history = larkspan_core::fail(Error::http("Status 503: {\n  \"busy\": true\n}")); },
       {"[refresh] request_order_history failed: HTTP error: Status 503: { \"busy\": true }"}, {fetched}, {working},
       true, "Refresh failed: request_order_history failed: HTTP error: Status 503: {\n  \"busy\": true\n}"},
      {"worker ends without a result", [](ScriptedHandle& h) { h.throw_in_fetch = true; },
       {"[refresh] task join error: adapter fault"}, {held}, {}, false, "Refresh failed: task join error: adapter fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.clear();
    auto handle = std::make_shared<ScriptedHandle>();
    // Both fetches succeed by default; the row's script, run next, replaces just the part that is
    // to fail.
    handle->positions = std::vector<Position>{fetched};
    handle->orders = std::vector<Order>{working};
    c.script(*handle);
    state_->broker.set(handle);
    AppState s = initial_state();
    s.positions = {held};
    state_->app_state.set(s);

    // The answer is an error even where part of the refresh was applied, so the page doesn't
    // report success for a partial one.
    EXPECT_EQ(call("refresh"), CommandResult(std::unexpected(c.answer)));
    EXPECT_EQ(rec_.lines(), c.lines);
    AppState after = *state_->app_state.get();
    EXPECT_EQ(after.positions, c.positions);
    EXPECT_EQ(after.orders, c.orders);
    // The event is built from the state read after the call, so what the page was sent must be
    // what the program kept.
    EXPECT_EQ(rec_.events(), c.emitted ? std::vector<std::string>{state_event(after)} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace larkspan_gui
