/*
 * Picks, at each call, between a replacement held in the hooks and the program's own way of
 * connecting, printing, starting the pump or starting the order logger.
 */
#include "session/session_hooks.h"

#include <utility>

#include "debug.h"
#include "error.h"
#include "session/connect_adapter.h"

namespace larkspan_gui {

larkspan_core::Result<larkspan_core::BrokerSession> SessionHooks::open_session(
    const larkspan_core::Config& config, larkspan_core::KeyStore& credentials) const {
  // A replaced connector gets the config alone; `credentials` goes only to connect_adapter.
  return connect ? connect(config) : connect_adapter(config, credentials);
}

void SessionHooks::print(std::string_view line) const {
  const std::string one = larkspan_core::one_line(line);
  if (lines) {
    lines(one);
  } else {
    larkspan_core::diag_line(one);
  }
}

// The argument of value_or is evaluated first, so debug_enabled() is called even when `debug`
// decides the answer.
bool SessionHooks::debug_on() const { return debug.value_or(debug_enabled()); }

bool SessionHooks::start_pump(Runtime& runtime, Task task) const {
  return run_pump ? run_pump(runtime, std::move(task)) : runtime.spawn_blocking(std::move(task));
}

std::expected<OrderLogger, std::string> SessionHooks::start_order_logger(const std::filesystem::path& db,
                                                                        HealthSink health) const {
  // A replaced starter gets only the path: `health`, the line sink and the two waits are not
  // passed on.
  if (start_logger) return start_logger(db);
  OrderLogOptions options;
  options.lines = lines;
  options.health = std::move(health);
  options.retry = order_log_retry;
  options.busy_timeout_ms = order_log_busy_timeout_ms;
  return OrderLogger::start(db, std::move(options));
}

std::shared_ptr<const SessionHooks> hooks_or_default(std::shared_ptr<const SessionHooks> hooks) {
  if (hooks) return hooks;
  // Built once, on the first null argument, and then shared by later callers; C++ makes this
  // initialisation safe when several threads arrive together.
  static const auto defaults = std::make_shared<const SessionHooks>();
  return defaults;
}

}  // namespace larkspan_gui
