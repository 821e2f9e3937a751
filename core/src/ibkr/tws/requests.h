// Encoders of the requests the client sends, as pure functions from values to
// a message payload (the fields, each NUL-ended; framing is added on sending).
// Layouts follow the server version; a request the version cannot take, or a
// value that cannot be sent, is an error and nothing is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ibkr/tws/messages.h"
#include "ibkr/tws/tws_error.h"

namespace larkspan_core::ibkr::tws {

enum class OrderType { Market, Limit };

// A stock order routed SMART in USD, the only kind the system sends.
struct StockOrder {
  std::string symbol;
  Action action = Action::Buy;  // Buy or Sell
  double quantity = 0;
  OrderType type = OrderType::Market;
  std::optional<double> limit_price;  // required for Limit; never sent for Market
  TimeInForce tif = TimeInForce::Day;
  std::string account;
};

std::string encode_start_api(std::int32_t client_id);
std::string encode_req_managed_accounts();
// REQ_CURRENT_TIME (49): the cheapest request TWS answers, used as a probe.
std::string encode_req_current_time();
std::string encode_req_positions();
std::string encode_cancel_positions();
TwsResult<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group,
                                                  std::string_view tags);
std::string encode_cancel_account_summary(std::int32_t req_id);
std::string encode_req_all_open_orders();
TwsResult<std::string> encode_req_pnl(int server_version, std::int32_t req_id, std::string_view account,
                                      std::string_view model_code);
std::string encode_cancel_pnl(std::int32_t req_id);
TwsResult<std::string> encode_req_matching_symbols(int server_version, std::int32_t req_id,
                                                   std::string_view pattern);
TwsResult<std::string> encode_req_contract_details(int server_version, std::int32_t req_id,
                                                   std::string_view symbol);
std::string encode_cancel_order(int server_version, std::int32_t order_id);
TwsResult<std::string> encode_place_order(int server_version, std::int32_t order_id, const StockOrder& order);

}  // namespace larkspan_core::ibkr::tws
