// The order commands called by name, as the page calls them, against a scripted broker.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "strfmt.h"
#include "json.h"

namespace larkspan_gui {
namespace {

using larkspan_test::CommandFixture;
using larkspan_test::ScriptedBroker;
namespace core = larkspan_core;

// Checks what the order commands answer and what they hand to the broker, across position sizes,
// bad fields, account kinds and broker failures. A test puts positions and an account into
// app_state, mostly through hold, connects a scripted broker that records its calls, and runs a
// command with JSON arguments. It then compares the answer with the recorded orders or calls; an
// unchanged count shows that a command was refused before the broker was asked. The symbol,
// quantity and position code of a position are optional because the commands must cope with
// positions that lack them.
core::Position position(std::optional<std::string> symbol, std::optional<double> quantity,
                        std::optional<std::string> code = std::nullopt) {
  core::Position p;
  p.symbol = std::move(symbol);
  p.quantity = quantity;
  if (code) p.position_key = core::PositionKey{.instrument_id = std::nullopt, .position_code = code};
  return p;
}

core::Instrument instrument(std::optional<std::string> id, std::string symbol) {
  core::Instrument i;
  i.id = std::move(id);
  i.symbol = std::move(symbol);
  return i;
}

class OrderCommandsTest : public CommandFixture {
 protected:
  // Replaces the whole state, so nothing from an earlier hold survives. The paper account
  // satisfies the live account guard, which lets tests about other rules get past it. Without
  // instruments, orders go out with no instrument id.
  void hold(std::vector<core::Position> positions, std::vector<core::Instrument> instruments = {}) {
    core::AppState state;
    state.current_account = core::Account{.id = "ACC-1", .paper_money = true};
    state.positions = std::move(positions);
    state.instruments = std::move(instruments);
    state_->app_state.set(std::move(state));
  }
  // Replaces the whole config with defaults plus this flag. Nothing here switches it back, so
  // checks that expect a guard refusal must run before it.
  void allow_live() {
    core::Config config;
    config.account.allow_live = true;
    state_->config.set(config);
  }
  // A limit order; `extra` the price members (by default a price of 5).
  static std::string order_args(std::string_view symbol, std::string_view side,
                                std::string_view extra = R"(,"price":5)") {
    return core::strfmt(R"({{"symbol":"{}","side":"{}","orderType":"LIMIT","quantity":10,"tif":"GTC"{}}})", symbol,
                        side, extra);
  }
};

TEST_F(OrderCommandsTest, PlaceOrderClosesOnlyAgainstTheFirstPositionInTheSymbol) {
  // An order closes only when its side is opposite to a non-zero first position: 100 with SELL
  // closes, 100 with BUY adds. With 100 followed by -50, a BUY would reduce the second position
  // but still carries no effect, because the search stops at the first match.
  struct Row {
    const char* name;
    std::vector<core::Position> positions;
    const char* side;
    std::optional<std::string> effect;
  } rows[] = {
      {"sell a long", {position("AAPL", 100)}, "SELL", "CLOSING"},
      {"buy a short", {position("AAPL", -5)}, "BUY", "CLOSING"},
      {"buy more of a long", {position("AAPL", 100)}, "BUY", std::nullopt},
      {"sell more of a short", {position("AAPL", -5)}, "SELL", std::nullopt},
      {"flat", {position("AAPL", 0)}, "SELL", std::nullopt},
      {"no quantity", {position("AAPL", std::nullopt)}, "SELL", std::nullopt},
      {"another symbol only", {position("MSFT", 100)}, "SELL", std::nullopt},
      {"first of two decides", {position("AAPL", 100), position("AAPL", -50)}, "BUY", std::nullopt},
      {"first of two decides, closing", {position("AAPL", 100), position("AAPL", -50)}, "SELL", "CLOSING"},
  };
  auto broker = connect_scripted();
  for (const Row& r : rows) {
    hold(r.positions);
    // Must stop the test on failure: without a new order, back() below would read the previous
    // row's order, or an empty list on the first row. The lower-case symbol also shows that
    // positions are matched without regard to the case typed.
    ASSERT_EQ(call("place_order", order_args("aapl", r.side)), CommandResult("\"placed\"")) << r.name;
    EXPECT_EQ(broker->orders().back().position_effect, r.effect) << r.name;
  }
}

TEST_F(OrderCommandsTest, PlaceOrderSendsTheSymbolAsTypedWithTheInstrumentIdOfItsUpperCase) {
  auto broker = connect_scripted();
  // IBM is listed twice, first without an id. The lookup takes the first match and does not go on
  // to the one with id 9.
  hold({}, {instrument("7", "MSFT"), instrument(std::nullopt, "IBM"), instrument("9", "IBM"), instrument("42", "AAPL")});
  // An explicit null stopPrice counts as absent and comes out as stop=None.
  ASSERT_TRUE(call("place_order", order_args("aapl", "BUY", R"(,"price":187.25,"stopPrice":null)")));
  ASSERT_TRUE(call("place_order", order_args("ibm", "BUY")));
  ASSERT_TRUE(call("place_order", order_args("TSLA", "BUY")));
  state_->app_state.set(std::nullopt);
  allow_live();  // else no state is no account to judge
  ASSERT_TRUE(call("place_order", order_args("AAPL", "BUY")));

  auto orders = broker->orders();
  ASSERT_EQ(orders.size(), 4u);
  EXPECT_EQ(larkspan_test::order_text(orders[0]),
            R"(aapl BUY LIMIT 10.0 limit=Some(187.25) stop=None GTC effect=None id=Some("42"))");
  EXPECT_EQ(orders[1].instrument_id, std::nullopt) << "the first IBM has no id";
  EXPECT_EQ(orders[2].instrument_id, std::nullopt);
  EXPECT_EQ(orders[3].instrument_id, std::nullopt) << "no state";
  EXPECT_EQ(orders[0].account_id, "ACC-1") << "the account judged";
  EXPECT_EQ(orders[3].account_id, std::nullopt) << "no state: the handle's own";
}

// The page's fields are read as its own values at the command: anything else answers why and
// reaches no broker. The adapters then never see a side, type or quantity they must guess at.
TEST_F(OrderCommandsTest, PlaceOrderRefusesFieldsThatAreNotThePagesOwn) {
  // Each row spoils one field and leaves the others acceptable, so the message can only come from
  // that field. The null price shows that a LIMIT order with no price is refused and not sent as a
  // market order.
  const struct {
    const char* args;
    const char* refused;
  } rows[] = {
      {R"({"symbol":"AAPL","side":"buy","orderType":"MARKET","quantity":1,"tif":"DAY"})",
       R"(Order refused: side must be BUY or SELL, not "buy")"},
      {R"({"symbol":"AAPL","side":"BUY","orderType":"MARKET","quantity":1,"tif":"GTD"})",
       R"(Order refused: time in force must be DAY, GTC or IOC, not "GTD")"},
      {R"({"symbol":"AAPL","side":"SELL","orderType":"MARKET","quantity":-100,"tif":"DAY"})",
       "Order refused: quantity must be above 0 and at most 100000000, not -100"},
      {R"({"symbol":"AAPL","side":"BUY","orderType":"LIMIT","quantity":5,"price":null,"tif":"DAY"})",
       "Order refused: a LIMIT order needs a limit price above 0"},
  };
  auto broker = connect_scripted();
  // With a paper account, a position and a connected broker in place, the field check is the one
  // thing left to refuse the order.
  hold({position("AAPL", 100)});
  for (const auto& r : rows) EXPECT_EQ(call("place_order", r.args), CommandResult(std::unexpected(r.refused))) << r.args;
  // Looks at calls of every kind the broker records, not only at orders.
  EXPECT_TRUE(broker->calls().empty());
}

// Nothing that trades reaches the broker while the account the broker reports as current is
// not a paper one and live accounts are not allowed; once allowed, or paper again, it does.
TEST_F(OrderCommandsTest, TheOrderPathTradesOnlyAPaperAccountUnlessLiveIsAllowed) {
  // With no current account the guard has no id to name, so it writes "unknown" and None.
  const std::string unknown =
      "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to trade "
      "on live accounts.";
  const char* commands[][2] = {
      {"place_order", R"({"symbol":"AAPL","side":"SELL","orderType":"MARKET","quantity":1,"tif":"DAY"})"},
      {"close_symbol_position", R"({"symbol":"AAPL","fraction":1})"},
      {"close_position", R"({"positionCode":"AAPL-1","symbol":"AAPL"})"},
      {"cancel_order", R"({"orderChainId":"CH-9"})"},
  };
  struct Row {
    const char* name;
    // An account whose paper_money is unset is refused like a live one: the guard wants an
    // explicit true, not merely the absence of false.
    std::optional<core::Account> current;
    std::string refused;  // empty: sent
  } rows[] = {
      {"live", core::Account{.id = "L-1", .paper_money = false},
       "live account guard: account L-1 is not a paper account (paperMoney=Some(false)). Set allow_live = true to "
       "trade on live accounts."},
      {"without a flag", core::Account{.id = "U-1"},
       "live account guard: account U-1 is not a paper account (paperMoney=None). Set allow_live = true to trade on "
       "live accounts."},
      {"no current account", std::nullopt, unknown},
      {"paper", core::Account{.id = "P-1", .paper_money = true}, ""},
  };
  auto broker = connect_scripted();
  // false has to come first, because allow_live is not undone between rounds.
  for (bool allowed : {false, true}) {
    if (allowed) allow_live();
    for (const Row& r : rows) {
      core::AppState state;
      state.current_account = r.current;
      // Gives close_symbol_position something to close, so that it gets past its own position
      // checks to the guard.
      state.positions = {position("AAPL", 10)};
      state_->app_state.set(std::move(state));
      for (const auto& [command, args] : commands) {
        SCOPED_TRACE(std::string(r.name) + " " + command + (allowed ? ", live allowed" : ""));
        // One broker serves all the rows, so the calls are counted as a difference around each
        // command.
        const std::size_t before = broker->calls().size();
        CommandResult answer = call(command, args);
        // Allowing live accounts lifts the guard but supplies no account. cancel_order still needs
        // an id to send and fails on its own check, while the other three commands go through
        // without one.
        if (allowed && std::string_view(command) == "cancel_order" && !r.current) {
          EXPECT_EQ(answer, CommandResult(std::unexpected("No account ID available")));
        } else if (!allowed && !r.refused.empty()) {
          EXPECT_EQ(answer, CommandResult(std::unexpected(r.refused)));
        } else {
          EXPECT_TRUE(answer) << answer.error();
        }
        EXPECT_EQ(broker->calls().size() - before, answer ? 1u : 0u) << "refused before the broker is asked";
      }
    }
  }
  // With live accounts allowed too, the order names the account judged.
  state_->app_state.with([](std::optional<core::AppState>& s) { s->current_account->id = "L-2"; });
  EXPECT_EQ(call("place_order", R"({"symbol":"AAPL","side":"BUY","orderType":"MARKET","quantity":1,"tif":"DAY"})"),
            CommandResult("\"placed\""));
  EXPECT_EQ(broker->orders().back().account_id, "L-2");
}

TEST_F(OrderCommandsTest, PlaceOrderFailuresAndTheLineOnlyABrokerRefusalPrints) {
  struct Row {
    const char* name;
    bool connected;
    // Left null in the row that is not connected, where it is not installed.
    std::function<core::Result<std::string>(const core::OrderRequest&)> answer;
    // The error's kind shows in its text: a broker error gains the prefix "HTTP error: ", while an
    // exception thrown in the call is caught and answered as "Task join error: " with its message.
    CommandResult expected;
    // True only when the broker itself returned an error; a missing connection or a thrown
    // exception prints no FAILED line.
    bool failure_line;
  } rows[] = {
      {"not connected", false, nullptr, std::unexpected("Not connected"), false},
      {"refused", true,
       [](const core::OrderRequest&) -> core::Result<std::string> {
         return core::fail(core::Error::http("Order rejected: 422 insufficient buying power"));
       },
       std::unexpected("HTTP error: Order rejected: 422 insufficient buying power"), true},
      {"task ended", true,
       [](const core::OrderRequest&) -> core::Result<std::string> { throw std::runtime_error("worker lost"); },
       std::unexpected("Task join error: worker lost"), false},
      {"placed", true, [](const core::OrderRequest&) -> core::Result<std::string> { return "{\"orderId\":1}"; },
       CommandResult(R"("{\"orderId\":1}")"), false},
  };
  for (const Row& r : rows) {
    // Drops the previous row's broker, otherwise a row meant to be unconnected could reach it.
    state_->broker.set(nullptr);
    if (r.connected) connect_scripted()->on_place_order = r.answer;
    hold({position("AAPL", 10)});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call("place_order", order_args("AAPL", "SELL")), r.expected) << r.name;
    std::string printed = ::testing::internal::GetCapturedStderr();
    // Searched for and not compared whole, so other lines on standard error, such as debug output,
    // do not matter.
    EXPECT_EQ(printed.find("[order] FAILED: HTTP error: Order rejected: 422 insufficient buying power\n") !=
                  std::string::npos,
              r.failure_line)
        << r.name << ": " << printed;
  }
}

TEST_F(OrderCommandsTest, CloseSymbolPositionSizesTheClosingOrderFromThePosition) {
  // The rows fit one rule: take the held size without its sign times the fraction, round up to a
  // whole number, raise to at least 1, then cap at the size held. So 101 x 0.5 = 50.5 gives 51;
  // 2.5 x 0.99 = 2.475 gives 3, capped at 2.5; and 0.4 x 0.5 = 0.2 gives 1, capped at 0.4. A zero
  // or negative fraction ends at the minimum of 1, and a fraction of 2 closes no more than is
  // held.
  struct Row {
    double held;
    double fraction;
    const char* side;
    double quantity;
  } rows[] = {
      {100, 1.0, "SELL", 100}, {100, 2.0, "SELL", 100}, {100, 0.5, "SELL", 50}, {101, 0.5, "SELL", 51},
      {-3, 0.5, "BUY", 2},     {1, 0.5, "SELL", 1},     {0.4, 0.5, "SELL", 0.4}, {100, 0.0, "SELL", 1},
      {100, -0.5, "SELL", 1},  {-0.4, 2.0, "BUY", 0.4}, {2.5, 0.99, "SELL", 2.5},
  };
  auto broker = connect_scripted();
  for (const Row& r : rows) {
    hold({position("AAPL", r.held)}, {instrument("42", "AAPL")});
    std::string args = core::strfmt(R"({"symbol":"aapl","fraction":{}})", core::format_json_number(r.fraction));
    ASSERT_EQ(call("close_symbol_position", args), CommandResult("\"placed\"")) << r.held << " x " << r.fraction;
    // The order carries AAPL although the argument was aapl, unlike place_order, which keeps the
    // symbol as typed. A short position is closed with a BUY for a positive quantity.
    EXPECT_EQ(larkspan_test::order_text(broker->orders().back()),
              core::strfmt(R"(AAPL {} MARKET {} limit=None stop=None DAY effect=Some("CLOSING") id=Some("42"))", r.side,
                           core::format_json_number(r.quantity)))
        << r.held << " x " << r.fraction;
  }

  hold({position("AAPL", -3)});
  // A price turns the closing order from MARKET into LIMIT; the size follows the same rule, 3 x
  // 0.5 = 1.5 giving 2.
  ASSERT_TRUE(call("close_symbol_position", R"({"symbol":"AAPL","fraction":0.5,"price":0.5})"));
  EXPECT_EQ(larkspan_test::order_text(broker->orders().back()),
            R"(AAPL BUY LIMIT 2.0 limit=Some(0.5) stop=None DAY effect=Some("CLOSING") id=None)");
  const std::size_t sent = broker->orders().size();
  // A price of 0 is refused. It is not read as "no price", which would have sent a market order.
  EXPECT_EQ(call("close_symbol_position", R"({"symbol":"AAPL","fraction":0.5,"price":0})"),
            CommandResult(std::unexpected("Order refused: a LIMIT order needs a limit price above 0, not 0")));
  EXPECT_EQ(broker->orders().size(), sent);
}

TEST_F(OrderCommandsTest, CloseSymbolPositionChecksInItsOrder) {
  const char* msft = R"({"symbol":"msft","fraction":1})";
  // A missing state and a missing handle give the same text, so the two cases are told apart only
  // by what each test has set up.
  EXPECT_EQ(call("close_symbol_position", msft), CommandResult(std::unexpected("Not connected"))) << "no state";

  hold({position("AAPL", 5)});
  // No broker is connected yet, so getting this message and not "Not connected" shows that the
  // position is looked up before the handle.
  EXPECT_EQ(call("close_symbol_position", msft), CommandResult(std::unexpected("No position found for msft")));
  // The first match decides here too: its zero quantity ends the command although the second
  // position holds 5.
  hold({position("MSFT", 0), position("MSFT", 5)});
  EXPECT_EQ(call("close_symbol_position", msft),
            CommandResult(std::unexpected("Position for msft has zero quantity")));
  // An absent quantity is reported in the same way as a zero one.
  hold({position("MSFT", std::nullopt)});
  EXPECT_EQ(call("close_symbol_position", msft),
            CommandResult(std::unexpected("Position for msft has zero quantity")));
  hold({position("MSFT", 5)});
  EXPECT_EQ(call("close_symbol_position", msft), CommandResult(std::unexpected("Not connected"))) << "no handle";

  auto broker = connect_scripted();
  // The position has no symbol, only a code equal to the upper-cased argument. Being short 7, it
  // is closed by buying 7.
  hold({position(std::nullopt, -7, "MSFT")});
  ASSERT_TRUE(call("close_symbol_position", msft)) << "found by its position code";
  EXPECT_EQ(broker->orders().back().side, core::OrderSide::Buy);
  EXPECT_EQ(broker->orders().back().quantity, 7);

  broker->on_place_order = [](const core::OrderRequest&) -> core::Result<std::string> {
    return core::fail(core::Error::http("Market closed"));
  };
  EXPECT_EQ(call("close_symbol_position", msft), CommandResult(std::unexpected("HTTP error: Market closed")));
}

TEST_F(OrderCommandsTest, CancelOrderNeedsAHandleThenTheCurrentAccount) {
  const char* args = R"({"orderChainId":"CH-9"})";
  // Neither a handle nor a state exists at this point, so this answer shows that the handle is
  // checked before the guard.
  EXPECT_EQ(call("cancel_order", args), CommandResult(std::unexpected("Not connected")));
  auto broker = connect_scripted();
  // Built with the library's own error, so this test follows its wording; the guard test above
  // spells the text out.
  const std::string unknown = core::Error::live_account_guard("unknown", std::nullopt).text();
  EXPECT_EQ(call("cancel_order", args), CommandResult(std::unexpected(unknown))) << "no state";
  // An empty state has no current account and is refused just as no state is.
  state_->app_state.set(core::AppState{});
  EXPECT_EQ(call("cancel_order", args), CommandResult(std::unexpected(unknown)));
  // Once the guard is lifted, the missing account id is the next check to fail.
  allow_live();
  EXPECT_EQ(call("cancel_order", args), CommandResult(std::unexpected("No account ID available")));

  hold({});
  EXPECT_EQ(call("cancel_order", args), CommandResult("\"cancelled\""));
  broker->on_cancel_order = []() -> core::Result<std::string> { return core::fail(core::Error::http("Not found")); };
  EXPECT_EQ(call("cancel_order", args), CommandResult(std::unexpected("HTTP error: Not found")));
  // The failed cancel is recorded as well, which makes two entries. That there are only two also
  // proves that the earlier refusals did not reach the broker.
  EXPECT_EQ(broker->calls(), (std::vector<std::string>{"cancel_order ACC-1 CH-9", "cancel_order ACC-1 CH-9"}));
}

TEST_F(OrderCommandsTest, ClosePositionPassesItsArgumentsUnchanged) {
  // The trailing blank and the lower-case symbol are there to expose any trimming or upper-casing
  // on the way to the broker.
  const char* args = R"({"positionCode":"pc-1 ","symbol":"msft"})";
  EXPECT_EQ(call("close_position", args), CommandResult(std::unexpected("Not connected")));
  auto broker = connect_scripted();
  hold({});
  EXPECT_EQ(call("close_position", args), CommandResult("\"closed\""));
  // The broker's own refusal comes back as the command's error, with the prefix that belongs to a
  // config error.
  broker->on_close_position = []() -> core::Result<std::string> {
    return core::fail(core::Error::config("Close position is not supported for IBKR"));
  };
  EXPECT_EQ(call("close_position", args),
            CommandResult(std::unexpected("config error: Close position is not supported for IBKR")));
  // Two blanks follow pc-1: the one in the argument and the separator of the recorded text.
  EXPECT_EQ(broker->calls().front(), "close_position pc-1  msft ACC-1") << "with the account judged";
}

}  // namespace
}  // namespace larkspan_gui
