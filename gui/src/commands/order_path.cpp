/*
 * Takes the switch gate, copies handle, account and route out under the session lock, and decides
 * on a refusal only after both locks are released.
 */
#include "commands/order_path.h"

#include <mutex>

#include "commands/broker_call.h"
#include "live_guard.h"

namespace larkspan_gui {

namespace core = larkspan_core;

namespace {

// The broker's default stock route of `account`, as it pushed it.
std::optional<std::string> stock_route(const core::AppState& state, const std::string& account) {
  auto routes = state.default_routes.find(account);
  if (routes == state.default_routes.end()) return std::nullopt;
  auto stock = routes->second.find("STOCK");
  if (stock == routes->second.end()) return std::nullopt;
  return stock->second;
}

}  // namespace

std::expected<OrderPass, std::string> judge_order_path(
    CommandContext& c, std::chrono::steady_clock::time_point started,
    const std::function<void(const std::optional<core::AppState>&)>& look) {
  GuiState& state = *c.state;
  // Taken before the account is read, then moved into the pass; a refusal further down lets it go
  // on return.
  auto hold = state.switch_gate.try_hold();
  if (!hold) return std::unexpected(std::string(kSwitchRunning));
  const bool allow_live = live_allowed(state);

  std::shared_ptr<core::BrokerHandle> handle;
  std::optional<std::string> refused;
  std::optional<std::string> account;
  std::optional<std::string> route;
  {
    // The handle and the state of one session: a change of session holds this lock.
    std::lock_guard lock(state.session_change);
    std::shared_ptr<StopFlag> flag = state.stop_pump.get();
    // A set stop flag leaves the handle null, so an ending session answers as not connected even
    // while its broker slot is filled.
    if (!flag || !flag->is_set()) handle = state.broker.get();
    state.app_state.with([&](const std::optional<core::AppState>& s) {
      // Runs even when a refusal follows: close_symbol_position reports a missing position ahead
      // of the guard's text.
      if (look) look(s);
      static const core::AppState kNoState;
      const core::AppState& view = s ? *s : kNoState;
      if (auto guard = core::live_account_guard(view, allow_live)) refused = guard->text();
      account = view.current_account_id();
      if (account) route = stock_route(view, *account);
    });
  }
  if (!handle) return std::unexpected(std::string(kNotConnected));
  if (refused) return std::unexpected(std::move(*refused));
  // The deadline counts from the command's start, so time spent waiting for locks here shortens
  // what is left for the call.
  return OrderPass{std::move(*hold), std::move(handle), std::move(account), std::move(route),
                   started + c.runtime->order_deadline()};
}

}  // namespace larkspan_gui
