// The debug lines of the order and search commands. The switch is read once per process,
// so this binary runs with LARKSPAN_DEBUG set (see CMakeLists.txt).
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "debug.h"

namespace larkspan_gui {
namespace {

using larkspan_test::CommandFixture;
namespace core = larkspan_core;

// Checks the exact text that place_order and search_symbol write to standard error. Each test
// seeds app_state, runs the command by name through printed_by and compares the captured output
// whole, so an added, missing or reordered line fails it. The command's own answer is dropped,
// which lets a call that ends in an error still be checked for the lines it printed on the way.
class DebugLinesTest : public CommandFixture {
 protected:
  // What the command printed on standard error.
  std::string printed_by(std::string_view name, std::string args) {
    ::testing::internal::CaptureStderr();
    (void)call(name, std::move(args));
    // Ends the capture started above. GoogleTest allows one capture of a stream at a time, so the
    // two calls must stay paired.
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(DebugLinesTest, OrderLinesShowTheArgumentsAndTheLookups) {
  ASSERT_TRUE(debug_enabled()) << "run with LARKSPAN_DEBUG set";
  core::AppState state;
  state.current_account = core::Account{.id = "P-1", .paper_money = true};  // the guard lets it trade
  core::Instrument aapl;
  aapl.id = "42";
  aapl.symbol = "AAPL";
  state.instruments = {aapl};
  state.positions = {core::Position{.quantity = 100, .symbol = "AAPL"}};
  state_->app_state.set(state);

  // No broker is connected yet, so the output stops after the lookups. Selling against the long
  // 100 gives CLOSING, and the whole price 10 prints as 10.0.
  EXPECT_EQ(printed_by("place_order",
                       R"({"symbol":"aapl","side":"SELL","orderType":"LIMIT","quantity":100,"price":10,"tif":"DAY"})"),
            "[order] place_order: symbol=aapl side=SELL type=LIMIT qty=100 price=Some(10.0) stop=None tif=DAY\n"
            "[order] instrument_id=Some(\"42\") position_effect=Some(\"CLOSING\")\n");

  connect_scripted()->on_place_order = [](const core::OrderRequest&) -> core::Result<std::string> {
    return std::string("{\"orderId\":7}");
  };
  // MSFT is in neither the instruments nor the positions, so both lookups print None and the order
  // still goes out.
  EXPECT_EQ(printed_by("place_order", R"({"symbol":"MSFT","side":"BUY","orderType":"MARKET","quantity":0.5,)"
                                      R"("stopPrice":10.25,"tif":"DAY"})"),
            "[order] place_order: symbol=MSFT side=BUY type=MARKET qty=0.5 price=None stop=Some(10.25) tif=DAY\n"
            "[order] instrument_id=None position_effect=None\n"
            "[order] success: {\"orderId\":7}\n");
}

TEST_F(DebugLinesTest, SearchLinesFollowTheStages) {
  ASSERT_TRUE(debug_enabled()) << "run with LARKSPAN_DEBUG set";
  core::AppState state;
  core::Instrument gme;
  gme.symbol = "GME";
  // std::map keeps its keys sorted, so "A" prints first although it is listed second.
  gme.additional_fields = std::map<std::string, std::string>{{"VISION_EASY_TO_BORROW", "false"}, {"A", "b"}};
  state.instruments = {gme};
  state_->app_state.set(state);
  // The query is upper-cased to GM, and matching part of GME is enough for a local hit, which ends
  // the search.
  EXPECT_EQ(printed_by("search_symbol", R"({"query":"gm"})"),
            "[search] looking for 'GM' in 1 local instruments\n"
            "[search] found locally: Some(\"GME\") additionalFields=Some({\"A\": \"b\", \"VISION_EASY_TO_BORROW\": "
            "\"false\"})\n");

  auto broker = connect_scripted();
  broker->on_search_symbol = []() -> core::Result<std::vector<core::SymbolSuggest>> {
    return core::fail(core::Error::http("HTTP 500"));
  };
  // Only the suggest step is scripted here; the instrument step fails with the scripted broker's
  // own default error.
  EXPECT_EQ(printed_by("search_symbol", R"({"query":"amc"})"),
            "[search] looking for 'AMC' in 1 local instruments\n"
            "[search] not found locally, falling back to REST\n"
            "[search] /api/suggest failed: HTTP error: HTTP 500, trying /api/instruments/info\n"
            "[search] REST get_instrument_info failed: HTTP error: no such instrument\n");

  // An empty list is a success, so the line says "returned empty" instead of "failed", but the
  // search still moves on to the instrument lookup.
  broker->on_search_symbol = [] { return core::Result<std::vector<core::SymbolSuggest>>(); };
  broker->on_get_instrument_info = [] {
    core::Instrument amc;
    amc.symbol = "AMC";
    return core::Result<core::Instrument>(amc);
  };
  EXPECT_EQ(printed_by("search_symbol", R"({"query":"amc"})"),
            "[search] looking for 'AMC' in 1 local instruments\n"
            "[search] not found locally, falling back to REST\n"
            "[search] /api/suggest returned empty for 'AMC'\n"
            "[search] REST instruments/info found: Some(\"AMC\") additionalFields=None\n");

  // The instrument lookup scripted above would still answer; its line is absent because a
  // suggestion ends the search.
  broker->on_search_symbol = [] {
    return core::Result<std::vector<core::SymbolSuggest>>(std::vector{core::SymbolSuggest{.symbol = "AMC"}});
  };
  state_->app_state.set(std::nullopt);
  EXPECT_EQ(printed_by("search_symbol", R"({"query":"amc"})"), "[search] /api/suggest found: Some(\"AMC\")\n")
      << "no state: the local stage says nothing";
}

}  // namespace
}  // namespace larkspan_gui
