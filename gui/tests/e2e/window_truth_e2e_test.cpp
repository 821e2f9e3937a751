// What the window shows is what is true, through what a session goes through, in the real
// window against the fake DXtrade server: orders new, changed, filled and cancelled (some under
// names far from ASCII), positions, figures and quotes pushed faster than the page draws them,
// account switches with the old account's orders still coming while one runs, a live account
// refused, reloads of the page and connections lost right behind a state. After each run of
// these the live page must show what a page loaded afresh shows for the same state.
//
// And the page's process may end: the window loads the page again, which shows the session as
// it is and works, while the session and the order log go on untouched; a page that keeps
// ending gives way to a plain message.
//
// The random runs print their seed; LARKSPAN_E2E_SEED=<seed> repeats them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "e2e_fixture.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "x_input.h"

namespace larkspan_e2e {
namespace {

using namespace std::chrono_literals;
using larkspan_testing::envelope;
using nlohmann::json;

std::string config_for(const std::string& base_url) {
  return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url +
         "\"\nusername = \"trader\"\npassword = \"secret\"\n\n[account]\nallow_live = false\n";
}

// What the page shows of the session: the connection's look, the account selector, the
// figures, and every row of both tables with its classes, titles and buttons, as scrolling
// them shows it. Not the status line, which tells of the last thing done ("Switch failed:
// ..."), nor the quote line, which a page loaded afresh fills at the next state.
json shown_session(WebDriver& page) {
  json shown = page.execute(R"(
    const $ = (id) => document.getElementById(id);
    const select = $('account-select');
    return {
      dot: $('status-dot').className,
      button: [$('connect-btn').textContent, $('connect-btn').className, $('connect-btn').disabled],
      orderBarHidden: $('order-bar').classList.contains('hidden'),
      select: [select.hidden, select.value, [...select.options].map((o) => o.value + '=' + o.textContent)],
      description: $('account-desc').textContent,
      metrics: ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map((id) => $(id).textContent + '|' + $(id).className),
      positions: [$('pos-count').textContent, $('positions-empty').hidden],
      orders: [$('ord-count').textContent, $('orders-empty').hidden],
    };)");
  for (const char* table : {"positions", "orders"}) {
    json rows = json::array();
    for (const json& row : table_rows(page, std::string("#") + table + "-body")) {
      if (row.is_null()) {
        rows.push_back(row);
        continue;
      }
      json cells = json::array({row[0]});
      for (std::size_t i = 1; i < row.size(); ++i)
        cells.push_back(row[i][0].get<std::string>() + "|" + row[i][1].get<std::string>() + "|" +
                        row[i][2].get<std::string>() + "|" + row[i][3].get<std::string>());
      rows.push_back(cells);
    }
    shown[table].push_back(rows);
  }
  return shown;
}

class WindowTruth : public EndToEnd {
 protected:
  // Waits until the expression holds in the page, through a reload (while the page goes, the
  // driver's calls may fail).
  void wait_through_reload(const std::string& expression, std::chrono::milliseconds limit = kSessionLimit) {
    std::string why;
    for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
      try {
        if (page().execute("return Boolean(" + expression + ");").get<bool>()) return;
        why = "false";
      } catch (const std::exception& e) {
        why = e.what();
      }
      if (std::chrono::steady_clock::now() >= until)
        throw std::runtime_error("still not true (" + why + "): " + expression);
    }
  }
  // Reloads the page (the test build lets the driver) and waits until its start-up has run.
  void reload_page() {
    page().execute("window.beforeReload = true; setTimeout(() => location.reload(), 0); return null;");
    wait_through_reload(
        "window.beforeReload === undefined && document.getElementById('version-badge').textContent !== ''");
    run_->wait_until_started();
  }
  bool connected_look() {
    return page().execute("return document.getElementById('status-dot').className;") == "connected";
  }
};

// The session as the fake server holds it, one account at a time; every ORDERS push carries
// the account's whole list, so that the state's list is all the account's orders.
struct Book {
  json orders = json::array();
  json positions = json::array();
  json metrics = json::object();
};

const char* const kSymbols[] = {"AAPL",
                                "MSFT",
                                "\u00C4PFEL\u2013AG",
                                "\xE6\xA0\xAA\xE5\xBC\x8F",
                                "\xF0\x9F\x9A\x80MOON",
                                "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCF\x82"};

class RandomSession {
 public:
  RandomSession(const larkspan_testing::FakeDxtrade& server, unsigned seed) : server_(server), random_(seed) {
    json model = server.model();
    for (const char* id : {"PAPER1", "PAPER2"}) {
      books_[id].metrics = model["metrics"][id];
      if (model["positions"].contains(id)) books_[id].positions = model["positions"][id];
    }
    live_metrics_ = model["metrics"]["LIVE1"];
  }

