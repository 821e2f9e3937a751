// What every command that reaches the broker does alike: copy the session's handle out of
// its slot (or answer "Not connected"), and run one operation on the blocking pool.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "broker.h"
#include "commands/commands.h"
#include "stage_stamp.h"

namespace larkspan_gui {

inline constexpr std::string_view kNotConnected = "Not connected";

// The shared handle, or "Not connected". The slot's lock is held only for the copy.
inline std::expected<std::shared_ptr<larkspan_core::BrokerHandle>, std::string> session_handle(
    CommandContext& c) {
  auto handle = c.state->broker.get();
  if (!handle) return std::unexpected(std::string(kNotConnected));
  return handle;
}

// Runs `op(handle)` on the blocking pool with its own reference to the handle and waits,
// once the call has its turn among the session's calls (`kind` says whether a newer request
// of its kind replaces it while it waits). The outer error is "Task join error: {}", or why
// the call had no turn; the inner value is the operation's Result.
template <class Op>
auto on_pool(CommandContext& c, std::shared_ptr<larkspan_core::BrokerHandle> handle, Op op,
             CallKind kind = CallKind::Other) {
  const std::shared_ptr<const void> session = handle;
  return c.runtime->run_broker_call(session, CallTurn{kind, c.sequence},
                                    [handle = std::move(handle), op = std::move(op)]() mutable {
                                      larkspan_core::stamp_stage("broker-call");
                                      return op(*handle);
                                    });
}

}  // namespace larkspan_gui
