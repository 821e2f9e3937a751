// The fixture of the end-to-end tests: it refuses to start the program unless the key store
// is a throwaway one, starts it, and prints the program's log when a test fails.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <set>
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

// Why main could not isolate the key store ("" when it did).
extern std::string isolation_failure;

class EndToEnd : public ::testing::Test {
 protected:
  // A DXtrade connect or account switch waits several seconds by design (the snapshot, the
  // switch's pause and drain), longer on a loaded machine.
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
  AppRun& start(AppRunOptions options = {}, bool debug = true) {
    options.debug = debug;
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

  // The cell texts of each row of a table body, e.g. "#orders-body".
  nlohmann::json rows(std::string_view body) {
    return page().execute(
        "return [...document.querySelectorAll(arguments[0] + ' tr')].map((r) => [...r.cells].map((c) => c.textContent));",
        nlohmann::json::array({body}));
  }
  // Waits until a row of the table body has these texts in its first cells and, at
  // `at`, the text `value`; returns the row's cells.
  nlohmann::json wait_row(std::string_view body, const nlohmann::json& first_cells, std::size_t at = 0,
                          std::string_view value = "") {
    const std::string find = "[...document.querySelectorAll(" + nlohmann::json(std::string(body) + " tr").dump() +
                             ")].map((r) => [...r.cells].map((c) => c.textContent)).find((c) => " +
                             nlohmann::json(first_cells).dump() + ".every((t, i) => c[i] === t) && (" +
                             nlohmann::json(value).dump() + " === '' || c[" + std::to_string(at) + "] === " +
                             nlohmann::json(value).dump() + "))";
    try {
      return page().wait_for(find);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + "\nrows: " + rows(body).dump());
    }
  }
  // The button of class `button` in the first row of the table body whose first cells are
  // these texts.
  WebDriver::Element row_button(std::string_view body, const nlohmann::json& first_cells, std::string_view button) {
    return page().find_by_script(
        "return [...document.querySelectorAll(arguments[0] + ' tr')].find((r) => arguments[1].every((t, i) => "
        "r.cells[i]?.textContent === t))?.querySelector(arguments[2]) ?? null;",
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
  bool shown(std::string_view css) {
    return page().execute("const e = document.querySelector(arguments[0]); return !!e && getComputedStyle(e).display !== 'none';",
                          nlohmann::json::array({css}))
        .get<bool>();
  }
  void wait_shown(std::string_view css) {
    page().wait_for("(() => { const e = document.querySelector(" + nlohmann::json(css).dump() +
                    "); return !!e && getComputedStyle(e).display !== 'none'; })()");
  }

  std::optional<larkspan_testing::FakeDxtrade> dxtrade_;
  std::optional<larkspan_testing::FakeTws> tws_;
  std::unique_ptr<AppRun> run_;  // last: the program ends before the fake brokers
};

}  // namespace larkspan_e2e
