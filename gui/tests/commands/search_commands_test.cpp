// search_symbol's order of lookups and subscribe_quotes, called by name against a
// scripted broker.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "strfmt.h"

namespace larkspan_gui {
namespace {

using larkspan_test::CommandFixture;
namespace core = larkspan_core;
using Fields = std::map<std::string, std::string>;

// Checks the order in which a symbol search is answered: from the instruments held in the app
// state, then by the broker's symbol search, then by its instrument details. The tests put
// instruments into the state with `hold`, ask with `search`, and compare the full JSON answer.
// Where a broker is scripted, its recorded calls show how far the lookup went. Quote subscription
// is tested on its own at the end, including the form in which the list reaches the broker.
core::Instrument listed(std::optional<std::string> symbol, std::string description = "",
                            std::optional<Fields> fields = std::nullopt) {
  core::Instrument i;
  i.symbol = std::move(symbol);
  i.description = std::move(description);
  i.additional_fields = std::move(fields);
  return i;
}

core::SymbolSuggest hit(std::string symbol, std::string description) {
  return core::SymbolSuggest{.symbol = std::move(symbol), .description = std::move(description)};
}

class SearchCommandsTest : public CommandFixture {
 protected:
  // Replaces the whole app state, so nothing held by an earlier row can answer a later search.
  void hold(std::vector<core::Instrument> instruments) {
    core::AppState state;
    state.instruments = std::move(instruments);
    state_->app_state.set(std::move(state));
  }
  // The doubled braces yield single ones: `AAP` becomes `{"query":"AAP"}`. The query goes in
  // unescaped, so it must hold no quote or backslash.
  CommandResult search(std::string_view query) {
    return call("search_symbol", core::strfmt(R"({{"query":"{}"}})", query));
  }
};

TEST_F(SearchCommandsTest, LocalInstrumentsAnswerFirstExactThenByPrefixWithoutABroker) {
  // The order matters. AAPLX stands before AAPL, so the query `AAPL` finds the later entry only if
  // an exact match beats an earlier prefix match, while `AAP` takes the first prefix match, AAPLX.
  // The entry without a symbol comes first and must be skipped, or the empty query would land on
  // it.
  hold({listed(std::nullopt, "nameless"), listed("AAPLX", "Apple X"), listed("AAPL", "Apple Inc."),
        listed("brk.b", "Berkshire B"), listed("STRASSE", "Street")});
  // Case is ignored in both directions, but the answer keeps the symbol as held: `BRK` gives
  // `brk.b`. The row with `ß` needs case mapping that turns one letter into two, `SS`.
  struct Row {
    const char* query;
    const char* answer;
  } rows[] = {
      {"AAPL", R"({"symbol":"AAPL","description":"Apple Inc."})"},
      {"aapl", R"({"symbol":"AAPL","description":"Apple Inc."})"},
      {"AAP", R"({"symbol":"AAPLX","description":"Apple X"})"},
      {"", R"({"symbol":"AAPLX","description":"Apple X"})"},
      {"BRK", R"({"symbol":"brk.b","description":"Berkshire B"})"},
      {"brk.B", R"({"symbol":"brk.b","description":"Berkshire B"})"},
      {"straße", R"({"symbol":"STRASSE","description":"Street"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(search(r.query), CommandResult(r.answer)) << r.query;
  EXPECT_EQ(search("MSFT"), CommandResult(std::unexpected("Not connected"))) << "not found, no handle";
}

TEST_F(SearchCommandsTest, BorrowStatusComesFromAnEasyToBorrowField) {
  // Just the exact value `true` gives ETB; `TRUE`, an empty value and ` true` with a leading space
  // all give HTB. The field name is matched with its case and may carry a prefix. Without such a
  // field, `borrow_status` is left out of the answer instead of being sent empty.
  struct Row {
    std::optional<Fields> fields;
    const char* answer;
  } rows[] = {
      {Fields{{"VELOCITY_EASY_TO_BORROW", "true"}}, R"({"symbol":"GME","description":"","borrow_status":"ETB"})"},
      {Fields{{"VISION_EASY_TO_BORROW", "false"}}, R"({"symbol":"GME","description":"","borrow_status":"HTB"})"},
      {Fields{{"EASY_TO_BORROW", "TRUE"}}, R"({"symbol":"GME","description":"","borrow_status":"HTB"})"},
      {Fields{{"EASY_TO_BORROW", ""}}, R"({"symbol":"GME","description":"","borrow_status":"HTB"})"},
      {Fields{{"AAA", "x"}, {"VISION_EASY_TO_BORROW", " true"}},
       R"({"symbol":"GME","description":"","borrow_status":"HTB"})"},
      {Fields{{"easy_to_borrow", "true"}, {"SHORTABLE", "true"}}, R"({"symbol":"GME","description":""})"},
      {Fields{}, R"({"symbol":"GME","description":""})"},
      {std::nullopt, R"({"symbol":"GME","description":""})"},
  };
  for (const Row& r : rows) {
    hold({listed("GME", "", r.fields)});
    EXPECT_EQ(search("GME"), CommandResult(r.answer)) << r.answer;
  }
}

TEST_F(SearchCommandsTest, TheBrokerIsAskedBySearchThenByDetails) {
  using Hits = core::Result<std::vector<core::SymbolSuggest>>;
  using Details = core::Result<core::Instrument>;
  // One helper serves both result types, because what `core::fail` returns converts to either.
  auto failed = [](const char* text) { return core::fail(core::Error::http(text)); };
  struct Row {
    const char* name;
    std::function<Hits()> hits;
    // Null where the lookup must end before the details are asked for; `calls` then lists the
    // search alone.
    std::function<Details()> details;
    CommandResult answer;
    // The exact calls in order. The query is `aapl`, so these also show that the symbol is
    // upper-cased before it is sent.
    std::vector<std::string> calls;
  } rows[] = {
      {"exact hit preferred",
       [] { return Hits(std::vector{hit("AAPL.W", "Warrant"), hit("AAPL", "Apple Inc.")}); }, nullptr,
       CommandResult(R"({"symbol":"AAPL","description":"Apple Inc."})"), {"search_symbol AAPL"}},
      {"else the first hit", [] { return Hits(std::vector{hit("AAPLX", "X"), hit("AAPLY", "Y")}); }, nullptr,
       CommandResult(R"({"symbol":"AAPLX","description":"X"})"), {"search_symbol AAPL"}},
      {"hit without texts", [] { return Hits(std::vector{core::SymbolSuggest{}}); }, nullptr,
       CommandResult(R"({"symbol":"","description":""})"), {"search_symbol AAPL"}},
      {"no hits, details with borrow status", [] { return Hits(std::vector<core::SymbolSuggest>{}); },
       [] { return Details(listed("AAPL", "Apple Inc.", Fields{{"VELOCITY_EASY_TO_BORROW", "true"}})); },
       CommandResult(R"({"symbol":"AAPL","description":"Apple Inc.","borrow_status":"ETB"})"),
       {"search_symbol AAPL", "get_instrument_info AAPL"}},
      {"search fails, details found", [&] { return Hits(failed("suggest 500")); },
       [] { return Details(listed("AAPL", "Apple Inc.")); },
       CommandResult(R"({"symbol":"AAPL","description":"Apple Inc."})"),
       {"search_symbol AAPL", "get_instrument_info AAPL"}},
      {"both fail: nothing found", [&] { return Hits(failed("suggest 500")); },
       [&] { return Details(failed("info 404")); }, CommandResult("null"),
       {"search_symbol AAPL", "get_instrument_info AAPL"}},
      {"search task ends", []() -> Hits { throw std::runtime_error("lost"); }, nullptr,
       CommandResult(std::unexpected("Task join error: lost")), {"search_symbol AAPL"}},
      {"details task ends", [] { return Hits(std::vector<core::SymbolSuggest>{}); },
       []() -> Details { throw std::runtime_error("lost"); }, CommandResult(std::unexpected("Task join error: lost")),
       {"search_symbol AAPL", "get_instrument_info AAPL"}},
  };
  // The held instrument does not match the query, so each row has to go on to the broker.
  hold({listed("MSFT", "Microsoft")});
  for (const Row& r : rows) {
    // A fresh broker for each row, so that its recorded calls belong to that row alone.
    auto broker = connect_scripted();
    broker->on_search_symbol = r.hits;
    if (r.details) broker->on_get_instrument_info = r.details;
    EXPECT_EQ(search("aapl"), r.answer) << r.name;
    EXPECT_EQ(broker->calls(), r.calls) << r.name;
  }
}

TEST_F(SearchCommandsTest, SubscribeQuotesPassesTheListUnchanged) {
  EXPECT_EQ(call("subscribe_quotes", R"({"symbols":["msft"]})"), CommandResult(std::unexpected("Not connected")));
  auto broker = connect_scripted();
  // The repeated symbol must reach the broker twice and the empty list must still be sent; neither
  // is tidied up on the way.
  EXPECT_EQ(call("subscribe_quotes", R"({"symbols":["msft","msft"]})"), CommandResult("null"));
  EXPECT_EQ(call("subscribe_quotes", R"({"symbols":[]})"), CommandResult("null"));
  broker->on_subscribe_quotes = []() -> core::Result<void> { return core::fail(core::Error::websocket("closed")); };
  EXPECT_EQ(call("subscribe_quotes", R"({"symbols":["AAPL"]})"),
            CommandResult(std::unexpected("Subscribe failed: WebSocket error: closed")));
  // Four calls were made but three are recorded: the first was refused before there was a broker.
  EXPECT_EQ(broker->calls(),
            (std::vector<std::string>{"subscribe_quotes msft msft", "subscribe_quotes", "subscribe_quotes AAPL"}));
}

}  // namespace
}  // namespace larkspan_gui
