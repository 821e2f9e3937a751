// The same trading path against the fake TWS: connect, the snapshot on screen, a symbol, a
// limit order from the order bar (TWS gives no quotes here, so a limit hotkey has no price),
// its cancel, half a position closed at market, account switches (a live one refused),
// disconnect, and the order log. The IBKR adapter offers no short locates: the page hides
// the locate pane's toggle.
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "fake_tws.h"

namespace larkspan_e2e {
namespace {

using namespace larkspan_testing;

constexpr int kVersion = 200;

std::string config_for(const std::string& gateway) {
  return "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"" + gateway +
         "\"\nclient_id = 7\n\n[account]\nallow_live = false\n\n"
         "[[hotkeys]]\nkey = \"1\"\naction = \"limit_buy\"\nquantity = 10.0\nprice_offset = 0.05\n\n"
         "[[hotkeys]]\nkey = \"2\"\naction = \"close_half\"\n";
}

// Accounts DU111 (paper, 100 AAPL and a working MSFT order), DU222 (paper) and U333 (live);
// orders are accepted and cancels confirmed.
void script(FakeTws& tws) {
  tws.set_welcome({err_msg(kVersion, -1, 2104, "Market data farm connection is OK:usfarm"),
                   Fields{"15", "1", "DU111,DU222,U333,"}, Fields{"9", "1", "1"}});
  tws.on("17", Script{Fields{"15", "1", "DU111,DU222,U333,"}});
  tws.on("61", Script{position("DU111", 265598, "AAPL", "100", "150"), Fields{"62", "1"}});
  OpenOrderSpec working;
  working.order_id = "900";
  working.con_id = "272093";
  working.symbol = "MSFT";
  working.quantity = "5";
  working.limit_price = "400";
  working.account = "DU111";
  tws.on("16", Script{open_order(kVersion, working), order_status(kVersion, 900, "Submitted", "0", "5"),
                      Fields{"53", "1"}});
  tws.on("62", [](const Fields& r) {
    Script rows;
    for (auto [tag, value] : {std::pair{"NetLiquidation", "100000"}, {"EquityWithLoanValue", "100000"},
                              {"BuyingPower", "400000"}})
      rows.push_back(Fields{"63", "1", r[2], "DU111", tag, value, "USD"});
    rows.push_back(Fields{"64", "1", r[2]});
    return rows;
  });
  tws.on("81", [](const Fields& r) { return Script{symbol_samples(kVersion, r[1], {SampleSpec{}})}; });
  tws.on("3", accept_order);
  tws.on("4", [](const Fields& r) {
    return Script{order_status(kVersion, std::stoi(r[1]), "Cancelled", "0", "0")};
  });
}

TEST_F(EndToEnd, TradesOnTws) {
  FakeTws& tws = this->tws(kVersion);
  script(tws);
  AppRun& app = start({.config_toml = config_for(tws.address())});

  page().press("c");
  wait_text("#status-text", "IBKR", kSessionLimit);
  wait_text("#m-equity", "100000.00");
  EXPECT_EQ(text("#m-bp"), "400000.00");
  wait_row("#positions-body", {"AAPL", "100.0", "15000.00", "150.00", "Close"});
  wait_row("#orders-body", {"MSFT", "BUY", "LIMIT", "5.0", "400.00"}, 7, "WORKING");

  page().type(page().find("#ob-symbol"), "aapl");
  wait_text("#ob-symbol-name", "APPLE INC");

  // TWS sends no quotes here: a limit hotkey has no price to take, and sends nothing.
  page().press(kTab);
  page().press("1");
  wait_text("#ob-status", "No price data");

  // A limit buy from the order bar.
  page().clear(page().find("#ob-qty"));
  page().type(page().find("#ob-qty"), "10");
  page().type(page().find("#ob-price"), "150.25");
  page().click(page().find("#ob-send"));
  wait_text("#ob-status", "Order sent");
  ASSERT_TRUE(tws.wait_for("3"));
  ASSERT_EQ(tws.requests("3").size(), 1u);
  Fields order = tws.requests("3").at(0);
  EXPECT_EQ((Fields{order[3], order[16], order[17], order[18], order[19], order[23]}),
            (Fields{"AAPL", "BUY", "10", "LMT", "150.25", "DU111"}));
  wait_row("#orders-body", {"AAPL", "BUY", "LIMIT", "10.0", "150.25"}, 7, "WORKING");
  page().click(row_button("#orders-body", {"AAPL", "BUY", "LIMIT"}, ".btn-cancel"));
  ASSERT_TRUE(tws.wait_for("4"));
  EXPECT_EQ(tws.requests("4").at(0).at(1), order[1]);
  wait_row("#orders-body", {"AAPL", "BUY", "LIMIT"}, 7, "CANCELLED");

  // Hotkey 2 with no quote: half the position at market.
  page().press(kTab);
  page().press("2");
  wait_text("#ob-status", "Closed half AAPL");
  ASSERT_TRUE(tws.wait_for("3", 2));
  Fields close = tws.requests("3").at(1);
  EXPECT_EQ((Fields{close[3], close[16], close[17], close[18]}), (Fields{"AAPL", "SELL", "50", "MKT"}));
  wait_row("#orders-body", {"AAPL", "SELL", "MARKET", "50.0"}, 7, "WORKING");

  page().click(page().find("#account-select option[value='DU222']"));
  wait_text("#account-desc", "DU222 \u00b7 Paper \u00b7 USD", kSessionLimit);
  page().click(page().find("#account-select option[value='U333']"));
  wait_text("#status-text", "Switch failed: Blocked: U333 is a live account (enable Allow Live Accounts in config)");

  page().press("d");
  wait_text("#status-text", "Disconnected");
  EXPECT_TRUE(tws.wait_closed());
  // The order log: TWS orders have no version, so every copy received is a row of its own.
  const LoggedOrders want = {{"900", "NULL", "WORKING"}, {order[1], "NULL", "PENDING"},
                             {order[1], "NULL", "WORKING"}, {order[1], "NULL", "CANCELLED"},
                             {close[1], "NULL", "PENDING"}, {close[1], "NULL", "WORKING"}};
  EXPECT_EQ(wait_logged(app, want, Copies::Folded), want);
}

}  // namespace
}  // namespace larkspan_e2e
