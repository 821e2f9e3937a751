#include "order_log/order_log.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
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
std::expected<void, std::string> exec_when_free(SqliteDb& db, const char* sql, int busy_timeout_ms) {
  const std::string busy = sqlite3_errstr(SQLITE_BUSY);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    auto done = db.exec(sql);
    if (done || done.error() != busy || std::chrono::steady_clock::now() >= until) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<SqliteDb, std::string> set_up(const std::filesystem::path& path, int busy_timeout_ms) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create DB directory: " + os_error_text(ec.value()));
  }
  auto db = SqliteDb::open(path, busy_timeout_ms);
  if (!db) return std::unexpected("Failed to open orders DB: " + db.error());
  if (auto r = exec_when_free(*db, "PRAGMA journal_mode=WAL;", busy_timeout_ms); !r)
    return std::unexpected("Failed to set WAL mode: " + r.error());
  if (auto r = exec_when_free(*db, kOrdersTableSql, busy_timeout_ms); !r)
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

struct InsertFailure {
  std::string text;  // SQLite's
  bool may_pass;     // the file's trouble, not the order's
};

// Writes one order.
std::optional<InsertFailure> insert_row(SqliteStatement& insert, const std::string& account_id,
                                        const Order& order) {
  bind_order(insert, account_id, order);
  auto done = insert.step();
  std::optional<InsertFailure> failure;
  if (!done) failure = InsertFailure{std::move(done.error()), insert.failure_may_pass()};
  insert.reset();
  return failure;
}

struct Row {
  std::string account_id;
  Order order;
};

// The thread's side: the connection, and the orders not yet in the file. An order leaves
// `waiting_` only once its row is committed, or when the order itself is refused (that is
// said, and trying it again would never help), or when more than the bound wait.
class LogWriter {
 public:
  LogWriter(std::filesystem::path path, const OrderLogOptions& options) : path_(std::move(path)), options_(options) {}

  void add(LogEvent::Orders batch) {
    for (Order& order : batch.orders) waiting_.push_back(Row{batch.account_id, std::move(order)});
    if (waiting_.size() <= options_.keep_max) return;
    const std::size_t over = waiting_.size() - options_.keep_max;
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(over));
    const bool first = dropped_ == 0;
    dropped_ += over;
    if (first) {
      options_.lines(strfmt("[order-logger] more than {} orders waited: the oldest are dropped", options_.keep_max));
      tell();
    }
  }

  // Whether it waits for the file: what it has is not all written.
  bool stuck() const { return problem_.has_value(); }
  std::chrono::steady_clock::time_point next_try() const { return next_try_; }

  // Writes what waits, unless it is stuck and the next try is not due yet.
  void write() {
    if (stuck() && std::chrono::steady_clock::now() < next_try_) return;
    if (!db_) {
      auto db = set_up(path_, options_.busy_timeout_ms);
      if (!db) return fail(db.error());
      db_.emplace(std::move(*db));
      options_.lines(strfmt("[order-logger] started, db={}", path_.string()));
    }
    if (waiting_.empty()) return recovered(0);
    if (!insert_) {
      auto prepared = db_->prepare(kInsertSql);
      if (!prepared) return fail(prepared.error());
      insert_.emplace(std::move(*prepared));
    }
    // One transaction for everything waiting, so that a burst costs one commit. Orders the
    // file refuses are said and left out; any other failure keeps them all for the next try.
    if (auto begun = db_->exec("BEGIN"); !begun) return fail(begun.error());
    std::vector<std::string> refused;
    std::vector<bool> keep(waiting_.size(), true);
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      auto failure = insert_row(*insert_, waiting_[i].account_id, waiting_[i].order);
      if (!failure) continue;
      if (failure->may_pass || !db_->in_transaction()) {
        if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
        return fail(failure->text);
      }
      refused.push_back(std::move(failure->text));
      keep[i] = false;
    }
    if (auto committed = db_->exec("COMMIT"); !committed) {
      if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
      return fail(committed.error());
    }
    for (const std::string& text : refused) options_.lines("[order-logger] insert error: " + text);
    const std::size_t written = waiting_.size() - refused.size();
    waiting_.clear();
    recovered(written);
  }

  // At the end: what could still not be written is said to be lost.
  void finish() {
    if (!waiting_.empty()) {
      next_try_ = {};
      write();
    }
    if (!waiting_.empty())
      options_.lines(strfmt("[order-logger] {} orders not written: {}", waiting_.size(), problem_.value_or("")));
    insert_.reset();  // finalized before the connection closes
    db_.reset();
  }

 private:
  void fail(const std::string& reason) {
    next_try_ = std::chrono::steady_clock::now() + options_.retry;
    if (problem_ == reason) return;
    problem_ = reason;
    options_.lines("[order-logger] " + problem_text());
    tell();
  }

  void recovered(std::size_t written) {
    if (!problem_) return;
    problem_.reset();
    if (dropped_ > 0) {
      options_.lines(strfmt("[order-logger] writing again: {} orders that waited are written, {} were dropped",
                            written, dropped_));
    } else {
      options_.lines(strfmt("[order-logger] writing again: {} orders that waited are written", written));
    }
    tell();
  }

  std::string problem_text() const {
    if (!problem_)
      return strfmt("The order log writes again, but {} orders were dropped while it could not", dropped_);
    std::string text = strfmt("The order log cannot write {}: {}", path_.string(), *problem_);
    // The count is said once it writes again: telling each drop would flood the window.
    if (dropped_ > 0)
      return text + strfmt("; more than {} orders waited, so the oldest are dropped, the newer kept and written once it can",
                           options_.keep_max);
    return text + "; the orders are kept and written once it can";
  }

  // What the window shows: the trouble while it lasts, and the orders dropped after it.
  void tell() const {
    if (!options_.health) return;
    if (!problem_ && dropped_ == 0) {
      options_.health(std::nullopt);
    } else {
      options_.health(problem_text());
    }
  }

  const std::filesystem::path path_;
  const OrderLogOptions& options_;
  std::optional<SqliteDb> db_;
  std::optional<SqliteStatement> insert_;  // prepared once, reused for every write
  std::deque<Row> waiting_;
  std::optional<std::string> problem_;  // why the last try failed; none while it writes
  std::size_t dropped_ = 0;             // orders let go past the bound, in all
  std::chrono::steady_clock::time_point next_try_{};
};

