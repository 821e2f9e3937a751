// Conversions from the TWS API client's replies into the broker-neutral
// records: accounts, positions, account figures, orders, search hits and
// instrument details. Pure functions of their arguments, callable from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ibkr/tws/messages.h"
#include "types.h"

namespace larkspan_core::ibkr::types {

// An account code as an Account: paper money exactly when the code begins with "DU".
Account account_from_ibkr(const std::string& code);

// One position row: uid "{account}-{contract id}", cost = |quantity| x average cost.
Position position_from_ibkr(const tws::PositionRow& row);

// The figures of one account summary (tag -> value) as AccountMetrics.
AccountMetrics metrics_from_figures(const std::map<std::string, double>& figures);

// One open order, with its latest order status when one is known: the status,
// filled and remaining quantities and the average price then come from the status.
Order order_from_ibkr(const tws::OpenOrder& order, const tws::OrderStatus* status);

// TWS's order status as the status words the system shows; other texts upper-cased.
std::string normalize_order_status(std::string_view status);

// TWS's security type code as a text ("STK" -> "Stock"; unknown -> Other("XYZ")).
std::string security_type_text(std::string_view code);

SymbolSuggest suggest_from_ibkr(const tws::SymbolSample& sample);
Instrument instrument_from_ibkr(const tws::ContractDetails& details);

// A whole text read as a finite decimal number (an optional sign, digits, a
// fraction, an exponent); none for anything else.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace larkspan_core::ibkr::types
