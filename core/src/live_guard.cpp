/*
 * Lets trading pass only under `allow_live` or for an account flagged true; an absent flag is
 * refused just as false is.
 */
#include "live_guard.h"

namespace larkspan_core {

std::optional<Error> live_account_guard(const AppState& state, bool allow_live) {
  if (allow_live) return std::nullopt;
  if (!state.current_account) return Error::live_account_guard("unknown", std::nullopt);
  const Account& current = *state.current_account;
  if (current.paper_money == true) return std::nullopt;
  return Error::live_account_guard(current.id, current.paper_money);
}

}  // namespace larkspan_core
