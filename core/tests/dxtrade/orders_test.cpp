/*
 * Places, cancels and closes orders through a handle against a fake server and compares what was
 * sent, returned and printed with exact texts. An order goes out as two requests with the same
 * body, a pre-check whose result is only logged and the order itself, and several tests measure
 * how the two overlap. The last tests also open a stream and follow orders back from the server's
 * pushes to events. The orders' output to stderr is captured, both to keep it out of the test log
 * and to compare it. Delays on the fake and the time bounds belong together.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "dxtrade/channel.h"
#include "dxtrade/frame.h"
#include "dxtrade/list_cache.h"
#include "dxtrade/stream.h"
#include "fast_timings.h"
#include "handle_test_base.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The quantity is given without a sign for either side; the sign appears only in the body, where a
// SELL of 100 is sent as -100.
OrderRequest order(std::string_view side, double quantity, std::string_view type = "MARKET") {
  OrderRequest o;
  o.symbol = "AAPL";
  o.side = parse_order_side(side).value();
  o.order_type = parse_order_type(type).value();
  o.quantity = quantity;
  o.tif = TimeInForce::Day;
  return o;
}

// The body with its random request id replaced by "RID".
std::string without_request_id(std::string body) {
  // The last part of the pattern may match nothing, since a handle with an empty tracking id ends
  // its request id at the hyphen.
  static const std::regex id(R"("requestId":"gwt-uid-[0-9]{4}-[^"]*")");
  return std::regex_replace(body, id, R"("requestId":"RID")");
}

class OrdersTest : public HandleTest {};

TEST_F(OrdersTest, OrderBodies) {
  struct Row {
    const char* name;
    OrderRequest order;
    std::string body;
  };
  // Takes the order by value, so a row can alter a fresh one inside its own initializer.
  auto with = [](OrderRequest o, auto change) {
    change(o);
    return o;
  };
  // The bodies are compared as text, so the order of the keys counts. They come sorted by name,
  // which puts additionalParameters before `legs` and limitPrice before orderSide.
  const std::string head = R"({"accountId":"PAPER1","additionalParameters":{"DXBRO_ROUTING":"ROUTE_A"},"legs":[)";
  const std::string leg = R"({"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}])";
  // A price is sent only where the order type uses it: MARKET drops a limit price, STOP_MARKET
  // keeps the stop price alone, and a LIMIT without a price is sent without one. Whole quantities
  // are written without a fraction, 100, but prices with one, 150.0. An empty position effect goes
  // out as empty text and is not replaced by OPENING.
  Row rows[] = {
      {"sell 100", order("SELL", 100), head + leg + R"(,"orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"RID","timeInForce":"DAY"})"},
      {"buy 100", order("BUY", 100), head + leg + R"(,"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"RID","timeInForce":"DAY"})"},
      {"sell 2.5", order("SELL", 2.5), head + leg + R"(,"orderSide":"SELL","orderType":"MARKET","quantity":-2.5,"requestId":"RID","timeInForce":"DAY"})"},
      {"the largest", order("BUY", kMaxOrderQuantity), head + leg + R"(,"orderSide":"BUY","orderType":"MARKET","quantity":100000000,"requestId":"RID","timeInForce":"DAY"})"},
      {"good till cancelled", with(order("SELL", 3), [](auto& o) { o.tif = TimeInForce::Gtc; }),
       head + leg + R"(,"orderSide":"SELL","orderType":"MARKET","quantity":-3,"requestId":"RID","timeInForce":"GTC"})"},
      {"limit without price", order("BUY", 1, "LIMIT"), head + leg + R"(,"orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
      {"market with a limit price", with(order("BUY", 1), [](auto& o) { o.limit_price = 150.0; }),
       head + leg + R"(,"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
      {"limit 150", with(order("BUY", 1, "LIMIT"), [](auto& o) { o.limit_price = 150.0; }),
       head + leg + R"(,"limitPrice":150.0,"orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
      {"stop limit with both", with(order("BUY", 1, "STOP_LIMIT"), [](auto& o) { o.limit_price = 150.5; o.stop_price = 149.0; }),
       head + leg + R"(,"limitPrice":150.5,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":1,"requestId":"RID","stopPrice":149.0,"timeInForce":"DAY"})"},
      {"stop market with both", with(order("SELL", 1, "STOP_MARKET"), [](auto& o) { o.limit_price = 150.5; o.stop_price = 149.0; }),
       head + leg + R"(,"orderSide":"SELL","orderType":"STOP_MARKET","quantity":-1,"requestId":"RID","stopPrice":149.0,"timeInForce":"DAY"})"},
      {"closing", with(order("SELL", 1), [](auto& o) { o.position_effect = "CLOSING"; }),
       head + R"({"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-1,"requestId":"RID","timeInForce":"DAY"})"},
      {"empty effect", with(order("SELL", 1), [](auto& o) { o.position_effect = ""; }),
       head + R"({"positionEffect":"","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-1,"requestId":"RID","timeInForce":"DAY"})"},
      // The route taken at connect is the connect account's alone.
      {"for another account", with(order("BUY", 1), [](auto& o) { o.account_id = "PAPER2"; }),
       R"({"accountId":"PAPER2","legs":[)" + leg + R"(,"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
      {"for another account with its route", with(order("BUY", 1), [](auto& o) { o.account_id = "PAPER2"; o.route = "ROUTE_B"; }),
       R"({"accountId":"PAPER2","additionalParameters":{"DXBRO_ROUTING":"ROUTE_B"},"legs":[)" + leg + R"(,"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
      {"for the connect account by name", with(order("BUY", 1), [](auto& o) { o.account_id = "PAPER1"; }),
       head + leg + R"(,"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
  };
  auto handle = make();
  for (const auto& row : rows) {
    ::testing::internal::CaptureStderr();
    (void)handle->place_order(row.order);
    ::testing::internal::GetCapturedStderr();
    std::string sent = last_request("/api/orders/single").at("body");
    // The request id differs from call to call, so it is masked before the comparison; the
    // pre-check below is compared with the unmasked body.
    EXPECT_EQ(without_request_id(sent), row.body) << row.name;
    // The pre-check carries the same body; it may reach the server just after the order.
    EXPECT_TRUE(wait_until([&] {
      // Earlier rows left their own pre-checks at the server, so being non-empty is not enough:
      // the latest one has to carry this very body, request id included.
      auto checks = fake().requests_to("/api/prospectiveMetrics/orders/single");
      return !checks.empty() && checks.back().at("body") == sent;
    })) << row.name;
  }
}

TEST_F(OrdersTest, InstrumentIdsThatAreIntegers) {
  // An id is used if the whole text is one integer with at most one sign and fits 64 bits: "+7" is
  // sent as 7, and 9223372036854775807 is the largest that fits. Spaces, letters, two signs or a
  // longer number leave the field out, and the order still goes.
  struct Row {
    std::string id;
    std::string leg;
  } rows[] = {
      {"12345", R"({"instrumentId":12345,"positionEffect")"},
      {"+7", R"({"instrumentId":7,"positionEffect")"},
      {"-3", R"({"instrumentId":-3,"positionEffect")"},
      {"9223372036854775807", R"({"instrumentId":9223372036854775807,"positionEffect")"},
      {"", R"({"positionEffect")"},
      {"+", R"({"positionEffect")"},
      {"12a", R"({"positionEffect")"},
      {" 12", R"({"positionEffect")"},
      {"+-1", R"({"positionEffect")"},
      {"12345678901234567890", R"({"positionEffect")"},
  };
  auto handle = make();
  for (const auto& row : rows) {
    OrderRequest o = order("BUY", 1);
    o.instrument_id = row.id;
    ::testing::internal::CaptureStderr();
    (void)handle->place_order(o);
    ::testing::internal::GetCapturedStderr();
    // The match starts at the opening of `legs`, so for an unusable id it requires positionEffect
    // to be the first key, where instrumentId would otherwise stand.
    EXPECT_THAT(last_request("/api/orders/single").at("body").get<std::string>(), HasSubstr(R"("legs":[)" + row.leg))
        << row.id;
  }
}

TEST_F(OrdersTest, WithoutAccountOrRoute) {
  // Made with no account, no route and an empty tracking id. The missing account is sent as an
  // empty text, while the missing route leaves additionalParameters out altogether.
  auto handle = make(std::nullopt, std::nullopt, "");
  ::testing::internal::CaptureStderr();
  (void)handle->place_order(order("BUY", 1));
  ::testing::internal::GetCapturedStderr();
  std::string body = last_request("/api/orders/single").at("body");
  EXPECT_THAT(body, StartsWith(R"({"accountId":"","legs":[)"));
  // With an empty tracking id the request id ends in the hyphen after the number.
  EXPECT_TRUE(std::regex_search(body, std::regex(R"("requestId":"gwt-uid-[0-9]{4}-")"))) << body;
}

TEST_F(OrdersTest, AcceptedOrderSendsTheAuthHeadersAndPrintsItsLines) {
  auto handle = make();
  // The order, answered late, lets the pre-check's line come before it returns.
  fake().rule({{"path", "/api/orders/single"}, {"delay_ms", 150}});
  ::testing::internal::CaptureStderr();
  auto reply = handle->place_order(order("BUY", 10));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  auto sent = json::parse(*reply);
  EXPECT_EQ(sent.at("status"), "COMPLETED");

  auto req = last_request("/api/orders/single");
  std::smatch m;
  // The match keeps iterators into this string, so it has to be a named one that stays unchanged
  // until m[1] has been read.
  std::string body = req.at("body");
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"("requestId":"gwt-uid-([0-9]{4})-0f5e1a3c-1111-4a2b-9c3d-aaaaaaaaaaaa")")));
  int n = std::stoi(m[1]);
  // The number is a remainder modulo 9000 plus 1000, so it always has four digits, as the pattern
  // above expects.
  EXPECT_GE(n, 1000);
  EXPECT_LE(n, 9999);

  std::vector<std::pair<std::string, std::string>> ours;
  for (auto& [name, value] : headers_of(req)) {
    // Leaves out what the HTTP client adds by itself, and a Cookie header whose value is not the
    // jar's. What remains must equal the handle's own headers, in the same order.
    if (name != "Host" && name != "User-Agent" && name != "Content-Length" && !(name == "Cookie" && value != jar.to_header_string())) {
      ours.emplace_back(name, value);
    }
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (auto& h : handle->auth_headers()) want.emplace_back(h.name, h.value);
  EXPECT_EQ(ours, want);
  // Stops the test before at() is called with positions the list might not have.
  ASSERT_EQ(want.size(), 16u);
  EXPECT_EQ(want.at(5), (std::pair<std::string, std::string>{"X-CSRF-Token", csrf}));
  EXPECT_EQ(want.at(6).first, "X-Atmosphere-tracking-id");
  EXPECT_EQ(want.at(15), (std::pair<std::string, std::string>{"Cookie", jar.to_header_string()}));

  std::string pre = base() + "/api/prospectiveMetrics/orders/single";
  // The pre-check's outcome comes when it comes: before or after the order's line.
  std::string head = "[order] payload: " + body + "\n[order] POST " + pre + " (pre-check)\n";
  std::string placed = "[order] POST " + base() + "/api/orders/single (order)\n";
  std::string outcome = "[order] pre-check: resultingBP=198099, estimatedBPEffect=1901, PDT=false\n";
  // The first two lines have a fixed order; after them the pre-check's outcome and the order's own
  // line may come either way round, so both orders are accepted. The comparison covers the whole
  // output, so an extra line would fail it.
  EXPECT_THAT(err, ::testing::AnyOf(head + placed + outcome, head + outcome + placed));
}

TEST_F(OrdersTest, PreCheckOutcomesOnlyChangeItsLine) {
  std::string pre = "/api/prospectiveMetrics/orders/single";
  // The summary line needs a numeric resultingBP: the text "5000" makes the raw reply be printed
  // instead. A missing estimatedBPEffect is shown as 0, and potentialDayTrader counts only inside
  // `metrics`. A line that ends in * is compared up to that sign, for the error text that varies.
  struct Row {
    const char* name;
    json rule;
    std::string line;
  } rows[] = {
      {"figures", {{"status", 200}, {"body", R"({"resultingBP":5000,"metrics":{"potentialDayTrader":true}})"}},
       "[order] pre-check: resultingBP=5000, estimatedBPEffect=0, PDT=true"},
      {"fractions", {{"status", 200}, {"body", R"({"resultingBP":1234.5,"estimatedBPEffect":-0.25})"}},
       "[order] pre-check: resultingBP=1234.5, estimatedBPEffect=-0.25, PDT=false"},
      {"flag outside metrics", {{"status", 200}, {"body", R"({"resultingBP":1,"potentialDayTrader":true})"}},
       "[order] pre-check: resultingBP=1, estimatedBPEffect=0, PDT=false"},
      {"no figures", {{"status", 200}, {"body", R"({"resultingBP":"5000"})"}},
       R"([order] pre-check response: {"resultingBP":"5000"})"},
      {"not JSON", {{"status", 200}, {"body", "nope"}}, "[order] pre-check response: nope"},
      {"error status", {{"status", 500}, {"body", "down"}},
       "[order] pre-check failed (continuing): " + base() + pre + ": status code 500"},
      {"no answer", {{"action", "drop"}},
       "[order] pre-check failed (continuing): " + base() + pre + ": Network Error: *"},
  };
  auto handle = make();
  for (auto& row : rows) {
    // Rules carry no limit here, so the last row's rule would otherwise go on answering.
    fake().post("clear_rules");
    json rule = row.rule;
    rule["path"] = pre;
    fake().rule(rule);
    fake().rule({{"path", "/api/orders/single"}, {"delay_ms", 150}});  // the pre-check's line comes first
    // Counted per row, to show that the order is sent exactly once even when its pre-check gets an
    // error status or no answer.
    size_t orders_before = fake().requests_to("/api/orders/single").size();
    ::testing::internal::CaptureStderr();
    auto reply = handle->place_order(order("BUY", 1));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reply.has_value()) << row.name;
    EXPECT_EQ(fake().requests_to("/api/orders/single").size(), orders_before + 1) << row.name;
    // "Network Error: *" loses its star and matches as a beginning; any other line gets a line
    // break, so nothing may follow it on the same line.
    std::string line = row.line.ends_with("*") ? row.line.substr(0, row.line.size() - 1) : row.line + "\n";
    // The ")" ends the POST line before it, which ties the expected text to the start of a line.
    EXPECT_THAT(err, HasSubstr(")\n" + line)) << row.name;
  }
}

TEST_F(OrdersTest, TheOrderFollowsItsPreCheckWithoutWaitingForItsAnswer) {
  std::string pre = "/api/prospectiveMetrics/orders/single";
  fake().rule({{"path", pre}, {"delay_ms", 600}, {"status", 200}, {"body", R"({"resultingBP":7})"}});
  auto handle = make();
  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  auto reply = handle->place_order(order("BUY", 1));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  // The pre-check's answer is held for 600 ms, so an order that waited for it could not be back
  // within 400.
  EXPECT_LT(took, 400ms);
  // Sent first all the same, and its outcome still logged once it comes.
  auto pre_check = last_request(pre), placed = last_request("/api/orders/single");
  // Compares arrival at the server, not the order of sending in the client, so the pre-check must
  // really have got there first.
  EXPECT_LT(pre_check.at("received_ns").get<std::int64_t>(), placed.at("received_ns").get<std::int64_t>());
  EXPECT_EQ(pre_check.at("body"), placed.at("body"));
  // Leaves 300 ms after the held answer for its line to be printed. The capture must stay open
  // until then, or the line would be missed.
  std::this_thread::sleep_until(started + 900ms);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[order] pre-check: resultingBP=7,"));
}

TEST_F(OrdersTest, ALatePreCheckHoldsNoConnectionTheNextOrderNeeds) {
  std::string pre = "/api/prospectiveMetrics/orders/single";
  fake().rule({{"path", pre}, {"delay_ms", 300}, {"status", 200}, {"body", R"({"resultingBP":7})"}});
  auto handle = make();
  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  // The second order goes while the first one's pre-check is still unanswered.
  std::set<int> kept;  // the connections open before the second order
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      // Read after the first order returned and before the second starts, so a connection opened
      // for the second order is not in the set.
      for (const auto& r : fake().requests()) kept.insert(r.at("conn").get<int>());
    }
    auto reply = handle->place_order(order("BUY", 1));
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
  }
  // Below the 300 ms of the first pre-check's delay, so both orders were answered while that
  // pre-check was still open.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  auto placed = fake().requests_to("/api/orders/single");
  // Guards the indexing of placed[0] and placed[1] below.
  ASSERT_EQ(placed.size(), 2u);
  // On a kept connection: not on one opened because the new pre-check took the free one.
  EXPECT_TRUE(kept.contains(placed[1].at("conn").get<int>())) << placed[1].at("conn");
  // The second pre-check goes once the first is answered, with its own order's body.
  ASSERT_TRUE(wait_until([&] { return fake().requests_to(pre).size() == 2u; }));
  auto checks = fake().requests_to(pre);
  // The fake holds each pre-check's answer for 300 ms, so a gap of at least that between the two
  // arrivals means that the second waited for the first to be answered.
  EXPECT_GE(checks[1].at("received_ns").get<std::int64_t>() - checks[0].at("received_ns").get<std::int64_t>(),
            std::chrono::nanoseconds(300ms).count());
  // Pairs them by position: the waiting pre-check must keep the body of its own order and not take
  // over a newer or older one.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(checks[i].at("body"), placed[i].at("body"));
  // Each pre-check's outcome is still logged once it comes.
  std::this_thread::sleep_until(started + 1500ms);
  // Read only after the pause: the second pre-check starts about 300 ms in and is answered some
  // 300 ms later, well within the 1500.
  std::string err = ::testing::internal::GetCapturedStderr();
  std::regex outcome(R"(\[order\] pre-check: resultingBP=7,)");
  // Counts the matches in the whole output: two orders must give two outcome lines, neither lost
  // nor printed twice.
  EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), outcome), std::sregex_iterator()), 2) << err;
}

TEST_F(OrdersTest, OrderFailures) {
  auto handle = make();
  std::string url = base() + "/api/orders/single";
  fake().rule({{"path", "/api/orders/single"}, {"status", 400}, {"body", R"({"error":"no"})"}, {"times", 1}});
  ::testing::internal::CaptureStderr();
  auto refused = handle->place_order(order("BUY", 1));
  // The comma operator sets the rule before the order is placed. Each rule serves one request, so
  // the three failures do not mix.
  auto dropped = (fake().rule({{"path", "/api/orders/single"}, {"action", "drop"}, {"times", 1}}),
                  handle->place_order(order("BUY", 1)));
  // 10485761 bytes, one more than 10 MiB. The status is 200, so what fails is taking in the body,
  // and the error below is an IO error.
  auto too_big = (fake().rule({{"path", "/api/orders/single"}, {"status", 200}, {"body_size", 10 * 1024 * 1024 + 1}, {"times", 1}}),
                  handle->place_order(order("BUY", 1)));
  ::testing::internal::GetCapturedStderr();
  // The checks come after the capture has ended, so an ASSERT that leaves the test early cannot
  // leave stderr captured.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "HTTP error: HTTP 400 from " + url + R"(: {"error":"no"})");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind(), ErrorKind::HttpError);
  EXPECT_THAT(dropped.error().text(), StartsWith("HTTP error: " + url + ": Network Error: "));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text(), "IO error: response too big for into_string");
}

TEST_F(OrdersTest, CancelPutsTheIdsIntoTheQuery) {
  auto handle = make();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handle->place_order([] {
    OrderRequest o = order("BUY", 5, "LIMIT");
    o.limit_price = 100.0;
    return o;
  }()).has_value());
  ::testing::internal::GetCapturedStderr();
  // The chain id is assigned by the server, so it is read from the fake's model instead of being
  // assumed.
  std::string chain = std::to_string(fake().model().at("orders").at("PAPER1").at(0).at("orderChainId").get<long>());

  auto reply = handle->cancel_order("PAPER1", chain);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(json::parse(*reply).at("status"), "CANCELED");
  auto req = last_request("/api/orders/cancel");
  EXPECT_EQ(req.at("method"), "DELETE");
  EXPECT_EQ(req.at("raw_path"), "/api/orders/cancel?accountId=PAPER1&orderChainId=" + chain);
  // Both ids travel in the query, and the DELETE has no body.
  EXPECT_EQ(req.at("body"), "");

  auto odd = handle->cancel_order("A&B C", "1#2 3");
  EXPECT_EQ(last_request("/api/orders/cancel").at("raw_path"), "/api/orders/cancel?accountId=A%26B%20C&orderChainId=1%232%203");
  // The server's decoded query must give back the ids as they were passed, which shows that the
  // encoding loses nothing.
  EXPECT_EQ(last_request("/api/orders/cancel").at("query"), json::array({{"accountId", "A&B C"}, {"orderChainId", "1#2 3"}}));
  // The handle does not check the account itself: the request is sent as asked, and the refusal
  // comes from the server as a 404.
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text(), "HTTP error: HTTP 404 from " + base() +
                                    "/api/orders/cancel?accountId=A%26B%20C&orderChainId=1%232%203: unknown account A&B C");
}

TEST_F(OrdersTest, ClosePositionBody) {
  // Matches the layout of a version 4 UUID, where the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  static const std::regex uuid_id(R"("requestId":"gwt-uid-[0-9]{4}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
  auto handle = make();
  auto reply = handle->close_position("AAPL-1", "AAPL", std::nullopt);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  std::string body = last_request("/api/positions/close").at("body");
  EXPECT_THAT(body, StartsWith(R"({"positionKey":{"accountId":"PAPER1","positionCode":"AAPL-1","symbol":"AAPL"},"requestId":"gwt-uid-)"));
  EXPECT_TRUE(std::regex_search(body, uuid_id)) << body;
  // Looks at the server's state as well as the reply: the position is really gone from the
  // account.
  EXPECT_TRUE(fake().model().at("positions").at("PAPER1").empty());

  // A close without an account leaves accountId out of the key, unlike an order, which sends it as
  // empty text.
  auto no_account = make(std::nullopt);
  (void)no_account->close_position("X-1", "X", std::nullopt);
  EXPECT_THAT(last_request("/api/positions/close").at("body").get<std::string>(),
              StartsWith(R"({"positionKey":{"positionCode":"X-1","symbol":"X"},"requestId":"gwt-uid-)"));
  // The account named, not the handle's.
  (void)handle->close_position("Y-1", "Y", "PAPER2");
  EXPECT_THAT(last_request("/api/positions/close").at("body").get<std::string>(),
              StartsWith(R"({"positionKey":{"accountId":"PAPER2","positionCode":"Y-1","symbol":"Y"},)"));
}

TEST(RequestNumberTest, IsTheUuidModulo9000Plus1000) {
  unsigned char zeros[16] = {};
  // With all bits set the remainder is right only if all 128 bits take part: (2^128 - 1) mod 9000
  // is 7455, which gives 8455.
  unsigned char ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  // The last byte is the lowest one: 0x23 * 256 + 42 = 9002, whose remainder is 2, so the result
  // is 1002. Bytes read in the opposite order would fail here, which the two uniform arrays cannot
  // show.
  unsigned char small[16] = {};
  small[15] = 42;
  small[14] = 0x23;  // 0x232A = 9002
  EXPECT_EQ(request_number(zeros), 1000);
  EXPECT_EQ(request_number(ones), 8455);  // (2^128 - 1) mod 9000 + 1000
  EXPECT_EQ(request_number(small), 1002);
}

TEST_F(OrdersTest, AnAcceptedOrderComesBackOnTheStream) {
  auto handle = make();
  // The channel is opened before the order is placed, so the push that follows the order finds it
  // listening.
  auto channel = handshake(base(), jar.to_header_string(), fast_snapshot());
  ASSERT_TRUE(channel.has_value());
  auto stream = BrokerStreamer::start(std::make_unique<DxTradeStreamer>(std::move(channel->socket)));
  ASSERT_TRUE(stream.has_value());
  OrderRequest o = order("BUY", 3, "LIMIT");
  o.limit_price = 101.5;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handle->place_order(o).has_value());
  ::testing::internal::GetCapturedStderr();
  std::optional<event::Orders> orders;
  ASSERT_TRUE(wait_until([&] {
    // Waits in short slices, so wait_until gets to look at its own limit between them. Events of
    // other kinds are taken off the queue and dropped.
    auto r = stream->events.receive_for(10ms);
    if (r.status == RecvStatus::Received && std::holds_alternative<event::Orders>(*r.value)) {
      orders = std::get<event::Orders>(*r.value);
    }
    return orders.has_value();
  }));
  EXPECT_EQ(orders->account_id, "PAPER1");
  // One order in the event, not a list of several: by default the fake pushes what changed, while
  // the next test switches it to whole lists.
  ASSERT_EQ(orders->orders.size(), 1u);
  EXPECT_EQ(orders->orders.at(0).limit_price, 101.5);
  EXPECT_EQ(orders->orders.at(0).status, "WORKING");
}

// A server that pushes the account's whole order list after every order: the
// stream, which keeps the last list, sends for each push the events of the
// pushed frame read alone, so that the orders fold to the same state.
TEST_F(OrdersTest, WholeListsPushedAfterEveryOrderReadAsEachFrameAlone) {
  // Kinds of values vary from order to order: the instrument alternates, and each third quantity
  // is negative. The text with an accent and an emoji makes the kept list go through non-ASCII
  // content too.
  json orders = json::array();
  for (int i = 0; i < 300; ++i) {
    orders.push_back({{"account", "PAPER1"},
                      {"orderId", 7000 + i},
                      {"orderCode", "OC-" + std::to_string(i)},
                      {"orderChainId", 7000 + i},
                      {"version", 1},
                      {"type", "LIMIT"},
                      {"status", "WORKING"},
                      {"finalStatus", false},
                      {"instrument", i % 2 ? "AAPL" : "MSFT"},
                      {"quantity", i % 3 ? 10.0 + i : -5.0},
                      {"limitPrice", 100.25 + i},
                      {"timeInForce", "DAY"},
                      {"rejectReason", "caf\u00e9 \U0001F600"},
                      {"createdTime", 1700000000000 + i}});
  }
  // Set before the handshakes, so both snapshots already hold the 300 orders and the folding
  // starts from the same state.
  fake().set_model({{"orders", {{"PAPER1", orders}}}, {"order_pushes", "all"}});
  auto handle = make();
  auto channel = handshake(base(), jar.to_header_string(), fast_snapshot());
  // A second channel, read here: every push goes to both.
  auto witness = handshake(base(), jar.to_header_string(), fast_snapshot());
  ASSERT_TRUE(channel.has_value() && witness.has_value());
  auto stream = BrokerStreamer::start(std::make_unique<DxTradeStreamer>(std::move(channel->socket)));
  ASSERT_TRUE(stream.has_value());

  // Both from the snapshot: the account and its 300 orders.
  AppState streamed = std::move(channel->state), alone = std::move(witness->state);
  ASSERT_EQ(alone.orders.size(), 300u);
  // Gives the raw text of the next frame that mentions ORDERS and passes over the others. It gives
  // nothing once the connection has closed or failed, or after ten seconds without such a frame.
  auto next_pushed_orders = [&]() -> std::optional<std::string> {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = witness->socket->read();
      if (m.kind == WsClient::Kind::Text && m.data.find(R"("ORDERS")") != std::string::npos) return m.data;
      if (m.kind == WsClient::Kind::Close || m.kind == WsClient::Kind::Failed) break;
    }
    return std::nullopt;
  };
  // The result of wait_until is not needed, since an empty `got` already tells the caller that no
  // orders event came.
  auto next_streamed_orders = [&]() -> std::optional<BrokerEvent> {
    std::optional<BrokerEvent> got;
    wait_until([&] {
      auto r = stream->events.receive_for(10ms);
      if (r.status == RecvStatus::Received && std::holds_alternative<event::Orders>(*r.value))
        got = std::move(r.value);
      return got.has_value();
    });
    return got;
  };
  OrderRequest limit = order("BUY", 3, "LIMIT");
  limit.limit_price = 101.5;
  // Two orders are added and two of the first 300 are cancelled, with ids 7150 and 7000: the
  // middle of the list and its very start. Each step changes little, so most of the pushed list is
  // the one kept before.
  const std::function<bool()> steps[] = {
      [&] { return handle->place_order(limit).has_value(); },
      [&] { return handle->cancel_order("PAPER1", "7150").has_value(); },
      [&] { return handle->place_order(order("SELL", 7)).has_value(); },
      [&] { return handle->cancel_order("PAPER1", "7000").has_value(); },
  };
  ::testing::internal::CaptureStderr();  // the order operations' own lines
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(steps[i]());
    // Each step takes one frame from the witness and one event from the stream. The comparison
    // holds only while both sides get exactly one orders push per step; one more on either side
    // would shift the later pairs.
    auto pushed = next_pushed_orders();
    auto got = next_streamed_orders();
    ASSERT_TRUE(pushed && got);
    EXPECT_GT(pushed->size(), kListCacheMinPieceBytes);  // large enough for the kept list to be used
    std::vector<BrokerEvent> expected;
    // Parsed without a cache, which makes this the reference for what the stream did with its kept
    // list.
    for (auto& m : parse_atmosphere_frame(*pushed).messages)
      for (auto& e : std::move(m).into_broker_events()) expected.push_back(std::move(e));
    ASSERT_EQ(expected.size(), 1u);
    // Compared before the two lines below, which move the events into the states.
    EXPECT_EQ(to_diag(*got), to_diag(expected[0]));
    streamed.apply(std::move(*got));
    alone.apply(std::move(expected[0]));
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(streamed.orders, alone.orders);
  // 300 from the snapshot and two placed here. The cancelled orders stay in the state with a new
  // status, so they are part of the 302.
  ASSERT_EQ(streamed.orders.size(), 302u);
  EXPECT_EQ(std::count_if(streamed.orders.begin(), streamed.orders.end(),
                          [](const Order& o) { return o.status == "CANCELED"; }),
            2);
}

}  // namespace
}  // namespace larkspan_core::dxtrade