void run_logger(larkspan_core::Receiver<LogEvent> queue, const std::filesystem::path& path,
                const OrderLogOptions& options) {
  LogWriter writer(path, options);
  writer.write();  // sets the file up
  std::vector<LogEvent> taken;
  for (;;) {
    larkspan_core::Received<LogEvent> next;
    if (writer.stuck()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(writer.next_try() - std::chrono::steady_clock::now());
      next = queue.receive_for(std::max(wait, std::chrono::milliseconds(0)));
    } else {
      next = queue.receive();
    }
    if (next.status == larkspan_core::RecvStatus::Closed) break;  // every sender gone, queue drained
    bool shutdown = false;
    if (next.status == larkspan_core::RecvStatus::Received) {
      // Everything waiting goes into the file with it: at most what is being written is not
      // in the file yet.
      taken.clear();
      taken.push_back(std::move(*next.value));
      queue.take_waiting(taken, std::numeric_limits<std::size_t>::max());
      for (LogEvent& message : taken) {
        if (std::holds_alternative<LogEvent::Shutdown>(message.message)) {
          shutdown = true;  // everything queued before it is written
          break;
        }
        writer.add(std::move(std::get<LogEvent::Orders>(message.message)));
      }
    }
    if (shutdown) break;
    writer.write();
  }
  writer.finish();
  options.lines("[order-logger] shutting down");
}

}  // namespace

std::expected<OrderLogger, std::string> OrderLogger::start(std::filesystem::path db_path, OrderLogOptions options) {
  if (!options.lines) options.lines = [](std::string_view line) { larkspan_core::diag_line(line); };
  auto [sender, receiver] = larkspan_core::make_event_queue<LogEvent>();
  {
    std::lock_guard lock(running().mutex);
    ++running().threads;
  }
  try {
    std::thread([queue = std::move(receiver), path = std::move(db_path), options = std::move(options)]() mutable {
      pthread_setname_np(pthread_self(), "order-logger");
      {
        auto owned_queue = std::move(queue);  // released, with the connection, before the count drops
        run_logger(std::move(owned_queue), path, options);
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
