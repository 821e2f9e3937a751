// The session and order commands end to end against the fake TWS: connect with an ibkr
// configuration through the program's own adapter choice, the snapshot and the refresh,
// an order placed and cancelled through the commands with TWS's answers streamed back as
// state updates, profit and loss, an account switch and disconnect; the order log under
// a temporary HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/commands.h"
#include "fake_tws.h"
#include "ibkr/connect.h"
#include "session_fakes.h"
#include "strfmt.h"
#include "temp_dir.h"

namespace larkspan_gui {
namespace {

using larkspan_core::BrokerType;
using larkspan_core::Config;
using larkspan_core::strfmt;
using nlohmann::json;
using ::testing::Contains;
using ::testing::Each;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace larkspan_testing;
using namespace std::chrono_literals;

constexpr int kVersion = 200;  // the layout accept_order reads

// Once armed, holds the event pump just before it next sends the page a state (where, with the
// debug lines on, it says so), until let go: it takes nothing more in meanwhile, as on a
// machine too loaded to run it.
class PumpHold {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // Called with each printed line.
  void pass(std::string_view line) {
    if (!line.starts_with("[gui-ws] emitting state-update")) return;
    std::unique_lock lock(mu_);
    if (armed_) {
      armed_ = false;
      held_ = std::this_thread::get_id();
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    } else if (released_ && held_ == std::this_thread::get_id()) {
      ++sent_after_;
      changed_.notify_all();
    }
  }
  bool wait_held() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.has_value(); });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Until the pump is about to send another state after its release.
  bool wait_sent_again() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_after_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false, released_ = false;  // guarded by mu_
  std::optional<std::thread::id> held_;     // guarded by mu_
  int sent_after_ = 0;                      // guarded by mu_
};

class SessionIbkrTest : public ::testing::Test {
 protected:
  SessionIbkrTest() {
    fake_.on("17", Script{Fields{"15", "1", "DU111,DU222"}});
    fake_.on("61", Script{position("DU111", 265598, "AAPL", "10", "100"), position("DU222", 8, "IBM", "5", "1"),
                          Fields{"62", "1"}});
    OpenOrderSpec resting;  // order 7 of DU111, working
    fake_.on("16", Script{open_order(kVersion, resting), Fields{"53", "1"}});
    fake_.on("62", [](const Fields& r) {
      auto row = [&](const char* account, const char* tag, const char* value) {
        return Fields{"63", "1", r[2], account, tag, value, "USD"};
      };
      return Script{row("DU111", "NetLiquidation", "100000"), row("DU111", "BuyingPower", "400000"),
                    row("DU222", "NetLiquidation", "5000"), Fields{"64", "1", r[2]}};
    });
    // TWS takes every order and confirms every cancel.
    fake_.on("3", accept_order);
    fake_.on("4", [](const Fields& r) {
      return Script{order_status(kVersion, std::stoi(r[1]), "Cancelled", "0", "5")};
    });

    Config config;
    config.broker.broker_type = BrokerType::ibkr;
    config.broker.gateway_address = fake_.address();
    config.broker.client_id = 41;
    state_->config.set(config);
    use({}, [](SessionHooks&) {});  // the program's own adapter choice
    setenv("HOME", home_.path().c_str(), 1);
  }
  ~SessionIbkrTest() override {
    hold_.release();
    if (auto stop = state_->stop_pump.get()) stop->set();
    if (auto broker = state_->broker.get()) broker->disconnect();
    if (auto logger = state_->order_logger.take()) logger->shutdown();
    EXPECT_TRUE(wait_for_order_loggers(10s));
  }

  // Commands from now on run on a runtime of these options, with the hooks as `change` leaves
  // them (before any connect).
  void use(RuntimeOptions options, const std::function<void(SessionHooks&)>& change) {
    auto hooks = std::make_shared<SessionHooks>();
    hooks->pump_wait = 50ms;
    hooks->lines = [this, to_test = rec_.sink()](std::string_view line) {
      hold_.pass(line);
      to_test(line);
    };
    change(*hooks);
    router_.reset();
    runtime_ = std::make_unique<Runtime>(options);
    router_ = std::make_unique<CommandRouter>(state_, *runtime_, rec_.emitter(), hooks);
  }
  CommandResult call(std::string_view name, std::string args = "{}") {
    return larkspan_test::call_command(*router_, name, std::move(args));
  }
  static bool has_order(const json& state, const std::string& id, const std::string& status) {
    for (const json& o : state.at("orders"))
      if (o.at("orderId") == id && o.at("status") == status) return true;
    return false;
  }
  std::vector<json> status_events() { return rec_.payloads("connection-status"); }

