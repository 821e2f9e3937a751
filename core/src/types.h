// The broker-neutral records that both adapters fill and the rest of the
// system stores, copies, sends to the page and logs, with their JSON readers
// and writers and their one-line diagnostic texts. Records are plain values
// that own everything inside them; readers and writers are pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"

namespace larkspan_core {

// ---- Value helpers ---------------------------------------------------------

// An identifier a broker may send as a JSON string or number.
namespace string_or_number {
// `value` is the JSON value under the key, or nullptr when the key is absent.
std::optional<std::string> deserialize(const nlohmann::json* value);
void serialize(std::string& out, const std::optional<std::string>& text);  // string or null
}  // namespace string_or_number

// A lenient optional number: any non-number (the text "NaN" too) is none.
namespace nan_as_none {
std::optional<double> deserialize(const nlohmann::json* value);
void serialize(std::string& out, const std::optional<double>& number);  // null also for non-finite
}  // namespace nan_as_none

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" UTC, milliseconds dropped; empty
// for a negative instant that is not a whole second, and outside the years
// -262143..262142.
std::string epoch_ms_to_iso(std::int64_t ms);

// ---- Records ---------------------------------------------------------------

struct OrderLeg {
  std::optional<std::string> instrument{};
  std::optional<std::string> position_effect{};
  std::optional<double> price{};
  std::optional<double> leg_ratio{};
  std::optional<double> quantity{};
  std::optional<double> filled_quantity{};
  std::optional<double> remaining_quantity{};
  std::optional<double> average_price{};

  bool operator==(const OrderLeg&) const = default;
};

struct Order {
  std::optional<std::string> account{};
  std::optional<std::string> order_id{};  // string_or_number
  std::optional<std::string> order_code{};
  std::optional<std::int64_t> version{};
  std::optional<std::string> client_order_id{};
  std::optional<std::string> action_code{};
  std::optional<std::int64_t> leg_count{};
  std::optional<std::string> order_type{};  // JSON key "type"
  std::optional<std::string> instrument{};
  std::optional<std::string> status{};
  std::optional<bool> final_status{};
  std::optional<std::string> side{};
  std::optional<std::string> tif{};
  std::optional<std::vector<OrderLeg>> legs{};
  std::optional<std::string> issue_time{};
  std::optional<std::string> transaction_time{};
  std::optional<std::string> order_chain_id{};  // string_or_number
  std::optional<double> quantity{};             // nan_as_none, like the four below
  std::optional<double> limit_price{};
  std::optional<double> average_price{};
  std::optional<double> filled_quantity{};
  std::optional<double> remaining_quantity{};
  std::optional<std::string> reject_reason{};
  std::optional<std::string> time_in_force{};
  // Read, never written:
  std::optional<nlohmann::json> instruments{};
  std::optional<std::int64_t> created_time{};  // epoch milliseconds
  std::optional<std::int64_t> modified_time{};
  std::optional<std::int64_t> last_fill_time{};

  bool operator==(const Order&) const = default;
};

struct PositionKey {
  std::optional<std::string> instrument_id{};  // string_or_number
  std::optional<std::string> position_code{};

  bool operator==(const PositionKey&) const = default;
};

struct Position {
  std::optional<std::string> uid{};
  std::optional<std::string> account_id{};
  std::optional<PositionKey> position_key{};
  std::optional<double> quantity{};  // numbers read strictly
  std::optional<double> cost{};
  std::optional<double> cost_basis{};
  std::optional<double> open_cost{};
  std::optional<double> margin_rate{};
  std::optional<std::int64_t> time{};
  std::optional<std::int64_t> modified_time{};
  std::optional<std::string> user_login{};
  std::optional<nlohmann::json> take_profit{};
  std::optional<nlohmann::json> stop_loss{};
  std::optional<std::string> symbol{};

  bool operator==(const Position&) const = default;
};

struct Account {
  std::string id{};
  std::optional<std::string> account_code{};
  std::optional<bool> paper_money{};
  std::optional<std::string> cash_type{};
  std::optional<std::vector<std::string>> trade_asset_types{};
  std::optional<std::string> currency{};

  bool operator==(const Account&) const = default;
};

struct AccountMetrics {
  std::optional<double> available_funds{};
  std::optional<double> open_pl{};
  std::optional<double> equity{};
  std::optional<double> initial_margin{};
  std::optional<double> maintenance_margin{};
  std::optional<double> net_liquidation{};
  std::optional<double> cash_without_loan{};
  std::optional<double> stock_buying_power{};
  std::optional<double> settled_funds{};
  std::optional<double> day_closed_pl{};
  std::optional<double> day_net_pl{};
  std::optional<double> day_open_pl{};

  bool operator==(const AccountMetrics&) const = default;
};

struct Instrument {
  std::optional<std::string> id{};  // string_or_number
  std::optional<std::string> symbol{};
  std::optional<std::string> description{};
  std::optional<std::string> instrument_type{};  // JSON key "type"
  std::optional<std::string> subtype{};
  std::optional<std::string> currency{};
  std::optional<std::int32_t> currency_precision{};
  std::optional<std::int32_t> precision{};
  std::optional<double> pips_size{};
  std::optional<double> quantity_increment{};
  std::optional<std::int32_t> quantity_precision{};
  std::optional<double> price_increment{};
  std::optional<double> lot_size{};
  std::optional<double> multiplier{};
  std::optional<bool> open{};
  std::optional<std::string> trading_hours{};
  // Broker attributes as texts (e.g. VELOCITY_EASY_TO_BORROW). Written in the
  // map's order; readers of the written form must not rely on it.
  std::optional<std::map<std::string, std::string>> additional_fields{};

