/*
 * Pins down the request encoders by comparing their output with literal expectations. The short
 * requests are compared byte for byte, the longer ones after fields_of has turned the payload into
 * a list of fields. Since the layouts depend on the server version handed to the encoder, many
 * tests sit on both sides of a version at which a field joins or goes. Order tests start from
 * limit_order() and change one thing at a time. Encoders that can refuse return a result, whose
 * error code separates a server too old from an unusable argument.
 */
#include "ibkr/tws/requests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_tws.h"

namespace larkspan_core::ibkr::tws {
namespace {

using namespace std::string_literals;
using larkspan_testing::Fields;

using larkspan_testing::fields_of;

// A valid order that the order tests share. Each call returns a new object, so a test may alter
// its copy without touching another's. Its values also appear as text in the expected fields, so
// changing one here means changing those too.
StockOrder limit_order() {
  StockOrder o;
  o.symbol = "AAPL";
  o.action = Action::Sell;
  o.quantity = 10;
  o.type = OrderType::Limit;
  o.limit_price = 150.25;
  o.tif = TimeInForce::Gtc;
  o.account = "DU111";
  return o;
}

TEST(SmallRequestsTest, PayloadsAreByteExact) {
  // An octal escape takes at most three digits, so \0002 is a NUL followed by the character 2. The
  // s suffix keeps the embedded NULs; a plain literal would be cut at the first one. The last two
  // NULs are the end of 2001 and an empty field.
  EXPECT_EQ(encode_start_api(2001), "71\0002\0002001\000\000"s);
  EXPECT_EQ(encode_req_managed_accounts(), "17\0001\000"s);
  EXPECT_EQ(encode_req_positions(), "61\0001\000"s);
  EXPECT_EQ(encode_cancel_positions(), "64\0001\000"s);
  EXPECT_EQ(encode_req_all_open_orders(), "16\0001\000"s);
  EXPECT_EQ(encode_req_account_summary(5, "All", "NetLiquidation,$LEDGER:ALL").value(),
            "62\0001\0005\000All\000NetLiquidation,$LEDGER:ALL\000"s);
  EXPECT_EQ(encode_cancel_account_summary(5), "63\0001\0005\000"s);
  EXPECT_EQ(encode_req_pnl(200, 17, "DU123", "").value(), "92\00017\000DU123\000\000"s);
  EXPECT_EQ(encode_cancel_pnl(17), "93\00017\000"s);
  EXPECT_EQ(encode_req_matching_symbols(200, 3, "AAP").value(), "81\0003\000AAP\000"s);
}

TEST(SmallRequestsTest, RequestsNewerThanTheServerAreRefused) {
  // 126 is one below the first version accepted, and 127 further down must pass, which fixes the
  // limit exactly. The search request is tried the same way at 107 and 108.
  auto pnl = encode_req_pnl(126, 1, "DU1", "");
  ASSERT_FALSE(pnl);
  EXPECT_EQ(pnl.error().code(), TwsErrorCode::Unsupported);
  EXPECT_EQ(pnl.error().text(),
            "TWS server version 126 does not support profit and loss requests (needs 127)");
  EXPECT_TRUE(encode_req_pnl(127, 1, "DU1", ""));
  auto search = encode_req_matching_symbols(107, 1, "A");
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().code(), TwsErrorCode::Unsupported);
  EXPECT_TRUE(encode_req_matching_symbols(108, 1, "A"));
}

TEST(ContractDetailsRequestTest, IssuerIdJoinsFrom176) {
  Fields want = {"9", "8", "4", "0", "MSFT", "STK", "", "", "", "", "SMART", "", "USD", "", "", "0", "", ""};
  EXPECT_EQ(fields_of(encode_req_contract_details(175, 4, "MSFT").value()), want);
  // From 176 the request ends in one more empty field, 19 instead of 18; the fields before it stay
  // put.
  want.push_back("");
  EXPECT_EQ(fields_of(encode_req_contract_details(176, 4, "MSFT").value()), want);
}

// Versions come in pairs around each change: 168/169, 186/187, 189/190 and 191/192. The layout
// does not simply grow: the fields added at 187 are gone at 190, and at 192 the "1" after the
// message id goes while 2147483647 returns.
TEST(CancelOrderTest, LayoutFollowsTheServerVersion) {
  struct Row {
    int sv;
    Fields fields;
  } rows[] = {
      {100, {"4", "1", "42"}},
      {168, {"4", "1", "42"}},
      {169, {"4", "1", "42", ""}},
      {186, {"4", "1", "42", ""}},
      {187, {"4", "1", "42", "", "", "", "2147483647"}},
      {189, {"4", "1", "42", "", "", "", "2147483647"}},
      {190, {"4", "1", "42", ""}},
      {191, {"4", "1", "42", ""}},
      {192, {"4", "42", "", "", "2147483647"}},
      {200, {"4", "42", "", "", "2147483647"}},
  };
  for (const auto& r : rows) EXPECT_EQ(fields_of(encode_cancel_order(r.sv, 42)), r.fields) << "sv " << r.sv;
}

TEST(PlaceOrderTest, FieldCountFollowsEveryServerVersion) {
  // {first server version of a range, field count} for the simple stock order.
  const std::vector<std::pair<int, std::size_t>> ranges = {
      {100, 90},  {102, 98},  {103, 99},  {105, 100}, {106, 102}, {111, 103}, {138, 105}, {139, 107},
      {141, 108}, {148, 109}, {151, 110}, {158, 111}, {160, 112}, {162, 113}, {166, 114}, {169, 115},
      {177, 114}, {183, 115}, {184, 116}, {187, 118}, {189, 119}, {190, 117}, {192, 118}, {199, 119}};
  // Differs from the limit order in type alone. Both must give the same count, because a price
  // that is not sent still takes up an empty field.
  StockOrder market = limit_order();
  market.type = OrderType::Market;
  for (int sv = 100; sv <= 200; ++sv) {
    std::size_t want = 0;
    // The last range that starts at or below sv wins, so the list must stay in ascending order.
    // For sv 140 that is {139, 107}, giving 107. Counts can also fall, as from 115 to 114 at 177,
    // so the largest match would be wrong.
    for (const auto& [from, count] : ranges)
      if (sv >= from) want = count;
    EXPECT_EQ(fields_of(encode_place_order(sv, 7, limit_order()).value()).size(), want) << "LMT, sv " << sv;
    EXPECT_EQ(fields_of(encode_place_order(sv, 7, market).value()).size(), want) << "MKT, sv " << sv;
  }
}

TEST(PlaceOrderTest, LimitOrderAtServerVersion200) {
  // The largest finite double, compared as text: the exponent must be written E308, without a plus
  // sign.
  const std::string max = "1.7976931348623157E308";
  // Holds 119 fields, the count the range table gives from 199 on. Position matters as much as
  // value, since empty fields keep the later ones in place.
  Fields
      want = {"3",   "7",     "0",  "AAPL", "STK", "",     "",   "",    "",       "SMART",      "",
              "USD", "",      "",   "",     "",    "SELL", "10", "LMT", "150.25", "",           "GTC",
              "",    "DU111", "",   "0",    "",    "1",    "0",  "0",   "0",      "0",          "0",
              "0",   "0",                                       // block .. hidden
              "",    "0",     "",   "",     "",    "",     "",  // sharesAllocation .. faPercentage
              "",                                               // modelCode
              "0",   "",      "-1", "0",    "",    "",     "0",  "",    "",  // shortSaleSlot .. percentOffset
              "0",   "0",     "",   "0",    "",    "",     "",   "",    "",  // eTradeOnly .. stockRangeUpper
              "0",   "",      "",   "",     "",    "0",    "",   "",    "",  // override .. trailingPercent
              "",    "",      "",   "",     "",    "",     "",               // scale .. hedgeType
              "0",   "",      "",   "0",    "0",   "",     "",   "0",   "",       "0",          "0",
              "0",                                                     // optOut .. randomizePrice
              "0",   "",      max,  max,    max,   max,    max,  "0",  // conditions .. adjustableTrailingUnit
              "",    "",      "",   "",     "",    "",     "",   "",    "0",      "0",          "0",
              "",    "",      "",   "0",    "",    "",     "",   "0",   "0",      "2147483647", "0"};
  EXPECT_EQ(fields_of(encode_place_order(200, 7, limit_order()).value()), want);
}

TEST(PlaceOrderTest, OldServersGetTheVersionFieldAndFaProfile) {
  // The version field moves the order id from index 1 to 2 and the quantity from 17 to 18,
  // compared with the layout at 200.
  Fields f = fields_of(encode_place_order(100, 7, limit_order()).value());
  EXPECT_EQ(f[1], "45");   // version, dropped from 145
  EXPECT_EQ(f[2], "7");    // order id
  EXPECT_EQ(f[18], "10");  // quantity
  EXPECT_EQ(f[20], "150.25");
  // faProfile (dropped from 177) is there and modelCode (from 103) is not, so
  // exemptCode sits one further than at 200.
  EXPECT_EQ(f[46], "-1");
}

TEST(PlaceOrderTest, MarketOrderSendsNoLimitPrice) {
  StockOrder o = limit_order();
  o.type = OrderType::Market;  // the limit price stays set
  Fields f = fields_of(encode_place_order(200, 7, o).value());
  EXPECT_EQ(f[18], "MKT");
  // The field must be present but empty: leaving it out would shift all that follows, and sending
  // 150.25 would put a limit price on a market order.
  EXPECT_EQ(f[19], "");
}

TEST(PlaceOrderTest, QuantitiesAreDecimalTextFractionalFrom101) {
  StockOrder o = limit_order();
  o.quantity = 0.5;
  EXPECT_EQ(fields_of(encode_place_order(101, 7, o).value())[18], "0.5");
  auto old = encode_place_order(100, 7, o);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code(), TwsErrorCode::Unsupported);
  // The refusal at 100 depends on the value, not on the type: a whole double is accepted and
  // written as 250, without a decimal point.
  o.quantity = 250;
  EXPECT_EQ(fields_of(encode_place_order(100, 7, o).value())[18], "250");
}