  FakeTws fake_{kVersion};
  larkspan_test::TempDir home_;
  larkspan_test::Recorder rec_;
  PumpHold hold_;
  std::shared_ptr<GuiState> state_ = std::make_shared<GuiState>(std::nullopt);
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<CommandRouter> router_;
};

TEST_F(SessionIbkrTest, TradesAPaperAccountThroughTheCommands) {
  const std::string client_id = std::to_string(41 + larkspan_core::ibkr::CLIENT_ID_OFFSET.load());
  ASSERT_EQ(call("connect"), CommandResult("null"));
  ASSERT_FALSE(status_events().empty());
  EXPECT_EQ(status_events().at(0), json::parse(R"({"connected":true,"account":"DU111","status":"Connected"})"));
  const json snapshot = json::parse(rec_.events().at(1).substr(13)).at("state");
  EXPECT_EQ(snapshot.at("current_account").at("id"), "DU111");
  ASSERT_THAT(snapshot.at("positions"), SizeIs(1));
  EXPECT_EQ(snapshot.at("positions")[0].at("symbol"), "AAPL");
  EXPECT_EQ(snapshot.at("positions")[0].at("cost"), 1000.0);
  EXPECT_TRUE(has_order(snapshot, "7", "WORKING"));
  EXPECT_EQ(snapshot.at("metrics").at("netLiquidation"), 100000.0);
  EXPECT_EQ(fake_.requests().front(), (Fields{"71", "2", client_id, ""}));

  // Placed through the command; TWS's open order and status come back through the stream.
  ASSERT_EQ(call("place_order",
                 R"({"symbol":"aapl","side":"BUY","orderType":"LIMIT","quantity":5,"price":99.5,"tif":"DAY"})"),
            CommandResult(R"("Order 1 submitted")"));
  ASSERT_TRUE(fake_.wait_for("3"));
  Fields placed = fake_.requests("3").at(0);
  EXPECT_EQ((Fields{placed[3], placed[16], placed[17], placed[18], placed[19], placed[23]}),
            (Fields{"aapl", "BUY", "5", "LMT", "99.5", "DU111"}));
  ASSERT_TRUE(rec_.wait_for_state([](const json& s) { return has_order(s, "1", "WORKING"); }));

  ASSERT_EQ(call("cancel_order", R"({"orderChainId":"1"})"), CommandResult(R"("Order 1 cancelled")"));
  ASSERT_TRUE(rec_.wait_for_state([](const json& s) { return has_order(s, "1", "CANCELLED"); }));
  // TWS no longer lists the cancelled order as open; a refresh keeps it as the stream showed it.
  ASSERT_EQ(call("refresh"), CommandResult("null"));
  {
    const auto refreshed = state_->app_state.get();
    ASSERT_TRUE(refreshed);
    std::vector<std::string> orders;
    for (const auto& o : refreshed->orders) orders.push_back(o.order_id.value_or("?") + " " + o.status.value_or("?"));
    EXPECT_EQ(orders, (std::vector<std::string>{"7 WORKING", "1 CANCELLED"}));
  }

  // A profit-and-loss update joins a fresh account summary.
  ASSERT_TRUE(fake_.wait_for("92"));
  const std::string pnl_id = fake_.requests("92").back().at(1);
  fake_.push({pnl(kVersion, pnl_id, "-4", "20", "1.5")});
  ASSERT_TRUE(rec_.wait_for_state([](const json& s) {
    const json& m = s.at("metrics");
    auto is = [&](const char* key, double want) { return m.is_object() && m.value(key, json()) == want; };
    return is("dayNetPl", -4) && is("openPl", 20) && is("dayClosedPl", 1.5) && is("stockBuyingPower", 400000);
  }));

  // Another account of the login: announced, refreshed, and its P&L asked for.
  rec_.clear();
  ASSERT_EQ(call("switch_account", R"({"accountId":"DU222"})"), CommandResult("null"));
  EXPECT_EQ(status_events().at(0), json::parse(R"({"connected":true,"account":"DU222","status":"Connected"})"));
  ASSERT_TRUE(rec_.wait_for_state([](const json& s) {
    return s.at("current_account").at("id") == "DU222" && s.at("positions").size() == 1 &&
           s.at("positions")[0].at("symbol") == "IBM";
  }));
  ASSERT_TRUE(fake_.wait_for("92", 2));
  EXPECT_EQ(fake_.requests("92").back().at(2), "DU222");

  ASSERT_EQ(call("disconnect"), CommandResult("null"));
  EXPECT_EQ(status_events().back(), json::parse(R"({"connected":false,"account":null,"status":"Disconnected"})"));
  EXPECT_TRUE(fake_.wait_closed());
  ASSERT_TRUE(wait_for_order_loggers(10s));
  const auto rows = larkspan_test::order_log_rows(home_.path() / ".config" / "larkspan" / "orders.db");
  EXPECT_THAT(rows, Contains("DU111|1|WORKING"));
  EXPECT_THAT(rows, Contains("DU111|1|CANCELLED"));
}

