// Connect and disconnect over and over through the real window, as a trader does all day:
// against the fake TWS, which connects at once, with a symbol lookup in each session; then a
// few sessions against the fake DXtrade server, where the symbol search holds its replies for
// twelve seconds, and in the last session six of them for twenty-one: all are answered long
// after the page last sent anything (WebKit has by then let go of the script context the
// requests arrived in). The program must live through all of it, and every call must be
// answered.
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "fake_tws.h"

namespace larkspan_e2e {
namespace {

using namespace larkspan_testing;
using nlohmann::json;

constexpr int kVersion = 200;

// Outside the sanitizer build, WebKit runs on the C library's allocator (Malloc=1), as in the
// bridge's stress test: a fault in its memory then breaks the process at once rather than now
// and then.
AppRunOptions with_config(std::string config_toml) {
#ifdef __SANITIZE_ADDRESS__
  return {.config_toml = std::move(config_toml)};
#else
  return {.config_toml = std::move(config_toml), .env = {"Malloc=1"}};
#endif
}

// The program is still there: its window, and a page that answers.
void expect_alive(AppRun& app) {
  EXPECT_EQ(app.window_title(), "larkspan v0.9.137 (f9f35c45)");
  EXPECT_EQ(invoke(app.page(), "get_version"), (json{{"ok", "0.9.137 (f9f35c45)"}}));
}

// A session that ends: the disconnect answers, and the page says so.
class ConnectCycles : public EndToEnd {
 protected:
  void disconnect() {
    EXPECT_EQ(invoke(page(), "disconnect"), (json{{"ok", nullptr}}));
    wait_text("#status-text", "Disconnected");
  }
};

TEST_F(ConnectCycles, TwentyFourSessionsOnTws) {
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
  tws.on("81", [](const Fields& r) { return Script{symbol_samples(kVersion, r[1], {SampleSpec{}})}; });
  AppRun& app =
      start(with_config("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"" + tws.address() +
                        "\"\nclient_id = 7\n"));

  for (int cycle = 0; cycle < 24; ++cycle) {
    SCOPED_TRACE("session " + std::to_string(cycle + 1));
    page().press("c");
    wait_text("#status-text", "IBKR", kSessionLimit);
    wait_text("#m-equity", "100000.00");
    json found = invoke(page(), "search_symbol", {{"query", "aapl"}});
    EXPECT_EQ(found["ok"]["symbol"], "AAPL") << found.dump();
    disconnect();
    ASSERT_TRUE(tws.wait_closed());
    if (HasFailure()) break;
  }
  expect_alive(app);
}

TEST_F(ConnectCycles, SessionsOnDxtradeWithLookupsAnsweredLate) {
  constexpr int kSessions = 3, kLookups = 30, kLongHeld = 6;
  FakeDxtrade& server = dxtrade();
  const json known = server.model()["instruments"];
  AppRun& app =
      start(with_config("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + server.base_url() +
                        "\"\nusername = \"trader\"\npassword = \"secret\"\n"));

  for (int session = 0; session < kSessions; ++session) {
    SCOPED_TRACE("session " + std::to_string(session + 1));
    server.set_model({{"instruments", known}});
    page().press("c");
    wait_text("#status-text", "dxTrade", kSessionLimit);
    wait_text("#m-equity", "100000.00");

    // Symbols the session's state does not hold, which only the server's search finds,
    // and the search holds every reply.
    json instruments = known;
    for (int i = 0; i < kLookups; ++i) {
      const std::string symbol = "ZQ" + std::to_string(session * kLookups + i);
      instruments.push_back(
          {{"id", 9000 + session * kLookups + i},
           {"symbol", symbol},
           {"description", "Held lookup " + symbol + " of session " + std::to_string(session)},
           {"type", "STOCK"}});
    }
    server.set_model({{"instruments", instruments}});
    // The server takes its rules in order: the first lookups meet the longer hold.
    const int long_held = session == kSessions - 1 ? kLongHeld : 0;
    if (long_held > 0)
      server.rule({{"path", "/api/suggest/multiasset"}, {"delay_ms", 21000}, {"times", long_held}});
    server.rule({{"path", "/api/suggest/multiasset"}, {"delay_ms", 12000}, {"times", kLookups - long_held}});
    page().execute(
        "window.lookups = [];"
        "for (let i = 0; i < arguments[1]; i++) {"
        "  const q = 'zq' + (arguments[0] + i);"
        "  window.larkspan.invoke('search_symbol', {query: q}).then("
        "      (v) => window.lookups.push([q, v && v.symbol]),"
        "      (e) => window.lookups.push([q, 'error ' + e]));"
        "}",
        json::array({session * kLookups, kLookups}));
    json lookups =
        page().wait_for("window.lookups.length === " + std::to_string(kLookups) + " && window.lookups",
                        std::chrono::seconds(40));
    for (const json& l : lookups) EXPECT_EQ(l[1], "ZQ" + l[0].get<std::string>().substr(2)) << l.dump();
    disconnect();
    if (HasFailure()) break;
  }
  expect_alive(app);
}

}  // namespace
}  // namespace larkspan_e2e
