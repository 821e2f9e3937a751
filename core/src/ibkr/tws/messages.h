// The replies of TWS that the client understands, as plain values. Only the
// fields callers use are kept; the decoders still walk every field on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace larkspan_core::ibkr::tws {

enum class Action { Buy, Sell, ShortSale, SellLong };  // BUY, SELL, SSHORT, SLONG
enum class TimeInForce { Day, Gtc, Ioc, Gtd, Opg, Fok, Dtc, Auc };

std::string_view action_text(Action a);
std::optional<Action> parse_action(std::string_view text);
std::string_view tif_text(TimeInForce t);
// TWS's time-in-force text; any text we do not know reads as DAY.
TimeInForce parse_tif(std::string_view text);

// The contract fields shared by several replies.
struct ContractInfo {
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string currency;
  std::string local_symbol;

  bool operator==(const ContractInfo&) const = default;
};

struct ManagedAccounts {  // 15
  // The comma-separated list, in TWS's order, without empty parts.
  std::vector<std::string> accounts;
};

struct NextValidId {  // 9
  std::int32_t order_id = 0;
};

struct PositionRow {  // 61
  std::string account;
  ContractInfo contract;
  double position = 0;  // negative when short; a row without one is malformed
  double average_cost = 0;
};
struct PositionEnd {};  // 62

struct AccountSummaryRow {  // 63
  std::int32_t req_id = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
};
struct AccountSummaryEnd {  // 64
  std::int32_t req_id = 0;
};

struct OpenOrder {  // 5
  std::int32_t order_id = 0;
  ContractInfo contract;
  Action action = Action::Buy;
  double total_quantity = 0;
  std::string order_type;             // TWS text: "MKT", "LMT", "STP LMT", ...
  std::optional<double> limit_price;  // absent when TWS reports none
  std::optional<double> aux_price;
  TimeInForce tif = TimeInForce::Day;
  std::string account;
  std::int32_t client_id = 0;
  std::int64_t perm_id = 0;
  std::string status;  // the order state's status text
};
struct OpenOrderEnd {};  // 53

struct OrderStatus {  // 3
  std::int32_t order_id = 0;
  std::string status;
  double filled = 0;
  double remaining = 0;
  double average_fill_price = 0;
  std::int64_t perm_id = 0;
  std::int32_t parent_id = 0;
  double last_fill_price = 0;
  std::int32_t client_id = 0;
  std::string why_held;
  std::optional<double> market_cap_price;  // server version 131 and up
};

struct ContractDetails {  // 10
  std::int32_t req_id = 0;
  ContractInfo contract;
  std::string primary_exchange;
  std::string trading_class;
  double min_tick = 0;
  std::string multiplier;  // text; empty for most stocks
  std::string long_name;   // the text protocol carries no separate description
  std::string time_zone_id;
  std::string trading_hours;  // TWS's text: sessions separated by ';'
  std::string liquid_hours;
};
struct ContractDetailsEnd {  // 52
  std::int32_t req_id = 0;
};

struct SymbolSample {
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string primary_exchange;
  std::string currency;
  std::vector<std::string> derivative_sec_types;
  std::string description;  // server version 176 and up
  std::string issuer_id;    // server version 176 and up
};
struct SymbolSamples {  // 79
  std::int32_t req_id = 0;
  std::vector<SymbolSample> samples;
};

struct PnlUpdate {  // 94
  std::int32_t req_id = 0;
  // TWS's "empty cell" (the maximum double) reads as absent.
  std::optional<double> daily;
  std::optional<double> unrealized;  // server version 129 and up
  std::optional<double> realized;    // server version 135 and up
};

struct ApiNotice {       // 4: an error or information message
  std::int32_t id = -1;  // the request or order it is about; -1 for the connection
  int code = 0;
  std::string text;
  std::string advanced_order_reject_json;  // server version 166 and up
  std::optional<std::int64_t> time_ms;     // server version 194 and up
};

// TWS's informational notices: 399 (a warning about an order) and 2100-2199
// (connection and data-farm notices). They never fail a request, nor explain a failure.
constexpr bool is_informational(int code) { return code == 399 || (code >= 2100 && code < 2200); }

// TWS's notice that it cancelled an order ("Order Canceled - reason: ...").
constexpr int kOrderCancelled = 202;
// TWS's notice that it rejected an order ("Order rejected - reason: ..."), at any time.
constexpr int kOrderRejected = 201;
// Whether an error about an order, before TWS has taken it (sent its first row), refuses
// the placing: 201, and TWS's other errors below 10000 (110, the price does not conform to
// the minimum tick; 103, a duplicate order id; 200, no such contract; ...), but for a
// refused cancel (161) and an order held while shares are located (404). The codes from
// 10000 on are mostly warnings about an order taken all the same (10349, an order preset
// applied): a false rejection would stick.
constexpr bool refuses_placing(int code) {
  return code == kOrderRejected ||
         (code < 10000 && code != 161 && code != 404 && code != kOrderCancelled && !is_informational(code));
}

// Every message the client routes; the others are skipped by their length.
using Incoming = std::variant<ManagedAccounts, NextValidId, PositionRow, PositionEnd, AccountSummaryRow,
                              AccountSummaryEnd, OpenOrder, OpenOrderEnd, OrderStatus, ContractDetails,
                              ContractDetailsEnd, SymbolSamples, PnlUpdate, ApiNotice>;

// TWS's message ids.
namespace msg {
inline constexpr int kOrderStatus = 3;
inline constexpr int kErrMsg = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kManagedAccts = 15;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kPositionData = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kPnl = 94;
}  // namespace msg

}  // namespace larkspan_core::ibkr::tws
