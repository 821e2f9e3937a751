// The page's reading commands (state, hotkeys, short-locate destinations), window closing,
// and the short-locate commands, which are judged as orders are and answer nothing.
#include "commands/broker_call.h"
#include "commands/command_bodies.h"
#include "commands/order_path.h"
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
  std::string out = larkspan_core::to_json_text(payload);
  // While the session's order log cannot write, a page loaded afresh is told too.
  if (std::optional<std::string> problem = c.state->order_log_problem.get(); problem && payload.connected) {
    out.pop_back();
    out += ",\"order_log_problem\":";
    larkspan_core::append_json_string(out, *problem);
    out += '}';
  }
  return out;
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

// The three short-locate commands, judged on the order path and for the account judged: the
// handle's operation, then null, the broker's error text, or why it did not go. A locate's
// answer (accept, decline) goes in the order line; a request for one does not.
template <class Op>
CommandResult forward_short_locate(CommandContext& c, bool order_line, const std::string* locate_id, Op op) {
  // An accept or decline answers a request of the current account only, judged with the
  // account itself: another account's offer must not be answered in this one's name.
  bool ours = true;
  auto pass = judge_order_path(c, std::chrono::steady_clock::now(),
                               [&](const std::optional<larkspan_core::AppState>& state) {
                                 if (locate_id) ours = state && state->is_current_short_locate(*locate_id);
                               });
  if (!pass) return std::unexpected(std::move(pass.error()));
  if (!ours) return std::unexpected(strfmt("Short locate {} is not a request of the current account", *locate_id));
  auto call = [op = std::move(op), account = pass->account](BrokerHandle& broker) { return op(broker, account); };
  auto done = order_line ? on_order_line(c, *pass, std::move(call)) : on_pool(c, pass->handle, std::move(call));
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(done->error().text());
  return null_result();
}

using Account = std::optional<std::string>;

}  // namespace

CommandResult request_short_locate(CommandContext& c, std::string symbol, std::int64_t quantity,
                                   std::string destination) {
  return forward_short_locate(
      c, false, nullptr,
      [symbol = to_upper(symbol), quantity, destination = std::move(destination)](
          BrokerHandle& broker, const Account& account) -> Result<void> {
        return broker.request_short_locate(symbol, quantity, destination, account);
      });
}

CommandResult accept_short_locate(CommandContext& c, std::string locate_id) {
  return forward_short_locate(c, true, &locate_id,
                              [id = locate_id](BrokerHandle& broker, const Account& account) -> Result<void> {
                                return broker.accept_short_locate(id, account);
                              });
}

CommandResult decline_short_locate(CommandContext& c, std::string locate_id) {
  return forward_short_locate(c, true, &locate_id,
                              [id = locate_id](BrokerHandle& broker, const Account& account) -> Result<void> {
                                return broker.decline_short_locate(id, account);
                              });
}

}  // namespace larkspan_gui::cmd
