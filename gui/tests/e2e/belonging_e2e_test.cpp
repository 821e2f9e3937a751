// What the window offers to trade belongs to what it is shown for, in the real window against
// the fake DXtrade server: a short-locate offer of another account of the login neither opens
// the pane nor can be accepted, and a price the page filled from a quote goes with that quote's
// symbol and session, never into an order of another symbol or of a later session.
#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace larkspan_e2e {
namespace {

using nlohmann::json;

std::string config_for(const std::string& base_url) {
  return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url +
         "\"\nusername = \"trader\"\npassword = \"secret\"\n\n[account]\nallow_live = false\n\n"
         "[[hotkeys]]\nkey = \"1\"\naction = \"limit_buy\"\nquantity = 1.0\nprice_offset = 0.0\n";
}

json locate_offer(std::int64_t id, const char* account, const char* symbol, std::int64_t qty) {
  return {{"orderId", id},
          {"accountId", account},
          {"accountCode", account},
          {"createdTime", 1700000000000},
          {"state", "LOCATE_OFFER_RECEIVED"},
          {"symbol", symbol},
          {"requestedQuantity", qty},
          {"offerQuantity", qty},
          {"filledQuantity", 0},
          {"offerPrice", 0.5},
          {"fillPrice", 0.0},
          {"totalPrice", 0.5 * static_cast<double>(qty)},
          {"provider", "LOCATE_A"},
          {"expiresIn", 4102444800000}};
}

json locate_push(const json& offer) {
  return json::array({{{"message", {{"type", "SHORT_LOCATE_ORDER"}, {"body", json::array({offer})}}}}});
}

std::string field_value(WebDriver& page, std::string_view css) {
  return page.execute("return document.querySelector(arguments[0]).value;", json::array({css})).get<std::string>();
}

class Belonging : public EndToEnd {
 protected:
  larkspan_testing::FakeDxtrade& connect(const json& model = json::object()) {
    larkspan_testing::FakeDxtrade& server = dxtrade();
    if (!model.empty()) server.set_model(model);
    start({.config_toml = config_for(server.base_url())});
    page().press("c");
    wait_text("#status-text", "dxTrade", kSessionLimit);
    wait_text("#m-equity", "100000.00");
    return server;
  }
};

TEST_F(Belonging, AnotherAccountsLocateOfferNeitherOpensThePaneNorIsAccepted) {
  const json live = locate_offer(7001, "LIVE1", "TSLA", 5000);
  const json own = locate_offer(7003, "PAPER1", "AAPL", 300);
  larkspan_testing::FakeDxtrade& server = connect({{"short_locates", json::array({live, own})}});

  server.push(locate_push(live));
  // The own offer, pushed after: once it shows, the other has been handled.
  server.push(locate_push(own));
  wait_shown("#locate-quote");
  EXPECT_EQ(text("#lq-symbol"), "AAPL");
  EXPECT_EQ(text("#lq-total"), "$150.00");
  const json shown = rows("#locate-body");
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0][0], "AAPL");
  EXPECT_EQ(shown[0][3], "QUOTED");
  page().click(page().find("#lq-accept"));
  wait_text("#loc-status", "Accepted AAPL");
  auto accepted = server.requests_to("/api/shortlocate/accept");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["raw_path"], "/api/shortlocate/accept?accountId=PAPER1&shortLocateOrderId=7003");
}

TEST_F(Belonging, APriceFromAQuoteGoesWithItsSymbolAndItsSession) {
  larkspan_testing::FakeDxtrade& server = connect();
  page().type(page().find("#ob-symbol"), "msft");
  wait_text("#ob-symbol-name", "Microsoft Corporation");
  page().wait_for("document.querySelector('#ob-quote .ask')?.textContent === '410.50'");
  page().press(kTab);
  page().press("b");  // buy side, the price from MSFT's ask, the symbol field focused
  EXPECT_EQ(field_value(page(), "#ob-price"), "410.50");

  page().clear(page().find("#ob-symbol"));
  page().type(page().find("#ob-symbol"), "aapl");
  wait_text("#ob-symbol-name", "Apple Inc.");
  page().wait_for("document.getElementById('ob-price').value === '190.10'");
  page().type(page().find("#ob-qty"), "1");
  page().click(page().find("#ob-send"));
  wait_text("#ob-status", "Order sent");
  auto placed = server.requests_to("/api/orders/single");
  ASSERT_EQ(placed.size(), 1u);
  json order = json::parse(placed[0]["body"].get<std::string>());
  EXPECT_EQ(order["legs"][0]["symbol"], "AAPL");
  EXPECT_EQ(order["limitPrice"], 190.1);

  // A new session whose quotes cannot be had prices nothing from the old one's.
  page().press(kTab);
  page().press("d");
  wait_text("#status-text", "Disconnected");
  EXPECT_EQ(text("#ob-quote"), "");
  server.rule({{"method", "PUT"}, {"path", "/api/marketdata"}, {"status", 500}, {"body", "no market data"}});
  server.set_model({{"quotes", {{"AAPL", {{"bid", 189.5}, {"ask", 189.7}, {"markPrice", 189.6}}}}}});
  page().press("c");
  wait_text("#status-text", "dxTrade", kSessionLimit);
  EXPECT_EQ(text("#ob-quote"), "");
  EXPECT_EQ(field_value(page(), "#ob-price"), "");
  page().press("1");
  wait_text("#ob-status", "No price data");
  EXPECT_EQ(server.requests_to("/api/orders/single").size(), 1u);
}

}  // namespace
}  // namespace larkspan_e2e
