// The trading path against the fake DXtrade server, as a trader walks it: connect, the
// snapshot on screen, a symbol with its quote and badge, a limit order by hotkey, its cancel,
// half a position closed, a short locate quoted and accepted, account switches (a live one
// refused), disconnect, and the order log that all of it left.
#include <gtest/gtest.h>

#include <thread>

#include "credentials.h"
#include "e2e_fixture.h"

namespace larkspan_e2e {
namespace {

using nlohmann::json;

std::string config_for(const std::string& base_url) {
  return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url +
         "\"\nusername = \"trader\"\npassword = \"secret\"\n\n"
         "[account]\nallow_live = false\n\n"
         "[[hotkeys]]\nkey = \"1\"\naction = \"limit_buy\"\nquantity = 10.0\nprice_offset = 0.05\n\n"
         "[[hotkeys]]\nkey = \"2\"\naction = \"close_half\"\n";
}

// The fake's default accounts, instruments (AAPL easy to borrow), positions and quotes, with an
// order already working.
void prepare(const larkspan_testing::FakeDxtrade& server) {
  json model = server.model();
  model["orders"]["PAPER1"] = json::array({{{"orderId", 4001},
                                            {"orderChainId", 4001},
                                            {"orderCode", "OC-4001"},
                                            {"account", "PAPER1"},
                                            {"version", 1},
                                            {"type", "LIMIT"},
                                            {"instrument", "MSFT"},
                                            {"status", "WORKING"},
                                            {"finalStatus", false},
                                            {"side", "BUY"},
                                            {"timeInForce", "DAY"},
                                            {"quantity", 5.0},
                                            {"filledQuantity", 0.0},
                                            {"remainingQuantity", 5.0},
                                            {"limitPrice", 400.0},
                                            {"legs", json::array({{{"instrument", "MSFT"},
                                                                   {"positionEffect", "OPENING"},
                                                                   {"quantity", 5.0},
                                                                   {"legRatio", 1.0}}})}}});
  server.set_model({{"orders", model["orders"]}});
}

// The id of the fake's order at `index` in the account PAPER1.
std::string order_id_at(const larkspan_testing::FakeDxtrade& server, std::size_t index) {
  return server.model()["orders"]["PAPER1"].at(index)["orderId"].dump();
}

TEST_F(EndToEnd, TradesOnDxtrade) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  prepare(server);
  AppRun& app = start({.config_toml = config_for(server.base_url())});
  // Start-up moved the credentials from the file to the key store.
  EXPECT_EQ(read_file(app.config_file()).find("secret"), std::string::npos);
  EXPECT_EQ(larkspan_core::load_credentials(), (larkspan_core::Credentials{"trader", "secret"}));

  page().press("c");
  wait_text("#status-text", "dxTrade", kSessionLimit);
  wait_text("#m-equity", "100000.00");
  EXPECT_EQ(text("#m-bp"), "200000.00");
  EXPECT_EQ(text("#account-desc"), "PAPER1 \u00b7 Paper \u00b7 STOCK/ETF \u00b7 USD");
  wait_row("#positions-body", {"AAPL", "100.0", "15000.00", "150.00", "Close"});
  wait_row("#orders-body", {"MSFT", "BUY", "LIMIT", "5.0", "400.00"}, 7, "WORKING");

  // A symbol: its name, borrow badge and quote.
  page().type(page().find("#ob-symbol"), "aapl");
  wait_text("#ob-symbol-name", "Apple Inc.");
  EXPECT_EQ(text("#ob-borrow"), "ETB");
  page().wait_for("document.querySelector('#ob-quote .ask')?.textContent === '190.10'");
  EXPECT_EQ(text("#ob-quote .bid"), "189.90");

  // Hotkey 1: a limit buy of 10 at the bid and 0.05.
  page().press(kTab);  // out of the symbol field: keys are hotkeys again
  page().press("1");
  wait_text("#ob-status", "Bought 10 AAPL @ 189.95");
  auto placed = server.requests_to("/api/orders/single");
  ASSERT_EQ(placed.size(), 1u);
  json order = json::parse(placed[0]["body"].get<std::string>());
  EXPECT_EQ(order["orderSide"], "BUY");
  EXPECT_EQ(order["orderType"], "LIMIT");
  EXPECT_EQ(order["quantity"], 10.0);
  EXPECT_EQ(order["limitPrice"], 189.95);
  EXPECT_EQ(order["legs"][0]["symbol"], "AAPL");
  const std::string buy_id = order_id_at(server, 1);
  // The pushed ORDERS puts it on screen; its Cancel button cancels it.
  wait_row("#orders-body", {"AAPL", "BUY", "LIMIT", "10.0", "189.95"}, 7, "WORKING");
  page().click(row_button("#orders-body", {"AAPL", "BUY", "LIMIT"}, ".btn-cancel"));
  wait_row("#orders-body", {"AAPL", "BUY", "LIMIT"}, 7, "CANCELED");
  auto cancels = server.requests_to("/api/orders/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_NE(cancels[0]["raw_path"].get<std::string>().find("orderChainId=" + buy_id),
            std::string::npos);

  // Hotkey 2: half the long position, sold at the ask.
  page().press("2");
  wait_text("#ob-status", "Closed half AAPL");
  placed = server.requests_to("/api/orders/single");
  ASSERT_EQ(placed.size(), 2u);
  json close = json::parse(placed[1]["body"].get<std::string>());
  EXPECT_EQ(close["orderSide"], "SELL");
  EXPECT_EQ(close["quantity"], -50.0);
  EXPECT_EQ(close["limitPrice"], 190.1);
  EXPECT_EQ(close["legs"][0]["positionEffect"], "CLOSING");
  const std::string close_id = order_id_at(server, 2);

