/*
 * Converts the records of types.h from JSON, to JSON and to debug text, and formats epoch times
 * and locate statuses. Each record's constexpr table of F rows drives this: read_specs turns a
 * table into the FieldSpec array that read_record takes, write_object appends the rows marked as
 * written, and diag_object appends every row. A table whose rows name no reader serves writing and
 * printing only. A nested record is read by the reader its parent's row names and printed by its
 * own append_diag overload. Output is appended to the caller's string, and no state is kept
 * between calls.
 */
#include "types.h"

#include <array>
#include <tuple>

#include "json_read.h"
#include "strfmt.h"

namespace larkspan_core {

// ---- Value helpers ---------------------------------------------------------

std::optional<std::string> string_or_number::deserialize(const nlohmann::json* value) {
  // Only an absent key stops here. A JSON null arrives as a valid pointer and is left to
  // string_or_number_value.
  if (!value) return std::nullopt;
  return string_or_number_value(*value);
}

void string_or_number::serialize(std::string& out, const std::optional<std::string>& text) {
  // The member holds text whatever the broker sent, so an identifier that arrived as a JSON number
  // goes out as a string; reading and writing a record does not keep the original JSON type.
  write_json(out, text);
}

std::optional<double> nan_as_none::deserialize(const nlohmann::json* value) {
  // An absent key and a value that is not a number both end as none, so a caller cannot tell them
  // apart afterwards.
  if (!value) return std::nullopt;
  return nan_as_none_value(*value);
}

void nan_as_none::serialize(std::string& out, const std::optional<double>& number) {
  write_json(out, number);
}

namespace {

// Month runs from 1 to 12 and day from 1 to 31. The year is signed and counts a year 0; it stays
// 64 bits wide because epoch_ms_to_iso checks its range only after the conversion.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's
// civil_from_days, in 64-bit arithmetic).
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day comes
  // last, so it never shifts the months before it. For z = 0 the steps below give era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
  z += 719468;
  // Integer division truncates toward zero, so negative values are lowered first to get the floor:
  // z = -1 gives era -1 and doe 146096. Without that, doe would be negative and the later steps
  // would fail.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out the leap days passed so far in the era, which keeps the last day of a
  // leap year from spilling into the next year; the result is 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March as 0, so January is 10 and February 11. The lines below map it
  // back to 1 to 12.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began in the previous calendar year,
  // so they need one added.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The width is a minimum, not a limit: 7 at width 2 gives "07", while 12345 at width 4 keeps all
// five digits. It takes no sign, so callers write that first.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  std::string digits = strfmt("{}", value);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

}  // namespace

// Splits the instant into whole days and a second of the day, converts the days to a date and
// appends the fixed-width parts. The empty string is the only failure signal, so callers must test
// for it before using the text.
std::string epoch_ms_to_iso(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  // Truncation moves a positive instant back to its second, 1999 ms to second 1, but would move a
  // negative one forward: -1500 ms would become second -1. Such instants are refused; -1000 ms has
  // remainder 0 and passes.
  if (ms % 1000 < 0) return {};
  std::int64_t days = s / 86400;
  std::int64_t second_of_day = s % 86400;
  // Before 1970 the remainder can be negative, so a day is borrowed: -1000 ms gives s = -1, days 0
  // and second -1, which become day -1 and second 86399, printed as 1969-12-31T23:59:59Z. An exact
  // midnight has remainder 0 and borrows nothing.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  // A 64-bit millisecond count reaches far beyond these years, so the check is needed even though
  // the date arithmetic itself copes with such values.
  if (date.year < -262143 || date.year > 262142) return {};

  std::string out;
  // Years 0 to 9999 carry no sign and year 0 prints as 0000. Longer years get a plus, as in
  // +10000.
  if (date.year < 0) {
    out.push_back('-');
  } else if (date.year > 9999) {
    out.push_back('+');
  }
  // The sign is already out, so the magnitude is padded: year -5 becomes -0005. Negating cannot
  // overflow after the range check above.
  append_padded(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  out.push_back('T');
  // Second 3661 gives 1, 1 and 1 in the three divisions, printed as 01:01:01. Since second_of_day
  // is below 86400 here, the hour never exceeds 23.
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  out.push_back('Z');
  return out;
}

// Gives the JSON spelling used by write_json; changing a word changes the written format. The view
// refers to a string literal, so it stays valid for the whole run.
std::string_view status_word(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending:
      return "PENDING";
    case ShortLocateStatus::Quoted:
      return "QUOTED";
    case ShortLocateStatus::Accepted:
      return "ACCEPTED";
    case ShortLocateStatus::Declined:
      return "DECLINED";
    case ShortLocateStatus::Expired:
      return "EXPIRED";
    case ShortLocateStatus::Failed:
      return "FAILED";
  }
  // Reached only by a value that matches no case. An enumerator added without a case here would be
  // written as FAILED.
  return "FAILED";
}

// Gives the spelling used by append_diag alone, and has to gain a case together with status_word
// when an enumerator is added.
std::string_view status_name(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending:
      return "Pending";
    case ShortLocateStatus::Quoted:
      return "Quoted";
    case ShortLocateStatus::Accepted:
      return "Accepted";
    case ShortLocateStatus::Declined:
      return "Declined";
    case ShortLocateStatus::Expired:
      return "Expired";
    case ShortLocateStatus::Failed:
      return "Failed";
  }
  return "Failed";
}

