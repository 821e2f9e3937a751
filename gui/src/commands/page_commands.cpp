// The page's reading commands (state, hotkeys, short-locate destinations), window closing,
// and the short-locate commands, which forward to the broker and answer nothing.
#include "commands/broker_call.h"
#include "commands/command_bodies.h"
#include "commands/text_case.h"
#include "json.h"
#include "payloads.h"
#include "strfmt.h"

namespace larkspan_gui::cmd {

using larkspan_core::BrokerHandle;
using larkspan_core::Result;
using larkspan_core::strfmt;

CommandResult get_state(CommandContext& c) {
  StatePayload payload;
  payload.connected = c.state->connected.get();
  payload.state = c.state->app_state.get();
  if (payload.state) payload.account = payload.state->current_account_id();
  return larkspan_core::to_json_text(payload);
}

CommandResult close_window(CommandContext& c) {
  if (!c.close_window) return std::unexpected(std::string("No window to close"));
  if (auto closed = c.close_window(); !closed) return std::unexpected(closed.error());
  return null_result();
}

CommandResult get_hotkeys(CommandContext& c) {
  auto hotkeys = c.state->config.with([](const std::optional<larkspan_core::Config>& config) {
    return config ? config->hotkeys : std::vector<larkspan_core::HotkeyBinding>{};
  });
  return larkspan_core::hotkeys_to_json(hotkeys);
}

CommandResult get_short_locate_destinations(CommandContext& c) {
  auto destinations = c.state->app_state.with([](const std::optional<larkspan_core::AppState>& state) {
    return state ? state->short_locate_destinations : std::vector<std::string>{};
  });
  return larkspan_core::to_json_text(destinations);
}

namespace {

// The three short-locate commands: the handle's operation, then null, the broker's error
// text, or the join error.
template <class Op>
CommandResult forward_short_locate(CommandContext& c, Op op) {
  auto handle = session_handle(c);
  if (!handle) return std::unexpected(handle.error());
  auto done = on_pool(c, std::move(*handle), std::move(op));
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(done->error().text());
  return null_result();
}

}  // namespace

CommandResult request_short_locate(CommandContext& c, std::string symbol, std::int64_t quantity,
                                   std::string destination) {
  return forward_short_locate(c, [symbol = to_upper(symbol), quantity,
                                  destination = std::move(destination)](BrokerHandle& broker) -> Result<void> {
    return broker.request_short_locate(symbol, quantity, destination);
  });
}

// An accept or decline goes out for the current account's requests only: the broker is told
// the current account, and another account's offer must not be answered in its name.
std::expected<void, std::string> current_account_locate(CommandContext& c, const std::string& locate_id) {
  if (auto handle = session_handle(c); !handle) return std::unexpected(std::move(handle.error()));
  const bool ours = c.state->app_state.with([&](const std::optional<larkspan_core::AppState>& state) {
    return state && state->is_current_short_locate(locate_id);
  });
  if (!ours) return std::unexpected(strfmt("Short locate {} is not a request of the current account", locate_id));
  return {};
}

CommandResult accept_short_locate(CommandContext& c, std::string locate_id) {
  if (auto ours = current_account_locate(c, locate_id); !ours) return std::unexpected(std::move(ours.error()));
  return forward_short_locate(c, [id = std::move(locate_id)](BrokerHandle& broker) -> Result<void> {
    return broker.accept_short_locate(id);
  });
}

CommandResult decline_short_locate(CommandContext& c, std::string locate_id) {
  if (auto ours = current_account_locate(c, locate_id); !ours) return std::unexpected(std::move(ours.error()));
  return forward_short_locate(c, [id = std::move(locate_id)](BrokerHandle& broker) -> Result<void> {
    return broker.decline_short_locate(id);
  });
}

}  // namespace larkspan_gui::cmd