  std::string current = "PAPER1";
  Book& book(const std::string& id) { return books_[id]; }
  int between(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random_); }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(between(0, static_cast<int>(from.size()) - 1))];
  }

  // Tells the server the books, for its snapshot and its pushes after a switch.
  void sync() const {
    json orders, positions, metrics = {{"LIVE1", live_metrics_}};
    for (const auto& [id, b] : books_) {
      orders[id] = b.orders;
      positions[id] = b.positions;
      metrics[id] = b.metrics;
    }
    server_.set_model({{"orders", orders}, {"positions", positions}, {"metrics", metrics}});
  }

  json orders_message(const std::string& id) {
    return {{"message", envelope("ORDERS", books_[id].orders, id)}};
  }
  json metrics_message(const std::string& id) {
    return {{"message", envelope("ACCOUNT_METRICS", {{"allMetrics", books_[id].metrics}}, id)}};
  }
  json positions_message(const std::string& id) {
    return {{"message", envelope("POSITIONS", books_[id].positions, id)}};
  }

  json add_order(const std::string& id) {
    books_[id].orders.push_back(new_order(id));
    return orders_message(id);
  }

  // One change to the account's book, as the message that says it.
  json change(const std::string& id) {
    Book& b = books_[id];
    std::vector<std::size_t> working;
    for (std::size_t i = 0; i < b.orders.size(); ++i)
      if (b.orders[i]["status"] == "WORKING") working.push_back(i);
    switch (between(0, 6)) {
      case 0:
      case 1:
        return add_order(id);
      case 2:
      case 3:
        if (working.empty()) break;
        {
          json& o = b.orders[pick(working)];
          const int kind = between(0, 2);
          o["version"] = o["version"].get<int>() + 1;
          if (kind == 0) {  // changed: a new price and size, and a newer time
            o["limitPrice"] = between(100, 99999) / 100.0;
            o["quantity"] = static_cast<double>(between(1, 500));
            o["remainingQuantity"] = o["quantity"];
            o["transactionTime"] = next_time();
          } else if (kind == 1) {
            o["status"] = "FILLED";
            o["finalStatus"] = true;
            o["filledQuantity"] = o["quantity"];
            o["remainingQuantity"] = 0.0;
            o["averagePrice"] = o["limitPrice"].get<double>() + between(-50, 50) / 100.0;
          } else {
            o["status"] = "CANCELED";
            o["finalStatus"] = true;
            o["remainingQuantity"] = 0.0;
          }
        }
        return orders_message(id);
      case 4: {
        b.positions = json::array();
        for (int i = between(0, 4); i > 0; --i) {
          const std::string symbol = kSymbols[between(0, 5)];
          const double quantity = between(-3, 3) * 25.0;
          b.positions.push_back(
              {{"uid", "pos-" + std::to_string(++ids_)},
               {"accountId", id},
               {"symbol", symbol},
               {"quantity", quantity},
               {"cost", quantity * 10.5},
               {"costBasis", 10.5},
               {"positionKey",
                {{"instrumentId", 7000 + ids_}, {"positionCode", symbol + "-P" + std::to_string(ids_)}}}});
        }
        return positions_message(id);
      }
      default:
        break;
    }
    b.metrics["equity"] = between(1, 10000000) / 100.0;
    b.metrics["stockBuyingPower"] = between(0, 10000000) / 100.0;
    b.metrics["openPl"] = between(-100000, 100000) / 100.0;
    b.metrics["dayClosedPl"] = between(-100000, 100000) / 100.0;
    return metrics_message(id);
  }

 private:
  json new_order(const std::string& id) {
    const int n = 60000 + ++ids_;
    const std::string symbol = kSymbols[between(0, 5)];
    const bool buy = between(0, 1) == 0;
    const double quantity = static_cast<double>(between(1, 300));
    return {{"orderId", n},
            {"orderChainId", n},
            {"orderCode", "OC-" + std::to_string(n)},
            {"account", id},
            {"version", 1},
            {"type", "LIMIT"},
            {"instrument", symbol},
            {"status", "WORKING"},
            {"finalStatus", false},
            {"side", buy ? "BUY" : "SELL"},
            {"timeInForce", "DAY"},
            {"quantity", buy ? quantity : -quantity},
            {"filledQuantity", 0.0},
            {"remainingQuantity", quantity},
            {"limitPrice", between(100, 99999) / 100.0},
            {"transactionTime", next_time()},
            {"legs", json::array({{{"instrument", symbol},
                                   {"positionEffect", between(0, 2) == 0 ? "CLOSING" : "OPENING"},
                                   {"quantity", quantity},
                                   {"legRatio", 1.0}}})}};
  }
  std::string next_time() {
    const int t = ++clock_;
    char text[40];
    std::snprintf(text, sizeof text, "2024-03-01T%02d:%02d:%02d.000Z", 9 + t / 3600, t / 60 % 60, t % 60);
    return text;
  }

  const larkspan_testing::FakeDxtrade& server_;
  std::mt19937 random_;
  std::map<std::string, Book> books_;
  json live_metrics_;
  int ids_ = 0;
  int clock_ = 0;
};

