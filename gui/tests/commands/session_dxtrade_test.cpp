// The session commands end to end against the fake DXtrade server: connect, pushed
// updates through the pump, refresh, switch_account and disconnect, with the order log
// under a temporary HOME and the credentials in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "commands/commands.h"
#include "commands/order_path.h"
#include "credentials.h"
#include "dxtrade/connect.h"
#include "fast_timings.h"
#include "session/history_window.h"
#include "session_fakes.h"
#include "temp_dir.h"

namespace larkspan_gui {
namespace {

using larkspan_core::Config;
using larkspan_testing::FakeDxtrade;
using larkspan_testing::wait_until;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using namespace std::chrono_literals;

larkspan_core::dxtrade::ConnectTimings fast() {
  larkspan_core::dxtrade::ConnectTimings t = larkspan_core::dxtrade::fast_connect();
  t.heartbeat = 100ms;  // the stream thread notices the end of the pump this soon
  return t;
}

class SessionDxtradeTest : public ::testing::Test {
 protected:
  SessionDxtradeTest() {
    fake().reset();
    EXPECT_TRUE(larkspan_core::save_credentials(*store_, "trader", "secret").has_value());
    Config config;
    config.broker.base_url = fake().base_url();
    state_->config.set(config);
    hooks_->connect = [this](const Config& c) {
      return larkspan_core::dxtrade::connect(c, *store_, timings_);
    };
    hooks_->pump_wait = 50ms;
    hooks_->lines = rec_.sink();
    use_runtime({});
    setenv("HOME", home_.path().c_str(), 1);
  }
  ~SessionDxtradeTest() override {
    if (auto stop = state_->stop_pump.get()) stop->set();
    if (auto logger = state_->order_logger.take()) logger->shutdown();
    EXPECT_TRUE(wait_for_order_loggers(10s));
    fake().reset();  // closes the channels, so the stream threads end
  }

  static FakeDxtrade& fake() { return FakeDxtrade::shared(); }

  // Commands from now on run on a runtime of these options (before any connect).
  void use_runtime(RuntimeOptions options) {
    router_.reset();
    runtime_ = std::make_unique<Runtime>(options);
    router_ = std::make_unique<CommandRouter>(state_, *runtime_, rec_.emitter(), hooks_);
  }

  CommandResult call(std::string_view name, std::string args = "{}") {
    return larkspan_test::call_command(*router_, name, std::move(args));
  }
  json shown_state() { return json::parse(call("get_state").value_or("null")); }
  bool state_update_where(const std::function<bool(const json& state)>& match) { return rec_.wait_for_state(match); }
  // The value of a recorded request's query parameter.
  static std::string query_value(const json& request, std::string_view key) {
    for (const json& pair : request.at("query"))
      if (pair.at(0) == key) return pair.at(1).get<std::string>();
    return {};
  }
  std::vector<json> status_events() { return rec_.payloads("connection-status"); }
  // No session in place (not connected, no handle, no order log), and the page shown the last
  // state there was, of `account`, not connected.
  void expect_no_session_showing(const char* account) {
    EXPECT_FALSE(state_->connected.get());
    EXPECT_EQ(state_->broker.get(), nullptr);
    EXPECT_FALSE(state_->order_logger.get().has_value());
    const json shown = shown_state();
    EXPECT_EQ(shown.at("connected"), false);
    EXPECT_EQ(shown.at("account"), account);
  }
  void configure(std::optional<std::string> account, bool allow_live) {
    Config config = *state_->config.get();
    config.account.id = std::move(account);
    config.account.allow_live = allow_live;
    state_->config.set(config);
  }
  // The body of the last order the server received.
  static json last_order() {
    auto placed = fake().requests_to("/api/orders/single");
    return placed.empty() ? json() : json::parse(placed.back().at("body").get<std::string>());
  }
  // How many requests that trade the server has received.
  static std::size_t trading_requests() {
    std::size_t n = 0;
    for (const char* path : {"/api/prospectiveMetrics/orders/single", "/api/orders/single", "/api/orders/cancel",
                             "/api/positions/close"})
      n += fake().requests_to(path).size();
    return n;
  }
  // The page's order commands, as it sends them.
  static constexpr const char* kOrderCommands[][2] = {
      {"place_order", R"({"symbol":"AAPL","side":"BUY","orderType":"MARKET","quantity":1,"tif":"DAY"})"},
      {"close_symbol_position", R"({"symbol":"AAPL","fraction":0.5})"},
      {"close_position", R"({"positionCode":"AAPL-1","symbol":"AAPL"})"},
      {"cancel_order", R"({"orderChainId":"5001"})"},
  };

