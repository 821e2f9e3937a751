// This folder holds a broker session's life: its connect through the adapter the broker type
// names (connect_adapter.h), what the session code takes from outside GuiState
// (session_hooks.h), its installing and ending in GuiState's slots (this header), the event
// pump that drains the adapter's queue (event_pump.h), the refresh and the window of today's
// order history it asks for (refresh.h, history_window.h), and the sending of its events to
// the page (session_events.h). The session commands (commands/) drive it; it uses the shared
// state and the order log (order_log/), never the commands.
//
// Threads: one long-lived task per session, its event pump, runs on the runtime's blocking
// pool (or where SessionHooks::run_pump says) from its connect until its StopFlag is set or
// its stream ends. The rest runs on the thread that calls it (a command's worker, or the pump
// ending its session), with its broker calls on the blocking pool; the adapter's threads are
// the adapter's. What a session holds is in GuiState's slots, and every change of session
// holds GuiState::session_change.
//
// Installing and ending broker sessions in GuiState's slots. A session is known by its
// StopFlag; ending one clears only what that session installed (compared, never assumed),
// so that a slow disconnect, a lost connection or a refresh of an ended session never
// touches what a later connect put in place. Every change holds GuiState::session_change.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "broker.h"
#include "events.h"
#include "gui_state.h"
#include "order_log/order_log.h"
#include "state.h"

namespace larkspan_gui {

// The start of the status of a session whose connection ended without the back end asking.
inline constexpr std::string_view kLostStatusPrefix = "Connection lost: ";

// A session as a command finds it: its flag and its handle.
struct SessionRef {
  std::shared_ptr<StopFlag> flag;  // none: a handle put in its slot without a connect
  std::shared_ptr<larkspan_core::BrokerHandle> handle;  // none: no session

  bool live() const { return !flag || !flag->is_set(); }
  // Runs `send` (emits only) unless the session has ended.
  template <class F>
  bool send(F&& send) const {
    if (!flag) {
      std::forward<F>(send)();
      return true;
    }
    return flag->send_if_live(std::forward<F>(send));
  }
};

// The latest session's flag and the handle in its slot, read together.
SessionRef current_session(GuiState& state);

// For connect: ends the session before (its pump stops before anything of the new one is in
// place), then installs `handle`, `initial` and the connected flag as the session `flag`. After
// a lost connection on the same account, the new state goes on with the old one's order history.
void install_session(GuiState& state, const std::shared_ptr<StopFlag>& flag,
                     std::shared_ptr<larkspan_core::BrokerHandle> handle, larkspan_core::AppState initial);

// For connect: puts `logger` in its slot unless the session `flag` has ended meanwhile;
// false then, and the logger is shut down instead.
bool install_logger(GuiState& state, const StopFlag& flag, OrderLogger logger);

// Ending one session: begin marks it ended (its pump, refresh and events stop) and clears
// the connected flag; the caller then lets the handle disconnect, with no lock held; finish
// empties the handle and logger slots where they still hold this session's and tells the
// page, unless a later session has been installed in the meantime.
class SessionEnding {
 public:
  // The current session, whatever it is, or none at all (the disconnect command).
  static SessionEnding begin_current(GuiState& state);
  // The session `flag`, only while it is the current one and live; none when it has ended
  // already (a lost connection, a pump that cannot start).
  static std::optional<SessionEnding> begin(GuiState& state, const StopFlag& flag);

  // The session's handle, for its disconnect; none without one.
  const std::shared_ptr<larkspan_core::BrokerHandle>& handle() const { return handle_; }

  // The logger, if still this session's, is sent its shutdown: it writes what it was given
  // and ends. The state kept takes connected false and `status`; the page gets
  // connection-status {false, null, status}.
  void finish(const Emitter& emit, std::string_view status);

 private:
  SessionEnding(GuiState& state, std::shared_ptr<StopFlag> flag);

  GuiState* state_;
  std::shared_ptr<StopFlag> flag_;  // the session's; none when none was ever installed
  std::shared_ptr<larkspan_core::BrokerHandle> handle_;
  std::optional<OrderLogger> logger_;
};

}  // namespace larkspan_gui
