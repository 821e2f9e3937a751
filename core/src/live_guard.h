// The live-account guard: whether a session may trade while live accounts are not allowed.
// It judges the account the broker reports as current (the state's), never the one that was
// asked for, since a switch the broker refused or ignored leaves the session where it was.
// Both adapters' connects and the back end's order commands ask it. Pure; any thread.
#pragma once

#include <optional>

#include "error.h"
#include "state.h"

namespace larkspan_core {

// Nothing when `allow_live` is set or the state's current account is a paper account (its
// paper-money flag present and true). Otherwise the guard's error for that account, with its
// flag as it stands, or for "unknown" with the flag absent when there is no current account.
std::optional<Error> live_account_guard(const AppState& state, bool allow_live);

}  // namespace larkspan_core
