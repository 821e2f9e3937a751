// What the session commands and the event pump take from outside GuiState: the adapter
// connect, the pump's longest wait for one event, and where their lines go. The defaults
// are the program's own; tests replace them. Immutable once built, so safe to share
// between the command tasks and the pumps (held by std::shared_ptr<const SessionHooks>).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "broker.h"
#include "config.h"
#include "event_queue.h"
#include "key_store.h"
#include "order_log.h"

namespace larkspan_gui {

struct SessionHooks {
  using Connector = std::function<larkspan_core::Result<larkspan_core::BrokerSession>(const larkspan_core::Config&)>;

  // Opens a broker session; null: connect_adapter (the adapter named by the broker type).
  Connector connect;
  // How long the pump waits for one event before it looks at its stop flag again.
  std::chrono::milliseconds pump_wait = larkspan_core::kEventReceiveTimeout;
  // Receives every line the session code prints (the order log's too), one whole line
  // per call; null: standard error.
  LineSink lines;
  // Whether the debug lines are printed; none: the back end's debug switch.
  std::optional<bool> debug;

  // `credentials`: the store the DXtrade login reads (the default connector only).
  larkspan_core::Result<larkspan_core::BrokerSession> open_session(const larkspan_core::Config& config,
                                                                   larkspan_core::KeyStore& credentials) const;
  void print(std::string_view line) const;
  bool debug_on() const;
};

// `hooks`, or the program's defaults when it is null.
std::shared_ptr<const SessionHooks> hooks_or_default(std::shared_ptr<const SessionHooks> hooks);

}  // namespace larkspan_gui