// An account switch shows the new account's positions whether the pump takes in the switch
// before the refresh that follows it or only after, as on a loaded machine: the refresh's
// lists are the new account's, and the switch the pump takes in late keeps them.
TEST_F(SessionIbkrTest, ASwitchShowsTheNewAccountsPositionsHoweverLateThePumpFollows) {
  use({}, [](SessionHooks& h) { h.debug = true; });  // the pump says when it sends a state
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the pump late" : "the pump on time");
    ASSERT_EQ(call("connect"), CommandResult("null"));
    if (late) {
      hold_.arm();
      fake_.push({order_status(kVersion, 7, "Submitted", "0", "100")});
      ASSERT_TRUE(hold_.wait_held()) << "the pump sends the pushed status";
    }
    ASSERT_EQ(call("switch_account", R"({"accountId":"DU222"})"), CommandResult("null"));
    if (late) {
      hold_.release();
      ASSERT_TRUE(hold_.wait_sent_again()) << "the pump took in the switch";
    }
    auto shows_ibm_of_du222 = [&] {
      const auto s = state_->app_state.get();
      return s && s->current_account_id() == "DU222" && s->positions.size() == 1 &&
             s->positions[0].symbol == "IBM";
    };
    EXPECT_TRUE(wait_until(shows_ibm_of_du222));
    ASSERT_EQ(call("disconnect"), CommandResult("null"));
    ASSERT_TRUE(fake_.wait_closed());
  }
}

// After TWS drops the connection, a refresh leaves the view as it was: the fetches fail,
// they do not answer empty lists.
TEST_F(SessionIbkrTest, ARefreshAfterTwsDroppedKeepsTheView) {
  ASSERT_EQ(call("connect"), CommandResult("null"));
  fake_.push({Drop{}});
  rec_.clear();
  // The refresh says that its fetches failed, and keeps what it had; when the lost connection
  // has ended the session first, there is nothing to refresh.
  const CommandResult refreshed = call("refresh");
  if (refreshed) {
    EXPECT_FALSE(state_->broker.get()) << "a refresh of a live session whose fetches failed answered null";
  } else {
    EXPECT_THAT(refreshed.error(), StartsWith("Refresh failed: ")) << refreshed.error();
  }
  const auto state = state_->app_state.get();
  ASSERT_TRUE(state);
  ASSERT_THAT(state->positions, SizeIs(1));
  EXPECT_EQ(state->positions[0].symbol, "AAPL");
  ASSERT_THAT(state->orders, SizeIs(1));
  EXPECT_EQ(state->orders[0].order_id, "7");
  ASSERT_TRUE(state->metrics);
  EXPECT_EQ(state->metrics->net_liquidation, 100000.0);
  // The fetch meets the dropped connection or the handle that the lost connection's close
  // has disconnected, or that close ended the session before the refresh began: never a list.
  EXPECT_THAT(rec_.lines("[refresh] get_positions"), Each(StartsWith("[refresh] get_positions failed: IBKR error: ")));
}

