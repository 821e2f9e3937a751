// Snapshots taken from TWS through the shared TWS API client: the positions
// and account figures of one account, and every open order of the login.
// A fetch that fails, or whose replies stop before TWS's end message, answers
// the client's error: a list cut short is not the account's list, and shown in
// its place it would wipe the rest. Positions and open orders also print an
// "[ibkr] " line when they fail. Each call is one full exchange with TWS, made
// on the caller's thread; the client may be shared with other threads meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "ibkr/tws/client.h"
#include "types.h"

namespace larkspan_core::ibkr {

// The 30 tags the account summary asks for, joined with ",".
extern const std::string_view kAccountSummaryTags;

// The positions of `account` (matched exactly) whose quantity is not zero, in TWS's order.
tws::TwsResult<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account);

// The figures TWS reports for `account`; none when no usable row came back.
tws::TwsResult<std::optional<AccountMetrics>> fetch_account_summary(tws::Client& client,
                                                                    const std::string& account);

// Every open order of the login as TWS sent them: open-order and order-status rows, in arrival order.
tws::TwsResult<std::vector<tws::OrderEvent>> fetch_open_order_rows(tws::Client& client);

// Every open order of the login, each with its own account, in the order TWS
// sent them; an order-status row helps the open-order rows that follow it.
tws::TwsResult<std::vector<Order>> fetch_open_orders(tws::Client& client);

// A failed fetch as the adapter reports it: "Failed to fetch {what}: {the client's text}".
Error fetch_failed(std::string_view what, const tws::TwsError& e);

}  // namespace larkspan_core::ibkr
