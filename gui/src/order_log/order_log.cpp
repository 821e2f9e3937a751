#include "order_log/order_log.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "error.h"
#include "json.h"
#include "order_log/sqlite.h"
#include "strfmt.h"

namespace larkspan_gui {

using larkspan_core::Order;
using larkspan_core::strfmt;

const char* const kOrdersTableSql =
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "            account_id       TEXT,\n"
    "            order_id         TEXT,\n"
    "            order_chain_id   TEXT,\n"
    "            version          INTEGER,\n"
    "            instrument       TEXT,\n"
    "            side             TEXT,\n"
    "            order_type       TEXT,\n"
    "            status           TEXT,\n"
    "            final_status     INTEGER,\n"
    "            quantity         REAL,\n"
    "            limit_price      REAL,\n"
    "            average_price    REAL,\n"
    "            filled_quantity  REAL,\n"
    "            tif              TEXT,\n"
    "            issue_time       TEXT,\n"
    "            transaction_time TEXT,\n"
    "            raw_json         TEXT,\n"
    "            UNIQUE(order_id, version)\n"
    "        );";

namespace {

// A row with the same order id and version replaces the earlier one (NULLs never match).
constexpr std::string_view kInsertSql =
    "INSERT OR REPLACE INTO orders (\n"
    "            account_id, order_id, order_chain_id, version,\n"
    "            instrument, side, order_type, status, final_status,\n"
    "            quantity, limit_price, average_price, filled_quantity,\n"
    "            tif, issue_time, transaction_time, raw_json\n"
    "        ) VALUES (\n"
    "            ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17\n"
    "        )";

constexpr int kBusyTimeoutMs = 5000;

// Counts the logger threads still running, so that closing the window can wait for them.
struct Running {
  std::mutex mutex;
  std::condition_variable changed;
  int threads = 0;  // guarded by mutex
};

Running& running() {
  static Running* r = new Running;  // never destroyed: detached threads use it to the end
  return *r;
}

void thread_ended() {
  Running& r = running();
  {
    std::lock_guard lock(r.mutex);
    --r.threads;
  }
  r.changed.notify_all();
}

std::string os_error_text(int err) { return larkspan_core::Error::io_errno(err).message(); }

// A set-up step that meets another logger of the same file setting it up or closing it (a
// connect right after a disconnect) is answered "busy" at once: SQLite does not wait where
// waiting could deadlock two connections. So the step is tried again, up to the busy time-out.
std::expected<void, std::string> exec_when_free(SqliteDb& db, const char* sql) {
  const std::string busy = sqlite3_errstr(SQLITE_BUSY);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto done = db.exec(sql);
    if (done || done.error() != busy || std::chrono::steady_clock::now() >= until) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<SqliteDb, std::string> set_up(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create DB directory: " + os_error_text(ec.value()));
  }
  auto db = SqliteDb::open(path, kBusyTimeoutMs);
  if (!db) return std::unexpected("Failed to open orders DB: " + db.error());
  if (auto r = exec_when_free(*db, "PRAGMA journal_mode=WAL;"); !r)
    return std::unexpected("Failed to set WAL mode: " + r.error());
  if (auto r = exec_when_free(*db, kOrdersTableSql); !r)
    return std::unexpected("Failed to create orders table: " + r.error());
  return db;
}

void bind_order(SqliteStatement& insert, const std::string& account_id, const Order& order) {
  insert.bind(1, std::string_view(account_id));
  insert.bind(2, order.order_id);
  insert.bind(3, order.order_chain_id);
  insert.bind(4, order.version);
  insert.bind(5, order.instrument);
  insert.bind(6, order.side);
  insert.bind(7, order.order_type);
  insert.bind(8, order.status);
  if (order.final_status) {
    insert.bind(9, std::int64_t{*order.final_status ? 1 : 0});
  } else {
    insert.bind_null(9);
  }
  insert.bind(10, order.quantity);
  insert.bind(11, order.limit_price);
  insert.bind(12, order.average_price);
  insert.bind(13, order.filled_quantity);
  insert.bind(14, order.tif);
  insert.bind(15, order.issue_time);
  insert.bind(16, order.transaction_time);
  insert.bind(17, std::string_view(larkspan_core::to_json_text(order)));
}

// Writes one order; SQLite's error text when that failed.
std::optional<std::string> insert_row(SqliteStatement& insert, const std::string& account_id,
                                      const Order& order) {
  bind_order(insert, account_id, order);
  auto done = insert.step();
  insert.reset();
  if (!done) return std::move(done.error());
  return std::nullopt;
}

// Writes the batches in one transaction, so that a burst of orders handed over one at a time
// costs one commit and the file keeps up with the page. A failing insert is reported and
// skipped; the rest are still written. Should the transaction itself fail (SQLite ends one
// on a full disk or an I/O error), the rows are written again with a commit each.
void write_batches(SqliteDb& db, std::optional<SqliteStatement>& insert, std::span<const LogEvent> batches,
                   const LineSink& lines) {
  if (!insert) {
    auto prepared = db.prepare(kInsertSql);
    if (!prepared) {
      lines("[order-logger] insert error: " + prepared.error());
      return;
    }
    insert.emplace(std::move(*prepared));
  }
  auto each_order = [&](auto&& write) {
    for (const LogEvent& message : batches) {
      const auto& batch = std::get<LogEvent::Orders>(message.message);
      for (const Order& order : batch.orders)
        if (!write(batch.account_id, order)) return;
    }
  };
  if (db.exec("BEGIN")) {
    std::vector<std::string> errors;
    bool whole = true;
    each_order([&](const std::string& account_id, const Order& order) {
      auto error = insert_row(*insert, account_id, order);
      if (error) errors.push_back(std::move(*error));
      whole = !error || db.in_transaction();
      return whole;
    });
    if (whole && db.exec("COMMIT")) {
      for (const std::string& error : errors) lines("[order-logger] insert error: " + error);
      return;
    }
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
  }
  each_order([&](const std::string& account_id, const Order& order) {
    if (auto error = insert_row(*insert, account_id, order)) lines("[order-logger] insert error: " + *error);
    return true;
  });
}

void run_logger(larkspan_core::Receiver<LogEvent> queue, const std::filesystem::path& path, const LineSink& lines) {
  auto db = set_up(path);
  if (!db) {
    lines("[order-logger] thread error: " + db.error());
    return;
  }
  lines(strfmt("[order-logger] started, db={}", path.string()));
  std::optional<SqliteStatement> insert;  // prepared once, reused for every batch
  std::vector<LogEvent> taken;
  for (;;) {
    auto next = queue.receive();
    if (next.status != larkspan_core::RecvStatus::Received) break;  // every sender gone, queue drained
    // Everything waiting goes into the file with it: at most what is being written is not
    // in the file yet.
    taken.clear();
    taken.push_back(std::move(*next.value));
    queue.take_waiting(taken, std::numeric_limits<std::size_t>::max());
    auto shutdown = std::ranges::find_if(
        taken, [](const LogEvent& e) { return std::holds_alternative<LogEvent::Shutdown>(e.message); });
    write_batches(*db, insert, std::span(taken.begin(), shutdown), lines);
    if (shutdown != taken.end()) break;  // everything queued before it is written
  }
  lines("[order-logger] shutting down");
  insert.reset();  // finalized before the connection closes
}

}  // namespace

std::expected<OrderLogger, std::string> OrderLogger::start(std::filesystem::path db_path, LineSink lines) {
  if (!lines) lines = [](std::string_view line) { larkspan_core::diag_line(line); };
  auto [sender, receiver] = larkspan_core::make_event_queue<LogEvent>();
  {
    std::lock_guard lock(running().mutex);
    ++running().threads;
  }
  try {
    std::thread([queue = std::move(receiver), path = std::move(db_path), lines = std::move(lines)]() mutable {
      pthread_setname_np(pthread_self(), "order-logger");
      {
        auto owned_queue = std::move(queue);  // released, with the connection, before the count drops
        run_logger(std::move(owned_queue), path, lines);
      }
      thread_ended();
    }).detach();
  } catch (const std::system_error& e) {
    thread_ended();
    return std::unexpected("Failed to spawn order-logger thread: " + os_error_text(e.code().value()));
  }
  return OrderLogger(std::move(sender));
}

void OrderLogger::log_orders(std::string_view account_id, const std::vector<Order>& orders) const {
  if (orders.empty()) return;
  (void)sender_.send(LogEvent{LogEvent::Orders{std::string(account_id), orders}});
}

void OrderLogger::shutdown() const { (void)sender_.send(LogEvent{LogEvent::Shutdown{}}); }

bool wait_for_order_loggers(std::chrono::milliseconds timeout) {
  Running& r = running();
  std::unique_lock lock(r.mutex);
  return r.changed.wait_for(lock, timeout, [&] { return r.threads == 0; });
}

}  // namespace larkspan_gui