// TWS ending the connection mid-session closes the session: the page hears why, the view
// stays as it was, what was streamed before is in the order log, which is closed, and the
// trader can connect again.
TEST_F(SessionIbkrTest, ATwsThatDropsMidSessionClosesTheSession) {
  const std::pair<Step, std::string> ends[] = {{Drop{}, "TWS closed the connection"},
                                               {Reset{}, "TWS reset the connection"}};
  for (const auto& [end, reason] : ends) {
    SCOPED_TRACE(reason);
    rec_.clear();
    ASSERT_EQ(call("connect"), CommandResult("null"));
    fake_.push({order_status(kVersion, 7, "Filled", "100", "0", "150.2")});
    ASSERT_TRUE(rec_.wait_for_state([](const json& s) { return has_order(s, "7", "FILLED"); }));
    fake_.push({end});

    ASSERT_TRUE(wait_until([&] { return status_events().back().at("connected") == false; }));
    EXPECT_EQ(status_events().back(),
              (json{{"connected", false}, {"account", nullptr}, {"status", "Connection lost: " + reason}}));
    EXPECT_EQ(rec_.lines("[gui-ws] connection lost: "),
              (std::vector<std::string>{"[gui-ws] connection lost: " + reason}));
    EXPECT_FALSE(state_->connected.get());
    EXPECT_EQ(state_->broker.get(), nullptr);
    EXPECT_FALSE(state_->order_logger.get().has_value());
    const json shown = json::parse(call("get_state").value_or("null"));
    EXPECT_EQ(shown.at("connected"), false);
    EXPECT_EQ(shown.at("account"), "DU111");
    const json& view = shown.at("state");
    ASSERT_THAT(view.at("positions"), SizeIs(1));
    EXPECT_EQ(view.at("positions")[0].at("symbol"), "AAPL");
    EXPECT_TRUE(has_order(view, "7", "FILLED"));
    EXPECT_EQ(view.at("metrics").at("netLiquidation"), 100000.0);
    ASSERT_TRUE(wait_for_order_loggers(10s));
    EXPECT_THAT(rec_.lines("[order-logger] shutting down"), SizeIs(1));
    const auto rows = larkspan_test::order_log_rows(home_.path() / ".config" / "larkspan" / "orders.db");
    EXPECT_THAT(rows, Contains("DU111|7|WORKING"));
    EXPECT_THAT(rows, Contains("DU111|7|FILLED"));

    ASSERT_EQ(call("connect"), CommandResult("null"));
    EXPECT_EQ(status_events().back(), json::parse(R"({"connected":true,"account":"DU111","status":"Connected"})"));
    ASSERT_EQ(call("disconnect"), CommandResult("null"));
    ASSERT_TRUE(fake_.wait_closed());
    ASSERT_TRUE(wait_for_order_loggers(10s));
  }
}

// A TWS that goes silent is found by its probe and closes the session as a
// lost connection; the order sent into the silence is shown and logged as
// sent and unconfirmed, not lost.
TEST_F(SessionIbkrTest, ATwsGoneSilentClosesTheSessionAndKeepsTheOrderSent) {
  larkspan_core::ibkr::Timings timings;
  timings.quiet_before_probe = 100ms;
  timings.probe_reply = 500ms;
  use({}, [timings](SessionHooks& h) {
    h.connect = [timings](const Config& c) { return larkspan_core::ibkr::connect(c, timings); };
  });
  ASSERT_EQ(call("connect"), CommandResult("null"));
  ASSERT_TRUE(fake_.wait_for("49")) << "a quiet TWS is probed";
  fake_.on("49", Script{});
  fake_.on("3", Script{});
  EXPECT_EQ(call("place_order", R"({"symbol":"IBM","side":"BUY","orderType":"MARKET","quantity":2,"tif":"DAY"})"),
            CommandResult(R"("Order 1 submitted")"));
  const std::string reason = "TWS sent nothing for 600 ms, not even the answer to a probe";
  ASSERT_TRUE(wait_until([&] { return status_events().back().at("connected") == false; }));
  EXPECT_EQ(status_events().back(),
            (json{{"connected", false}, {"account", nullptr}, {"status", "Connection lost: " + reason}}));
  const json view = json::parse(call("get_state").value_or("null")).at("state");
  EXPECT_TRUE(has_order(view, "1", "UNCONFIRMED"));
  EXPECT_TRUE(has_order(view, "7", "WORKING")) << "the rest of the view stays";
  ASSERT_TRUE(wait_for_order_loggers(10s));
  const auto rows = larkspan_test::order_log_rows(home_.path() / ".config" / "larkspan" / "orders.db");
  EXPECT_THAT(rows, Contains("DU111|1|UNCONFIRMED"));
}

// With live accounts allowed the guard lets any id through, and the adapter
// refuses one the login does not manage; nothing is announced.
TEST_F(SessionIbkrTest, AnAccountTheLoginDoesNotManageIsRefusedByTheAdapter) {
  state_->config.with([](std::optional<Config>& c) { c->account.allow_live = true; });
  ASSERT_EQ(call("connect"), CommandResult("null"));
  ASSERT_TRUE(fake_.wait_for("92"));
  rec_.clear();
  EXPECT_EQ(call("switch_account", R"({"accountId":"DU999"})"),
            CommandResult(std::unexpected(
                "config error: Account DU999 is not among the accounts managed by this login "
                "(DU111, DU222)")));
  EXPECT_THAT(status_events(), SizeIs(0));
  EXPECT_EQ(state_->app_state.get()->current_account->id, "DU111");
  ASSERT_EQ(call("disconnect"), CommandResult("null"));
  EXPECT_EQ(fake_.requests("92").size(), 1u) << "no P&L asked for DU999";
}