// ---- Field tables ----------------------------------------------------------
// One table per record gives, for each field in declaration order, its JSON
// key, its diagnostic name, its read kind (records with readers) and whether
// it is written; the reader, the writer and the diagnostic text follow it.

namespace {

// One table row. Member and reader are template arguments, so each row has its own type and both
// are known at compile time; that is why tables are tuples rather than arrays. The default null
// reader suits tables that are never passed to read_specs.
template <auto Member, auto Reader = nullptr>
struct F {
  static constexpr auto member = Member;
  static constexpr auto reader = Reader;
  std::string_view key;
  std::string_view name;
  bool written = true;
};

// Expands a table into an array of the same length and order, passing on the JSON key, member and
// reader. The diagnostic name and the written flag are not carried over, so a row marked unwritten
// is still read.
template <class R, class... Fs>
constexpr std::array<FieldSpec<R>, sizeof...(Fs)> read_specs(const std::tuple<Fs...>& fields) {
  return std::apply(
      [](const Fs&... f) {
        return std::array<FieldSpec<R>, sizeof...(Fs)>{field<Fs::member, Fs::reader>(f.key)...};
      },
      fields);
}

// The comma fold runs left to right, so keys appear in table order. A row with written false
// leaves out its key altogether rather than giving it a null value.
template <class R, class... Fs>
void write_object(std::string& out, const R& record, const std::tuple<Fs...>& fields) {
  JsonObjectWriter w(out);
  // The cast to void gives both branches of the conditional the same type, which the operator
  // needs when one side is void().
  std::apply([&](const Fs&... f) { ((f.written ? (void)w.field(f.key, record.*Fs::member) : void()), ...); },
             fields);
  w.close();
}

// Prints each row under its diagnostic name and ignores the written flag, so fields kept out of
// the JSON still show in debug lines.
template <class R, class... Fs>
void diag_object(std::string& out, std::string_view type, const R& record, const std::tuple<Fs...>& fields) {
  DiagStruct d(out, type);
  std::apply([&](const Fs&... f) { (d.field(f.name, record.*Fs::member), ...); }, fields);
  d.close();
}

// Shorthands for the reader argument of a row. The wrapped ones turn a reader of T into one of an
// optional T; kLenient and kId fill optional members without that wrapper. The kind must suit the
// member's type, such as kInt32 for a 32-bit integer.
constexpr auto kText = read_optional<read_string>;
constexpr auto kInt64 = read_optional<read_int64>;
constexpr auto kInt32 = read_optional<read_int32>;
constexpr auto kDouble = read_optional<read_double>;
constexpr auto kFlag = read_optional<read_bool>;
constexpr auto kValue = read_optional<read_json_value>;
constexpr auto kLenient = read_nan_as_none;
constexpr auto kId = read_string_or_number;

constexpr std::tuple kOrderLegFields{
    F<&OrderLeg::instrument, kText>{"instrument", "instrument"},
    F<&OrderLeg::position_effect, kText>{"positionEffect", "position_effect"},
    F<&OrderLeg::price, kLenient>{"price", "price"},
    F<&OrderLeg::leg_ratio, kLenient>{"legRatio", "leg_ratio"},
    F<&OrderLeg::quantity, kLenient>{"quantity", "quantity"},
    F<&OrderLeg::filled_quantity, kLenient>{"filledQuantity", "filled_quantity"},
    F<&OrderLeg::remaining_quantity, kLenient>{"remainingQuantity", "remaining_quantity"},
    F<&OrderLeg::average_price, kLenient>{"averagePrice", "average_price"},
};

// The last four rows are read and printed but not written, so 28 rows give 24 keys. The legs row
// names read_order_leg, for which the declaration in types.h is enough at this point.
constexpr std::tuple kOrderFields{
    F<&Order::account, kText>{"account", "account"},
    F<&Order::order_id, kId>{"orderId", "order_id"},
    F<&Order::order_code, kText>{"orderCode", "order_code"},
    F<&Order::version, kInt64>{"version", "version"},
    F<&Order::client_order_id, kText>{"clientOrderId", "client_order_id"},
    F<&Order::action_code, kText>{"actionCode", "action_code"},
    F<&Order::leg_count, kInt64>{"legCount", "leg_count"},
    F<&Order::order_type, kText>{"type", "order_type"},
    F<&Order::instrument, kText>{"instrument", "instrument"},
    F<&Order::status, kText>{"status", "status"},
    F<&Order::final_status, kFlag>{"finalStatus", "final_status"},
    F<&Order::side, kText>{"side", "side"},
    F<&Order::tif, kText>{"tif", "tif"},
    F<&Order::legs, read_optional<read_list<read_order_leg>>>{"legs", "legs"},
    F<&Order::issue_time, kText>{"issueTime", "issue_time"},
    F<&Order::transaction_time, kText>{"transactionTime", "transaction_time"},
    F<&Order::order_chain_id, kId>{"orderChainId", "order_chain_id"},
    F<&Order::quantity, kLenient>{"quantity", "quantity"},
    F<&Order::limit_price, kLenient>{"limitPrice", "limit_price"},
    F<&Order::average_price, kLenient>{"averagePrice", "average_price"},
    F<&Order::filled_quantity, kLenient>{"filledQuantity", "filled_quantity"},
    F<&Order::remaining_quantity, kLenient>{"remainingQuantity", "remaining_quantity"},
    F<&Order::reject_reason, kText>{"rejectReason", "reject_reason"},
    F<&Order::time_in_force, kText>{"timeInForce", "time_in_force"},
    F<&Order::instruments, kValue>{"instruments", "instruments", false},
    F<&Order::created_time, kInt64>{"createdTime", "created_time", false},
    F<&Order::modified_time, kInt64>{"modifiedTime", "modified_time", false},
    F<&Order::last_fill_time, kInt64>{"lastFillTime", "last_fill_time", false},
};

constexpr std::tuple kPositionKeyFields{
    F<&PositionKey::instrument_id, kId>{"instrumentId", "instrument_id"},
    F<&PositionKey::position_code, kText>{"positionCode", "position_code"},
};

// Numbers use kDouble where Order uses kLenient, so swapping the two changes which broker replies
// are accepted. The takeProfit and stopLoss values are kept as raw JSON and, unlike the
// instruments of an Order, written out again.
constexpr std::tuple kPositionFields{
    F<&Position::uid, kText>{"uid", "uid"},
    F<&Position::account_id, kText>{"accountId", "account_id"},
    F<&Position::position_key, read_optional<read_position_key>>{"positionKey", "position_key"},
    F<&Position::quantity, kDouble>{"quantity", "quantity"},
    F<&Position::cost, kDouble>{"cost", "cost"},
    F<&Position::cost_basis, kDouble>{"costBasis", "cost_basis"},
    F<&Position::open_cost, kDouble>{"openCost", "open_cost"},
    F<&Position::margin_rate, kDouble>{"marginRate", "margin_rate"},
    F<&Position::time, kInt64>{"time", "time"},
    F<&Position::modified_time, kInt64>{"modifiedTime", "modified_time"},
    F<&Position::user_login, kText>{"userLogin", "user_login"},
    F<&Position::take_profit, kValue>{"takeProfit", "take_profit"},
    F<&Position::stop_loss, kValue>{"stopLoss", "stop_loss"},
    F<&Position::symbol, kText>{"symbol", "symbol"},
};

constexpr std::tuple kAccountMetricsFields{
    F<&AccountMetrics::available_funds, kDouble>{"availableFunds", "available_funds"},
    F<&AccountMetrics::open_pl, kDouble>{"openPl", "open_pl"},
    F<&AccountMetrics::equity, kDouble>{"equity", "equity"},
    F<&AccountMetrics::initial_margin, kDouble>{"initialMargin", "initial_margin"},
    F<&AccountMetrics::maintenance_margin, kDouble>{"maintenanceMargin", "maintenance_margin"},
    F<&AccountMetrics::net_liquidation, kDouble>{"netLiquidation", "net_liquidation"},
    F<&AccountMetrics::cash_without_loan, kDouble>{"cashWithoutLoan", "cash_without_loan"},
    F<&AccountMetrics::stock_buying_power, kDouble>{"stockBuyingPower", "stock_buying_power"},
    F<&AccountMetrics::settled_funds, kDouble>{"settledFunds", "settled_funds"},
    F<&AccountMetrics::day_closed_pl, kDouble>{"dayClosedPl", "day_closed_pl"},
    F<&AccountMetrics::day_net_pl, kDouble>{"dayNetPl", "day_net_pl"},
    F<&AccountMetrics::day_open_pl, kDouble>{"dayOpenPl", "day_open_pl"},
};

// The three precision fields are 32-bit and need kInt32. The JSON key "type" maps to
// instrument_type, so the key and the diagnostic name must not be assumed equal.
constexpr std::tuple kInstrumentFields{
    F<&Instrument::id, kId>{"id", "id"},
    F<&Instrument::symbol, kText>{"symbol", "symbol"},
    F<&Instrument::description, kText>{"description", "description"},
    F<&Instrument::instrument_type, kText>{"type", "instrument_type"},
    F<&Instrument::subtype, kText>{"subtype", "subtype"},
    F<&Instrument::currency, kText>{"currency", "currency"},
    F<&Instrument::currency_precision, kInt32>{"currencyPrecision", "currency_precision"},
    F<&Instrument::precision, kInt32>{"precision", "precision"},
    F<&Instrument::pips_size, kDouble>{"pipsSize", "pips_size"},
    F<&Instrument::quantity_increment, kDouble>{"quantityIncrement", "quantity_increment"},
    F<&Instrument::quantity_precision, kInt32>{"quantityPrecision", "quantity_precision"},
    F<&Instrument::price_increment, kDouble>{"priceIncrement", "price_increment"},
    F<&Instrument::lot_size, kDouble>{"lotSize", "lot_size"},
    F<&Instrument::multiplier, kDouble>{"multiplier", "multiplier"},
    F<&Instrument::open, kFlag>{"open", "open"},
    F<&Instrument::trading_hours, kText>{"tradingHours", "trading_hours"},
    F<&Instrument::additional_fields, read_optional<read_string_map>>{"additionalFields",
                                                                      "additional_fields"},
};

// Rows from here on name no reader, so these tables have no specs below. Reading such a record
// would first need a reader in every row.
constexpr std::tuple kAccountFields{
    F<&Account::id>{"id", "id"},
    F<&Account::account_code>{"accountCode", "account_code"},
    F<&Account::paper_money>{"paperMoney", "paper_money"},
    F<&Account::cash_type>{"cashType", "cash_type"},
    F<&Account::trade_asset_types>{"tradeAssetTypes", "trade_asset_types"},
    F<&Account::currency>{"currency", "currency"},
};

constexpr std::tuple kPriceQuoteFields{
    F<&PriceQuote::symbol>{"symbol", "symbol"},
    F<&PriceQuote::bid>{"bid", "bid"},
    F<&PriceQuote::ask>{"ask", "ask"},
    F<&PriceQuote::last>{"last", "last"},
    F<&PriceQuote::timestamp>{"timestamp", "timestamp"},
};

constexpr std::tuple kShortLocateQuoteFields{
    F<&ShortLocateQuote::available_quantity>{"availableQuantity", "available_quantity"},
    F<&ShortLocateQuote::rate_per_share>{"ratePerShare", "rate_per_share"},
    F<&ShortLocateQuote::total_cost>{"totalCost", "total_cost"},
    F<&ShortLocateQuote::expires_at>{"expiresAt", "expires_at"},
};

// The status row produces different texts by output: "PENDING" in JSON, Pending in a debug line,
// each chosen by the overload for ShortLocateStatus.
constexpr std::tuple kShortLocateRequestFields{
    F<&ShortLocateRequest::id>{"id", "id"},
    F<&ShortLocateRequest::symbol>{"symbol", "symbol"},
    F<&ShortLocateRequest::requested_quantity>{"requestedQuantity", "requested_quantity"},
    F<&ShortLocateRequest::destination>{"destination", "destination"},
    F<&ShortLocateRequest::status>{"status", "status"},
    F<&ShortLocateRequest::quote>{"quote", "quote"},
    F<&ShortLocateRequest::created_at>{"createdAt", "created_at"},
};
// Built at compile time from the tables, so a row added above reaches the reader without a change
// here, and the arrays are ready before any dynamic initialization runs.
constexpr auto kOrderLegSpecs = read_specs<OrderLeg>(kOrderLegFields);
constexpr auto kOrderSpecs = read_specs<Order>(kOrderFields);
constexpr auto kPositionKeySpecs = read_specs<PositionKey>(kPositionKeyFields);
constexpr auto kPositionSpecs = read_specs<Position>(kPositionFields);
constexpr auto kAccountMetricsSpecs = read_specs<AccountMetrics>(kAccountMetricsFields);
constexpr auto kInstrumentSpecs = read_specs<Instrument>(kInstrumentFields);

}  // namespace

