/*
 * Checks the conversions from decoded TWS rows to the program's own orders, accounts, instruments
 * and positions. A test fills in a row, converts it and compares the mapped fields; order tests
 * start from the shared open_row() and change what they are about. A price that TWS left unset
 * must come out as an empty optional and not as a number. Words outside a mapping are handled per
 * field: some pass through, some are upper-cased, some fall back to a default.
 */
#include "ibkr/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace larkspan_core::ibkr::types {
namespace {

// Matching is case-sensitive, and a word without a mapping is upper-cased: "submitted" becomes
// SUBMITTED and not WORKING, and PendingCancel becomes PENDINGCANCEL. An empty status stays empty.
TEST(IbkrConvert, OrderStatusWords) {
  const std::pair<const char*, const char*> rows[] = {
      {"ApiPending", "PENDING"},       {"PendingSubmit", "PENDING"},    {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},        {"Filled", "FILLED"},            {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},   {"Inactive", "REJECTED"},        {"PendingCancel", "PENDINGCANCEL"},
      {"submitted", "SUBMITTED"},      {"", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(normalize_order_status(in), want) << in;
}

// A plain limit order used as the base row. Its status maps to PENDING, so a WORKING or FILLED
// result in a test must have come from a separate status row.
tws::OpenOrder open_row() {
  tws::OpenOrder o;
  o.order_id = 7;
  o.contract.symbol = "AAPL";
  o.action = tws::Action::Buy;
  o.total_quantity = 100;
  o.order_type = "LMT";
  o.limit_price = 150.25;
  o.tif = tws::TimeInForce::Day;
  o.account = "DU111";
  o.status = "PreSubmitted";
  return o;
}

// A null status row means nothing is known about fills, so the average price and both quantities
// stay empty instead of turning into 0.
TEST(IbkrConvert, OpenOrderWithoutStatus) {
  Order o = order_from_ibkr(open_row(), nullptr);
  EXPECT_EQ(o.account, "DU111");
  EXPECT_EQ(o.order_id, "7");
  EXPECT_EQ(o.order_chain_id, "7");
  EXPECT_EQ(o.order_type, "LIMIT");
  EXPECT_EQ(o.instrument, "AAPL");
  EXPECT_EQ(o.status, "PENDING");  // the order state's status
  EXPECT_EQ(o.side, "BUY");
  EXPECT_EQ(o.tif, "DAY");
  EXPECT_EQ(o.time_in_force, "DAY");
  EXPECT_EQ(o.quantity, 100);
  EXPECT_EQ(o.limit_price, 150.25);
  EXPECT_FALSE(o.average_price);
  EXPECT_FALSE(o.filled_quantity);
  EXPECT_FALSE(o.remaining_quantity);
  EXPECT_FALSE(o.order_code);
  EXPECT_FALSE(o.legs);
}

TEST(IbkrConvert, StatusRowOverridesTheOrderState) {
  struct Row {
    const char* status;
    double filled, remaining, avg;
    const char* want_status;
    std::optional<double> want_avg;
  } rows[] = {
      {"Filled", 100, 0, 150.2, "FILLED", 150.2},
      {"Submitted", 0, 100, 0, "WORKING", std::nullopt},  // no fill yet: no average price, filled 0
  };
  // In the second row filled is a real 0 and is kept, while an average price of 0 means there was
  // no fill and is dropped. The two zeros must not be treated alike.
  for (const auto& r : rows) {
    tws::OrderStatus s;
    s.order_id = 7;
    s.status = r.status;
    s.filled = r.filled;
    s.remaining = r.remaining;
    s.average_fill_price = r.avg;
    Order o = order_from_ibkr(open_row(), &s);
    EXPECT_EQ(o.status, r.want_status);
    EXPECT_EQ(o.average_price, r.want_avg) << r.status;
    EXPECT_EQ(o.filled_quantity, r.filled);
    EXPECT_EQ(o.remaining_quantity, r.remaining);
  }
}

TEST(IbkrConvert, OrderFieldMappings) {
  // Unlike status words, an order type that is not recognised passes through unchanged, case and
  // all: "stp lmt" is neither mapped to STOP_LIMIT nor upper-cased.
  const std::pair<const char*, const char*> types[] = {
      {"MKT", "MARKET"}, {"LMT", "LIMIT"}, {"STP", "STOP"}, {"STP LMT", "STOP_LIMIT"},
      {"TRAIL", "TRAIL"}, {"stp lmt", "stp lmt"}};
  for (const auto& [in, want] : types) {
    auto row = open_row();
    row.order_type = in;
    EXPECT_EQ(order_from_ibkr(row, nullptr).order_type, want) << in;
  }
  // Short sales and long sales both come out as SELL; the resulting order does not tell them
  // apart.
  const std::pair<tws::Action, const char*> sides[] = {{tws::Action::Buy, "BUY"},
                                                       {tws::Action::Sell, "SELL"},
                                                       {tws::Action::ShortSale, "SELL"},
                                                       {tws::Action::SellLong, "SELL"}};
  for (const auto& [in, want] : sides) {
    auto row = open_row();
    row.action = in;
    EXPECT_EQ(order_from_ibkr(row, nullptr).side, want);
  }
  using T = tws::TimeInForce;
  // Four values keep their own name and the other four are reported as DAY. The result is written
  // to both tif and time_in_force, which must agree.
  const std::pair<T, const char*> tifs[] = {{T::Day, "DAY"}, {T::Gtc, "GTC"}, {T::Ioc, "IOC"}, {T::Gtd, "GTD"},
                                            {T::Opg, "DAY"}, {T::Fok, "DAY"}, {T::Dtc, "DAY"}, {T::Auc, "DAY"}};
  for (const auto& [in, want] : tifs) {
    auto row = open_row();
    row.tif = in;
    Order o = order_from_ibkr(row, nullptr);
    EXPECT_EQ(o.tif, want);
    EXPECT_EQ(o.time_in_force, want);
  }
  auto row = open_row();
  // A negative order id keeps its sign in both text ids.
  row.order_id = -5;
  row.limit_price.reset();
  row.account = "";
  Order o = order_from_ibkr(row, nullptr);
  EXPECT_EQ(o.order_id, "-5");
  EXPECT_EQ(o.order_chain_id, "-5");
  EXPECT_FALSE(o.limit_price);
  EXPECT_EQ(o.account, "");  // present even when empty
}

TEST(IbkrConvert, AccountsArePaperExactlyWhenTheCodeBeginsWithDU) {
  // "D" is shorter than the prefix, so the check must cope with a code of one letter. The first
  // element names std::pair so that the list's element type can be deduced.
  for (auto [code, paper] : {std::pair{"DU123", true}, {"U123", false}, {"du123", false}, {"D", false}}) {
    Account a = account_from_ibkr(code);
    EXPECT_EQ(a.id, code);
    EXPECT_EQ(a.account_code, code);
    EXPECT_EQ(a.paper_money, paper) << code;
    EXPECT_EQ(a.currency, "USD");
    EXPECT_FALSE(a.cash_type);
    EXPECT_FALSE(a.trade_asset_types);
  }
}

// An unknown code is kept inside Other("..."), quotes included, so it can still be read in the
// result. Matching is case-sensitive, hence "stk" counts as unknown.
TEST(IbkrConvert, SecurityTypeTexts) {
  const std::pair<const char*, const char*> rows[] = {
      {"STK", "Stock"},     {"OPT", "Option"},         {"FUT", "Future"},    {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},    {"WAR", "Warrant"},
      {"BOND", "Bond"},     {"CMDTY", "Commodity"},    {"NEWS", "News"},     {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"}, {"CFD", "CFD"},            {"XYZ", "Other(\"XYZ\")"}, {"stk", "Other(\"stk\")"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(security_type_text(in), want) << in;
}

// The whole text has to be one finite number. A single leading plus is accepted, while a leading
// space, a trailing letter, a thousands separator or a second sign gives no value. The words inf
// and nan are refused too, although strtod would accept them.
TEST(IbkrConvert, DecimalTexts) {
  const std::pair<const char*, std::optional<double>> rows[] = {
      {"100", 100},     {"-2.5", -2.5},          {"+3", 3},           {"1e3", 1000},
      {"", std::nullopt}, {"INDIVIDUAL", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"12a", std::nullopt}, {" 1", std::nullopt},  {"+-1", std::nullopt}, {"1,000", std::nullopt},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(parse_decimal(in), want) << in;
}

TEST(IbkrConvert, ContractDetailsAsInstrument) {
  tws::ContractDetails d;
  d.contract.con_id = 265598;
  d.contract.symbol = "AAPL";
  d.contract.sec_type = "STK";
  d.contract.currency = "USD";
  d.long_name = "APPLE INC";
  d.min_tick = 0.01;
  d.multiplier = "100";
  d.trading_hours = "20250101:0400-20250101:2000;20250102:CLOSED";
  Instrument i = instrument_from_ibkr(d);
  EXPECT_EQ(i.id, "265598");
  EXPECT_EQ(i.symbol, "AAPL");
  EXPECT_EQ(i.description, "APPLE INC");
  EXPECT_EQ(i.instrument_type, "Stock");
  EXPECT_EQ(i.currency, "USD");
  EXPECT_EQ(i.price_increment, 0.01);
  EXPECT_EQ(i.multiplier, 100);
  // The conversion puts a space after each semicolon; the decoded text has none.
  EXPECT_EQ(i.trading_hours, "20250101:0400-20250101:2000; 20250102:CLOSED");
  EXPECT_FALSE(i.additional_fields);  // never an easy-to-borrow flag
  EXPECT_FALSE(i.lot_size);

  // The same details again with a zero tick and empty texts, all of which must come out as absent
  // instead of as 0 or an empty string.
  d.min_tick = 0;
  d.multiplier = "";
  d.trading_hours = "";
  i = instrument_from_ibkr(d);
  EXPECT_FALSE(i.price_increment);
  EXPECT_FALSE(i.multiplier);
  EXPECT_FALSE(i.trading_hours);
}

TEST(IbkrConvert, PositionRow) {
  tws::PositionRow row;
  row.account = "DU1";
  row.contract.con_id = 756;
  row.contract.symbol = "MSFT";
  row.position = -100;
  row.average_cost = 12.5;
  Position p = position_from_ibkr(row);
  EXPECT_EQ(p.uid, "DU1-756");
  EXPECT_EQ(p.account_id, "DU1");
  EXPECT_EQ(p.position_key, (PositionKey{.instrument_id = "756", .position_code = "MSFT"}));
  EXPECT_EQ(p.symbol, "MSFT");
  EXPECT_EQ(p.quantity, -100);
  // The cost is the size of the position without its sign: 100 x 12.5 = 1250 for a short of 100.
  // The sign stays in quantity.
  EXPECT_EQ(p.cost, 1250);
  EXPECT_EQ(p.cost_basis, 12.5);
  EXPECT_FALSE(p.open_cost);
}

// TWS writes the largest double for an unset value. The quantities are chosen because checking
// just the product would not be enough: times 1 it stays finite, times 100 it overflows to
// infinity, and infinity times 0 is NaN. The average itself has to be checked, while the quantity
// is still reported.
TEST(IbkrConvert, PositionRowWithAnUnsetOrOutOfRangeAverageCostHasNoCost) {
  const double unset = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  for (double average : {unset, -unset, inf, -inf}) {
    for (double quantity : {0.0, 1.0, 100.0}) {
      SCOPED_TRACE(testing::Message() << average << " x " << quantity);
      tws::PositionRow row;
      row.account = "DU1";
      row.contract.con_id = 756;
      row.contract.symbol = "MSFT";
      row.position = quantity;
      row.average_cost = average;
      Position p = position_from_ibkr(row);
      EXPECT_FALSE(p.cost);
      EXPECT_FALSE(p.cost_basis);
      EXPECT_EQ(p.quantity, quantity);
    }
  }
}

// The same rule for the other two prices: neither the largest double nor infinity may reach the
// program as a fill price or a price step.
TEST(IbkrConvert, AnUnsetFillPriceOrMinimumTickIsNone) {
  for (double unset : {std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()}) {
    tws::OpenOrder order;
    order.order_id = 1;
    tws::OrderStatus status;
    status.average_fill_price = unset;
    EXPECT_FALSE(order_from_ibkr(order, &status).average_price);
    tws::ContractDetails details;
    details.min_tick = unset;
    EXPECT_FALSE(instrument_from_ibkr(details).price_increment);
  }
}

}  // namespace
}  // namespace larkspan_core::ibkr::types
