// A connection the broker ends mid-session, seen in the real window: the page says the
// connection was lost and why, the toolbar offers Connect again, and the trader's next `c`
// starts a session that works. Once on the DXtrade push channel (the server closes it), once
// on the TWS socket (TWS drops it).
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "fake_tws.h"

namespace larkspan_e2e {
namespace {

using namespace larkspan_testing;
using nlohmann::json;

constexpr int kVersion = 200;

class LostConnection : public EndToEnd {
 protected:
  // The page after the loss: the back end's reason in the status area, and nothing that
  // looks connected.
  void expect_lost(std::string_view status) {
    wait_text("#status-text", status, kSessionLimit);
    EXPECT_EQ(text("#connect-btn"), "Connect");
    EXPECT_EQ(page().execute("return document.getElementById('status-dot').className;"), "disconnected");
    EXPECT_EQ(page().execute("return document.getElementById('order-bar').classList.contains('hidden');"), true);
  }
};

TEST_F(LostConnection, TheServerClosingThePushChannelIsShownAndConnectStartsAgain) {
  FakeDxtrade& server = dxtrade();
  AppRun& app = start({.config_toml = "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + server.base_url() +
                                      "\"\nusername = \"trader\"\npassword = \"secret\"\n"});
  page().press("c");
  wait_text("#status-text", "dxTrade", kSessionLimit);

  ASSERT_EQ(server.push(json::array({{{"close", true}, {"code", 1001}}})), 1);
  expect_lost("Connection lost: the server closed the push channel (code 1001)");
  EXPECT_NE(app.log().find("[ws] Push channel lost: the server closed the push channel (code 1001)"),
            std::string::npos);
  EXPECT_NE(app.log().find("[gui-ws] connection lost: the server closed the push channel (code 1001)"),
            std::string::npos);

  page().press("c");
  wait_text("#status-text", "dxTrade", kSessionLimit);
  EXPECT_EQ(text("#connect-btn"), "Disconnect");
  // The new session's channel is live: a pushed figure reaches the page.
  json metrics = server.model()["metrics"]["PAPER1"];
  metrics["equity"] = 123456.25;
  ASSERT_EQ(server.push(json::array({{{"message", envelope("ACCOUNT_METRICS", {{"allMetrics", metrics}}, "PAPER1")}}})),
            1);
  wait_text("#m-equity", "123456.25");
}

TEST_F(LostConnection, TwsDroppingTheSocketIsShownAndConnectStartsAgain) {
  FakeTws& tws = this->tws(kVersion);
  tws.set_welcome({Fields{"15", "1", "DU111,"}, Fields{"9", "1", "1"}});
  tws.on("17", Script{Fields{"15", "1", "DU111,"}});
  tws.on("61", Script{position("DU111", 265598, "AAPL", "100", "150"), Fields{"62", "1"}});
  tws.on("16", Script{Fields{"53", "1"}});
  tws.on("62", [](const Fields& r) {
    Script rows;
    for (const char* tag : {"NetLiquidation", "EquityWithLoanValue", "BuyingPower"})
      rows.push_back(Fields{"63", "1", r[2], "DU111", tag, "100000", "USD"});
    rows.push_back(Fields{"64", "1", r[2]});
    return rows;
  });
  AppRun& app = start({.config_toml = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"" +
                                      tws.address() + "\"\nclient_id = 7\n"});
  page().press("c");
  wait_text("#status-text", "IBKR", kSessionLimit);
  wait_text("#m-equity", "100000.00");

  tws.push({Drop{}});
  expect_lost("Connection lost: TWS closed the connection");
  EXPECT_NE(app.log().find("[ibkr] connection to TWS lost: TWS closed the connection"), std::string::npos);
  // The figures of the lost session stay, marked as not live: the account is not empty.
  EXPECT_EQ(text("#m-equity"), "100000.00");
  EXPECT_EQ(page().execute("return document.getElementById('view-mark').hidden;"), false);

  page().press("c");
  wait_text("#status-text", "IBKR", kSessionLimit);
  wait_text("#m-equity", "100000.00");
}

}  // namespace
}  // namespace larkspan_e2e