// ---- Readers ---------------------------------------------------------------

Result<OrderLeg> read_order_leg(const JsonIn& in) {
  // Also the element reader for the legs of an Order, so a change to the leg table alters what
  // read_order accepts.
  return read_record<OrderLeg>(in, "OrderLeg", kOrderLegSpecs);
}
Result<Order> read_order(const JsonIn& in) { return read_record<Order>(in, "Order", kOrderSpecs); }
Result<PositionKey> read_position_key(const JsonIn& in) {
  return read_record<PositionKey>(in, "PositionKey", kPositionKeySpecs);
}
Result<Position> read_position(const JsonIn& in) {
  return read_record<Position>(in, "Position", kPositionSpecs);
}
Result<AccountMetrics> read_account_metrics(const JsonIn& in) {
  return read_record<AccountMetrics>(in, "AccountMetrics", kAccountMetricsSpecs);
}
Result<Instrument> read_instrument(const JsonIn& in) {
  return read_record<Instrument>(in, "Instrument", kInstrumentSpecs);
}

// The cursor wraps a value that is already parsed, so there is no source text from which an error
// could give a line and column.
Result<std::vector<Order>> read_orders(const nlohmann::json& value) {
  return read_list<read_order>(JsonIn(value));
}
Result<std::vector<Position>> read_positions(const nlohmann::json& value) {
  return read_list<read_position>(JsonIn(value));
}
Result<std::vector<Instrument>> read_instruments(const nlohmann::json& value) {
  return read_list<read_instrument>(JsonIn(value));
}
// The result has two layers: check for an error first, then for none, which is a successful read
// of null.
Result<std::optional<AccountMetrics>> read_optional_account_metrics(const nlohmann::json& value) {
  return read_optional<read_account_metrics>(JsonIn(value));
}

