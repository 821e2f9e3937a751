// Snapshots taken from TWS through the shared TWS API client: the positions
// and account figures of one account, and every open order of the login.
// None of them fails: a failure gives an empty list or no figures (positions
// and open orders also print an "[ibkr] " line), so that connect and the
// streamer threads go on. Each call is one full exchange with TWS, made on the
// caller's thread; the client may be shared with other threads meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/client.h"
#include "types.h"

namespace larkspan_core::ibkr {

// The 30 tags the account summary asks for, joined with ",".
extern const std::string_view kAccountSummaryTags;

// The positions of `account` (matched exactly) whose quantity is not zero, in TWS's order.
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account);

// The figures TWS reports for `account`; none when no usable row came back.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account);

// Every open order of the login, each with its own account, in the order TWS
// sent them; an order-status row helps the open-order rows that follow it.
std::vector<Order> fetch_open_orders(tws::Client& client);

}  // namespace larkspan_core::ibkr
