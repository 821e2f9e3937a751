/*
 * Turns the TWS client's rows into the records the rest of the core uses. The functions keep no
 * changing state and report no errors: a number TWS left unset, or text that is no number, leaves
 * its optional field empty, while an unknown order type, status or security type is passed on in
 * some readable form. The contract id, written as text, is the instrument id in positions, symbol
 * suggestions and instruments alike, so the three can be matched.
 */
#include "ibkr/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "strfmt.h"

namespace larkspan_core::ibkr::types {

// Only the prefix decides the paper flag: "DU123" is paper, "U123" is not.
Account account_from_ibkr(const std::string& code) {
  Account a;
  a.id = code;
  a.account_code = code;
  a.paper_money = code.starts_with("DU");
  a.currency = "USD";
  return a;
}

namespace {

// A number of TWS's that a record can hold: TWS's unset double (the largest one) or a value
// read past it is none, and written out it would be no number at all.
bool is_set(double v) { return std::isfinite(v) && std::fabs(v) < std::numeric_limits<double>::max(); }

}  // namespace

// The quantity keeps its sign but the cost does not: -3 at an average of 50 gives quantity -3,
// cost 150 and cost basis 50.
Position position_from_ibkr(const tws::PositionRow& row) {
  Position p;
  const std::string con_id = std::to_string(row.contract.con_id);
  p.uid = strfmt("{}-{}", row.account, con_id);
  p.account_id = row.account;
  p.position_key = PositionKey{.instrument_id = con_id, .position_code = row.contract.symbol};
  p.symbol = row.contract.symbol;
  p.quantity = row.position;
  const double cost = std::fabs(row.position) * row.average_cost;
  // Both checks are needed. An unset average times a position of 0 gives a cost of 0, which looks
  // valid, and a finite average times a large position can overflow to infinity.
  if (is_set(row.average_cost) && is_set(cost)) {
    p.cost = cost;
    p.cost_basis = row.average_cost;
  }
  return p;
}

AccountMetrics metrics_from_figures(const std::map<std::string, double>& figures) {
  // A tag missing from the map leaves its field empty, so an unreported figure differs from a
  // reported 0.
  auto figure = [&](const char* tag) -> std::optional<double> {
    auto it = figures.find(tag);
    if (it == figures.end()) return std::nullopt;
    return it->second;
  };
  AccountMetrics m;
  m.available_funds = figure("AvailableFunds");
  m.open_pl = figure("UnrealizedPnL");
  m.equity = figure("EquityWithLoanValue");
  m.initial_margin = figure("InitMarginReq");
  m.maintenance_margin = figure("MaintMarginReq");
  m.net_liquidation = figure("NetLiquidation");
  m.cash_without_loan = figure("TotalCashValue");
  m.stock_buying_power = figure("BuyingPower");
  m.day_closed_pl = figure("RealizedPnL");
  return m;
}

namespace {

std::string order_type_text(const std::string& tws) {
  if (tws == "MKT") return "MARKET";
  if (tws == "LMT") return "LIMIT";
  if (tws == "STP") return "STOP";
  if (tws == "STP LMT") return "STOP_LIMIT";
  // Types without a mapping keep the TWS spelling.
  return tws;
}

std::string tif_word(tws::TimeInForce tif) {
  switch (tif) {
    case tws::TimeInForce::Gtc:
      return "GTC";
    case tws::TimeInForce::Ioc:
      return "IOC";
    case tws::TimeInForce::Gtd:
      return "GTD";
    // Every other time in force is shown as DAY.
    default:
      return "DAY";
  }
}

}  // namespace

// The status may be null: the order's own status text is then used, and the fill fields keep their
// defaults.
Order order_from_ibkr(const tws::OpenOrder& order, const tws::OrderStatus* status) {
  Order o;
  o.account = order.account;
  o.order_id = std::to_string(order.order_id);
  o.order_chain_id = o.order_id;
  o.order_type = order_type_text(order.order_type);
  o.instrument = order.contract.symbol;
  o.status = normalize_order_status(status ? status->status : order.status);
  o.side = order.action == tws::Action::Buy ? "BUY" : "SELL";
  o.tif = tif_word(order.tif);
  o.time_in_force = o.tif;
  o.quantity = order.total_quantity;
  o.limit_price = order.limit_price;
  if (status) {
    // A zero average means there is no fill price to show, so the field stays empty; the
    // quantities below are copied even when 0.
    if (status->average_fill_price > 0 && is_set(status->average_fill_price))
      o.average_price = status->average_fill_price;
    o.filled_quantity = status->filled;
    o.remaining_quantity = status->remaining;
  }
  return o;
}

// Matching is case-sensitive. A status not listed is upper-cased, ASCII letters only, so
// "PendingCancel" becomes "PENDINGCANCEL".
std::string normalize_order_status(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
  if (status == "Submitted") return "WORKING";
  if (status == "Filled") return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
  if (status == "Inactive") return "REJECTED";
  std::string upper(status);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

std::string security_type_text(std::string_view code) {
  // The views point at string literals, so the static table never outlives its text.
  static const std::map<std::string_view, std::string_view> kNames = {
      {"STK", "Stock"},     {"OPT", "Option"},      {"FUT", "Future"},     {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},  {"WAR", "Warrant"},
      {"BOND", "Bond"},     {"CMDTY", "Commodity"}, {"NEWS", "News"},      {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
  };
  if (auto it = kNames.find(code); it != kNames.end()) return std::string(it->second);
  // An unknown code stays visible: XYZ gives Other("XYZ").
  return strfmt("Other(\"{}\")", code);
}

SymbolSuggest suggest_from_ibkr(const tws::SymbolSample& sample) {
  SymbolSuggest s;
  s.id = std::to_string(sample.con_id);
  s.symbol = sample.symbol;
  if (!sample.description.empty()) s.description = sample.description;
  s.instrument_type = security_type_text(sample.sec_type);
  // The reply names only the primary exchange; orders go to SMART.
  s.exchange = "SMART";
  return s;
}

Instrument instrument_from_ibkr(const tws::ContractDetails& details) {
  Instrument i;
  i.id = std::to_string(details.contract.con_id);
  i.symbol = details.contract.symbol;
  // The text protocol carries no contract description: the long name stands in.
  i.description = details.long_name;
  i.instrument_type = security_type_text(details.contract.sec_type);
  i.currency = details.contract.currency;
  // A zero, negative or unset tick leaves the increment empty.
  if (details.min_tick > 0 && is_set(details.min_tick)) i.price_increment = details.min_tick;
  i.multiplier = parse_decimal(details.multiplier);
  std::string hours;
  std::string_view rest = details.trading_hours;
  // Sessions are rejoined with "; " and empty ones skipped: "A;;B;" becomes "A; B".
  while (!rest.empty()) {
    auto cut = rest.find(';');
    std::string_view session = rest.substr(0, cut);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text and the loop would never end.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (session.empty()) continue;
    if (!hours.empty()) hours += "; ";
    hours += session;
  }
  if (!hours.empty()) i.trading_hours = std::move(hours);
  return i;
}

// The whole text must be one finite number: "100" gives 100 and "1e3" gives 1000, while "", "100x"
// and " 5" give none.
std::optional<double> parse_decimal(std::string_view text) {
  // from_chars rejects a leading plus, so it is removed first. The check for a following minus
  // keeps "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use and still reports success, hence the
  // end-pointer test; it also accepts "inf" and "nan", hence the finite test.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace larkspan_core::ibkr::types
