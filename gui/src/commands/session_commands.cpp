// The session commands: connect, disconnect, switch_account and refresh. Each takes the
// GuiState slots one at a time and runs every broker call on the blocking pool with no
// lock held.
#include <algorithm>
#include <utility>

#include "commands/command_bodies.h"
#include "config_file.h"
#include "json.h"
#include "payloads.h"
#include "session/event_pump.h"
#include "session/refresh.h"
#include "session/session_change.h"
#include "session/session_events.h"

namespace larkspan_gui::cmd {

using larkspan_core::AppState;
using larkspan_core::BrokerHandle;
using larkspan_core::BrokerSession;
using larkspan_core::Config;

namespace {

CommandResult error(std::string text) { return std::unexpected(std::move(text)); }

// A failure the page shows as its status, printed too (whatever the debug switch says), so
// that it can be read whole and after the page has moved on.
CommandResult failure(const SessionHooks& hooks, std::string_view tag, std::string text) {
  hooks.print(std::string(tag) + text);
  return error(std::move(text));
}

}  // namespace

CommandResult connect(CommandContext& c) {
  GuiState& state = *c.state;
  const auto hooks = hooks_or_default(c.session);

  std::optional<Config> config = state.config.get();
  if (!config) return failure(*hooks, "[gui-connect] ", no_config_text(state.config_problem.get()));

  auto opened = c.runtime->run_blocking([copy = std::move(*config), hooks, store = state.credentials]() {
    return hooks->open_session(copy, *store);
  });
  if (!opened) return failure(*hooks, "[gui-connect] ", std::move(opened.error()));
  if (!*opened) return failure(*hooks, "[gui-connect] ", "Connection failed: " + opened->error().text());
  BrokerSession session = std::move(**opened);

  // Written before the session is in place, so that the state needs no copy.
  std::string status =
      larkspan_core::to_json_text(ConnectionStatusPayload{true, session.state.current_account_id(), "Connected"});
  const SessionRef self{std::make_shared<StopFlag>(), session.handle};
  install_session(state, self.flag, session.handle, std::move(session.state));
  // Written from the state installed: it may go on with the history of a lost session.
  std::string initial;
  state.app_state.with([&](const std::optional<larkspan_core::AppState>& s) {
    if (s) write_state_update(initial, *s);
  });
  // A disconnect from here on ends this session: what it has not sent yet, it never sends.
  send_text(self, c.emit, kConnectionStatusEvent, std::move(status));
  send_text(self, c.emit, kStateUpdateEvent, std::move(initial));

  // A session without its order log or its pump would look live while its orders go
  // unlogged or its view never changes: it is undone, the page told why, and connect
  // answers the same text.
  auto undo = [&](std::string text) {
    if (auto ending = SessionEnding::begin(state, *self.flag)) {
      hooks->print("[gui-connect] " + text + "; session closed");
      (void)c.runtime->run_blocking([handle = ending->handle()] {
        if (handle) handle->disconnect();
      });
      ending->finish(c.emit, text);
    }
    return error(std::move(text));
  };

  auto config_path = larkspan_core::default_config_path();
  if (!config_path) return undo("Failed to determine DB path: " + config_path.error().text());
  // The window hears of an order log that cannot write for as long as that lasts (and of
  // orders it had to let go), from the logger's thread, while this session lives.
  state.order_log_problem.set(std::nullopt);
  HealthSink health = [weak = std::weak_ptr<GuiState>(c.state), emit = c.emit,
                       flag = self.flag](const std::optional<std::string>& problem) {
    std::shared_ptr<GuiState> shared = weak.lock();
    if (!shared || flag->is_set()) return;
    shared->order_log_problem.set(problem);
    std::string payload;
    larkspan_core::JsonObjectWriter(payload).field("problem", problem).close();
    flag->send_if_live([&] {
      if (emit) (void)emit(kOrderLogStatusEvent, std::move(payload));
    });
  };
  auto logger = hooks->start_order_logger(config_path->replace_filename("orders.db"), std::move(health));
  if (!logger) return undo("Failed to start order logger: " + logger.error());
  // Ended meanwhile (a disconnect, or another connect): nothing more of it is to start.
  if (!install_logger(state, *self.flag, std::move(*logger))) return null_result();

  (void)do_refresh(state, *c.runtime, c.emit, *hooks, self);
  if (!self.live()) return null_result();

  auto pumped = spawn_event_pump(*c.runtime, EventPump{c.state, c.emit, std::move(session.streamer), self.flag, hooks});
  if (!pumped) return undo(std::move(pumped.error()));
  return null_result();
}

CommandResult disconnect(CommandContext& c) {
  SessionEnding ending = SessionEnding::begin_current(*c.state);
  if (std::shared_ptr<BrokerHandle> broker = ending.handle())
    (void)c.runtime->run_blocking([broker = std::move(broker)] { broker->disconnect(); });
  ending.finish(c.emit, "Disconnected");
  return null_result();
}

CommandResult switch_account(CommandContext& c, std::string account_id) {
  GuiState& state = *c.state;
  const auto hooks = hooks_or_default(c.session);
  const bool debug = hooks->debug_on();
  if (debug) hooks->print("[gui-switch] switch_account called: target=" + account_id);

  if (!live_allowed(state)) {
    // Only the first entry with the id counts, and only paper_money true is a paper account.
    const bool paper = state.app_state.with([&](const std::optional<AppState>& s) {
      if (!s) return false;
      auto it = std::ranges::find(s->accounts, account_id, &larkspan_core::Account::id);
      return it != s->accounts.end() && it->paper_money == true;
    });
    if (!paper)
      return failure(*hooks, "[gui-switch] ",
                     "Blocked: " + account_id + " is a live account (enable Allow Live Accounts in config)");
  }

  const SessionRef session = current_session(state);
  std::shared_ptr<BrokerHandle> broker = session.handle;
  if (!broker) return failure(*hooks, "[gui-switch] ", "Not connected");

  // Order-path calls judged before it go out first; new ones are refused until the refresh
  // after it is done, by when the state names the account the server ended up on.
  const SwitchGate::Switching switching = state.switch_gate.begin_switch();
  if (debug) hooks->print("[gui-switch] calling handle.switch_account...");
  const std::shared_ptr<const void> calls_of = broker;
  auto switched = c.runtime->run_broker_call(
      calls_of, CallTurn{},
      [broker = std::move(broker), target = account_id] { return broker->switch_account(target); });
  if (!switched) return failure(*hooks, "[gui-switch] ", std::move(switched.error()));
  // The page puts its own "Switch failed: " before the answer; the printed line says it once.
  if (!*switched) {
    std::string text = switched->error().text();
    hooks->print("[gui-switch] switch failed: " + text);
    return error(std::move(text));
  }
  if (debug) {
    hooks->print("[gui-switch] switch succeeded");
    hooks->print("[gui-switch] emitting connection-status for account=" + account_id);
  }
  send_event(session, c.emit, kConnectionStatusEvent, ConnectionStatusPayload{true, account_id, "Connected"});

  (void)do_refresh(state, *c.runtime, c.emit, *hooks, session, account_id);
  return null_result();
}

// Asked for by the trader: what failed is the answer, so that the window does not say
// "Refreshed" over a view that was not.
CommandResult refresh(CommandContext& c) {
  auto failures =
      do_refresh(*c.state, *c.runtime, c.emit, *hooks_or_default(c.session), current_session(*c.state));
  if (failures) return error("Refresh failed: " + *failures);
  return null_result();
}

}  // namespace larkspan_gui::cmd