  larkspan_test::TempDir home_;
  larkspan_core::dxtrade::ConnectTimings timings_ = fast();  // what the next connect runs with
  std::shared_ptr<larkspan_core::MemoryKeyStore> store_ = std::make_shared<larkspan_core::MemoryKeyStore>();
  larkspan_test::Recorder rec_;
  std::shared_ptr<GuiState> state_ = std::make_shared<GuiState>(std::nullopt);
  std::shared_ptr<SessionHooks> hooks_ = std::make_shared<SessionHooks>();
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<CommandRouter> router_;
};

TEST_F(SessionDxtradeTest, ConnectPumpRefreshSwitchAndDisconnect) {
  ASSERT_EQ(call("connect"), CommandResult("null"));

  // Announced, then the snapshot, then the refresh, which keeps the snapshot's lists: the
  // DXtrade handle fetches none of its own.
  std::vector<std::string> names = rec_.names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_THAT(std::vector(names.begin(), names.begin() + 3),
              ElementsAre("connection-status", "state-update", "state-update"));
  EXPECT_EQ(status_events().at(0), json::parse(R"({"connected":true,"account":"PAPER1","status":"Connected"})"));
  const json snapshot = json::parse(rec_.events()[1].substr(13)).at("state");
  EXPECT_EQ(snapshot.at("current_account").at("id"), "PAPER1");
  EXPECT_THAT(snapshot.at("positions"), SizeIs(1));
  EXPECT_THAT(json::parse(rec_.events()[2].substr(13)).at("state").at("positions"), SizeIs(1));
  json shown = shown_state();
  EXPECT_EQ(shown.at("connected"), true);
  EXPECT_EQ(shown.at("account"), "PAPER1");

  auto history = fake().requests_to("/api/orders/historyToOrders");
  ASSERT_THAT(history, SizeIs(1));
  const std::int64_t to_ms = std::stoll(query_value(history[0], "to"));
  const std::chrono::system_clock::time_point to{std::chrono::milliseconds(to_ms)};
  EXPECT_EQ(query_value(history[0], "from"), std::to_string(history_window(to)->from_ms));

  // An order pushed by the server: shown and logged.
  json pushed = {{"orderId", "E-1"},       {"version", 1},   {"account", "PAPER1"}, {"instrument", "AAPL"},
                 {"status", "WORKING"},    {"side", "BUY"},  {"type", "LIMIT"},     {"quantity", 10.0},
                 {"limitPrice", 187.25},   {"finalStatus", false}};
  fake().push(json::array({{{"message", {{"type", "ORDERS"}, {"accountId", "PAPER1"}, {"body", {pushed}}}}}}));
  ASSERT_TRUE(state_update_where([](const json& s) {
    return s.at("orders").size() == 1 && s.at("orders")[0].at("orderId") == "E-1";
  }));

  // A refresh keeps the orders (the DXtrade handle fetches none) and asks for the history
  // again, whose answer (the server's own list, empty) replaces them.
  rec_.clear();
  ASSERT_EQ(call("refresh"), CommandResult("null"));
  ASSERT_FALSE(rec_.events().empty());
  EXPECT_THAT(fake().requests_to("/api/orders/historyToOrders"), SizeIs(2));
  EXPECT_TRUE(state_update_where([](const json& s) { return s.at("orders").empty(); }));

  // The guard refuses the live account without asking the server; a paper one switches,
  // and the server's push makes it current.
  const std::size_t switches = fake().requests_to("/api/accounts/switch").size();  // connect's own included
  EXPECT_EQ(call("switch_account", R"({"accountId":"LIVE1"})"),
            CommandResult(std::unexpected("Blocked: LIVE1 is a live account (enable Allow Live Accounts in config)")));
  EXPECT_THAT(fake().requests_to("/api/accounts/switch"), SizeIs(switches));
  ASSERT_EQ(call("switch_account", R"({"accountId":"PAPER2"})"), CommandResult("null"));
  EXPECT_EQ(status_events().at(0), json::parse(R"({"connected":true,"account":"PAPER2","status":"Connected"})"));
  auto switched = fake().requests_to("/api/accounts/switch");
  ASSERT_THAT(switched, SizeIs(switches + 1));
  EXPECT_EQ(switched.back().at("raw_path"), "/api/accounts/switch?accountId=PAPER2");
  EXPECT_TRUE(wait_until([&] { return shown_state().at("account") == "PAPER2"; }));

  ASSERT_EQ(call("disconnect"), CommandResult("null"));
  EXPECT_EQ(status_events().back(), json::parse(R"({"connected":false,"account":null,"status":"Disconnected"})"));
  // The pump lets go of its queue, and the stream thread then closes the channel.
  EXPECT_TRUE(wait_until([&] {
    for (const json& ch : fake().channels())
      if (ch.at("open") == true) return false;
    return true;
  }));
  shown = shown_state();
  EXPECT_EQ(shown.at("connected"), false);
  EXPECT_EQ(shown.at("account"), "PAPER2");

  ASSERT_TRUE(wait_for_order_loggers(10s));
  EXPECT_THAT(larkspan_test::order_log_rows(home_.path() / ".config" / "larkspan" / "orders.db"),
              ElementsAre("PAPER1|E-1|WORKING"));
}

// The server ends the push channel mid-session: the session closes, the page hears why,
// what was pushed before is logged, and the trader can connect again.
TEST_F(SessionDxtradeTest, APushChannelTheServerEndsClosesTheSession) {
  const json steps[] = {{{"close", true}, {"code", 1001}}, {{"drop", true}}};
  for (const json& end : steps) {
    SCOPED_TRACE(end.dump());
    rec_.clear();
    ASSERT_EQ(call("connect"), CommandResult("null"));
    json pushed = {{"orderId", "E-2"}, {"version", 1}, {"account", "PAPER1"}, {"instrument", "AAPL"},
                   {"status", "WORKING"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", 5.0}};
    fake().push(json::array({{{"message", {{"type", "ORDERS"}, {"accountId", "PAPER1"}, {"body", {pushed}}}}}, end}));

    ASSERT_TRUE(wait_until([&] { return status_events().back().at("connected") == false; }));
    const json lost = status_events().back();
    EXPECT_EQ(lost.at("account"), nullptr);
    EXPECT_TRUE(lost.at("status").get<std::string>().starts_with("Connection lost: ")) << lost;
    ASSERT_THAT(rec_.lines("[gui-ws] connection lost: "), SizeIs(1));
    EXPECT_TRUE(state_update_where([](const json& s) {
      return !s.at("orders").empty() && s.at("orders")[0].at("orderId") == "E-2";
    }));
    expect_no_session_showing("PAPER1");
    ASSERT_TRUE(wait_for_order_loggers(10s));
    EXPECT_THAT(larkspan_test::order_log_rows(home_.path() / ".config" / "larkspan" / "orders.db"),
                Contains("PAPER1|E-2|WORKING"));

    ASSERT_EQ(call("connect"), CommandResult("null"));
    EXPECT_EQ(status_events().back(), json::parse(R"({"connected":true,"account":"PAPER1","status":"Connected"})"));
    ASSERT_EQ(call("disconnect"), CommandResult("null"));
  }
}

// Orders pushed back to back, one per ORDERS push (each replacing the state's list with its
// own): the shell keeps only the newest state on its way to the page, and that one holds every
// order in the session's history, as get_state does for a page loaded again. A connection lost
// keeps it, and the next connect to the account goes on from it; a disconnect ends it.
TEST_F(SessionDxtradeTest, EveryOrderPushedStaysInTheHistoryThroughALostConnection) {
  constexpr std::size_t kOrders = 100;
  const auto history_keys = [](const json& state) {
    std::set<std::string> keys;
    if (state.is_object() && state.contains("order_history"))
      for (const json& o : state.at("order_history")) keys.insert(o.at("orderChainId").get<std::string>());
    return keys;
  };
  std::set<std::string> pushed;
  json messages = json::array();
  for (std::size_t i = 0; i < kOrders; ++i) {
    const std::string id = "B-" + std::to_string(i);
    pushed.insert(id);
    json order = {{"orderId", id}, {"orderChainId", id}, {"version", 1},     {"account", "PAPER1"},
                  {"instrument", "AAPL"}, {"status", "WORKING"}, {"side", "BUY"}, {"type", "LIMIT"},
                  {"quantity", 1.0}, {"limitPrice", 1.0 + static_cast<double>(i)}};
    messages.push_back({{"message", larkspan_testing::envelope("ORDERS", json::array({order}), "PAPER1")}});
  }

  ASSERT_EQ(call("connect"), CommandResult("null"));
  fake().push(messages);
  ASSERT_TRUE(wait_until([&] { return history_keys(shown_state().at("state")) == pushed; }))
      << shown_state().dump();
  ASSERT_TRUE(state_update_where([&](const json& s) { return history_keys(s) == pushed; }));
  const json last = rec_.payloads("state-update").back().at("state");
  EXPECT_EQ(history_keys(last), pushed);
  EXPECT_THAT(last.at("orders"), SizeIs(1)) << "the last push's own list";

  fake().push(json::array({{{"close", true}, {"code", 1001}}}));
  ASSERT_TRUE(wait_until([&] { return status_events().back().at("connected") == false; }));
  const json kept = shown_state().at("state");
  EXPECT_EQ(history_keys(kept), pushed);
  EXPECT_EQ(kept.at("connected"), false);
  EXPECT_EQ(kept.at("status"), status_events().back().at("status"));

  // The server's snapshot holds none of them: the history goes on from the lost session's.
  rec_.clear();
  ASSERT_EQ(call("connect"), CommandResult("null"));
  EXPECT_EQ(history_keys(json::parse(rec_.events().at(1).substr(13)).at("state")), pushed) << "the first state";
  EXPECT_EQ(history_keys(shown_state().at("state")), pushed);

  ASSERT_EQ(call("disconnect"), CommandResult("null"));
  ASSERT_EQ(call("connect"), CommandResult("null"));
  EXPECT_EQ(history_keys(shown_state().at("state")), std::set<std::string>());
  ASSERT_EQ(call("disconnect"), CommandResult("null"));
}

// More symbol searches and locate requests hang on the server than the session lets be in flight:
// the commands that do not reach the broker answer at once all the same, no more calls reach
// the server than may be in flight, and the threads and files they hold stay within what
// that allows. A search waiting its turn gives way to a newer one; a locate request whose turn does
// not come in time, or that finds the line full, is not sent. Each call that went out ends
// once the server has sent nothing for the stall time-out. The server keeps the calls it
// holds alive, a byte at a time, until every other call is answered, and only then goes
// silent: however slowly a loaded machine runs the rest, no stall ends meanwhile and lets a
// waiting call through.
TEST_F(SessionDxtradeTest, CommandsAnswerAtOnceWhileMoreCallsHangThanMayBeInFlight) {
  constexpr int kCalls = 400;     // searches and locate requests, one after the other
  const BrokerCallLimits limits;  // the program's own places: in flight, and in line
  constexpr auto kDrip = 50ms;  // the server's pause between bytes while it holds the calls
  constexpr auto kStall = 5s;   // a hundred pauses: a loaded machine starving the server for seconds does not end a held call
  constexpr auto kTurn = 1s;    // a turn in line would come only once the server is silent
  use_runtime(RuntimeOptions{.broker_calls = {.turn_timeout = kTurn}});
  timings_.http_stall_timeout = kStall;
  timings_.http_request_timeout = 10min;  // the whole reply's deadline is not what is tried here
  ASSERT_EQ(call("connect"), CommandResult("null"));
  const std::size_t threads = larkspan_test::thread_count(), files = larkspan_test::open_fd_count();
  for (const char* path : {"/api/suggest/multiasset", "/api/shortlocate/issue"})
    fake().rule({{"path", path}, {"action", "drip"}, {"interval_ms", kDrip.count()}, {"drip_bytes", 1000000}});

  struct Answer {
    bool search;
    CommandResult result;
    std::chrono::steady_clock::duration after;
  };
  struct Answers {
    std::mutex mu;
    std::vector<Answer> got;  // guarded by mu
    std::size_t count() {
      std::lock_guard lock(mu);
      return got.size();
    }
  };
  auto answers = std::make_shared<Answers>();
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    // No local instrument matches: each search goes to the server's symbol search.
    const bool search = i % 2 == 0;
    ASSERT_TRUE(router_->dispatch(
        search ? "search_symbol" : "request_short_locate",
        search ? R"({"query":"ZZQ"})" : R"({"symbol":"GME","quantity":100,"destination":"D"})",
        {}, [answers, sent, search](CommandResult r) {
          std::lock_guard lock(answers->mu);
          answers->got.push_back({search, std::move(r), std::chrono::steady_clock::now() - sent});
        }));
  }
  auto at_server = [] {
    return fake().requests_to("/api/suggest/multiasset").size() +
           fake().requests_to("/api/shortlocate/issue").size();
  };
  ASSERT_TRUE(wait_until([&] { return at_server() == limits.in_flight; })) << at_server();

  for (const char* name : {"get_state", "get_config", "disconnect"}) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(call(name).has_value()) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << name;
  }
  EXPECT_EQ(status_events().back(), json::parse(R"({"connected":false,"account":null,"status":"Disconnected"})"));

  // Every call but those in flight is answered while those still hang, with no more threads or
  // files than the calls in flight and in line need: a worker and a blocking thread for each in
  // flight, a worker for each in line, the workers running bodies meanwhile (as many again as
  // may be in flight) and as many again starting or ending.
  std::size_t most_threads = 0, most_files = 0;
  ASSERT_TRUE(wait_until([&] {
    most_threads = std::max(most_threads, larkspan_test::thread_count());
    most_files = std::max(most_files, larkspan_test::open_fd_count());
    return answers->count() == kCalls - limits.in_flight;
  })) << answers->count();
  EXPECT_LE(most_threads, threads + 4 * limits.in_flight + limits.waiting);
  EXPECT_LE(most_files, files + 4 * limits.in_flight);
  EXPECT_EQ(at_server(), limits.in_flight) << "a call that waited was not sent after all";

  const auto hushed = std::chrono::steady_clock::now() - sent;
  fake().post("hush");
  ASSERT_TRUE(wait_until([&] { return answers->count() == kCalls; }, 30s)) << answers->count();
  std::size_t sent_searches = 0, sent_locates = 0;
  const std::string stalled = "the server sent nothing for 5 s";
  for (const Answer& a : answers->got) {
    const std::string text = a.result ? *a.result : a.result.error();
    if (a.result == CommandResult(std::unexpected(std::string(kBrokerBusy))) ||
        (a.search && a.result == CommandResult(std::unexpected(std::string(kReplacedByNewer))))) {
      EXPECT_LT(a.after, hushed) << text;
      continue;
    }
    // Sent: a search's request fails on the stall, and it then asks for the instrument's details,
    // which the server does not know: no match. A locate request fails with the stall.
    EXPECT_GE(a.after, hushed) << text;
    if (a.search) {
      EXPECT_EQ(a.result, CommandResult("null"));
      ++sent_searches;
    } else {
      EXPECT_TRUE(!a.result && text.starts_with("HTTP error: ") && text.ends_with(stalled)) << text;
      ++sent_locates;
    }
  }
  EXPECT_EQ(fake().requests_to("/api/suggest/multiasset").size(), sent_searches);
  EXPECT_EQ(fake().requests_to("/api/instruments/info").size(), sent_searches);
  EXPECT_EQ(fake().requests_to("/api/shortlocate/issue").size(), sent_locates);

  // The process is whole: the next session comes up and answers.
  fake().post("clear_rules");
  ASSERT_EQ(call("connect"), CommandResult("null"));
  EXPECT_EQ(call("search_symbol", R"({"query":"ZZQ"})"), CommandResult("null"));
  EXPECT_EQ(shown_state().at("connected"), true);
  ASSERT_EQ(call("disconnect"), CommandResult("null"));
}

// A session that starts on the live account LIVE1 and does not get off it: the connect
// fails with the guard's text and leaves nothing behind, and what the page sends then does
// not reach the server.
TEST_F(SessionDxtradeTest, AConnectTheGuardRefusesLeavesNothingBehindAndNoOrderGoesOut) {
  for (const char* reply : {"error", "stay"}) {
    SCOPED_TRACE(reply);
    fake().reset();
    fake().set_model(larkspan_testing::live_start_model(reply));
    configure("ACC1", false);
    EXPECT_EQ(call("connect"), CommandResult(std::unexpected(
                                   "Connection failed: live account guard: account LIVE1 is not a paper account "
                                   "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.")));
    EXPECT_THAT(rec_.events(), SizeIs(0)) << "the page hears of no session";
    EXPECT_FALSE(state_->connected.get());
    EXPECT_EQ(state_->broker.get(), nullptr);
    EXPECT_FALSE(state_->app_state.get().has_value());
    EXPECT_FALSE(state_->order_logger.get().has_value());
    EXPECT_EQ(state_->stop_pump.get(), nullptr) << "no session was installed, so no pump runs";
    EXPECT_TRUE(wait_until([&] {
      for (const json& ch : fake().channels())
        if (ch.at("open") == true) return false;
      return true;
    })) << "the push channels are closed";
    EXPECT_EQ(shown_state().at("connected"), false);

    for (const auto& [command, args] : kOrderCommands)
      EXPECT_EQ(call(command, args), CommandResult(std::unexpected("Not connected"))) << command;
    EXPECT_EQ(trading_requests(), 0u);
  }
}

// A reconnect after the server ended a paper session is judged afresh: the login now starts
// on LIVE1 and stays there, so the connect is refused and the page keeps the ended session's
// last view, not connected.
TEST_F(SessionDxtradeTest, AReconnectThatEndsOnTheLiveAccountIsRefused) {
  ASSERT_EQ(call("connect"), CommandResult("null"));
  fake().push(json::array({{{"drop", true}}}));
  ASSERT_TRUE(wait_until([&] { return status_events().back().at("connected") == false; }));

  rec_.clear();
  fake().set_model(larkspan_testing::live_start_model("stay"));
  configure("ACC1", false);
  EXPECT_EQ(call("connect"),
            CommandResult(std::unexpected(
                "Connection failed: live account guard: account LIVE1 is not a paper account "
                "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.")));
  EXPECT_THAT(rec_.events(), SizeIs(0));
  expect_no_session_showing("PAPER1");
  for (const auto& [command, args] : kOrderCommands)
    EXPECT_EQ(call(command, args), CommandResult(std::unexpected("Not connected"))) << command;
  EXPECT_EQ(trading_requests(), 0u);
}

// The same live start, with a switch that works: the session trades the paper target with
// its own route. With live accounts allowed and a switch that fails, it trades LIVE1.
TEST_F(SessionDxtradeTest, ALiveStartTradesThePaperTargetOnceSwitchedAndTheLiveAccountOnlyWhenAllowed) {
  struct Row {
    const char* reply;
    bool allow_live;
    const char* account;
    const char* route;
  } rows[] = {{"switch", false, "ACC1", "RT-ACC1"}, {"error", true, "LIVE1", "RT-LIVE-1"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.account);
    fake().reset();
    rec_.clear();
    fake().set_model(larkspan_testing::live_start_model(r.reply));
    configure("ACC1", r.allow_live);
    ASSERT_EQ(call("connect"), CommandResult("null"));
    EXPECT_EQ(status_events().at(0).at("account"), r.account);
    ASSERT_TRUE(call("place_order", kOrderCommands[0][1]));
    const json order = last_order();
    EXPECT_EQ(order.at("accountId"), r.account);
    EXPECT_EQ(order.at("additionalParameters").at("DXBRO_ROUTING"), r.route);
    ASSERT_EQ(call("disconnect"), CommandResult("null"));
  }
}

// Mid-session the server reports a live account as current: nothing that trades goes out,
// with the guard's text as the answer, until it reports a paper account again.
TEST_F(SessionDxtradeTest, ALiveAccountTheServerMakesCurrentStopsTheOrderPathUntilPaperAgain) {
  ASSERT_EQ(call("connect"), CommandResult("null"));
  const json accounts = fake().model().at("accounts");
  auto current = [&](const char* id) {
    json steps = json::array();
    for (const json& a : accounts)
      if (a.at("id") == id)
        steps.push_back({{"message", larkspan_testing::envelope(
                                         "ACCOUNTS", {{"currentAccount", a}, {"availableAccounts", accounts}})}});
    // A position to close, so that the closing commands reach their guard.
    json held = {{"uid", "p"}, {"accountId", id}, {"symbol", "AAPL"}, {"quantity", 10.0},
                 {"positionKey", {{"instrumentId", 1001}, {"positionCode", "AAPL-1"}}}};
    steps.push_back({{"message", larkspan_testing::envelope("POSITIONS", json::array({held}), id)}});
    rec_.clear();  // the states before do not count
    fake().push(steps);
    ASSERT_TRUE(state_update_where([&](const json& s) {
      return s.at("current_account").at("id") == id && s.at("positions").size() == 1;
    }));
  };
  current("LIVE1");
  const std::size_t before = trading_requests();
  for (const auto& [command, args] : kOrderCommands)
    EXPECT_EQ(call(command, args),
              CommandResult(std::unexpected("live account guard: account LIVE1 is not a paper account "
                                            "(paperMoney=Some(false)). Set allow_live = true to trade on live "
                                            "accounts.")))
        << command;
  EXPECT_EQ(trading_requests(), before);

  current("PAPER1");
  ASSERT_TRUE(call("place_order", kOrderCommands[0][1]));
  EXPECT_EQ(last_order().at("accountId"), "PAPER1");
}

// A switch the server refuses answers as failed; one it answers 200 to but does not carry
// out is not trusted either: orders go to the account the server still reports.
TEST_F(SessionDxtradeTest, ASwitchTheServerRefusesOrIgnoresLeavesOrdersOnTheAccountItReports) {
  ASSERT_EQ(call("connect"), CommandResult("null"));
  rec_.clear();
  fake().set_model({{"switch_reply", "error"}});
  EXPECT_EQ(call("switch_account", R"({"accountId":"PAPER2"})"),
            CommandResult(std::unexpected("HTTP error: HTTP 500 from " + fake().base_url() +
                                          "/api/accounts/switch?accountId=PAPER2: account switch failed")));
  EXPECT_THAT(status_events(), SizeIs(0));
  ASSERT_TRUE(call("place_order", kOrderCommands[0][1]));
  EXPECT_EQ(last_order().at("accountId"), "PAPER1");

  fake().set_model({{"switch_reply", "stay"}});
  EXPECT_EQ(call("switch_account", R"({"accountId":"PAPER2"})"), CommandResult("null"));
  ASSERT_TRUE(call("place_order", kOrderCommands[0][1]));
  EXPECT_EQ(last_order().at("accountId"), "PAPER1");
  EXPECT_EQ(shown_state().at("account"), "PAPER1");
  // A position closed or an order cancelled is one of the account shown, the one judged.
  const CommandResult close = call("close_position", kOrderCommands[2][1]);
  ASSERT_TRUE(close) << close.error();
  const json closed =
      json::parse(fake().requests_to("/api/positions/close").back().at("body").get<std::string>());
  EXPECT_EQ(closed.at("positionKey").at("accountId"), "PAPER1");
  (void)call("cancel_order", kOrderCommands[3][1]);
  EXPECT_EQ(query_value(fake().requests_to("/api/orders/cancel").back(), "accountId"), "PAPER1");
}

// An offer the server pushes as SHORT_LOCATE_ORDER: a quote of `qty` shares at 0.50 a share.
json locate_offer(std::int64_t id, const char* account, const char* symbol, std::int64_t qty) {
  return {{"orderId", id},       {"accountId", account},     {"accountCode", account},
          {"createdTime", 1700000000000}, {"state", "LOCATE_OFFER_RECEIVED"}, {"symbol", symbol},
          {"requestedQuantity", qty},     {"offerQuantity", qty},           {"filledQuantity", 0},
          {"offerPrice", 0.5},            {"fillPrice", 0.0},               {"totalPrice", 0.5 * qty},
          {"provider", "LOCATE_A"},       {"expiresIn", 4102444800000}};
}

std::vector<std::string> locate_ids(const json& list) {
  std::vector<std::string> ids;
  for (const json& r : list) ids.push_back(r.at("id").get<std::string>());
  return ids;
}

// Offers of other accounts of the login reach neither the page nor the state it is shown, and
// cannot be answered in the current account's name; they are that account's once it is current.
TEST_F(SessionDxtradeTest, ShortLocatesOfAnotherAccountAreNeitherShownNorAnswerable) {
  const json offers = {locate_offer(7001, "LIVE1", "TSLA", 5000), locate_offer(7002, "PAPER2", "GME", 100),
                       locate_offer(7003, "PAPER1", "AAPL", 300)};
  fake().set_model({{"short_locates", offers}});
  ASSERT_EQ(call("connect"), CommandResult("null"));
  json steps = json::array();
  for (const json& offer : offers) steps.push_back({{"message", {{"type", "SHORT_LOCATE_ORDER"}, {"body", {offer}}}}});
  // Another account's destinations, named by the envelope.
  steps.push_back({{"message", {{"type", "SHORT_LOCATE_DESTINATIONS"},
                                {"accountId", "LIVE1"},
                                {"body", {{"destinationCodes", {"LIVE_ONLY"}}}}}}});
  fake().push(steps);
  ASSERT_TRUE(state_update_where([](const json& s) { return !s.at("short_locate_requests").empty(); }));
  // Pushed after the others: once it is handled, they all are.
  fake().push(json::array({{{"message", {{"type", "SHORT_LOCATE_ORDER"}, {"body", {offers[2]}}}}}}));
  ASSERT_TRUE(wait_until([&] { return rec_.payloads("short-locate-update").size() >= 2; }));

  for (const json& update : rec_.payloads("short-locate-update")) EXPECT_EQ(update.at("id"), "7003") << update.dump();
  EXPECT_THAT(rec_.payloads("short-locate-destinations"), SizeIs(0));
  EXPECT_THAT(locate_ids(shown_state().at("state").at("short_locate_requests")), ElementsAre("7003"));
  EXPECT_EQ(call("get_short_locate_destinations"), CommandResult(R"(["LOCATE_A","LOCATE_B"])"));

  const struct {
    const char* command;
    const char* id;
  } refused[] = {{"accept_short_locate", "7001"}, {"decline_short_locate", "7002"}, {"accept_short_locate", "9999"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.command) + " " + r.id);
    EXPECT_EQ(call(r.command, json{{"locateId", r.id}}.dump()),
              CommandResult(std::unexpected("Short locate " + std::string(r.id) +
                                            " is not a request of the current account")));
  }
  EXPECT_THAT(fake().requests_to("/api/shortlocate/accept"), SizeIs(0));
  EXPECT_THAT(fake().requests_to("/api/shortlocate/decline"), SizeIs(0));