// A login that manages a live account, U333 (not "DU"), beside the paper ones.
class SessionIbkrLiveTest : public SessionIbkrTest {
 protected:
  SessionIbkrLiveTest() {
    fake_.set_welcome({Fields{"15", "1", "U333,DU111"}, Fields{"9", "1", "1"}});
    fake_.on("17", Script{Fields{"15", "1", "U333,DU111"}});
    fake_.on("61", Script{position("DU111", 265598, "AAPL", "10", "100"), position("U333", 8, "IBM", "5", "1"),
                          Fields{"62", "1"}});
  }
  void allow_live(bool allowed) {
    state_->config.with([&](std::optional<Config>& c) { c->account.allow_live = allowed; });
  }
  static constexpr const char* kU333 =
      "live account guard: account U333 is not a paper account (paperMoney=Some(false)). Set allow_live = true to "
      "trade on live accounts.";
};

// The live account is the one TWS lists first: the connect is refused with the guard's text
// and leaves no session and no connection behind.
TEST_F(SessionIbkrLiveTest, AConnectToTheLiveAccountIsRefusedAndLeavesNothingBehind) {
  EXPECT_EQ(call("connect"), CommandResult(std::unexpected(std::string("Connection failed: ") + kU333)));
  EXPECT_THAT(rec_.events(), SizeIs(0));
  EXPECT_FALSE(state_->connected.get());
  EXPECT_EQ(state_->broker.get(), nullptr);
  EXPECT_FALSE(state_->order_logger.get().has_value());
  EXPECT_TRUE(fake_.wait_closed());
  EXPECT_EQ(call("place_order", R"({"symbol":"IBM","side":"SELL","orderType":"MARKET","quantity":1,"tif":"DAY"})"),
            CommandResult(std::unexpected("Not connected")));
  EXPECT_TRUE(fake_.requests("3").empty());
}

// Switched to while live accounts were allowed: once the trader no longer allows them, no
// order or cancel reaches TWS for it, until a paper account is current again.
TEST_F(SessionIbkrLiveTest, OrdersOnTheLiveAccountStopOnceLiveIsNoLongerAllowed) {
  state_->config.with([](std::optional<Config>& c) { c->account.id = "DU111"; });
  allow_live(true);
  ASSERT_EQ(call("connect"), CommandResult("null"));
  ASSERT_EQ(call("switch_account", R"({"accountId":"U333"})"), CommandResult("null"));
  ASSERT_TRUE(rec_.wait_for_state([](const json& s) {
    return s.at("current_account").at("id") == "U333" && s.at("positions").size() == 1;
  }));

  allow_live(false);
  const char* commands[][2] = {
      {"place_order", R"({"symbol":"IBM","side":"SELL","orderType":"MARKET","quantity":1,"tif":"DAY"})"},
      {"close_symbol_position", R"({"symbol":"IBM","fraction":1})"},
      {"cancel_order", R"({"orderChainId":"7"})"},
  };
  for (const auto& [command, args] : commands)
    EXPECT_EQ(call(command, args), CommandResult(std::unexpected(kU333))) << command;
  EXPECT_TRUE(fake_.requests("3").empty());
  EXPECT_TRUE(fake_.requests("4").empty());

  rec_.clear();  // the states of the connect do not count
  ASSERT_EQ(call("switch_account", R"({"accountId":"DU111"})"), CommandResult("null"));
  ASSERT_TRUE(rec_.wait_for_state([](const json& s) { return s.at("current_account").at("id") == "DU111"; }));
  EXPECT_EQ(call("place_order", commands[0][1]), CommandResult(R"("Order 1 submitted")"));
  ASSERT_TRUE(fake_.wait_for("3"));
  EXPECT_EQ(fake_.requests("3").at(0).at(23), "DU111");
  ASSERT_EQ(call("disconnect"), CommandResult("null"));
}