Result<Instrument> read_instrument_text(std::string_view text) {
  // A syntax error returns before any field is read. The local doc outlives the read on its
  // cursor, and the Instrument returned owns its strings, so the caller may drop the text
  // afterwards.
  auto doc = JsonText::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  return read_instrument(doc->root());
}

// ---- Writers and diagnostic texts ------------------------------------------

void write_json(std::string& out, const OrderLeg& r) { write_object(out, r, kOrderLegFields); }
void write_json(std::string& out, const Order& r) { write_object(out, r, kOrderFields); }
void write_json(std::string& out, const PositionKey& r) { write_object(out, r, kPositionKeyFields); }
void write_json(std::string& out, const Position& r) { write_object(out, r, kPositionFields); }
void write_json(std::string& out, const Account& r) { write_object(out, r, kAccountFields); }
void write_json(std::string& out, const AccountMetrics& r) { write_object(out, r, kAccountMetricsFields); }
void write_json(std::string& out, const Instrument& r) { write_object(out, r, kInstrumentFields); }
void write_json(std::string& out, const PriceQuote& r) { write_object(out, r, kPriceQuoteFields); }
// Appends a quoted JSON string rather than an object, which lets the status stand as a plain field
// value inside a request.
void write_json(std::string& out, ShortLocateStatus status) { append_json_string(out, status_word(status)); }
void write_json(std::string& out, const ShortLocateQuote& r) {
  write_object(out, r, kShortLocateQuoteFields);
}
void write_json(std::string& out, const ShortLocateRequest& r) {
  write_object(out, r, kShortLocateRequestFields);
}