  ASSERT_EQ(call("accept_short_locate", R"({"locateId":"7003"})"), CommandResult("null"));
  EXPECT_EQ(fake().requests_to("/api/shortlocate/accept").at(0).at("raw_path"),
            "/api/shortlocate/accept?accountId=PAPER1&shortLocateOrderId=7003");

  // The requests follow the account: PAPER2's own offer is its, PAPER1's is not.
  ASSERT_EQ(call("switch_account", R"({"accountId":"PAPER2"})"), CommandResult("null"));
  ASSERT_TRUE(wait_until([&] { return shown_state().at("account") == "PAPER2"; }));
  EXPECT_THAT(locate_ids(shown_state().at("state").at("short_locate_requests")), ElementsAre("7002"));
  EXPECT_EQ(call("decline_short_locate", R"({"locateId":"7003"})"),
            CommandResult(std::unexpected("Short locate 7003 is not a request of the current account")));
  ASSERT_EQ(call("decline_short_locate", R"({"locateId":"7002"})"), CommandResult("null"));
  EXPECT_EQ(fake().requests_to("/api/shortlocate/decline").at(0).at("raw_path"),
            "/api/shortlocate/decline?accountId=PAPER2&locateId=7002");
}

// A quote lives as long as its session: the view a disconnect leaves holds none, and a new
// session whose quote subscription failed holds none of the old one's.
TEST_F(SessionDxtradeTest, QuotesOfAnEndedSessionReachNoNewOne) {
  ASSERT_EQ(call("connect"), CommandResult("null"));
  ASSERT_EQ(call("subscribe_quotes", R"({"symbols":["AAPL"]})"), CommandResult("null"));
  ASSERT_TRUE(state_update_where([](const json& s) { return s.at("prices").contains("AAPL"); }));
  ASSERT_EQ(call("disconnect"), CommandResult("null"));
  EXPECT_EQ(shown_state().at("state").at("prices"), json::object());

  fake().rule({{"method", "PUT"}, {"path", "/api/marketdata"}, {"status", 500}, {"body", "no market data"}});
  rec_.clear();
  ASSERT_EQ(call("connect"), CommandResult("null"));
  (void)call("subscribe_quotes", R"({"symbols":["AAPL"]})");  // the adapter does not wait on its answer
  EXPECT_THAT(fake().requests_to("/api/marketdata"), SizeIs(2));
  EXPECT_EQ(shown_state().at("state").at("prices"), json::object());
  for (const json& update : rec_.payloads("state-update"))
    EXPECT_EQ(update.at("state").at("prices"), json::object()) << update.dump();
}

// The three short-locate commands are judged as orders are: for the account the server
// reports as current (not the one a switch asked for), only while the guard passes it.
TEST_F(SessionDxtradeTest, ShortLocatesGoForTheAccountShownAndOnlyPastTheGuard) {
  ASSERT_EQ(call("connect"), CommandResult("null"));
  fake().set_model({{"switch_reply", "stay"}});
  ASSERT_EQ(call("switch_account", R"({"accountId":"PAPER2"})"), CommandResult("null"));
  ASSERT_EQ(shown_state().at("account"), "PAPER1");

  const char* locate = R"({"symbol":"gme","quantity":100,"destination":"LOCATE_A"})";
  ASSERT_EQ(call("request_short_locate", locate), CommandResult("null"));
  EXPECT_EQ(query_value(fake().requests_to("/api/shortlocate/issue").at(0), "accountId"), "PAPER1");
  const std::string id = fake().model().at("short_locates").at(0).at("orderId").dump();
  const std::string answer = R"({"locateId":")" + id + R"("})";
  // An offer is answered once it is shown, as the trader does: its push may come late.
  ASSERT_TRUE(wait_until([&] {
    const auto ids = locate_ids(shown_state().at("state").at("short_locate_requests"));
    return std::ranges::find(ids, id) != ids.end();
  })) << shown_state().dump();
  EXPECT_EQ(call("accept_short_locate", answer), CommandResult("null"));
  EXPECT_EQ(query_value(fake().requests_to("/api/shortlocate/accept").at(0), "accountId"), "PAPER1");
  EXPECT_EQ(call("decline_short_locate", answer), CommandResult("null"));
  EXPECT_EQ(query_value(fake().requests_to("/api/shortlocate/decline").at(0), "accountId"), "PAPER1");

  const json accounts = fake().model().at("accounts");
  struct Case {
    json current;  // the pushed current account
    std::string refused;
  } cases[] = {
      {accounts.at(2), larkspan_core::Error::live_account_guard("LIVE1", false).text()},
      {nullptr, larkspan_core::Error::live_account_guard("unknown", std::nullopt).text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current.dump());
    rec_.clear();
    fake().push({{{"message", larkspan_testing::envelope("ACCOUNTS", {{"currentAccount", c.current},
                                                                      {"availableAccounts", accounts}})}}});
    ASSERT_TRUE(state_update_where([&](const json& s) {
      return c.current.is_null() ? s.at("current_account").is_null() : s.at("current_account").at("id") == "LIVE1";
    }));
    const std::size_t asked = fake().requests().size();
    for (const auto& [command, args] : {std::pair{"request_short_locate", std::string(locate)},
                                        std::pair{"accept_short_locate", answer},
                                        std::pair{"decline_short_locate", answer}})
      EXPECT_EQ(call(command, args), CommandResult(std::unexpected(c.refused))) << command;
    EXPECT_EQ(fake().requests().size(), asked) << "nothing reached the server";
  }
}

// An order-path command that comes while a switch waits for the server is refused at once
// rather than sent, after the server moved, for the account it left; once the switch is
// done, orders go to the account the server moved to, on that account's route.
TEST_F(SessionDxtradeTest, OrdersDuringASlowSwitchAreRefusedAndAfterItFollowTheNewAccount) {
  ASSERT_EQ(call("connect"), CommandResult("null"));
  ASSERT_TRUE(call("place_order", kOrderCommands[0][1]));
  EXPECT_EQ(last_order().at("additionalParameters").at("DXBRO_ROUTING"), "ROUTE_A");

  fake().rule({{"path", "/api/accounts/switch"}, {"delay_ms", 1500}});
  // The connect asked for its account too: the switch is under way once a request of its own
  // has come.
  const std::size_t switches = fake().requests_to("/api/accounts/switch").size();
  auto switching = std::async(std::launch::async, [&] { return call("switch_account", R"({"accountId":"PAPER2"})"); });
  ASSERT_TRUE(wait_until([&] { return fake().requests_to("/api/accounts/switch").size() > switches; }));
  const std::size_t before = trading_requests();
  for (const auto& [command, args] : kOrderCommands) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(call(command, args), CommandResult(std::unexpected(std::string(kSwitchRunning)))) << command;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << command;
  }
  EXPECT_EQ(switching.get(), CommandResult("null"));
  EXPECT_EQ(trading_requests(), before);