  // A short locate: requested, quoted, accepted.
  page().press("l");
  wait_shown("#locate-pane");
  page().wait_for("document.querySelectorAll('#loc-dest option').length === 2");
  page().type(page().find("#loc-symbol"), "msft");
  page().click(page().find("#loc-submit"));
  wait_text("#loc-status", "Locate requested for MSFT");
  wait_shown("#locate-quote");
  EXPECT_EQ(text("#lq-symbol"), "MSFT");
  EXPECT_EQ(text("#lq-rate"), "$0.0500");
  EXPECT_EQ(text("#lq-total"), "$5.00");
  page().click(page().find("#lq-accept"));
  wait_text("#loc-status", "Accepted MSFT");
  wait_row("#locate-body", {"MSFT", "100"}, 3, "ACCEPTED");
  EXPECT_EQ(server.requests_to("/api/shortlocate/accept").size(), 1u);

  // Another paper account, then a live one, which is refused.
  page().click(page().find("#account-select option[value='PAPER2']"));
  wait_text("#m-equity", "1000.00", kSessionLimit);
  EXPECT_EQ(text("#account-desc"), "PAPER2 \u00b7 Paper \u00b7 STOCK \u00b7 USD");
  page().click(page().find("#account-select option[value='LIVE1']"));
  page().wait_for("document.getElementById('status-text').textContent.startsWith('Switch failed: ')", kSessionLimit);
  EXPECT_EQ(text("#status-text"), "Switch failed: Blocked: LIVE1 is a live account (enable Allow Live Accounts in config)");

  page().press("d");
  wait_text("#status-text", "Disconnected");
  EXPECT_EQ(text("#m-equity"), "--");

  // The order log: one row per order version seen.
  const LoggedOrders want = {
      {"4001", "1", "WORKING"}, {buy_id, "1", "WORKING"}, {buy_id, "2", "CANCELED"}, {close_id, "1", "WORKING"}};
  EXPECT_EQ(wait_logged(app, want), want);
}

// An order the server refuses shows as rejected, and the page says why, whichever of the
// refusal and the answer to the placing arrives first.
TEST_F(EndToEnd, ARefusedOrderSaysWhyOnDxtrade) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  prepare(server);
  server.set_model({{"reject_symbols", {{"AAPL", "Order exceeds the buying power <of the account>"}}}});
  start({.config_toml = config_for(server.base_url())});
  page().press("c");
  wait_text("#status-text", "dxTrade", kSessionLimit);
  page().type(page().find("#ob-symbol"), "aapl");
  wait_text("#ob-symbol-name", "Apple Inc.");
  page().wait_for("document.querySelector('#ob-quote .ask')?.textContent === '190.10'");
  page().press(kTab);
  page().press("1");
  wait_row("#orders-body", {"AAPL", "BUY", "LIMIT", "10.0", "189.95"}, 7, "REJECTED");
  wait_text("#ob-status", "Rejected: Order exceeds the buying power <of the account>");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the answer to the placing has come by now
  EXPECT_EQ(text("#ob-status"), "Rejected: Order exceeds the buying power <of the account>");
  std::string title;
  for (const json& row : table_rows(page(), "#orders-body"))
    if (row.is_array() && row[1][0] == "AAPL") title = row[8][2];
  EXPECT_EQ(title, "Order exceeds the buying power <of the account>");
  EXPECT_EQ(server.requests_to("/api/orders/single").size(), 1u);
}

// The session starts on the live account and the switch to the configured paper account
// fails: the connect is refused with the guard's text on screen and nothing of the live
// account is shown; an order the page sends all the same never reaches the server.
TEST_F(EndToEnd, ALiveStartTheSwitchCannotLeaveIsRefusedOnDxtrade) {
  larkspan_testing::FakeDxtrade& server = dxtrade();
  server.set_model(larkspan_testing::live_start_model("error"));
  std::string config = config_for(server.base_url());
  config.replace(config.find("[account]\n"), 10, "[account]\nid = \"ACC1\"\n");
  start({.config_toml = config});
  page().press("c");
  page().wait_for("document.getElementById('status-text').textContent.startsWith('Error: ')", kSessionLimit);
  EXPECT_EQ(text("#status-text"),
            "Error: Connection failed: live account guard: account LIVE1 is not a paper account "
            "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.");
  EXPECT_EQ(text("#connect-btn"), "Connect");
  EXPECT_FALSE(shown("#order-bar"));
  EXPECT_EQ(text("#account-desc"), "");
  EXPECT_EQ(text("#m-equity"), "--");
  EXPECT_EQ(text("#pos-count"), "0");

  EXPECT_EQ(invoke(page(), "place_order",
                   {{"symbol", "MSFT"}, {"side", "SELL"}, {"orderType", "MARKET"}, {"quantity", 20}, {"tif", "DAY"}}),
            (json{{"err", "Not connected"}}));
  EXPECT_EQ(server.requests_to("/api/orders/single").size(), 0u);
  EXPECT_EQ(server.requests_to("/api/prospectiveMetrics/orders/single").size(), 0u);
  EXPECT_EQ(server.requests_to("/api/accounts/switch").size(), 1u) << "the connect asked for ACC1 once";
}

}  // namespace
}  // namespace larkspan_e2e