void append_diag(std::string& out, const OrderLeg& r) { diag_object(out, "OrderLeg", r, kOrderLegFields); }
void append_diag(std::string& out, const Order& r) { diag_object(out, "Order", r, kOrderFields); }
// With identifier "7" and no code this gives PositionKey { instrument_id: Some("7"),
// position_code: None }. Inside a Position the same text appears within a further Some( ).
void append_diag(std::string& out, const PositionKey& r) {
  diag_object(out, "PositionKey", r, kPositionKeyFields);
}
void append_diag(std::string& out, const Position& r) { diag_object(out, "Position", r, kPositionFields); }
void append_diag(std::string& out, const Account& r) { diag_object(out, "Account", r, kAccountFields); }
void append_diag(std::string& out, const AccountMetrics& r) {
  diag_object(out, "AccountMetrics", r, kAccountMetricsFields);
}
void append_diag(std::string& out, const Instrument& r) {
  diag_object(out, "Instrument", r, kInstrumentFields);
}
void append_diag(std::string& out, const PriceQuote& r) {
  diag_object(out, "PriceQuote", r, kPriceQuoteFields);
}
// Appended without quotes, unlike text fields, so it reads as a bare name such as Quoted.
void append_diag(std::string& out, ShortLocateStatus status) { out.append(status_name(status)); }
void append_diag(std::string& out, const ShortLocateQuote& r) {
  diag_object(out, "ShortLocateQuote", r, kShortLocateQuoteFields);
}
void append_diag(std::string& out, const ShortLocateRequest& r) {
  diag_object(out, "ShortLocateRequest", r, kShortLocateRequestFields);
}

}  // namespace larkspan_core
