// The refresh: re-reads the current account's positions and open orders through the
// session's broker handle, asks the broker to push today's order history, folds the lists
// into AppState, logs the orders and sends the page a fresh state. Never fails its caller:
// problems are printed as "[refresh] " lines, and told to the caller, which decides whether
// the trader hears of them (the refresh key does; a connect or a switch goes on). A refresh of a session that has ended by the
// time its answers are in changes nothing and sends nothing. Safe to run from several tasks
// at once.
#pragma once

#include <optional>
#include <string>

#include "events.h"
#include "gui_state.h"
#include "runtime.h"
#include "session/session_change.h"
#include "session/session_hooks.h"

namespace larkspan_gui {

// Refreshes `session` (nothing without a handle); runs the broker calls on `runtime`'s
// blocking pool and waits for them. Answers what failed, the printed texts without their
// "[refresh] " tag joined by "; ", or none when every call succeeded. `switched_to`: the
// account the handle has just been switched to, whose switch the pump may not have taken in
// yet; the lists fetched are that account's, and the state follows it before they go in.
std::optional<std::string> do_refresh(GuiState& state, Runtime& runtime, const Emitter& emit, const SessionHooks& hooks,
                                      const SessionRef& session,
                                      const std::optional<std::string>& switched_to = std::nullopt);

}  // namespace larkspan_gui
