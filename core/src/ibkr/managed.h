// The accounts a TWS login manages, and the check every choice of account goes
// through (the configured one at connect, a switch later): an account the login
// does not manage is refused rather than traded. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "strfmt.h"

namespace larkspan_core::ibkr {

// Nothing when `account` is one of `managed` (compared exactly), else the
// refusal naming the accounts there are.
inline Result<void> require_managed(const std::vector<std::string>& managed, const std::string& account) {
  for (const auto& code : managed)
    if (code == account) return {};
  std::string listed;
  for (const auto& code : managed) listed += (listed.empty() ? "" : ", ") + code;
  return fail(
      Error::config(strfmt("Account {} is not among the accounts managed by this login ({})", account, listed)));
}

}  // namespace larkspan_core::ibkr
