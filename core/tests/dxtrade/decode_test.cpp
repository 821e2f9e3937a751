/*
 * Checks how a message type, its JSON body and the envelope's account id become a typed
 * DxTradeMessage or nothing. Each test is a table whose rows give those inputs, the message wanted
 * and the debug lines wanted, and the rows go through check one by one. std::nullopt means no
 * message: with an empty line list the input is passed over in silence, while a body that cannot
 * be read leaves a "Failed to parse" line. For orders, the expected values start from read_orders
 * and add the fields that decoding fills in.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dxtrade/messages.h"
#include "test_support.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using Msg = DxTradeMessage;
using namespace testing_support;

// Takes json rather than a string because an id on the wire may be a number or null, as in the 42
// and null rows below, and is compared here before any conversion to text.
DxTradeAccount wire_account(json id) { return DxTradeAccount{std::move(id), {}, {}, {}, {}, {}}; }

TEST(DecodeDispatch, TypesAreMatchedExactly) {
  // A lower-case name, a trailing space or an empty name is a miss, and a miss gives no line
  // either, unlike a known type with a bad body.
  const Row rows[] = {
      {"orders", "[]", std::nullopt, {}},
      {"ORDERS ", "[]", std::nullopt, {}},
      {"NEWS", R"({"x":1})", std::nullopt, {}},
      {"", "null", std::nullopt, {}},
  };
  for (const auto& r : rows) check(r);
}

TEST(DecodeAccounts, ReadsCurrentAndAvailableAccounts) {
  // Rows that list this prefix alone leave the reason open; the others append the reason and so
  // pin its wording too.
  const char* fail = "[ws] Failed to parse ACCOUNTS body: ";
  DxTradeAccount full{"A1", "CODE", true, "CASH", std::vector<std::string>{"STOCK"}, "USD"};
  // Bodies and accounts may be objects or positional arrays: in [["A1","C"],[["B2"]]] the current
  // account comes first, then the available ones, and fields left off the end stay empty. A null
  // id is accepted but a missing one is not, and an absent availableAccounts is accepted but a
  // null one is not. A repeated currentAccount keeps the last value, here "Y". An account has six
  // fields, so an array of seven is refused.
  const Row rows[] = {
      {"ACCOUNTS", R"({"availableAccounts":[]})", Msg::Accounts{}, {}},
      {"ACCOUNTS", "{}", Msg::Accounts{}, {}},
      {"ACCOUNTS", "[null]", Msg::Accounts{}, {}},
      {"ACCOUNTS",
       R"({"currentAccount":{"id":"A1","accountCode":"CODE","paperMoney":true,"cashType":"CASH",)"
       R"("tradeAssetTypes":["STOCK"],"currency":"USD","other":{"x":1}},"availableAccounts":[{"id":42},{"id":null}]})",
       Msg::Accounts{full, {wire_account(42), wire_account(nullptr)}},
       {}},
      {"ACCOUNTS", R"({"currentAccount":{"id":"X"},"currentAccount":{"id":"Y"}})",
       Msg::Accounts{wire_account("Y"), {}}, {}},
      {"ACCOUNTS", R"([["A1","C"],[["B2"]]])",
       Msg::Accounts{DxTradeAccount{"A1", "C", {}, {}, {}, {}}, {wire_account("B2")}}, {}},
      {"ACCOUNTS", R"({"availableAccounts":[{"id":"A","tradeAssetTypes":[]}]})",
       Msg::Accounts{{}, {DxTradeAccount{"A", {}, {}, {}, std::vector<std::string>{}, {}}}}, {}},
      // Unreadable bodies.
      {"ACCOUNTS", R"({"availableAccounts":null})", std::nullopt, {fail}},
      {"ACCOUNTS", "null", std::nullopt, {fail}},
      {"ACCOUNTS", "[]", std::nullopt, {std::string(fail) + "invalid length 0, expected struct AccountsBody with 2 elements"}},
      {"ACCOUNTS", R"({"availableAccounts":[{"accountCode":"C"}]})", std::nullopt,
       {std::string(fail) + "missing field `id`"}},
      {"ACCOUNTS", R"({"currentAccount":{"id":"A","paperMoney":"true"}})", std::nullopt,
       {std::string(fail) + R"(invalid type: string "true", expected a boolean)"}},
      {"ACCOUNTS", R"({"availableAccounts":[{"id":"A","tradeAssetTypes":["S",1]}]})", std::nullopt, {fail}},
      {"ACCOUNTS", R"({"availableAccounts":[["A",null,null,null,null,null,null]]})", std::nullopt,
       {std::string(fail) + "invalid length 7, expected fewer elements in array"}},
      {"ACCOUNTS", R"({"availableAccounts":["A"]})", std::nullopt, {fail}},
      {"ACCOUNTS", R"([null,[],1])", std::nullopt, {fail}},
  };
  for (const auto& r : rows) check(r);
}

// This type yields a message even from an unusable body: a numeric id, a null body or an array
// gives an empty id, never a failure. The envelope's own id, "ENV" in the third row, is not used
// as a substitute.
TEST(DecodeAccountSwitched, TakesOnlyAStringAccountIdOfTheBody) {
  const Row rows[] = {
      {"ACCOUNT_SWITCHED", R"({"accountId":"123"})", Msg::AccountSwitched{"123"}, {"[ws] ACCOUNT_SWITCHED to 123"}},
      {"ACCOUNT_SWITCHED", R"({"accountId":123})", Msg::AccountSwitched{""}, {"[ws] ACCOUNT_SWITCHED to "}},
      {"ACCOUNT_SWITCHED", "null", Msg::AccountSwitched{""}, {"[ws] ACCOUNT_SWITCHED to "}, R"("ENV")"},
      {"ACCOUNT_SWITCHED", R"(["123"])", Msg::AccountSwitched{""}, {"[ws] ACCOUNT_SWITCHED to "}},
  };
  for (const auto& r : rows) check(r);
}

TEST(DecodeAccountMetrics, NeedsAllMetrics) {
  // Only these two metrics are set, so the unknown key in the first row must be ignored and the
  // metrics the server left out must stay empty. The whole number 100 is read as 100.0.
  AccountMetrics some;
  some.equity = 100.0;
  some.open_pl = -2.5;
  // The account id comes from the envelope as text: "ABC" loses its quotes, 12345 and true are
  // written out, and a missing id becomes an empty string. A missing or null allMetrics is dropped
  // without a line, whereas one of the wrong type is reported.
  const Row rows[] = {
      {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":100,"openPl":-2.5,"unknown":"x"}})",
       Msg::AccountMetrics{"12345", some}, {}, "12345"},
      {"ACCOUNT_METRICS", R"({"allMetrics":{}})", Msg::AccountMetrics{"ABC", {}}, {}, R"("ABC")"},
      {"ACCOUNT_METRICS", R"([{}])", Msg::AccountMetrics{"true", {}}, {}, "true"},
      {"ACCOUNT_METRICS", R"({"allMetrics":{}})", Msg::AccountMetrics{"", {}}, {}},
      {"ACCOUNT_METRICS", "{}", std::nullopt, {}},
      {"ACCOUNT_METRICS", R"({"allMetrics":null})", std::nullopt, {}},
      {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":"NaN"}})", std::nullopt,
       {"[ws] Failed to parse ACCOUNT_METRICS body: invalid type: string \"NaN\", expected f64"}},
      {"ACCOUNT_METRICS", R"("x")", std::nullopt,
       {"[ws] Failed to parse ACCOUNT_METRICS body: invalid type: string \"x\", expected struct AccountMetricsBody"}},
  };
  for (const auto& r : rows) check(r);
}

// Reads one order through read_orders, giving its state before decoding fills anything in.
// Comparing against it shows exactly which fields decoding adds. A failed read is recorded by
// EXPECT_TRUE and a default Order is returned, so the optional is not dereferenced when empty.
Order order_of(std::string_view text) {
  auto orders = read_orders(json::array({json::parse(text)}));
  EXPECT_TRUE(orders.has_value());
  return orders ? orders->front() : Order{};
}

// Decoding fills gaps and leaves values the server sent alone. A missing side follows the sign of
// the quantity: -5 gives SELL, 0 and -0.0 give BUY, and no quantity gives no side. A missing
// account is taken from the envelope. An order that says BUY with quantity -5 and account OWN
// stays as it is.
TEST(DecodeOrders, FillsInWhatTheServerLeavesOut) {
  const char* raw = "[ws] ORDERS raw body: ";
  // Builds an expected order from the read text plus the listed changes, so each lambda names the
  // fields that decoding is to fill for that row.
  auto with = [](std::string_view text, auto&& change) {
    Order o = order_of(text);
    change(o);
    return o;
  };
  // The instrument comes from the first key of the instruments object. The json type keeps keys
  // sorted, so {"MSFT":1,"AAPL":2} gives AAPL, while an empty object or an array gives nothing. An
  // instrument already present wins over the map. The raw body line comes first even when the
  // parse then fails, and one bad element refuses the whole list.
  const Row rows[] = {
      {"ORDERS", "[]", Msg::Orders{"A1", {}}, {std::string(raw) + "[]"}, R"("A1")"},
      {"ORDERS", R"([{"quantity":-5}])",
       Msg::Orders{"A1", {with(R"({"quantity":-5})", [](Order& o) { o.account = "A1", o.side = "SELL"; })}},
       {raw}, R"("A1")"},
      {"ORDERS", R"([{"quantity":0},{"quantity":-0.0},{}])",
       Msg::Orders{"", {with(R"({"quantity":0})", [](Order& o) { o.side = "BUY"; }),
                        with(R"({"quantity":-0.0})", [](Order& o) { o.side = "BUY"; }), Order{}}},
       {raw}},
      {"ORDERS", R"([{"side":"BUY","quantity":-5,"account":"OWN"}])",
       Msg::Orders{"A1", {order_of(R"({"side":"BUY","quantity":-5,"account":"OWN"})")}}, {raw}, R"("A1")"},
      {"ORDERS", R"([{"instruments":{"MSFT":1,"AAPL":2}},{"instruments":{}},{"instruments":["X"]}])",
       Msg::Orders{"", {with(R"({"instruments":{"MSFT":1,"AAPL":2}})", [](Order& o) { o.instrument = "AAPL"; }),
                        order_of(R"({"instruments":{}})"), order_of(R"({"instruments":["X"]})")}},
       {raw}},
      {"ORDERS", R"([{"instrument":"OWN","instruments":{"AAPL":1},"timeInForce":"DAY"}])",
       Msg::Orders{"", {with(R"({"instrument":"OWN","instruments":{"AAPL":1},"timeInForce":"DAY"})",
                             [](Order& o) { o.tif = "DAY"; })}},
       {raw}},
      {"ORDERS", R"([{"createdTime":0,"lastFillTime":1999,"modifiedTime":5000},{"modifiedTime":-1},{"issueTime":"own"}])",
       Msg::Orders{"7", {with(R"({"createdTime":0,"lastFillTime":1999,"modifiedTime":5000})",
                              [](Order& o) {
                                // The envelope id is the number 7, which reaches each order as the
                                // text "7".
                                o.account = "7";
                                // A createdTime of 0 is a real time, the epoch, and must not be
                                // taken for a missing one.
                                o.issue_time = "1970-01-01T00:00:00Z";
                                // lastFillTime wins over modifiedTime, and milliseconds are cut,
                                // not rounded: 1999 becomes second 1, not 2.
                                o.transaction_time = "1970-01-01T00:00:01Z";
                              }),
                         with(R"({"modifiedTime":-1})",
                              [](Order& o) {
                                o.account = "7";
                                // A negative time gives an empty string here, which the row keeps
                                // apart from a field left untouched.
                                o.transaction_time = "";
                              }),
                         with(R"({"issueTime":"own"})", [](Order& o) { o.account = "7"; })}},
       {raw}, "7"},
      {"ORDERS", R"({"orderId":1})", std::nullopt, {raw, "[ws] Failed to parse ORDERS body: "}},
      {"ORDERS", R"([{"version":3.0}])", std::nullopt, {raw, "[ws] Failed to parse ORDERS body: "}},
      {"ORDERS", R"([{"orderId":1},"x"])", std::nullopt,
       {raw, "[ws] Failed to parse ORDERS body: invalid type: string \"x\", expected struct Order"}},
  };
  for (const auto& r : rows) check(r);
}

// One bad element loses the list: a good position before the "NaN" one is not delivered. POSITIONS
// prints its raw body before parsing, INSTRUMENTS does not.
TEST(DecodePositionsAndInstruments, ReadWholeListsOrNothing) {
  const char* raw = "[ws] POSITIONS raw body: ";
  Position p;
  p.quantity = 10.0;
  p.symbol = "AAPL";
  Instrument i;
  // The wire id is the number 12345, and reading turns it into text.
  i.id = "12345";
  i.symbol = "AAPL";
  const Row rows[] = {
      {"POSITIONS", R"([{"quantity":10,"symbol":"AAPL"}])", Msg::Positions{"A1", {p}}, {raw}, R"("A1")"},
      {"POSITIONS", "[]", Msg::Positions{"", {}}, {std::string(raw) + "[]"}},
      {"POSITIONS", R"([{"quantity":10},{"quantity":"NaN"}])", std::nullopt,
       {raw, "[ws] Failed to parse POSITIONS body: invalid type: string \"NaN\", expected f64"}},
      {"INSTRUMENTS", R"([{"id":12345,"symbol":"AAPL"}])", Msg::Instruments{{i}}, {}},
      {"INSTRUMENTS", "[]", Msg::Instruments{}, {}},
      {"INSTRUMENTS", R"([{"id":1},{"precision":2.5}])", std::nullopt, {"[ws] Failed to parse INSTRUMENTS body: "}},
      {"INSTRUMENTS", "{}", std::nullopt, {"[ws] Failed to parse INSTRUMENTS body: invalid type: map, expected a sequence"}},
  };
  for (const auto& r : rows) check(r);
}

}  // namespace
}  // namespace larkspan_core::dxtrade
