#include "types.h"

#include "json_read.h"
#include "strfmt.h"

namespace larkspan_core {

// ---- Value helpers ---------------------------------------------------------

std::optional<std::string> string_or_number::deserialize(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  return string_or_number_value(*value);
}

void string_or_number::serialize(std::string& out, const std::optional<std::string>& text) { write_json(out, text); }

std::optional<double> nan_as_none::deserialize(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  return nan_as_none_value(*value);
}

void nan_as_none::serialize(std::string& out, const std::optional<double>& number) { write_json(out, number); }

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's
// civil_from_days, in 64-bit arithmetic).
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  std::string digits = strfmt("{}", value);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

}  // namespace

std::string epoch_ms_to_iso(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  if (ms % 1000 < 0) return {};
  std::int64_t days = s / 86400;
  std::int64_t second_of_day = s % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < -262143 || date.year > 262142) return {};

  std::string out;
  if (date.year < 0) {
    out.push_back('-');
  } else if (date.year > 9999) {
    out.push_back('+');
  }
  append_padded(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  out.push_back('T');
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  out.push_back('Z');
  return out;
}

std::string_view status_word(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending: return "PENDING";
    case ShortLocateStatus::Quoted: return "QUOTED";
    case ShortLocateStatus::Accepted: return "ACCEPTED";
    case ShortLocateStatus::Declined: return "DECLINED";
    case ShortLocateStatus::Expired: return "EXPIRED";
    case ShortLocateStatus::Failed: return "FAILED";
  }
  return "FAILED";
}

std::string_view status_name(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
  }
  return "Failed";
}

// ---- Readers ---------------------------------------------------------------

namespace {

constexpr auto kText = read_optional<read_string>;
constexpr auto kInt64 = read_optional<read_int64>;
constexpr auto kInt32 = read_optional<read_int32>;
constexpr auto kDouble = read_optional<read_double>;
constexpr auto kFlag = read_optional<read_bool>;
constexpr auto kValue = read_optional<read_json_value>;
constexpr auto kLenient = read_nan_as_none;
constexpr auto kId = read_string_or_number;

constexpr FieldSpec<OrderLeg> kOrderLegFields[] = {
    field<&OrderLeg::instrument, kText>("instrument"),
    field<&OrderLeg::position_effect, kText>("positionEffect"),
    field<&OrderLeg::price, kLenient>("price"),
    field<&OrderLeg::leg_ratio, kLenient>("legRatio"),
    field<&OrderLeg::quantity, kLenient>("quantity"),
    field<&OrderLeg::filled_quantity, kLenient>("filledQuantity"),
    field<&OrderLeg::remaining_quantity, kLenient>("remainingQuantity"),
    field<&OrderLeg::average_price, kLenient>("averagePrice"),
};

constexpr FieldSpec<Order> kOrderFields[] = {
    field<&Order::account, kText>("account"),
    field<&Order::order_id, kId>("orderId"),
    field<&Order::order_code, kText>("orderCode"),
    field<&Order::version, kInt64>("version"),
    field<&Order::client_order_id, kText>("clientOrderId"),
    field<&Order::action_code, kText>("actionCode"),
    field<&Order::leg_count, kInt64>("legCount"),
    field<&Order::order_type, kText>("type"),
    field<&Order::instrument, kText>("instrument"),
    field<&Order::status, kText>("status"),
    field<&Order::final_status, kFlag>("finalStatus"),
    field<&Order::side, kText>("side"),
    field<&Order::tif, kText>("tif"),
    field<&Order::legs, read_optional<read_list<read_order_leg>>>("legs"),
    field<&Order::issue_time, kText>("issueTime"),
    field<&Order::transaction_time, kText>("transactionTime"),
    field<&Order::order_chain_id, kId>("orderChainId"),
    field<&Order::quantity, kLenient>("quantity"),
    field<&Order::limit_price, kLenient>("limitPrice"),
    field<&Order::average_price, kLenient>("averagePrice"),
    field<&Order::filled_quantity, kLenient>("filledQuantity"),
    field<&Order::remaining_quantity, kLenient>("remainingQuantity"),
    field<&Order::reject_reason, kText>("rejectReason"),
    field<&Order::time_in_force, kText>("timeInForce"),
    field<&Order::instruments, kValue>("instruments"),
    field<&Order::created_time, kInt64>("createdTime"),
    field<&Order::modified_time, kInt64>("modifiedTime"),
    field<&Order::last_fill_time, kInt64>("lastFillTime"),
};

constexpr FieldSpec<PositionKey> kPositionKeyFields[] = {
    field<&PositionKey::instrument_id, kId>("instrumentId"),
    field<&PositionKey::position_code, kText>("positionCode"),
};

constexpr FieldSpec<Position> kPositionFields[] = {
    field<&Position::uid, kText>("uid"),
    field<&Position::account_id, kText>("accountId"),
    field<&Position::position_key, read_optional<read_position_key>>("positionKey"),
    field<&Position::quantity, kDouble>("quantity"),
    field<&Position::cost, kDouble>("cost"),
    field<&Position::cost_basis, kDouble>("costBasis"),
    field<&Position::open_cost, kDouble>("openCost"),
    field<&Position::margin_rate, kDouble>("marginRate"),
    field<&Position::time, kInt64>("time"),
    field<&Position::modified_time, kInt64>("modifiedTime"),
    field<&Position::user_login, kText>("userLogin"),
    field<&Position::take_profit, kValue>("takeProfit"),
    field<&Position::stop_loss, kValue>("stopLoss"),
    field<&Position::symbol, kText>("symbol"),
};

constexpr FieldSpec<AccountMetrics> kAccountMetricsFields[] = {
    field<&AccountMetrics::available_funds, kDouble>("availableFunds"),
    field<&AccountMetrics::open_pl, kDouble>("openPl"),
    field<&AccountMetrics::equity, kDouble>("equity"),
    field<&AccountMetrics::initial_margin, kDouble>("initialMargin"),
    field<&AccountMetrics::maintenance_margin, kDouble>("maintenanceMargin"),
    field<&AccountMetrics::net_liquidation, kDouble>("netLiquidation"),
    field<&AccountMetrics::cash_without_loan, kDouble>("cashWithoutLoan"),
    field<&AccountMetrics::stock_buying_power, kDouble>("stockBuyingPower"),
    field<&AccountMetrics::settled_funds, kDouble>("settledFunds"),
    field<&AccountMetrics::day_closed_pl, kDouble>("dayClosedPl"),
    field<&AccountMetrics::day_net_pl, kDouble>("dayNetPl"),
    field<&AccountMetrics::day_open_pl, kDouble>("dayOpenPl"),
};

constexpr FieldSpec<Instrument> kInstrumentFields[] = {
    field<&Instrument::id, kId>("id"),
    field<&Instrument::symbol, kText>("symbol"),
    field<&Instrument::description, kText>("description"),
    field<&Instrument::instrument_type, kText>("type"),
    field<&Instrument::subtype, kText>("subtype"),
    field<&Instrument::currency, kText>("currency"),
    field<&Instrument::currency_precision, kInt32>("currencyPrecision"),
    field<&Instrument::precision, kInt32>("precision"),
    field<&Instrument::pips_size, kDouble>("pipsSize"),
    field<&Instrument::quantity_increment, kDouble>("quantityIncrement"),
    field<&Instrument::quantity_precision, kInt32>("quantityPrecision"),
    field<&Instrument::price_increment, kDouble>("priceIncrement"),
    field<&Instrument::lot_size, kDouble>("lotSize"),
    field<&Instrument::multiplier, kDouble>("multiplier"),
    field<&Instrument::open, kFlag>("open"),
    field<&Instrument::trading_hours, kText>("tradingHours"),
    field<&Instrument::additional_fields, read_optional<read_string_map>>("additionalFields"),
};

}  // namespace

