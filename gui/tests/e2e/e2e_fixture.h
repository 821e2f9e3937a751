// The fixture of the end-to-end tests: it refuses to start the program unless the key store
// is a throwaway one, starts it, and prints the program's log when a test fails.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "app_run.h"
#include "fake_dxtrade.h"
#include "fake_tws.h"

namespace larkspan_e2e {

// (order id, version, status) of rows of the order log; a NULL reads "NULL".
using LoggedOrders = std::multiset<std::tuple<std::string, std::string, std::string>>;

// Every row of the order log ({} when it cannot be read).
inline LoggedOrders logged_orders(const std::filesystem::path& db) {
  LoggedOrders out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT order_id, version, status FROM orders", -1, &rows, nullptr) == SQLITE_OK) {
      while (sqlite3_step(rows) == SQLITE_ROW) {
        auto text = [&](int i) {
          const unsigned char* t = sqlite3_column_text(rows, i);
          return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
        };
        out.emplace(text(0), text(1), text(2));
      }
    }
    sqlite3_finalize(rows);
  }
  sqlite3_close(conn);
  return out;
}

// The page's own bridge call, and its outcome: {"ok": value} or {"err": text}.
inline nlohmann::json invoke(WebDriver& page, std::string_view cmd,
                             const nlohmann::json& args = nlohmann::json::object()) {
  return page.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.larkspan.invoke(arguments[0], arguments[1])"
      "  .then((v) => done({ok: v}), (e) => done({err: String(e)}));",
      nlohmann::json::array({cmd, args}));
}

// The page's tables draw the rows in view only: a table is read as the trader reads it, by
// scrolling it (the page tests' read-table.js, one async function of the page, shared).
inline const std::string& read_table_source() {
  static const std::string source = [] {
    std::ifstream file(LARKSPAN_SOURCE_DIR "/gui/tests/web/read-table.js");
    std::stringstream text;
    text << file.rdbuf();
    if (!file || text.str().empty()) throw std::runtime_error("cannot read read-table.js");
    return text.str();
  }();
  return source;
}

// An async script that reads the table body of the selector in its first argument with
// read-table.js, given `more` arguments, and passes what it answers to `then`.
inline std::string read_table_script(std::string_view more, std::string_view then) {
  return "const done = arguments[arguments.length - 1];\n(" + read_table_source() +
         ")(document.querySelector(arguments[0]).id" + std::string(more) + ").then(" + std::string(then) +
         ", (e) => done({error: String(e)}));";
}

// Every row of a table body ("#orders-body"), read by scrolling: [row class, ...cells as [text,
// class, title, button class]], null for a row not drawn where the trader would see it.
inline nlohmann::json table_rows(WebDriver& page, std::string_view body) {
  return page.execute_async(read_table_script("", "done"), nlohmann::json::array({body}));
}

// Why main could not isolate the key store ("" when it did).
extern std::string isolation_failure;

class EndToEnd : public ::testing::Test {
 protected:
  // A DXtrade connect or account switch may take seconds on a loaded machine.
  static constexpr std::chrono::seconds kSessionLimit{40};

  void SetUp() override {
    std::string why = isolation_failure.empty() ? fresh_key_store() : isolation_failure;
    if (!why.empty()) GTEST_FAIL() << "refusing to run the program, which writes its real key-store entries: " << why;
  }
  void TearDown() override {
    if (HasFailure() && run_) std::cerr << "---- the program's log\n" << run_->log() << "----\n";
  }

  // The fake DXtrade server of this test, started on first use. It outlives the program:
  // a server stopped under an open push channel waits for it to close.
  larkspan_testing::FakeDxtrade& dxtrade() {
    if (!dxtrade_) dxtrade_.emplace();
    return *dxtrade_;
  }

  // The fake TWS of this test at the given server version, started on first use.
  larkspan_testing::FakeTws& tws(int server_version) {
    if (!tws_) tws_.emplace(server_version);
    return *tws_;
  }

