// The one judgement of every command on the order path (place, the closes, cancel, and the
// three short-locate commands): the session's handle and the account the broker reports as
// current there, read together so that they belong to one session; the live-account guard on
// that account; the account's route; and a hold on the switch gate, so that no account switch
// runs between the judgement and the call. Used by the command bodies on their workers.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker.h"
#include "commands/commands.h"
#include "state.h"
#include "switch_gate.h"

namespace larkspan_gui {

// The answer of an order-path command that came while an account switch ran.
inline constexpr std::string_view kSwitchRunning = "Not sent: an account switch is running";

// What an order-path command goes out with. The hold lasts as long as the pass.
struct OrderPass {
  SwitchGate::Hold hold;
  std::shared_ptr<larkspan_core::BrokerHandle> handle;
  // The current account, passed by the guard; none only while live accounts are allowed and
  // the broker reports no current account.
  std::optional<std::string> account;
  std::optional<std::string> route;  // the broker's default stock route for that account
  // Past it the command's call is not sent.
  std::chrono::steady_clock::time_point deadline;
};

// Judges an order-path command that started at `started`. `look` sees the state (none before
// any connect) under its lock, with the judgement, for what else the command takes from it.
// Answers kSwitchRunning, "Not connected" or the guard's text when the command may not go.
std::expected<OrderPass, std::string> judge_order_path(
    CommandContext& c, std::chrono::steady_clock::time_point started,
    const std::function<void(const std::optional<larkspan_core::AppState>&)>& look = nullptr);

// Runs `op(handle)` for the pass in the order line (a turn before the pass's deadline).
template <class Op>
auto on_order_line(CommandContext& c, const OrderPass& pass, Op op) {
  const std::shared_ptr<const void> session = pass.handle;
  return c.runtime->run_order_call(session, pass.deadline, [handle = pass.handle, op = std::move(op)]() mutable {
    return op(*handle);
  });
}

}  // namespace larkspan_gui