Result<OrderLeg> read_order_leg(const JsonIn& in) {
  return read_record<OrderLeg>(in, "OrderLeg", kOrderLegFields);
}
Result<Order> read_order(const JsonIn& in) { return read_record<Order>(in, "Order", kOrderFields); }
Result<PositionKey> read_position_key(const JsonIn& in) {
  return read_record<PositionKey>(in, "PositionKey", kPositionKeyFields);
}
Result<Position> read_position(const JsonIn& in) { return read_record<Position>(in, "Position", kPositionFields); }
Result<AccountMetrics> read_account_metrics(const JsonIn& in) {
  return read_record<AccountMetrics>(in, "AccountMetrics", kAccountMetricsFields);
}
Result<Instrument> read_instrument(const JsonIn& in) {
  return read_record<Instrument>(in, "Instrument", kInstrumentFields);
}

Result<std::vector<Order>> read_orders(const nlohmann::json& value) { return read_list<read_order>(JsonIn(value)); }
Result<std::vector<Position>> read_positions(const nlohmann::json& value) {
  return read_list<read_position>(JsonIn(value));
}
Result<std::vector<Instrument>> read_instruments(const nlohmann::json& value) {
  return read_list<read_instrument>(JsonIn(value));
}
Result<std::optional<AccountMetrics>> read_optional_account_metrics(const nlohmann::json& value) {
  return read_optional<read_account_metrics>(JsonIn(value));
}

Result<Instrument> read_instrument_text(std::string_view text) {
  auto doc = JsonText::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  return read_instrument(doc->root());
}

// ---- Writers ---------------------------------------------------------------

void write_json(std::string& out, const OrderLeg& leg) {
  JsonObjectWriter(out)
      .field("instrument", leg.instrument)
      .field("positionEffect", leg.position_effect)
      .field("price", leg.price)
      .field("legRatio", leg.leg_ratio)
      .field("quantity", leg.quantity)
      .field("filledQuantity", leg.filled_quantity)
      .field("remainingQuantity", leg.remaining_quantity)
      .field("averagePrice", leg.average_price)
      .close();
}