  bool operator==(const Instrument&) const = default;
};

struct PriceQuote {
  std::string symbol{};
  std::optional<double> bid{};
  std::optional<double> ask{};
  std::optional<double> last{};
  std::optional<std::int64_t> timestamp{};

  bool operator==(const PriceQuote&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

struct ShortLocateQuote {
  std::int64_t available_quantity = 0;
  double rate_per_share = 0;
  double total_cost = 0;
  std::string expires_at{};

  bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
  std::string id{};
  std::string symbol{};
  std::int64_t requested_quantity = 0;
  std::string destination{};
  ShortLocateStatus status = ShortLocateStatus::Pending;
  std::optional<ShortLocateQuote> quote{};
  std::string created_at{};

  bool operator==(const ShortLocateRequest&) const = default;
};

// A symbol-search hit; in memory only (no JSON form, no diagnostic text).
struct SymbolSuggest {
  std::optional<std::string> id{};
  std::optional<std::string> symbol{};
  std::optional<std::string> description{};
  std::optional<std::string> instrument_type{};
  std::optional<std::string> exchange{};
  std::optional<double> tick_size{};

  bool operator==(const SymbolSuggest&) const = default;
};

// "PENDING", "QUOTED", ... (the written form).
std::string_view status_word(ShortLocateStatus status);
// "Pending", "Quoted", ... (the diagnostic form).
std::string_view status_name(ShortLocateStatus status);

// ---- Readers ---------------------------------------------------------------
// Each fails as a whole with the JSON reader's message; on a cursor over a
// document read from text the message ends with " at line {} column {}".

Result<Order> read_order(const JsonIn& in);
Result<OrderLeg> read_order_leg(const JsonIn& in);
Result<Position> read_position(const JsonIn& in);
Result<PositionKey> read_position_key(const JsonIn& in);
Result<AccountMetrics> read_account_metrics(const JsonIn& in);
Result<Instrument> read_instrument(const JsonIn& in);

// Lists from a parsed value holding an array.
Result<std::vector<Order>> read_orders(const nlohmann::json& value);
Result<std::vector<Position>> read_positions(const nlohmann::json& value);
Result<std::vector<Instrument>> read_instruments(const nlohmann::json& value);
// The value under the metrics key: JSON null gives none.
Result<std::optional<AccountMetrics>> read_optional_account_metrics(const nlohmann::json& value);
// One instrument straight from a reply's text: a repeated field key fails,
// and errors carry their position in the text.
Result<Instrument> read_instrument_text(std::string_view text);

// ---- Writers (compact JSON appended to `out`) ------------------------------

void write_json(std::string& out, const Order& order);  // 24 keys
void write_json(std::string& out, const OrderLeg& leg);
void write_json(std::string& out, const Position& position);
void write_json(std::string& out, const PositionKey& key);
void write_json(std::string& out, const Account& account);
void write_json(std::string& out, const AccountMetrics& metrics);
void write_json(std::string& out, const Instrument& instrument);
void write_json(std::string& out, const PriceQuote& quote);
void write_json(std::string& out, ShortLocateStatus status);
void write_json(std::string& out, const ShortLocateQuote& quote);
void write_json(std::string& out, const ShortLocateRequest& request);

// ---- Diagnostic text (debug lines only) ------------------------------------
// `Order { account: Some("A1"), order_id: None, ... }`.

void append_diag(std::string& out, std::string_view text);  // quoted, escaped
void append_diag(std::string& out, const std::string& text);
void append_diag(std::string& out, const char* text);
void append_diag(std::string& out, bool flag);
void append_diag(std::string& out, std::int32_t number);
void append_diag(std::string& out, std::int64_t number);
void append_diag(std::string& out, std::size_t number);
void append_diag(std::string& out, double number);
// A stored JSON value, as its compact text.
template <class J>
requires std::same_as<J, nlohmann::json>
void append_diag(std::string& out, const J& value) { append_json(out, value); }
void append_diag(std::string& out, const Order& order);
void append_diag(std::string& out, const OrderLeg& leg);
void append_diag(std::string& out, const Position& position);
void append_diag(std::string& out, const PositionKey& key);
void append_diag(std::string& out, const Account& account);
void append_diag(std::string& out, const AccountMetrics& metrics);
void append_diag(std::string& out, const Instrument& instrument);
void append_diag(std::string& out, const PriceQuote& quote);
void append_diag(std::string& out, ShortLocateStatus status);
void append_diag(std::string& out, const ShortLocateQuote& quote);
void append_diag(std::string& out, const ShortLocateRequest& request);
template <class T>
void append_diag(std::string& out, const std::optional<T>& value);
template <class T>
void append_diag(std::string& out, const std::vector<T>& list);
template <class T>
void append_diag(std::string& out, const std::map<std::string, T>& map);

template <class T>
void append_diag(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out.append("None");
    return;
  }
  out.append("Some(");
  append_diag(out, *value);
  out.push_back(')');
}

template <class T>
void append_diag(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.append(", ");
    append_diag(out, list[i]);
  }
  out.push_back(']');
}

template <class T>
void append_diag(std::string& out, const std::map<std::string, T>& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.append(", ");
    first = false;
    append_diag(out, key);
    out.append(": ");
    append_diag(out, value);
  }
  out.push_back('}');
}

template <class T>
std::string to_diag(const T& value) {
  std::string out{};
  append_diag(out, value);
  return out;
}

// Writes `Name { a: 1, b: None }` field by field.
class DiagStruct {
 public:
  DiagStruct(std::string& out, std::string_view name) : out_(out) {
    out_.append(name);
    out_.append(" { ");
  }
  template <class T>
  DiagStruct& field(std::string_view name, const T& value) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    append_diag(out_, value);
    return *this;
  }
  void close() { out_.append(" }"); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace larkspan_core