TEST(PlaceOrderTest, OrdersThatCannotBeSentAreRefused) {
  // Applies one change to a fresh valid order, so each entry below has a single reason to be
  // refused.
  auto with = [](auto change) {
    StockOrder o = limit_order();
    change(o);
    return o;
  };
  // Fields end at a NUL, so the symbol with one inside would read as two fields and shift the
  // rest. Its s suffix matters: without it the symbol would be plain AAPL, which is valid.
  const StockOrder bad[] = {
      with([](StockOrder& o) { o.limit_price.reset(); }),
      with([](StockOrder& o) { o.limit_price = NAN; }),
      with([](StockOrder& o) { o.quantity = 0; }),
      with([](StockOrder& o) { o.quantity = -5; }),
      with([](StockOrder& o) { o.quantity = INFINITY; }),
      with([](StockOrder& o) { o.action = Action::ShortSale; }),
      with([](StockOrder& o) { o.symbol = "AAPL\0SELL"s; }),
      with([](StockOrder& o) { o.account = "DU1\n\x01"; }),
  };
  for (const auto& o : bad) {
    auto r = encode_place_order(200, 7, o);
    // Stops the test here if an order was accepted, since the next line reads an error that would
    // not exist.
    ASSERT_FALSE(r) << o.symbol;
    // Version 200 is recent enough for these orders, so the code must blame the argument, not the
    // server as with 0.5 shares at 100.
    EXPECT_EQ(r.error().code(), TwsErrorCode::InvalidArgument);
  }
}

}  // namespace
}  // namespace larkspan_core::ibkr::tws