void write_json(std::string& out, const Order& o) {
  JsonObjectWriter(out)
      .field("account", o.account)
      .field("orderId", o.order_id)
      .field("orderCode", o.order_code)
      .field("version", o.version)
      .field("clientOrderId", o.client_order_id)
      .field("actionCode", o.action_code)
      .field("legCount", o.leg_count)
      .field("type", o.order_type)
      .field("instrument", o.instrument)
      .field("status", o.status)
      .field("finalStatus", o.final_status)
      .field("side", o.side)
      .field("tif", o.tif)
      .field("legs", o.legs)
      .field("issueTime", o.issue_time)
      .field("transactionTime", o.transaction_time)
      .field("orderChainId", o.order_chain_id)
      .field("quantity", o.quantity)
      .field("limitPrice", o.limit_price)
      .field("averagePrice", o.average_price)
      .field("filledQuantity", o.filled_quantity)
      .field("remainingQuantity", o.remaining_quantity)
      .field("rejectReason", o.reject_reason)
      .field("timeInForce", o.time_in_force)
      .close();
}

void write_json(std::string& out, const PositionKey& key) {
  JsonObjectWriter(out).field("instrumentId", key.instrument_id).field("positionCode", key.position_code).close();
}

void write_json(std::string& out, const Position& p) {
  JsonObjectWriter(out)
      .field("uid", p.uid)
      .field("accountId", p.account_id)
      .field("positionKey", p.position_key)
      .field("quantity", p.quantity)
      .field("cost", p.cost)
      .field("costBasis", p.cost_basis)
      .field("openCost", p.open_cost)
      .field("marginRate", p.margin_rate)
      .field("time", p.time)
      .field("modifiedTime", p.modified_time)
      .field("userLogin", p.user_login)
      .field("takeProfit", p.take_profit)
      .field("stopLoss", p.stop_loss)
      .field("symbol", p.symbol)
      .close();
}

void write_json(std::string& out, const Account& a) {
  JsonObjectWriter(out)
      .field("id", a.id)
      .field("accountCode", a.account_code)
      .field("paperMoney", a.paper_money)
      .field("cashType", a.cash_type)
      .field("tradeAssetTypes", a.trade_asset_types)
      .field("currency", a.currency)
      .close();
}

void write_json(std::string& out, const AccountMetrics& m) {
  JsonObjectWriter(out)
      .field("availableFunds", m.available_funds)
      .field("openPl", m.open_pl)
      .field("equity", m.equity)
      .field("initialMargin", m.initial_margin)
      .field("maintenanceMargin", m.maintenance_margin)
      .field("netLiquidation", m.net_liquidation)
      .field("cashWithoutLoan", m.cash_without_loan)
      .field("stockBuyingPower", m.stock_buying_power)
      .field("settledFunds", m.settled_funds)
      .field("dayClosedPl", m.day_closed_pl)
      .field("dayNetPl", m.day_net_pl)
      .field("dayOpenPl", m.day_open_pl)
      .close();
}

void write_json(std::string& out, const Instrument& i) {
  JsonObjectWriter(out)
      .field("id", i.id)
      .field("symbol", i.symbol)
      .field("description", i.description)
      .field("type", i.instrument_type)
      .field("subtype", i.subtype)
      .field("currency", i.currency)
      .field("currencyPrecision", i.currency_precision)
      .field("precision", i.precision)
      .field("pipsSize", i.pips_size)
      .field("quantityIncrement", i.quantity_increment)
      .field("quantityPrecision", i.quantity_precision)
      .field("priceIncrement", i.price_increment)
      .field("lotSize", i.lot_size)
      .field("multiplier", i.multiplier)
      .field("open", i.open)
      .field("tradingHours", i.trading_hours)
      .field("additionalFields", i.additional_fields)
      .close();
}

void write_json(std::string& out, const PriceQuote& q) {
  JsonObjectWriter(out)
      .field("symbol", q.symbol)
      .field("bid", q.bid)
      .field("ask", q.ask)
      .field("last", q.last)
      .field("timestamp", q.timestamp)
      .close();
}

void write_json(std::string& out, ShortLocateStatus status) { append_json_string(out, status_word(status)); }

void write_json(std::string& out, const ShortLocateQuote& q) {
  JsonObjectWriter(out)
      .field("availableQuantity", q.available_quantity)
      .field("ratePerShare", q.rate_per_share)
      .field("totalCost", q.total_cost)
      .field("expiresAt", q.expires_at)
      .close();
}

void write_json(std::string& out, const ShortLocateRequest& r) {
  JsonObjectWriter(out)
      .field("id", r.id)
      .field("symbol", r.symbol)
      .field("requestedQuantity", r.requested_quantity)
      .field("destination", r.destination)
      .field("status", r.status)
      .field("quote", r.quote)
      .field("createdAt", r.created_at)
      .close();
}

}  // namespace larkspan_core
