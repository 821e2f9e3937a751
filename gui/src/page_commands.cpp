// The commands the page calls besides the session commands: reading the state, hotkeys
// and configuration, closing the window, and the order, quote, short-locate and
// configuration-saving commands.
#include "command_bodies.h"
#include "json.h"
#include "payloads.h"

namespace larkspan_gui::cmd {

// Answers from the shared state without changing it. Before there is a state, the reply still has
// all its keys, with account and state written as null.
CommandResult get_state(CommandContext& c) {
  StatePayload payload;
  payload.connected = c.state->connected.get();
  payload.state = c.state->app_state.get();
  // The account is derived from the state already placed in the payload, not from another read of
  // the shared one, so the two agree within a single reply. Without a state there is nothing to
  // ask, and the account stays absent.
  if (payload.state) payload.account = payload.state->current_account_id();
  return larkspan_core::to_json_text(payload);
}

CommandResult close_window(CommandContext& c) {
  // The closer is a callable that may be unset; calling an empty std::function would throw, so the
  // page gets an error text instead.
  if (!c.close_window) return std::unexpected(std::string("No window to close"));
  // A closer that reports failure has its own error text passed on to the page unchanged; only a
  // successful one leads to the null result.
  if (auto closed = c.close_window(); !closed) return std::unexpected(closed.error());
  return null_result();
}

CommandResult get_config(CommandContext&) { return not_implemented("get_config"); }

CommandResult save_config(CommandContext&, nlohmann::json) { return not_implemented("save_config"); }

CommandResult save_theme(CommandContext&, std::string) { return not_implemented("save_theme"); }

CommandResult search_symbol(CommandContext&, std::string) { return not_implemented("search_symbol"); }

CommandResult place_order(CommandContext&, std::string, std::string, std::string, double, std::optional<double>,
                          std::optional<double>, std::string) {
  return not_implemented("place_order");
}

CommandResult cancel_order(CommandContext&, std::string) { return not_implemented("cancel_order"); }

CommandResult close_position(CommandContext&, std::string, std::string) { return not_implemented("close_position"); }

CommandResult get_hotkeys(CommandContext&) { return not_implemented("get_hotkeys"); }

CommandResult close_symbol_position(CommandContext&, std::string, double, std::optional<double>) {
  return not_implemented("close_symbol_position");
}

CommandResult subscribe_quotes(CommandContext&, std::vector<std::string>) {
  return not_implemented("subscribe_quotes");
}

CommandResult get_short_locate_destinations(CommandContext&) {
  return not_implemented("get_short_locate_destinations");
}

CommandResult request_short_locate(CommandContext&, std::string, std::int64_t, std::string) {
  return not_implemented("request_short_locate");
}

CommandResult accept_short_locate(CommandContext&, std::string) { return not_implemented("accept_short_locate"); }

CommandResult decline_short_locate(CommandContext&, std::string) { return not_implemented("decline_short_locate"); }

}  // namespace larkspan_gui::cmd
