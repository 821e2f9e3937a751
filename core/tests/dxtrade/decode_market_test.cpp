/*
 * Checks how market, short locate, routing, settings and order rejection messages are decoded.
 * Most tests are tables: a row gives the message type, its body as JSON text, the expected message
 * or nullopt, the expected stderr lines and, in some rows, the account of the envelope. The shared
 * check() handles each row. The two status tests instead call decode_text() themselves and look
 * only at the mapped status. Across the tables a body with one wrongly typed field is refused
 * whole, while many missing fields get defaults.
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
using St = ShortLocateStatus;

// The clock text that short locate requests carry as creation time when the body gives none.
const std::string kNow(kFixedNowText);

// The arguments run bid, ask, last, time, and an empty one means that the message did not carry
// the value.
PriceQuote quote(std::string symbol, std::optional<double> bid, std::optional<double> ask, std::optional<double> last,
                 std::optional<std::int64_t> ts) {
  return PriceQuote{std::move(symbol), bid, ask, last, ts};
}

// A quote's markPrice becomes the last price and its date the time. Unknown fields are ignored and
// an element without a symbol is dropped, but an element of the wrong kind, such as 7, refuses the
// whole body. An element may also be an array read by position: ["IBM",1,null,3] gives bid 1, no
// ask and last 3. Five positions exist, so six values are too many.
TEST(DecodeQuotes, QuoteTradeAndSummaryBodies) {
  // Fields that do not reach the result are still checked for type. A trade's volume must be a
  // whole number in the signed 64-bit range: 10.5 fails, and so does 9223372036854775808, one more
  // than the largest value. A valid SUMMARY decodes to an empty message, yet a text in dayHigh
  // refuses it.
  const Row rows[] = {
      {"QUOTE", R"([{"symbol":"AAPL","bid":1.5,"ask":2,"markPrice":1.75,"date":1700000000000,"x":[1]},{"bid":3}])",
       Msg::Quotes{{quote("AAPL", 1.5, 2.0, 1.75, 1700000000000)}}, {}},
      {"QUOTE", R"([{"symbol":"MSFT"},["IBM",1,null,3]])",
       Msg::Quotes{{quote("MSFT", {}, {}, {}, {}), quote("IBM", 1.0, {}, 3.0, {})}}, {}},
      {"QUOTE", "[]", Msg::Quotes{}, {}},
      {"QUOTE", R"({"symbol":"AAPL"})", std::nullopt,
       {"[ws] Failed to parse QUOTE body: invalid type: map, expected a sequence"}},
      {"QUOTE", R"([{"symbol":"A","bid":"1.5"}])", std::nullopt,
       {"[ws] Failed to parse QUOTE body: invalid type: string \"1.5\", expected f64"}},
      {"QUOTE", R"([{"symbol":"A","date":1.5e3}])", std::nullopt, {"[ws] Failed to parse QUOTE body: "}},
      {"QUOTE", R"([{"symbol":"A"},7])", std::nullopt,
       {"[ws] Failed to parse QUOTE body: invalid type: integer `7`, expected struct QuoteWire"}},
      {"QUOTE", R"([["A",1,2,3,4,5]])", std::nullopt,
       {"[ws] Failed to parse QUOTE body: invalid length 6, expected fewer elements in array"}},
      {"TRADE", R"([{"symbol":"AAPL","last":10.25,"volume":100,"quantity":5,"time":42,"lastDirection":-1},{"last":1}])",
       Msg::Trades{{quote("AAPL", {}, {}, 10.25, 42)}}, {}},
      {"TRADE", R"([{"symbol":"A","lastDirection":"UP"}])", std::nullopt, {"[ws] Failed to parse TRADE body: "}},
      {"TRADE", R"([{"symbol":"A","volume":10.5}])", std::nullopt,
       {"[ws] Failed to parse TRADE body: invalid type: floating point `10.5`, expected i64"}},
      {"TRADE", R"([{"symbol":"A","volume":9223372036854775808}])", std::nullopt,
       {"[ws] Failed to parse TRADE body: invalid value: integer `9223372036854775808`, expected i64"}},
      {"SUMMARY", R"([{"symbol":"A","dayHigh":2,"dayLow":1,"dayOpen":1.5,"dayClosePrice":1.8,"prevDayClose":1.7,)"
                  R"("openInterest":3,"quantity":4}])",
       Msg::Summaries{}, {}},
      {"SUMMARY", R"([{"symbol":"A","dayHigh":"2"}])", std::nullopt, {"[ws] Failed to parse SUMMARY body: "}},
      {"SUMMARY", "null", std::nullopt, {"[ws] Failed to parse SUMMARY body: invalid type: null, expected a sequence"}},
  };
  for (const auto& r : rows) check(r);
}

// The arguments follow the field order of ShortLocateRequest, because the result is built by
// position. A new field in the middle of that struct would shift them.
ShortLocateRequest request(std::string id, std::string symbol, std::int64_t qty, std::string dest, St status,
                           std::optional<ShortLocateQuote> q, std::string created) {
  return ShortLocateRequest{std::move(id), std::move(symbol), qty, std::move(dest), status, std::move(q),
                            std::move(created)};
}

// Order ids must be numbers and come out as text, so 42 gives "42" and the text "1" is refused.
// Missing fields become empty text, 0 or Pending, but a missing orderId refuses the whole list,
// even when the other orders are complete. For destinations, a missing list means none, while null
// is an error.
TEST(DecodeShortLocates, DestinationsAndOrders) {
  // The raw body is printed before parsing, so this line is expected for an empty list and for
  // bodies that fail as well.
  const char* raw = "[ws] SHORT_LOCATE_ORDER raw body: ";
  const char* fail = "[ws] Failed to parse SHORT_LOCATE_ORDER body: ";
  // An order has a quote only when offerQuantity is above zero: order 1 offers 0, so its price of
  // 9 is discarded, while order 2 offers 5 and gets a quote with price and total 0. Times are
  // milliseconds since 1970, so createdTime 1000 gives 00:00:01Z, and expiresIn 5000 is read the
  // same way and gives 00:00:05Z. Without expiresIn the expiry stays empty.
  const Row rows[] = {
      {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["B","A"]})", Msg::ShortLocateDestinations{{"B", "A"}}, {}},
      {"SHORT_LOCATE_DESTINATIONS", "{}", Msg::ShortLocateDestinations{}, {}},
      {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["B"]})", Msg::ShortLocateDestinations{{"B"}, "ACC1"}, {},
       R"("ACC1")"},
      {"SHORT_LOCATE_DESTINATIONS", R"([["X"]])", Msg::ShortLocateDestinations{{"X"}}, {}},
      {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})", std::nullopt,
       {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: "}},
      {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["A",1]})", std::nullopt,
       {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: "}},
      {"SHORT_LOCATE_ORDER", R"([{"orderId":42}])",
       Msg::ShortLocateOrders{{{request("42", "", 0, "", St::Pending, {}, kNow)}}},
       {std::string(raw) + R"([{"orderId":42}])"}},
      // An offer is its own account's (not its account code's), else the envelope's.
      {"SHORT_LOCATE_ORDER", R"([{"orderId":1,"accountId":"LIVE1","accountCode":"L"},{"orderId":2,"accountCode":"L"}])",
       Msg::ShortLocateOrders{{{request("1", "", 0, "", St::Pending, {}, kNow), "LIVE1"},
                               {request("2", "", 0, "", St::Pending, {}, kNow), "ACC1"}}},
       {raw}, R"("ACC1")"},
      {"SHORT_LOCATE_ORDER",
       R"([{"orderId":-7,"symbol":"GME","requestedQuantity":100,"provider":"P1","state":"LOCATE_OFFER_RECEIVED",)"
       R"("offerQuantity":100,"offerPrice":0.02,"totalPrice":2.0,"createdTime":1000,"accountId":"A","accountCode":"C",)"
       R"("filledQuantity":0,"fillPrice":0,"rejectReason":null},)"
       R"({"orderId":1,"offerQuantity":0,"offerPrice":9,"totalPrice":9,"expiresIn":5000,"state":"LOCATE_FILLED"},)"
       R"({"orderId":2,"offerQuantity":5,"expiresIn":5000,"state":"Rejected"}])",
       Msg::ShortLocateOrders{{{request("-7", "GME", 100, "P1", St::Quoted, ShortLocateQuote{100, 0.02, 2.0, ""},
                                        "1970-01-01T00:00:01Z"),
                                "A"},
                               {request("1", "", 0, "", St::Accepted, {}, kNow)},
                               {request("2", "", 0, "", St::Pending,
                                        ShortLocateQuote{5, 0, 0, "1970-01-01T00:00:05Z"}, kNow)}}},
       {raw}},
      {"SHORT_LOCATE_ORDER", "[]", Msg::ShortLocateOrders{}, {raw}},
      {"SHORT_LOCATE_ORDER", R"([{"orderId":1},{"symbol":"A"}])", std::nullopt,
       {raw, std::string(fail) + "missing field `orderId`"}},
      {"SHORT_LOCATE_ORDER", R"([{"orderId":1,"accountCode":null}])", std::nullopt,
       {raw, std::string(fail) + "invalid type: null, expected a string"}},
      {"SHORT_LOCATE_ORDER", R"([{"orderId":"1"}])", std::nullopt, {raw, fail}},
      {"SHORT_LOCATE_ORDER", R"({"orderId":1})", std::nullopt, {raw, fail}},
  };
  for (const auto& r : rows) check(r);
}

TEST(DecodeShortLocates, OrderStatesMapExactly) {
  // The match is exact, including case: "Rejected" and any unknown word fall back to Pending, not
  // to Failed.
  const std::pair<const char*, St> states[] = {
      {"PRICE_INQUIRED", St::Pending},        {"LOCATE_OFFER_RECEIVED", St::Quoted},
      {"LOCATE_OFFER_ACCEPTED", St::Accepted}, {"LOCATE_FILLED", St::Accepted},
      {"REJECTED", St::Failed},               {"EXPIRED", St::Expired},
      {"", St::Pending},                      {"Rejected", St::Pending},
      {"SOMETHING", St::Pending},
  };
  for (const auto& [state, status] : states) {
    SCOPED_TRACE(state);
    Msg m;
    // Decoding prints the raw body, so the call runs inside the capture to keep that text out of
    // the test output. json(state).dump() adds the quotes around the word.
    stderr_lines([&] {
      m = decode_text(R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1,"state":)" + json(state).dump() + "}]}");
    });
    auto* orders = std::get_if<Msg::ShortLocateOrders>(&m.value);
    // The pointer and the size are checked first, since a body that was refused would leave
    // nothing to index.
    ASSERT_TRUE(orders && orders->requests.size() == 1);
    EXPECT_EQ(orders->requests[0].request.status, status);
  }
}

// All four message types give the same kind of update. The id comes from id, else from requestId,
// and a body with neither parses but cannot be converted, which has an error text of its own. The
// quantity comes from requestedQuantity, else from quantity, so 5 wins over 6. An
// availableQuantity of 10 goes to the quote only and leaves the request at 0.
TEST(DecodeShortLocates, UpdateBodies) {
  const char* raw = "[ws] SHORT_LOCATE_QUOTE raw body: ";
  // A rate or an available quantity is enough for a quote. The total is totalCost if given, so 5
  // stays 5 although 10 times 0.03 is 0.3; otherwise it is quantity times rate, and 200 at 0.5
  // gives 100. The text in expiresAt is kept unchanged, even "soon", and wins over expirationTime,
  // which is in milliseconds.
  const Row rows[] = {
      {"SHORT_LOCATE_QUOTE", R"({"requestId":"R1","quantity":200,"ratePerShare":0.5})",
       Msg::ShortLocateUpdate{request("R1", "", 200, "", St::Pending, ShortLocateQuote{200, 0.5, 100.0, ""}, kNow)},
       {raw}},
      {"SHORT_LOCATE_UPDATE", R"({"id":"I","requestId":"R","symbol":"GME","destination":"D","requestedQuantity":5,)"
                              R"("quantity":6,"status":"TIMEOUT","createdTime":2000,"message":"m"})",
       Msg::ShortLocateUpdate{request("I", "GME", 5, "D", St::Expired, {}, "1970-01-01T00:00:02Z")},
       {"[ws] SHORT_LOCATE_UPDATE raw body: "}},
      {"SHORT_LOCATE_STATUS", R"({"id":"I","rate":0.03})",
       Msg::ShortLocateUpdate{request("I", "", 0, "", St::Pending, ShortLocateQuote{0, 0.03, 0.0, ""}, kNow), "ACC1"},
       {"[ws] SHORT_LOCATE_STATUS raw body: "}, R"("ACC1")"},
      {"SHORT_LOCATE_REQUEST", R"({"id":"I","availableQuantity":10,"rate":0.03,"totalCost":5})",
       Msg::ShortLocateUpdate{request("I", "", 0, "", St::Pending, ShortLocateQuote{10, 0.03, 5.0, ""}, kNow)},
       {"[ws] SHORT_LOCATE_REQUEST raw body: "}},
      {"SHORT_LOCATE_QUOTE", R"({"id":"I","availableQuantity":10,"expiresAt":"soon","expirationTime":5000})",
       Msg::ShortLocateUpdate{request("I", "", 0, "", St::Pending, ShortLocateQuote{10, 0, 0, "soon"}, kNow)}, {raw}},
      {"SHORT_LOCATE_QUOTE", R"({"id":"I","availableQuantity":10,"expirationTime":5000})",
       Msg::ShortLocateUpdate{
           request("I", "", 0, "", St::Pending, ShortLocateQuote{10, 0, 0, "1970-01-01T00:00:05Z"}, kNow)},
       {raw}},
      {"SHORT_LOCATE_QUOTE", R"(["I",null,"GME"])",
       Msg::ShortLocateUpdate{request("I", "GME", 0, "", St::Pending, {}, kNow)}, {raw}},
      {"SHORT_LOCATE_QUOTE", R"({"symbol":"GME"})", std::nullopt,
       {raw, "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest"}},
      {"SHORT_LOCATE_QUOTE", R"("R1")", std::nullopt,
       {raw, "[ws] Failed to parse SHORT_LOCATE_QUOTE body: invalid type: string \"R1\", expected struct "
             "ShortLocateUpdateBody"}},
      {"SHORT_LOCATE_QUOTE", R"({"id":"I","quantity":1.5})", std::nullopt,
       {raw, "[ws] Failed to parse SHORT_LOCATE_QUOTE body: "}},
  };
  for (const auto& r : rows) check(r);
}

TEST(DecodeShortLocates, UpdateStatusesMapExactly) {
  // These words differ from the order states above: REJECTED_BY_USER is Declined while plain
  // REJECTED is Failed. Case matters here too, so "accepted" stays Pending.
  const std::pair<const char*, St> statuses[] = {
      {"PENDING", St::Pending},    {"SUBMITTED", St::Pending},        {"PROCESSING", St::Pending},
      {"QUOTED", St::Quoted},      {"OFFER", St::Quoted},             {"AVAILABLE", St::Quoted},
      {"ACCEPTED", St::Accepted},  {"FILLED", St::Accepted},          {"CONFIRMED", St::Accepted},
      {"DECLINED", St::Declined},  {"REJECTED_BY_USER", St::Declined}, {"EXPIRED", St::Expired},
      {"TIMEOUT", St::Expired},    {"FAILED", St::Failed},            {"REJECTED", St::Failed},
      {"ERROR", St::Failed},       {"accepted", St::Pending},         {"", St::Pending},
  };
  for (const auto& [word, status] : statuses) {
    SCOPED_TRACE(word);
    Msg m;
    stderr_lines([&] {
      m = decode_text(R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"I","status":)" + json(word).dump() + "}}");
    });
    auto* update = std::get_if<Msg::ShortLocateUpdate>(&m.value);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->request.status, status);
  }
}

// Both bodies need their outer field, unlike the destinations, and each value inside must be text:
// one number or boolean refuses the whole map. The log lists routes with sorted keys, so OPTION is
// printed before STOCK although the body has them the other way round. For settings it gives only
// the number of keys.
TEST(DecodeRoutesAndSettings, MapsOfTexts) {
  const char* routes_fail = "[ws] Failed to parse RAZA_DEFAULT_BROKERAGE_ROUTING: ";
  const char* settings_fail = "[ws] Failed to parse USER_SETTINGS: ";
  const Row rows[] = {
      {"RAZA_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":"R1","OPTION":"R2"}}})",
       Msg::DefaultRoutes{{{"A1", {{"STOCK", "R1"}, {"OPTION", "R2"}}}}},
       {R"([ws] DEFAULT_ROUTES: {"A1": {"OPTION": "R2", "STOCK": "R1"}})"}},
      {"RAZA_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{}})", Msg::DefaultRoutes{},
       {"[ws] DEFAULT_ROUTES: {}"}},
      {"RAZA_DEFAULT_BROKERAGE_ROUTING", "{}", std::nullopt, {std::string(routes_fail) + "missing field `defaultRoutes`"}},
      {"RAZA_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":1}}})", std::nullopt, {routes_fail}},
      {"RAZA_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":"R"}})", std::nullopt, {routes_fail}},
      {"USER_SETTINGS", R"({"settings":{"a":"1","b":"x"}})", Msg::UserSettings{{{"a", "1"}, {"b", "x"}}},
       {"[ws] USER_SETTINGS: 2 keys"}},
      {"USER_SETTINGS", R"({"settings":{}})", Msg::UserSettings{}, {"[ws] USER_SETTINGS: 0 keys"}},
      {"USER_SETTINGS", R"({"settings":{"a":true}})", std::nullopt, {settings_fail}},
      {"USER_SETTINGS", R"({"other":{}})", std::nullopt, {std::string(settings_fail) + "missing field `settings`"}},
      {"USER_SETTINGS", R"({"settings":null})", std::nullopt, {settings_fail}},
  };
  for (const auto& r : rows) check(r);
}

TEST(DecodeServerMessage, PicksTheFirstOrderRejectionWithAReason) {
  // The parameters are pasted in as raw JSON, so a row can also pass something that is not an
  // object, such as the text "x".
  auto element = [](std::string params, std::string category = "TRADE_LOG") {
    return R"({"messageCategory":")" + category + R"(","parametersTO":)" + params + "}";
  };
  const std::string rejected = R"({"orderStatus":"REJECTED","rejectReason":"No funds","symbol":"AAPL","orderCode":"C1"})";
  // The long row passes over a number, another category, an empty reason, a missing reason and
  // parameters that are not an object, then takes "First" and ignores the valid rejection after
  // it. The code there is OUT, so a plain orderCode beats one nested in orderKey, while an
  // orderKey that is itself text beats orderCode and gives K. A symbol that is not text becomes
  // empty. Bodies without a usable rejection give no message and print nothing, even when the body
  // is an object instead of a list.
  const Row rows[] = {
      {"MESSAGE", "[" + element(rejected) + "]", Msg::OrderRejection{"C1", "AAPL", "No funds"},
       {"[ws] ORDER REJECTED: symbol=AAPL reason=No funds"}},
      {"MESSAGE",
       "[1," + element(rejected, "OTHER") + "," + element(R"({"orderStatus":"REJECTED","rejectReason":""})") + "," +
           element(R"({"orderStatus":"REJECTED"})") + "," + element(R"("x")") + "," +
           element(R"({"orderStatus":"REJECTED","rejectReason":"First","orderKey":{"orderCode":"IN"},"orderCode":"OUT"})") +
           "," + element(rejected) + "]",
       Msg::OrderRejection{"OUT", "", "First"}, {"[ws] ORDER REJECTED: symbol= reason=First"}},
      {"MESSAGE", "[" + element(R"({"orderStatus":"REJECTED","rejectReason":"R","orderKey":"K","orderCode":"C"})") + "]",
       Msg::OrderRejection{"K", "", "R"}, {"[ws] ORDER REJECTED: symbol= reason=R"}},
      {"MESSAGE", "[" + element(R"({"orderStatus":"REJECTED","rejectReason":"R","symbol":5})") + "]",
       Msg::OrderRejection{"", "", "R"}, {"[ws] ORDER REJECTED: symbol= reason=R"}},
      {"MESSAGE", "{" + element(rejected).substr(1), std::nullopt, {}},
      {"MESSAGE", "[" + element(R"({"orderStatus":"REJECTED","rejectReason":""})") + "]", std::nullopt, {}},
      {"MESSAGE", "[" + element(R"({"orderStatus":"FILLED","rejectReason":"R"})") + "]", std::nullopt, {}},
      {"MESSAGE", "[]", std::nullopt, {}},
  };
  for (const auto& r : rows) check(r);
}

}  // namespace
}  // namespace larkspan_core::dxtrade
