/*
 * Feeds states to live_account_guard and compares the optional error it returns, where nullopt
 * means the state passes. Without allow_live, only a current account whose paper_money is true
 * passes; false, an unset flag and a missing current account each give an error. With allow_live,
 * the live account and the missing one pass too.
 */
#include "live_guard.h"

#include <gtest/gtest.h>

namespace larkspan_core {
namespace {

Account account(std::string id, std::optional<bool> paper) {
  Account a;
  a.id = std::move(id);
  a.paper_money = paper;
  return a;
}

// Only the current account counts: what the list says of other accounts, the one a switch
// asked for among them, changes nothing.
TEST(LiveAccountGuardTest, JudgesTheCurrentAccountOnly) {
  const std::vector<Account> listed = {account("P", true), account("L", false), account("U", std::nullopt)};
  auto with_current = [&](std::optional<Account> current) {
    AppState s;
    s.accounts = listed;
    s.current_account = std::move(current);
    return s;
  };
  // Account C is current though no list was received, so the guard has to read the flag from
  // current_account rather than look the id up in accounts.
  AppState bare;  // no list either
  bare.current_account = account("C", true);
  struct Row {
    const char* name;
    AppState state;
    bool allow_live;
    std::optional<Error> want;
  } rows[] = {
      {"paper current", with_current(account("P", true)), false, std::nullopt},
      {"paper current, not listed", bare, false, std::nullopt},
      {"live current", with_current(account("L", false)), false, Error::live_account_guard("L", false)},
      {"live current, allowed", with_current(account("L", false)), true, std::nullopt},
      {"current without flag", with_current(account("U", std::nullopt)), false,
       Error::live_account_guard("U", std::nullopt)},
      {"live current listed as paper", with_current(account("P", false)), false,
       Error::live_account_guard("P", false)},
      {"no current", with_current(std::nullopt), false, Error::live_account_guard("unknown", std::nullopt)},
      {"no current, allowed", with_current(std::nullopt), true, std::nullopt},
      {"empty state", AppState{}, false, Error::live_account_guard("unknown", std::nullopt)},
  };
  for (const auto& r : rows) EXPECT_EQ(live_account_guard(r.state, r.allow_live), r.want) << r.name;
  // The arrow needs an error to be present; the "live current" row expects one for this same
  // input.
  EXPECT_EQ(live_account_guard(with_current(account("L", false)), false)->text(),
            "live account guard: account L is not a paper account (paperMoney=Some(false)). Set allow_live = true "
            "to trade on live accounts.");
}

}  // namespace
}  // namespace larkspan_core