TEST_F(WindowTruth, AfterRandomSessionsTheLivePageShowsWhatAFreshOneDoes) {
  const unsigned seed =
      std::getenv("LARKSPAN_E2E_SEED")
          ? static_cast<unsigned>(std::strtoul(std::getenv("LARKSPAN_E2E_SEED"), nullptr, 10))
          : std::random_device{}();
  std::printf("seed %u (LARKSPAN_E2E_SEED=%u repeats it)\n", seed, seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  larkspan_testing::FakeDxtrade& server = dxtrade();
  RandomSession session(server, seed);
  session.sync();
  start({.config_toml = config_for(server.base_url())});

  // Each run has one slow step, at a random point among its quick ones; every kind comes once,
  // a switch twice, in the seed's order.
  enum Slow { Switch, Refused, Reload, Lose, ReloadAndLose };
  const char* const kSlowNames[] = {"a switch", "a refused switch", "a reload", "a lost connection",
                                    "a reload and a lost connection"};
  std::vector<Slow> runs = {Switch, Refused, Reload, Lose, ReloadAndLose, Switch};
  for (std::size_t i = runs.size() - 1; i > 0; --i)
    std::swap(runs[i], runs[static_cast<std::size_t>(session.between(0, static_cast<int>(i)))]);
  const std::string lost = "Connection lost: the server closed the push channel (code 1001)";
  // Everything pushed has been drawn once a last figure is: a marker figure, once the quotes are
  // all sent, and its text once the page shows it.
  int markers = 0;
  const auto settle = [&] {
    larkspan_testing::wait_until([&] { return !server.stream_status(0, 0)["running"].get<bool>(); }, 20s);
    const double marker = 1000000 + ++markers + 0.25;
    session.book(session.current).metrics["equity"] = marker;
    session.sync();
    server.push(json::array({session.metrics_message(session.current)}));
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.2f", marker);
    wait_text("#m-equity", shown, kSessionLimit);
    return std::string(shown);
  };
  for (std::size_t run = 1; run <= runs.size() && !HasFailure(); ++run) {
    const Slow slow = runs[run - 1];
    const int steps = session.between(6, 12);
    const int slow_at = slow == Lose || slow == ReloadAndLose ? steps : session.between(0, steps);
    std::printf("run %zu: %d quick steps and %s\n", run, steps, kSlowNames[slow]);
    std::fflush(stdout);
    SCOPED_TRACE("run " + std::to_string(run));
    if (!connected_look()) {
      page().press("c");
      wait_text("#status-text", "dxTrade", kSessionLimit);
    }
    for (int step = 0; step <= steps; ++step) {
      if (step == slow_at) {
        if (slow == Switch) {
          const std::string from = session.current, to = from == "PAPER1" ? "PAPER2" : "PAPER1";
          page().execute(
              "const s = document.getElementById('account-select'); s.value = arguments[0];"
              "s.dispatchEvent(new Event('change')); return null;",
              json::array({to}));
          // The back end is still on the old account for a while: its orders keep coming.
          for (int i = session.between(3, 8); i > 0; --i) {
            json message = session.add_order(from);
            session.sync();
            server.push(json::array({message}));
            std::this_thread::sleep_for(std::chrono::milliseconds(session.between(30, 120)));
          }
          page().wait_for("document.getElementById('status-text').textContent !== 'Switching\\u2026'",
                          kSessionLimit);
          EXPECT_EQ(text("#status-text"), "dxTrade");
          session.current = to;
        } else if (slow == Refused) {
          page().execute(
              "const s = document.getElementById('account-select'); s.value = 'LIVE1';"
              "s.dispatchEvent(new Event('change')); return null;");
          wait_text("#status-text",
                    "Switch failed: Blocked: LIVE1 is a live account (enable Allow Live Accounts in config)",
                    kSessionLimit);
        } else if (slow == Reload || slow == ReloadAndLose) {
          // Anything still on its way would give the reloaded page a state before the lost
          // connection's: the one right before that must be its first.
          if (slow == ReloadAndLose) settle();
          reload_page();
        }
        if (slow == Lose || slow == ReloadAndLose) {
          // A state, and right behind it the end of the channel (after a reload, the state that
          // the reloaded page cannot take as a delta).
          json messages = json::array({session.change(session.current)});
          if (slow == Lose) messages.push_back(session.change(session.current));
          session.sync();
          messages.push_back({{"close", true}, {"code", 1001}});
          server.push(messages);
          wait_text("#status-text", lost, kSessionLimit);
          break;
        }
      }
      if (step == steps) break;
      // A few changes at once, and now and then a burst of quotes: more states than the page draws.
      json messages = json::array();
      for (int i = session.between(1, 4); i > 0; --i) messages.push_back(session.change(session.current));
      session.sync();
      server.push(messages);
      if (session.between(0, 3) == 0)
        server.burst({{"symbols", json::array({kSymbols[session.between(0, 5)], "AAPL"})},
                      {"count", session.between(50, 300)}});
    }

    const bool connected = connected_look();
    const std::string equity = connected ? settle() : "";
    const json live = shown_session(page());
    if (connected) {
      EXPECT_EQ(live["orders"][0], std::to_string(session.book(session.current).orders.size()))
          << "the history holds other orders than the account's";
    }
    reload_page();
    if (connected) wait_text("#m-equity", equity, kSessionLimit);
    const json fresh = shown_session(page());
    EXPECT_EQ(live, fresh) << "live:  " << live.dump() << "\nfresh: " << fresh.dump();
    // Equal readings could still both miss a row: the trader scrolling to the end sees each whole.
    for (const char* table : {"positions", "orders"}) {
      EXPECT_TRUE(std::ranges::none_of(fresh[table][2], [](const json& row) { return row.is_null(); }))
          << table << " has a row never wholly in view: " << fresh.dump();
    }
  }
}

// A burst of orders, one per ORDERS push, back to back: every one is in the Orders table, which
// the page draws from the session's history, so that the states folded on their way to the page
// lose none. A reload keeps them, and an order pushed while the page reloads is shown too. When
// the connection is then lost, the last view stays, marked as not live.
TEST_F(WindowTruth, ABurstOfOrdersIsAllShownThroughAReloadAndALostConnection) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  start({.config_toml = config_for(server.base_url())});
  page().press("c");
  wait_text("#status-text", "dxTrade", kSessionLimit);
  const auto order_push = [](int n) {
    json order = {{"orderId", n},        {"orderChainId", n},   {"account", "PAPER1"}, {"version", 1},
                  {"type", "LIMIT"},     {"instrument", "MSFT"}, {"status", "WORKING"}, {"side", "BUY"},
                  {"quantity", 1.0},     {"limitPrice", 400.0},  {"filledQuantity", 0.0}};
    return json{{"message", envelope("ORDERS", json::array({order}), "PAPER1")}};
  };
  json burst = json::array();
  for (int n = 1; n <= 100; ++n) burst.push_back(order_push(8000 + n));
  ASSERT_EQ(server.push(burst), 1);
  wait_text("#ord-count", "100", kSessionLimit);

  page().execute("window.beforeReload = true; setTimeout(() => location.reload(), 0); return null;");
  ASSERT_EQ(server.push(json::array({order_push(8101)})), 1);
  wait_through_reload(
      "window.beforeReload === undefined && document.getElementById('ord-count').textContent === '101'");
  run_->wait_until_started();
  const std::string equity = text("#m-equity");
  EXPECT_NE(equity, "--");
  EXPECT_EQ(page().execute("return document.getElementById('view-mark').hidden;"), true);

  ASSERT_EQ(server.push(json::array({{{"close", true}, {"code", 1001}}})), 1);
  wait_text("#status-text", "Connection lost: the server closed the push channel (code 1001)", kSessionLimit);
  EXPECT_EQ(text("#ord-count"), "101");
  EXPECT_EQ(text("#m-equity"), equity);
  EXPECT_EQ(page().execute("return document.getElementById('view-mark').hidden;"), false);
  EXPECT_EQ(text("#view-mark"), "Not live: last known view");
}