// More symbol searches and cancels hang on TWS than the session lets be in flight: the
// commands that do not reach the broker answer at once, no more requests reach TWS than may
// be in flight (the cancels in the order line, beside the searches), the threads stay within
// what the limits allow, and every call that waited in vain, found the line full or gave way
// to a newer search is answered without being sent.
TEST_F(SessionIbkrTest, CommandsAnswerAtOnceWhileMoreCallsHangThanMayBeInFlight) {
  constexpr int kCalls = 60;  // searches and cancels, one after the other
  const BrokerCallLimits limits{.in_flight = 8, .waiting = 4, .turn_timeout = 500ms};
  const OrderCallLimits orders{.in_flight = 4, .waiting = 2, .deadline = 500ms};
  const std::size_t in_flight = limits.in_flight + orders.in_flight;
  larkspan_core::ibkr::Timings timings;
  timings.request_timeout = 2s;  // a TWS that does not answer a search or its details
  timings.cancel_confirm = 2s;   // nor a cancel
  timings.symbol_search_spacing = 0ms;
  use(RuntimeOptions{.max_workers = 8, .broker_calls = limits, .order_calls = orders}, [timings](SessionHooks& h) {
    h.connect = [timings](const Config& c) { return larkspan_core::ibkr::connect(c, timings); };
  });
  for (const char* silent : {"81", "9", "4"}) fake_.on(silent, Script{});
  ASSERT_EQ(call("connect"), CommandResult("null"));
  const std::size_t threads = larkspan_test::thread_count();

  struct Answers {
    std::mutex mu;
    std::vector<std::pair<bool, CommandResult>> got;  // guarded by mu: search?, answer
    std::size_t count() {
      std::lock_guard lock(mu);
      return got.size();
    }
  };
  auto answers = std::make_shared<Answers>();
  for (int i = 0; i < kCalls; ++i) {
    const bool search = i % 2 == 0;
    ASSERT_TRUE(
        router_->dispatch(search ? "search_symbol" : "cancel_order",
                          search ? R"({"query":"ZZQ"})" : strfmt(R"({{"orderChainId":"{}"}})", 100 + i), {},
                          [answers, search](CommandResult r) {
                            std::lock_guard lock(answers->mu);
                            answers->got.emplace_back(search, std::move(r));
                          }));
  }
  auto at_tws = [&] { return fake_.requests("81").size() + fake_.requests("4").size(); };
  ASSERT_TRUE(wait_until([&] { return at_tws() == in_flight; })) << at_tws();
  for (const char* name : {"get_state", "get_config", "get_hotkeys"}) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(call(name).has_value()) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << name;
  }
  // The rest are answered while those in flight still wait for TWS, none of them sent.
  std::size_t most_threads = 0;
  ASSERT_TRUE(wait_until([&] {
    most_threads = std::max(most_threads, larkspan_test::thread_count());
    return answers->count() == kCalls - in_flight;
  })) << answers->count();
  EXPECT_EQ(at_tws(), in_flight);
  // Workers running bodies: 8.
  EXPECT_LE(most_threads, threads + 4 * in_flight + limits.waiting + orders.waiting + 8);

  ASSERT_TRUE(wait_until([&] { return answers->count() == kCalls; }, 30s)) << answers->count();
  std::size_t sent_cancels = 0;
  for (const auto& [search, answer] : answers->got) {
    const std::string text = answer ? *answer : answer.error();
    if (answer == CommandResult(std::unexpected(std::string(kBrokerBusy))) ||
        answer == CommandResult(std::unexpected(order_not_sent(orders.deadline))) ||
        (search && answer == CommandResult(std::unexpected(std::string(kReplacedByNewer)))))
      continue;
    if (search) {
      EXPECT_EQ(answer, CommandResult("null")) << "no hit and no details: " << text;
    } else {
      EXPECT_THAT(text, StartsWith("IBKR error: Failed to cancel order: TWS did not confirm the cancel"))
          << text;
      ++sent_cancels;
    }
  }
  EXPECT_EQ(fake_.requests("4").size(), sent_cancels);
  ASSERT_EQ(call("disconnect"), CommandResult("null"));
}

TEST_F(SessionIbkrTest, ATwsThatRejectsTheSessionFailsTheConnectWithTheHint) {
  fake_.set_welcome({Reset{}});
  auto answer = call("connect");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Connection failed: IBKR error: Failed to connect to TWS/Gateway at " +
                                         fake_.address()))
      << answer.error();
  EXPECT_TRUE(answer.error().ends_with("API connections are enabled.")) << answer.error();
  EXPECT_THAT(rec_.events(), SizeIs(0));
  EXPECT_FALSE(state_->connected.get());
}

}  // namespace
}  // namespace larkspan_gui
