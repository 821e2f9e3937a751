// The session commands: connect, disconnect, switch_account and refresh. Each takes the
// GuiState slots one at a time and runs every broker call on the blocking pool with no
// lock held.
#include <algorithm>
#include <utility>

#include "command_bodies.h"
#include "event_pump.h"
#include "payloads.h"
#include "refresh.h"
#include "session_events.h"

namespace larkspan_gui::cmd {

using larkspan_core::AppState;
using larkspan_core::BrokerHandle;
using larkspan_core::BrokerSession;
using larkspan_core::Config;

namespace {

CommandResult error(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// Nothing in the slots changes until the broker session is open, so a missing config or a failed
// connection leaves an earlier session running. After that the order is: stop the old pump, fill
// the slots, tell the page, start the logger, refresh, start the new pump.
CommandResult connect(CommandContext& c) {
  GuiState& state = *c.state;
  const auto hooks = hooks_or_default(c.session);

  std::optional<Config> config = state.config.get();
  if (!config) return error("No config loaded. Press Escape to configure.");

  auto opened = c.runtime->run_blocking([copy = std::move(*config), hooks, store = state.credentials]() {
    return hooks->open_session(copy, *store);
  });
  // Two layers of failure: the outer one is the blocking task's own and its text goes out
  // unchanged, the inner one is the connector's and gets the "Connection failed: " prefix.
  if (!opened) return error(std::move(opened.error()));
  if (!*opened) return error("Connection failed: " + opened->error().text());
  BrokerSession session = std::move(**opened);

  // The new session's stop flag replaces the previous one, which is set first, so the
  // previous session's pump ends instead of feeding its events into this session's state.
  auto stop = std::make_shared<StopFlag>();
  // Reading the old flag and putting in the new one is a single step under the slot's lock, so two
  // connects cannot both take the same previous flag. On a first connect the old flag is null and
  // nothing is set.
  if (auto previous = state.stop_pump.with([&](std::shared_ptr<StopFlag>& flag) { return std::exchange(flag, stop); }))
    previous->set();

  state.broker.set(session.handle);
  state.app_state.set(session.state);
  state.connected.set(true);

  // Has to come before the next send, which moves session.state away; the account id is still read
  // from it here.
  send_event(c.emit, kConnectionStatusEvent,
             ConnectionStatusPayload{true, session.state.current_account_id(), "Connected"});
  send_event(c.emit, kStateUpdateEvent, StateUpdatePayload{std::move(session.state)});

  auto config_path = larkspan_core::default_config_path();
  if (!config_path) return error("Failed to determine DB path: " + config_path.error().text());
  // replace_filename swaps only the last part of the path, so orders.db lies in the same directory
  // as the config file.
  auto logger = OrderLogger::start(config_path->replace_filename("orders.db"), hooks->lines);
  if (!logger) return error("Failed to start order logger: " + logger.error());
  state.order_logger.set(std::move(*logger));

  // Comes after the logger is in its slot, because do_refresh logs the fetched orders through that
  // slot.
  do_refresh(state, *c.runtime, c.emit, *hooks);

  // The pump shares `stop` with the slot, so a later connect or disconnect that sets the flag
  // found there reaches this pump.
  if (!spawn_event_pump(*c.runtime, EventPump{c.state, c.emit, std::move(session.streamer), stop, hooks}))
    hooks->print("[connect] the event pump could not be started");
  return null_result();
}

// Without a session each step finds its slot empty and does nothing, yet the page is still told
// and the command succeeds.
CommandResult disconnect(CommandContext& c) {
  GuiState& state = *c.state;
  if (auto stop = state.stop_pump.take()) stop->set();
  state.connected.set(false);

  // Works on its own copy of the pointer, so the slot is not locked while the broker disconnects;
  // the outcome is ignored and the cleanup below goes on.
  if (std::shared_ptr<BrokerHandle> broker = state.broker.get())
    (void)c.runtime->run_blocking([broker = std::move(broker)] { broker->disconnect(); });
  state.broker.set(nullptr);

  state.order_logger.with([](std::optional<OrderLogger>& logger) {
    if (!logger) return;
    logger->shutdown();
    logger.reset();
  });

  send_event(c.emit, kConnectionStatusEvent, ConnectionStatusPayload{false, std::nullopt, "Disconnected"});
  return null_result();
}

CommandResult switch_account(CommandContext& c, std::string account_id) {
  GuiState& state = *c.state;
  const auto hooks = hooks_or_default(c.session);
  const bool debug = hooks->debug_on();
  if (debug) hooks->print("[gui-switch] switch_account called: target=" + account_id);

  // With no config loaded this is false, so only paper accounts pass.
  const bool allow_live = state.config.with(
      [](const std::optional<Config>& config) { return config && config->account.allow_live; });
  if (!allow_live) {
    // Only the first entry with the id counts, and only paper_money true is a paper account.
    const bool paper = state.app_state.with([&](const std::optional<AppState>& s) {
      // No state, or an id that is not in the list, counts as not paper: such a target is refused
      // with the same "Blocked" text, before the check for a connection is reached.
      if (!s) return false;
      auto it = std::ranges::find(s->accounts, account_id, &larkspan_core::Account::id);
      return it != s->accounts.end() && it->paper_money == true;
    });
    if (!paper) return error("Blocked: " + account_id + " is a live account (enable Allow Live Accounts in config)");
  }

  std::shared_ptr<BrokerHandle> broker = state.broker.get();
  if (!broker) return error("Not connected");

  if (debug) hooks->print("[gui-switch] calling handle.switch_account...");
  // The task owns a reference to the handle, so a disconnect that empties the slot meanwhile
  // cannot destroy it during the call.
  auto switched = c.runtime->run_blocking([broker = std::move(broker), target = account_id] {
    return broker->switch_account(target);
  });
  if (!switched) return error(std::move(switched.error()));
  if (!*switched) {
    if (debug) hooks->print("[gui-switch] switch failed: " + switched->error().text());
    return error("Switch failed: " + switched->error().text());
  }
  if (debug) {
    hooks->print("[gui-switch] switch succeeded");
    hooks->print("[gui-switch] emitting connection-status for account=" + account_id);
  }
  // The id is the one asked for, as this function has not changed the account in app_state.
  send_event(c.emit, kConnectionStatusEvent, ConnectionStatusPayload{true, account_id, "Connected"});

  do_refresh(state, *c.runtime, c.emit, *hooks);
  return null_result();
}

CommandResult refresh(CommandContext& c) {
  // The command answers success even when broker calls fail; those problems are only printed
  // through the hooks.
  do_refresh(*c.state, *c.runtime, c.emit, *hooks_or_default(c.session));
  return null_result();
}

}  // namespace larkspan_gui::cmd