// The page's process ends under a live session: the window loads the page again, whose start-up
// reads the session (it knows it is connected) and whose commands work, while the session goes
// on as if nothing had happened. When it keeps ending, the window gives up on it. The driver
// does not live through the end of the page's process: from there on the page is reached as the
// trader reaches it, through the X server's keyboard.
TEST_F(WindowTruth, APageWhoseProcessEndsComesBackToTheSessionUntilItKeepsEnding) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  AppRun& app = start({.config_toml = config_for(server.base_url())});
  page().press("c");
  wait_text("#status-text", "dxTrade", kSessionLimit);
  json order = {{"orderId", 7001}, {"orderChainId", 7001}, {"account", "PAPER1"},  {"version", 1},
                {"type", "LIMIT"}, {"instrument", "MSFT"}, {"status", "WORKING"},  {"side", "BUY"},
                {"quantity", 5.0}, {"limitPrice", 400.0},  {"filledQuantity", 0.0}};
  ASSERT_EQ(server.push(json::array({{{"message", envelope("ORDERS", json::array({order}), "PAPER1")}}})), 1);
  wait_row("#orders-body", {"MSFT", "BUY", "LIMIT", "5.0", "400.00"}, 7, "WORKING");

  const std::string reloading = "[shell] The page's process ended (it crashed): loading the page again";
  const auto ended = [&] {
    std::size_t n = 0;
    const std::string log = app.log();
    for (auto at = log.find(reloading); at != std::string::npos; at = log.find(reloading, at + 1)) ++n;
    return n;
  };
  const auto end_page = [&] {
    std::vector<pid_t> pages;
    ASSERT_TRUE(larkspan_testing::wait_until([&] { return !(pages = app.web_processes()).empty(); }, 20s))
        << "no web process of the program";
    for (pid_t pid : pages) ASSERT_EQ(kill(pid, SIGKILL), 0);
  };
  const auto refreshes = [&] { return server.requests_to("/api/orders/historyToOrders").size(); };
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("end " + std::to_string(round));
    const std::size_t refreshed = refreshes();
    end_page();
    ASSERT_TRUE(larkspan_testing::wait_until([&] { return ended() == round; }, 20s)) << app.log();
    // The page is back and knows the session: r (after a key for its start-up splash) refreshes.
    EXPECT_TRUE(larkspan_testing::wait_until(
        [&] {
          hold_key(XK_Shift_L, 20ms);
          hold_key(XK_r, 20ms);
          return larkspan_testing::wait_until([&] { return refreshes() > refreshed; }, 500ms);
        },
        30s))
        << "the page did not come back to the session";
  }
  end_page();
  const std::string given_up =
      "[shell] The page's process ended (it crashed), 3 times within 60 s: the page is not loaded again";
  ASSERT_TRUE(
      larkspan_testing::wait_until([&] { return app.log().find(given_up) != std::string::npos; }, 20s))
      << app.log();

  // The session and the order log went on all along: one push channel, still open, and the
  // order's changes still logged.
  json channels = server.channels();
  ASSERT_EQ(channels.size(), 1u) << channels.dump();
  EXPECT_EQ(channels[0]["open"], true);
  order["version"] = 2;
  order["status"] = "FILLED";
  ASSERT_EQ(server.push(json::array({{{"message", envelope("ORDERS", json::array({order}), "PAPER1")}}})), 1);
  const LoggedOrders want = {{"7001", "1", "WORKING"}, {"7001", "2", "FILLED"}};
  EXPECT_EQ(wait_logged(app, want, Copies::Folded), want);
  EXPECT_EQ(app.window_title(), "larkspan v0.9.137 (f9f35c45)");
  page().abandon();
}

}  // namespace
}  // namespace larkspan_e2e
