// This folder holds the order log: the logger (this header) and the small owner of an SQLite
// connection it writes through (sqlite.h), which nothing else in the back end uses. It knows
// nothing of sessions or the page: a connect starts a logger for its session (through
// SessionHooks), GuiState keeps the current one, the event pump and the refresh feed it, and
// the window's close drains them all (window_close.h).
//
// Threads: one per logger, described below; only that thread touches its connection.
//
// The order log: every order the back end receives while connected becomes a row of the
// SQLite table `orders` (main fields in columns, the whole order as JSON), written by one
// detached thread, "order-logger", that alone owns the connection. `OrderLogger` is only
// the sending end of that thread's queue: copying it is cheap, and it is safe to use from
// any thread. Callers never wait for the disk. The thread writes every batch waiting in one
// transaction, so that the file keeps up with a burst: at most what it is writing is not in it.
//
// A file that cannot be opened or written (a lock held by another process, a full disk, a
// read-only folder) loses nothing at once: the thread keeps the orders it could not write,
// up to a bound, tries again every little while, and writes them once it can. Every change
// of that is said on its lines and told to its health sink, so that the window shows it for
// as long as it lasts.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "event_queue.h"
#include "types.h"

namespace larkspan_gui {

struct LogEvent {
  struct Orders {
    std::string account_id;
    std::vector<larkspan_core::Order> orders;
  };
  struct Shutdown {};
  std::variant<Orders, Shutdown> message;
};

// Where the logger's lines go: one whole line per call (standard error by default).
using LineSink = std::function<void(std::string_view line)>;
// Told, from the logger's thread, each time what the trader should know about the log
// changes: the text to show, or none once it writes normally again.
using HealthSink = std::function<void(const std::optional<std::string>& problem)>;

inline constexpr std::chrono::milliseconds kOrderLogRetry{2000};
inline constexpr int kOrderLogBusyTimeoutMs = 5000;
// Orders kept while the file cannot be written; past it the oldest are let go.
inline constexpr std::size_t kOrderLogKeepMax = 50'000;

struct OrderLogOptions {
  LineSink lines;      // null: standard error
  HealthSink health;   // null: nobody is told
  std::chrono::milliseconds retry = kOrderLogRetry;  // between tries while it cannot write
  int busy_timeout_ms = kOrderLogBusyTimeoutMs;      // how long one write waits for a lock
  std::size_t keep_max = kOrderLogKeepMax;
};

class OrderLogger {
 public:
  // Starts the thread for the database at `db_path` and returns at once: a database that
  // cannot be set up is reported by the thread (its lines and its health sink), not here.
  // Fails only when the thread cannot be spawned.
  static std::expected<OrderLogger, std::string> start(std::filesystem::path db_path, OrderLogOptions options);
  static std::expected<OrderLogger, std::string> start(std::filesystem::path db_path, LineSink lines = {}) {
    OrderLogOptions options;
    options.lines = std::move(lines);
    return start(std::move(db_path), std::move(options));
  }

  // Queues a copy of the orders under the batch's account id; nothing for an empty list.
  // A batch for a thread that has ended is dropped without a word.
  void log_orders(std::string_view account_id, const std::vector<larkspan_core::Order>& orders) const;
  // Asks the thread to end once everything queued before is written.
  void shutdown() const;

  // Copies are the same logger: they feed the same thread.
  friend bool operator==(const OrderLogger& a, const OrderLogger& b) { return a.sender_.same_queue(b.sender_); }

 private:
  explicit OrderLogger(larkspan_core::Sender<LogEvent> sender) : sender_(std::move(sender)) {}
  mutable larkspan_core::Sender<LogEvent> sender_;
};

// Waits until every order-logger thread of the process has ended, up to `timeout`; true
// when none is left. Used when the window closes, so that queued rows are not lost.
bool wait_for_order_loggers(std::chrono::milliseconds timeout);

// The table's statement, exactly as stored in the database's schema.
extern const char* const kOrdersTableSql;

}  // namespace larkspan_gui