  // Starts the program (with --debug, unless told otherwise); the run stays until the test ends.
  // Its DXtrade connects skip the program's fixed waits of several seconds: the fake server
  // has pushed everything long before they end (LARKSPAN_E2E_QUICK_CONNECT=0 in the tests'
  // environment keeps the program's own waits, to compare).
  AppRun& start(AppRunOptions options = {}, bool debug = true) {
    options.debug = debug;
    if (!std::getenv("LARKSPAN_E2E_QUICK_CONNECT")) options.env.push_back("LARKSPAN_E2E_QUICK_CONNECT=1");
    run_ = std::make_unique<AppRun>(std::move(options));
    run_->wait_until_started();
    return *run_;
  }
  WebDriver& page() { return run_->page(); }
  std::string text(std::string_view css) { return page().text_of(css); }
  // Waits until the element's text is `expected`; the test then compares it, so a miss
  // shows both texts.
  void wait_text(std::string_view css, std::string_view expected,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    try {
      page().wait_for("document.querySelector(" + nlohmann::json(css).dump() + ")?.textContent === " +
                          nlohmann::json(expected).dump(),
                      limit);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(text(css), expected) << css;
  }

  // The cell texts of each row of a table body, e.g. "#orders-body", read by scrolling it from
  // its top to its end (null for a row not drawn where it should be).
  nlohmann::json rows(std::string_view body) {
    nlohmann::json out = nlohmann::json::array();
    const nlohmann::json all = table_rows(page(), body);
    if (!all.is_array()) throw std::runtime_error("cannot read " + std::string(body) + ": " + all.dump());
    for (const nlohmann::json& row : all) {
      if (row.is_null()) {
        out.push_back(row);
        continue;
      }
      nlohmann::json texts = nlohmann::json::array();
      for (std::size_t i = 1; i < row.size(); ++i) texts.push_back(row[i][0]);
      out.push_back(texts);
    }
    return out;
  }
  // Waits until a row of the table body has these texts in its first cells and, at
  // `at`, the text `value`; returns the row's cells.
  nlohmann::json wait_row(std::string_view body, const nlohmann::json& first_cells, std::size_t at = 0,
                          std::string_view value = "",
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    nlohmann::json all;
    for (auto until = std::chrono::steady_clock::now() + limit;;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      all = rows(body);
      for (const nlohmann::json& cells : all) {
        bool match = cells.is_array() && cells.size() >= first_cells.size() &&
                     (value.empty() || (cells.size() > at && cells[at] == value));
        for (std::size_t i = 0; match && i < first_cells.size(); ++i) match = cells[i] == first_cells[i];
        if (match) return cells;
      }
      if (std::chrono::steady_clock::now() >= until) break;
    }
    throw std::runtime_error("no row " + first_cells.dump() +
                             (value.empty() ? "" : " with " + std::string(value)) + " in " +
                             std::string(body) + "\nrows: " + all.dump());
  }
  // The button of class `button` in the first row of the table body whose first cells are
  // these texts, scrolled into view as the trader would.
  WebDriver::Element row_button(std::string_view body, const nlohmann::json& first_cells, std::string_view button) {
    return page().find_by_async_script(
        read_table_script(", arguments[1]", "(row) => done(row?.querySelector(arguments[2]) ?? null)"),
        nlohmann::json::array({body, first_cells, button}));
  }
  // Whether rows that are the same in every column read count once.
  enum class Copies { Kept, Folded };
  // The order log of the run once it holds `want` (it is written by the logger's own
  // thread), or what it holds when a few seconds have passed.
  LoggedOrders wait_logged(const AppRun& app, const LoggedOrders& want, Copies copies = Copies::Kept) {
    LoggedOrders logged;
    larkspan_testing::wait_until([&] {
      logged = logged_orders(app.config_dir() / "orders.db");
      if (copies == Copies::Folded) {
        const std::set<LoggedOrders::value_type> once(logged.begin(), logged.end());
        logged = LoggedOrders(once.begin(), once.end());
      }
      return logged == want;
    });
    return logged;
  }
  // Shown as the trader sees it: the element and every box around it drawn (a pane's content
  // keeps its own display while the pane is hidden).
  bool shown(std::string_view css) {
    return page().execute("const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0;",
                          nlohmann::json::array({css}))
        .get<bool>();
  }
  void wait_shown(std::string_view css) {
    page().wait_for("(() => { const e = document.querySelector(" + nlohmann::json(css).dump() +
                    "); return !!e && e.getClientRects().length > 0; })()");
  }

  std::optional<larkspan_testing::FakeDxtrade> dxtrade_;
  std::optional<larkspan_testing::FakeTws> tws_;
  std::unique_ptr<AppRun> run_;  // last: the program ends before the fake brokers
};

}  // namespace larkspan_e2e
