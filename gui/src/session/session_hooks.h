// What the session commands and the event pump take from outside GuiState: the adapter
// connect, the order logger's start, the pump's longest wait for one event, its batch
// bounds and where it runs, and where their lines go. The defaults are the program's own;
// tests replace them. Immutable once built, so safe to share between the command tasks and
// the pumps (held by std::shared_ptr<const SessionHooks>).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker.h"
#include "config.h"
#include "event_queue.h"
#include "key_store.h"
#include "order_log/order_log.h"
#include "runtime.h"

namespace larkspan_gui {

// Enough for any burst of quotes (folding one takes well under a microsecond), few enough
// that the page still gets a state within a frame or two when events are costly to fold.
inline constexpr std::size_t kPumpBatchMax = 1024;
inline constexpr std::chrono::milliseconds kPumpBatchTime{20};

struct SessionHooks {
  using Connector = std::function<larkspan_core::Result<larkspan_core::BrokerSession>(const larkspan_core::Config&)>;

  // Opens a broker session; null: connect_adapter (the adapter named by the broker type).
  Connector connect;
  // How long the pump waits for one event before it looks at its stop flag again.
  std::chrono::milliseconds pump_wait = larkspan_core::kEventReceiveTimeout;
  // The bounds of one batch: the events already waiting that the pump applies before it
  // sends the page one state, at most this many, and no more once this long has passed.
  std::size_t pump_batch_max = kPumpBatchMax;
  std::chrono::milliseconds pump_batch_time = kPumpBatchTime;
  // Starts the pump's task; null: the runtime's pool for blocking work. False when it
  // could not be started.
  std::function<bool(Runtime& runtime, Task task)> run_pump;
  // Starts the session's order logger for the database at the path; null: OrderLogger::start
  // with `lines`, `health` and the waits below.
  std::function<std::expected<OrderLogger, std::string>(const std::filesystem::path& db)> start_logger;
  // The order logger's pause between tries while it cannot write, and its wait for a lock.
  std::chrono::milliseconds order_log_retry = kOrderLogRetry;
  int order_log_busy_timeout_ms = kOrderLogBusyTimeoutMs;
  // Receives every line the session code prints (the order log's too), one whole line
  // per call (a line break in what is printed becomes a space); null: standard error.
  LineSink lines;
  // Whether the debug lines are printed; none: the back end's debug switch.
  std::optional<bool> debug;

  // `credentials`: the store the DXtrade login reads (the default connector only).
  larkspan_core::Result<larkspan_core::BrokerSession> open_session(const larkspan_core::Config& config,
                                                                   larkspan_core::KeyStore& credentials) const;
  void print(std::string_view line) const;
  bool debug_on() const;
  bool start_pump(Runtime& runtime, Task task) const;
  std::expected<OrderLogger, std::string> start_order_logger(const std::filesystem::path& db,
                                                            HealthSink health = {}) const;
};

// `hooks`, or the program's defaults when it is null.
std::shared_ptr<const SessionHooks> hooks_or_default(std::shared_ptr<const SessionHooks> hooks);

}  // namespace larkspan_gui