  ASSERT_TRUE(wait_until([&] { return shown_state().at("account") == "PAPER2"; }));
  ASSERT_TRUE(call("place_order", kOrderCommands[0][1]));
  EXPECT_EQ(last_order().at("accountId"), "PAPER2");
  EXPECT_EQ(last_order().at("additionalParameters").at("DXBRO_ROUTING"), "ROUTE_B");

  // A route the server pushes for the account is the one its orders take from then on.
  rec_.clear();
  fake().push({{{"message", larkspan_testing::envelope(
                                "RAZA_DEFAULT_BROKERAGE_ROUTING",
                                {{"defaultRoutes", {{"PAPER1", {{"STOCK", "ROUTE_A"}}},
                                                    {"PAPER2", {{"STOCK", "RT-PAPER-2"}}}}}})}}});
  ASSERT_TRUE(wait_until([&] {
    (void)call("place_order", kOrderCommands[0][1]);
    return last_order().at("additionalParameters").at("DXBRO_ROUTING") == "RT-PAPER-2";
  }));
  EXPECT_EQ(last_order().at("accountId"), "PAPER2");
}

// Order-path calls have their own line: however many lookups and quote requests hang, an
// order goes out at once; and one that cannot reach the broker within its deadline is
// refused and never sent later.
TEST_F(SessionDxtradeTest, OrdersNeverWaitBehindOtherCallsNorGoOutLate) {
  constexpr auto kDeadline = 300ms;
  use_runtime(RuntimeOptions{.broker_calls = {.in_flight = 2, .waiting = 2, .turn_timeout = 5s},
                             .order_calls = {.in_flight = 1, .waiting = 1, .deadline = kDeadline}});
  // The hung locate requests end at the stall time-out, so that none is still running when
  // the test's runtime goes; the slow order below stays inside it.
  timings_.http_stall_timeout = 2s;
  ASSERT_EQ(call("connect"), CommandResult("null"));
  fake().rule({{"path", "/api/shortlocate/issue"}, {"action", "stall"}});
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(router_->dispatch("request_short_locate", R"({"symbol":"GME","quantity":100,"destination":"D"})",
                                  {}, [answered](CommandResult) { ++*answered; }));
  ASSERT_TRUE(wait_until([] { return fake().requests_to("/api/shortlocate/issue").size() == 2; }));

  auto asked = std::chrono::steady_clock::now();
  const CommandResult placed = call("place_order", kOrderCommands[0][1]);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // One order held up at the server fills the order line's one place; the next waits its
  // deadline out and is refused.
  fake().rule({{"path", "/api/orders/single"}, {"delay_ms", 1500}, {"times", 1}});
  auto slow = std::async(std::launch::async, [&] { return call("place_order", kOrderCommands[0][1]); });
  ASSERT_TRUE(wait_until([] { return fake().requests_to("/api/orders/single").size() == 2; }));
  asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("cancel_order", kOrderCommands[3][1]), CommandResult(std::unexpected(order_not_sent(kDeadline))));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kDeadline + 500ms);
  EXPECT_TRUE(slow.get());
  std::this_thread::sleep_for(200ms);  // time for a late send to show
  EXPECT_TRUE(fake().requests_to("/api/orders/cancel").empty());
  EXPECT_TRUE(wait_until([&] { return *answered == 4; }, 15s)) << *answered;
}

TEST_F(SessionDxtradeTest, ALoginTheServerRefusesFailsTheConnect) {
  fake().set_model({{"password", "changed"}});
  auto answer = call("connect");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Connection failed: login failed: ")) << answer.error();
  EXPECT_THAT(rec_.events(), SizeIs(0));
  EXPECT_FALSE(state_->connected.get());
}

}  // namespace
}  // namespace larkspan_gui
