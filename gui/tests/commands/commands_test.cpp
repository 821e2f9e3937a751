// The command table and its dispatch, called by name with JSON text, with no window.
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_fixture.h"
#include "json.h"
#include "payloads.h"
#include "shell/line_doc.h"
#include "text_lines.h"

namespace larkspan_gui {
namespace {

// The one upper bound for both `eventually` and `call`. A passing test returns as soon as its
// condition holds, so a long bound costs time only when something fails.
constexpr auto kWait = std::chrono::seconds(10);

// Polls `done` until it holds or kWait passes; its last answer.
bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps the deadline unaffected by changes to the system time. Between two
  // looks the thread sleeps 5 ms, so `done` runs often and should be cheap and free of side
  // effects.
  for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return done();
}

// Each test gets its own state, runtime and router. The order of the members matters: they are
// destroyed from the last to the first, so the router goes first, then the runtime, which waits
// for its tasks, and only then the state, the mutex and the event list that a running task may
// still use.
class CommandsTest : public ::testing::Test {
 protected:
  // The answer of a command, or none when the name is not in the table.
  std::optional<CommandResult> call(std::string_view name, std::string args = "{}", WindowCloser close = {}) {
    // The callback shares ownership of the promise, because it may run after `call` has given up
    // waiting and returned. A promise on the stack would then be gone when the late answer is set.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    // A false return means the name matched no command, and the callback is not waited for. This
    // is how the tests tell an unknown name (no value at all) from a command that ran and failed
    // (a value that holds an error).
    if (!router_.dispatch(name, std::move(args), std::move(close),
                          [answer](CommandResult r) { answer->set_value(std::move(r)); }))
      return std::nullopt;
    // A command that does not answer within kWait gives an ordinary error, so the comparison in
    // the test fails with a readable text where a plain `get` would hang the run.
    if (future.wait_for(kWait) != std::future_status::ready) return CommandResult(std::unexpected("no answer"));
    return future.get();
  }

  // Guarded by `events_mutex_`, since a command's body may emit from a worker thread while the
  // test's own thread is running.
  std::vector<std::string> events_;  // "name payload", in the order emitted
  std::mutex events_mutex_;
  std::shared_ptr<GuiState> state_ = std::make_shared<GuiState>(std::nullopt);
  Runtime runtime_;
  CommandRouter router_{state_, runtime_, [this](std::string_view event, std::string payload) {
                          std::lock_guard lock(events_mutex_);
                          events_.push_back(std::string(event) + " " + payload);
                          return true;
                        }};
};

TEST_F(CommandsTest, TheTableHoldsTheContractsNamesAndNothingElseMatches) {
  // The order counts as well as the names: the loop below compares entry by entry. A new command
  // needs its name here at the same position as in the table.
  const char* names[] = {"connect", "disconnect", "switch_account", "get_state", "close_window", "get_config",
                         "save_config", "save_theme", "search_symbol", "place_order", "cancel_order",
                         "close_position", "get_hotkeys", "close_symbol_position", "subscribe_quotes", "refresh",
                         "get_version", "get_short_locate_destinations", "request_short_locate",
                         "accept_short_locate", "decline_short_locate"};
  // Fatal on purpose: with a different size the loop below could index past the end of the table.
  ASSERT_EQ(command_table().size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(command_table()[i].name, names[i]);
  // Near misses of real names: another case, a space before or after, a dash for the underscore,
  // the empty name and a trailing line break. Matching is exact, with no trimming or folding.
  for (const char* other : {"Connect", " connect", "connect ", "get-version", "", "close_window\n"})
    EXPECT_FALSE(call(other).has_value()) << other;
}

TEST_F(CommandsTest, GetVersionIsAnsweredAtOnceOnTheCallingThreadWhileWorkersAreBusy) {
  // The order of the declarations is what lets this test end. The guard is destroyed before `busy`
  // and opens the latch, so the blocked task can finish when `busy` waits for it, and the latch
  // itself is destroyed last.
  std::latch release(1);
  // With one worker, the single task spawned below takes up the whole pool, so a command that
  // needed a worker could not answer.
  Runtime busy(RuntimeOptions{.max_workers = 1});
  struct Release {
    std::latch& latch;
    ~Release() { latch.count_down(); }  // before `busy` waits for its task, even on a failed assertion
  } guard{release};
  ASSERT_TRUE(busy.spawn([&] { release.wait(); }));
  CommandRouter router(state_, busy, [](std::string_view, std::string) { return true; });

  // Plain variables without a lock are enough, because the callback is expected to run on this
  // thread, inside `dispatch`. There is no waiting either: the answer has to be there when
  // `dispatch` returns.
  std::optional<CommandResult> answer;
  std::thread::id answered_on;
  ASSERT_TRUE(router.dispatch("get_version", "{}", {}, [&](CommandResult r) {
    answer = std::move(r);
    answered_on = std::this_thread::get_id();
  }));
  EXPECT_EQ(answer, CommandResult("\"0.9.137 (f9f35c45)\""));
  // An answer alone would not show that no other thread was involved, so the identity of the
  // thread is compared too.
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST_F(CommandsTest, ArgumentsAreReadBeforeTheBodyRuns) {
  // Rows with a null `error` show which arguments get through to the body; the others pin the
  // whole text of the refusal, which names the key, the command and the type that was expected.
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // null: the arguments were accepted and the body ran
  } cases[] = {
      {"request_short_locate", R"({"symbol":"GME","quantity":100,"destination":"LOCATE"})", nullptr},
      {"request_short_locate", R"({"symbol":"GME","quantity":1.5,"destination":"LOCATE"})",
       "invalid args `quantity` for command `request_short_locate`: invalid type: floating point `1.5`, expected i64"},
      {"request_short_locate", R"({"symbol":"GME","quantity":"100","destination":"LOCATE"})",
       "invalid args `quantity` for command `request_short_locate`: invalid type: string \"100\", expected i64"},
      {"request_short_locate", R"({"symbol":"GME","quantity":18446744073709551615,"destination":"LOCATE"})",
       "invalid args `quantity` for command `request_short_locate`: invalid value: integer `18446744073709551615`, "
       "expected i64"},
      {"switch_account", "{}",
       "invalid args `accountId` for command `switch_account`: missing required key accountId"},
      {"switch_account", R"({"accountId":null})",
       "invalid args `accountId` for command `switch_account`: missing required key accountId"},
      {"switch_account", R"({"account_id":"A1"})",
       "invalid args `accountId` for command `switch_account`: missing required key accountId"},
      {"place_order",
       R"({"symbol":"AAPL","side":"BUY","orderType":"MARKET","quantity":10,"price":null,"tif":"DAY"})", nullptr},
      {"place_order", R"({"symbol":"AAPL","side":"BUY","orderType":"LIMIT","quantity":"10","tif":"DAY"})",
       "invalid args `quantity` for command `place_order`: invalid type: string \"10\", expected f64"},
      {"place_order", R"({"symbol":"AAPL","side":"BUY","orderType":"LIMIT","quantity":10,"price":"1","tif":"DAY"})",
       "invalid args `price` for command `place_order`: invalid type: string \"1\", expected f64"},
      {"subscribe_quotes", R"({"symbols":["AAPL",1]})",
       "invalid args `symbols` for command `subscribe_quotes`: invalid type: integer `1`, expected a string"},
      {"save_config", R"({"config":"broker"})",
       "invalid args `config` for command `save_config`: invalid type: string \"broker\", expected struct ConfigPayload at line 1 column 18"},
      {"switch_account", "[\"A1\"]",
       "invalid args for command `switch_account`: the arguments must be a JSON object"},
      {"get_state", "{\"broken\":", "invalid args for command `get_state`: the arguments must be a JSON object"},
  };
  // Some bounds in the rows: 18446744073709551615 is 2^64-1, above the largest i64 (2^63-1), so it
  // is an invalid value and not an invalid type. An explicit null for a required key reads like an
  // absent key, while the optional `price` accepts null. In the `save_config` row, column 18 is
  // the closing quote of "broker": ten characters of `{"config":` and eight of the value.
  for (const Case& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.has_value()) << c.command;
    if (c.error) {
      EXPECT_EQ(*answer, std::unexpected(std::string(c.error))) << c.args;
    } else {
      // The fixture has no broker, so even accepted arguments end in an error. What tells the two
      // outcomes apart is the prefix: a refusal by the argument reader starts with "invalid args",
      // one by the body does not.
      ASSERT_FALSE(answer->has_value()) << "no broker, so the body refuses";
      EXPECT_FALSE(answer->error().starts_with("invalid args")) << c.args << ": " << answer->error();
    }
  }
}

TEST_F(CommandsTest, GetStateBeforeAnyConnectHasNoAccountAndNoState) {
  EXPECT_EQ(call("get_state"), CommandResult(R"({"connected":false,"account":null,"state":null})"));

  // Setting only the application state gives the answer an account and a state, but `connected`
  // stays false: an account at hand does not by itself count as a connection.
  larkspan_core::AppState state;
  state.current_account = larkspan_core::Account{.id = "ACC-7"};
  state_->app_state.set(state);
  EXPECT_EQ(call("get_state"), CommandResult(R"({"connected":false,"account":"ACC-7","state":)" +
                                             larkspan_core::to_json_text(state) + "}"));
}

// A state-update is the whole state, with each of its ten members on a line of its own, or a
// list's or map's elements each on a line of their own between the member's brackets.
void expect_state_update_of(const std::string& payload, const larkspan_core::AppState& state) {
  using larkspan_core::PageMemberForm;
  // The parsed comparison covers the content, whatever the layout. The rest of the function covers
  // the layout, which the line-based deltas depend on: one changed element must touch one line and
  // leave its neighbours' lines as they are.
  const auto read = larkspan_core::parse_json(payload);
  ASSERT_TRUE(read.has_value()) << payload;
  const auto want = *larkspan_core::parse_json("{\"state\":" + larkspan_core::to_json_text(state) + "}");
  EXPECT_EQ(*read, want);
  const auto lines = larkspan_test::lines_of(payload);
  ASSERT_GE(lines.size(), 2u) << payload;
  EXPECT_EQ(lines.front(), R"({"state":{)");
  EXPECT_EQ(lines.back(), "}}");
  std::size_t at = 1;
  const auto members = larkspan_core::page_members();
  for (std::size_t m = 0; m < members.size(); ++m) {
    SCOPED_TRACE(members[m].key);
    // Each member except the last ends in a comma; for a list or map the comma follows the closing
    // bracket, not the last element.
    const std::string comma = m + 1 < members.size() ? "," : "";
    const std::string key = larkspan_core::to_json_text(members[m].key) + ":";
    ASSERT_LT(at, lines.size() - 1);
    if (members[m].form == PageMemberForm::Value) {
      const std::string& line = lines[at++];
      EXPECT_TRUE(line.starts_with(key) && line.ends_with(comma)) << line;
      // Without its comma and wrapped in braces, the line has to parse as an object by itself.
      // That fails if a value spills over to the next line, for example through a line break that
      // was not escaped.
      const auto one = larkspan_core::parse_json("{" + line.substr(0, line.size() - comma.size()) + "}");
      ASSERT_TRUE(one.has_value()) << line;
      const nlohmann::json expected =
          nlohmann::json::object({{members[m].key, want["state"][members[m].key]}});
      EXPECT_EQ(*one, expected);
      continue;
    }
    // A list or map takes one line to open, one for each element and one to close. An empty one
    // therefore still takes two lines, such as `"orders":[` and `],`.
    const bool list = members[m].form == PageMemberForm::List;
    EXPECT_EQ(lines[at++], key + (list ? "[" : "{"));
    const nlohmann::json& value = want["state"][members[m].key];
    std::size_t k = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++k) {
      ASSERT_LT(at, lines.size() - 1);
      // Used only as the message of a failed comparison below, to show which element was expected.
      const std::string element =
          list ? it->dump() : larkspan_core::to_json_text(it.key()) + ":" + larkspan_core::to_json_text(*it);
      const std::string& line = lines[at++];
      // The comma is cut off only where one is due. The last element keeps its full text, so a
      // stray comma after it makes the parse below fail.
      const std::string bare = k + 1 < value.size() ? line.substr(0, line.size() - 1) : line;
      if (k + 1 < value.size()) {
        EXPECT_TRUE(line.ends_with(',')) << line;
      }
      // A list element is a JSON value by itself, but a map element is a `"key":value` pair, which
      // parses only inside braces.
      const auto one = larkspan_core::parse_json(list ? bare : "{" + bare + "}");
      ASSERT_TRUE(one.has_value()) << line;
      const nlohmann::json expected = list ? *it : nlohmann::json::object({{it.key(), *it}});
      EXPECT_EQ(*one, expected) << element;
    }
    // In range without a check of its own: each assertion above held `at` below the closing line
    // before it was advanced by one, so at worst this reads that closing line and the comparison
    // fails.
    EXPECT_EQ(lines[at++], std::string(list ? "]" : "}") + comma);
  }
  // Ends exactly on the closing line, so there are no surplus lines after the last member.
  EXPECT_EQ(at, lines.size() - 1);
}

TEST_F(CommandsTest, PayloadsCarryEveryKey) {
  // A default state is the emptiest payload there is. Members without a value must still appear in
  // it, as the `"account":null` of the connection status below does, so the reader of the page can
  // rely on the keys.
  larkspan_core::AppState state;
  expect_state_update_of(larkspan_core::to_json_text(StateUpdatePayload{state}), state);
  EXPECT_EQ(larkspan_core::to_json_text(ConnectionStatusPayload{false, std::nullopt, "Disconnected"}),
            R"({"connected":false,"account":null,"status":"Disconnected"})");
  EXPECT_EQ(larkspan_core::to_json_text(ConnectionStatusPayload{true, "ACC-7", "Connected"}),
            R"({"connected":true,"account":"ACC-7","status":"Connected"})");
}

// The instrument follows from the id ("1" gives "S1"), so orders with different ids differ in more
// than one member, and two calls with the same arguments give equal orders.
larkspan_core::Order order(const std::string& id, const char* status = "WORKING") {
  return {.order_id = id, .instrument = "S" + id, .status = status, .quantity = 10};
}

// The writer takes `state` (twice in a row for `twice`) and writes a delta that, applied to the
// payload before (`last`, kept here; the empty text at first), makes what a fresh write of the
// state writes, element per line (the form looked at unless `form` is
// false).
void expect_writes(StateUpdateWriter& writer, std::string& last, const larkspan_core::AppState& state,
                   bool twice = false, bool form = true) {
  writer.take(state);
  // The second take sees nothing new. The writer must still hold the change it saw in the first
  // one, or the delta would leave it out.
  if (twice) writer.take(state);
  const std::string payload = writer.payload();
  std::string whole;
  // The reference is written from the state alone, with no memory of earlier writes, so stale text
  // kept by the writer shows up as a difference.
  write_state_update(whole, state);
  const std::optional<larkspan_shell::LineEdit> edit = larkspan_shell::read_line_delta(payload);
  ASSERT_TRUE(edit.has_value()) << payload;
  EXPECT_EQ(larkspan_shell::apply_line_edit(last, *edit), whole);
  // The next delta refers to lines of this text, so `last` has to move on with each payload;
  // skipping one would make the following references point at the wrong lines.
  last = whole;
  if (form) expect_state_update_of(whole, state);
}

// The pump's writer keeps the text of elements and members that did not change: after every
// change, of any member, an element changed, inserted, removed or moved, and after none, it
// writes what a fresh write of the whole state writes.
TEST(StateUpdateWriterTest, WritesTheWholeStateAfterEveryChange) {
  using larkspan_core::AppState;
  using larkspan_core::Order;
  // `to` counts in the list after the removal. With five orders, `move(list, 0, 4)` leaves four
  // and inserts at index 4, the end. The order is copied first because the erase would invalidate
  // a reference to it.
  auto move = [](std::vector<Order>& list, std::size_t from, std::size_t to) {
    Order o = list[from];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), o);
  };
  // The steps build on one another and on one state, so their order matters: a step may index or
  // dereference what an earlier one put there. A new step in the middle can shift the positions
  // that later steps use.
  const std::vector<std::pair<const char*, std::function<void(AppState&)>>> steps = {
      {"nothing yet", [](AppState&) {}},
      {"an account", [](AppState& s) { s.current_account = larkspan_core::Account{.id = "ACC-1"}; }},
      {"the account list",
       [](AppState& s) {
         s.accounts = {*s.current_account, larkspan_core::Account{.id = "ACC-2"}};
       }},
      {"metrics", [](AppState& s) { s.metrics = larkspan_core::AccountMetrics{.equity = 1000.5}; }},
      {"a position", [](AppState& s) { s.positions.push_back({.uid = "p1", .quantity = 10}); }},
      {"an order", [](AppState& s) { s.orders.push_back(order("1")); }},
      {"the order again", [](AppState& s) { s.orders[0].status = "FILLED"; }},
      {"orders behind it",
       [](AppState& s) {
         s.orders.insert(s.orders.end(), {order("2"), order("3"), order("4")});
       }},
      {"one in front", [](AppState& s) { s.orders.insert(s.orders.begin(), order("0")); }},
      {"one in the middle", [](AppState& s) { s.orders.insert(s.orders.begin() + 2, order("1.5")); }},
      {"one changed in the middle", [](AppState& s) { s.orders[2].status = "CANCELED"; }},
      {"the first gone", [](AppState& s) { s.orders.erase(s.orders.begin()); }},
      {"one in the middle gone", [](AppState& s) { s.orders.erase(s.orders.begin() + 2); }},
      {"the last gone", [](AppState& s) { s.orders.pop_back(); }},
      {"two gone, one changed",
       [](AppState& s) {
         // By now the ids are 1, 1.5 and 3. The first two go and 3 stays with a new quantity, so
         // one delta has to carry a removal and a change that meet at the same place.
         s.orders.erase(s.orders.begin(), s.orders.begin() + 2);
         s.orders.back().quantity = 20;
       }},
      {"a whole list again",
       [](AppState& s) {
         // Only "3" was left, so this replaces the whole list at once. The moves below start from
         // this order: 1, 5, 2, 6, 7.
         s.orders = {order("1"), order("5"), order("2"), order("6"), order("7")};
       }},
      {"the last to the front", [&](AppState& s) { move(s.orders, 4, 0); }},
      {"the first to the back", [&](AppState& s) { move(s.orders, 0, 4); }},
      {"two swapped", [](AppState& s) { std::swap(s.orders[1], s.orders[3]); }},
      {"reversed", [](AppState& s) { std::reverse(s.orders.begin(), s.orders.end()); }},
      {"an order without an id",
       [](AppState& s) { s.orders.insert(s.orders.begin() + 1, Order{.status = "X"}); }},
      {"another one like it",
       [](AppState& s) { s.orders.insert(s.orders.begin() + 1, Order{.status = "X"}); }},
      {"one with the id of another", [](AppState& s) { s.orders.push_back(order("5", "OTHER")); }},
      {"a reason with a line break",
       [](AppState& s) { s.orders[0].reject_reason = "two\nlines \"quoted\" \u00e9"; }},
      {"an instrument", [](AppState& s) { s.instruments.push_back({.symbol = "AAPL"}); }},
      {"a quote", [](AppState& s) { s.prices["AAPL"] = {.symbol = "AAPL", .bid = 1.5}; }},
      {"the quote again", [](AppState& s) { s.prices["AAPL"].bid = 1.51; }},
      {"a quote before it", [](AppState& s) { s.prices["AA"] = {.symbol = "AA", .ask = 2}; }},
      {"quotes after it",
       [](AppState& s) {
         s.prices["MSFT"] = {.symbol = "MSFT"};
         s.prices["ZZ"] = {.symbol = "ZZ"};
       }},
      {"one changed, one gone",
       [](AppState& s) {
         // A removal and a change in one delta, on a map: of AA, AAPL, MSFT and ZZ, the second
         // goes and MSFT, its neighbour, gets a new value.
         s.prices.erase("AAPL");
         s.prices["MSFT"].last = 3;
       }},
      {"the last quote gone", [](AppState& s) { s.prices.erase("ZZ"); }},
      {"connected", [](AppState& s) { s.connected = true; }},
      {"a status with a line break", [](AppState& s) { s.status = "two\nlines \"quoted\""; }},
      {"a locate", [](AppState& s) { s.short_locate_requests.upsert({.id = "L1", .symbol = "MSFT"}); }},
      {"another, the first changed",
       [](AppState& s) {
         // L1 is in the collection already, so its second upsert changes that entry while L2
         // arrives as a new one in the same step.
         s.short_locate_requests.upsert({.id = "L2", .symbol = "AAPL"});
         s.short_locate_requests.upsert({.id = "L1", .symbol = "MSFT", .requested_quantity = 5});
       }},
      {"not a number",
       [](AppState& s) {
         // NaN differs from itself, so a plain comparison of values would call it changed each
         // time, and JSON has no literal for it. The step "nothing" that follows writes again with
         // these values in place.
         s.metrics->open_pl = std::nan("");
         s.orders[1].limit_price = std::nan("");
         s.prices["MSFT"].bid = std::nan("");
       }},
      {"nothing", [](AppState&) {}},
      {"everything gone", [](AppState& s) { s = AppState{}; }},
  };
  // One writer lives through all the steps, since what is tested is the text it keeps from one
  // write to the next.
  StateUpdateWriter writer;
  std::string last;
  AppState state;
  for (const auto& [what, change] : steps) {
    SCOPED_TRACE(what);
    change(state);
    // Changed by hand, not by apply: a copy, whose stamps say that anything may have changed.
    expect_writes(writer, last, AppState(state));
  }
}

// What a delta writes of its own is what changed: in an account of 300 orders and 200 quotes,
// a quote is its one line, an order changed or new in the server's whole list its line there
// and in the session's history, one gone none, and the rest references, whatever the
// account's size.
TEST(StateUpdateWriterTest, ADeltaWritesOnlyWhatChanged) {
  namespace event = larkspan_core::event;
  // Changed only through `apply`, unlike the state of the test before. The stamps then tell which
  // elements changed, and that is what makes the exact line counts below possible.
  larkspan_core::AppState state;
  const larkspan_core::Account a{.id = "A"};
  (void)state.apply(event::Accounts{.current_account = a, .available_accounts = {a}}, nullptr);
  std::vector<larkspan_core::Order> orders;
  for (int i = 0; i < 300; ++i) orders.push_back(order(std::to_string(i)));
  (void)state.apply(event::Orders{.account_id = "A", .orders = orders}, nullptr);
  for (int i = 0; i < 200; ++i)
    (void)state.apply(event::PriceUpdate{.quote = {.symbol = "S" + std::to_string(i), .bid = 1.0}}, nullptr);
  struct Case {
    const char* what;
    // Called once per case, in the order of the table: several of them edit the shared `orders`
    // list and return it whole, as a server would, so each case starts from the list the one
    // before left.
    std::function<larkspan_core::BrokerEvent()> change;
    std::size_t own;  // lines written of its own
  };
  const Case cases[] = {
      {"a quote", [] { return event::PriceUpdate{.quote = {.symbol = "S7", .bid = 2.0}}; }, 1},
      {"a quote of a new symbol", [] { return event::PriceUpdate{.quote = {.symbol = "S7a", .bid = 2.0}}; }, 1},
      {"an order changed in the whole list",
       [&] {
         // Two lines of its own: the changed order in the list of orders and its entry in the
         // session's history. The other 299 orders are sent again by the event but are equal to
         // what the state has.
         orders[150].status = "FILLED";
         return event::Orders{.account_id = "A", .orders = orders};
       },
       2},
      {"an order new at the end",
       [&] {
         orders.push_back(order("new"));
         return event::Orders{.account_id = "A", .orders = orders};
       },
       2},
      {"the last order gone",
       [&] {
         // Takes away the order "new" that the case before added. A removal is expressed by the
         // references that remain, so no line is written.
         orders.pop_back();
         return event::Orders{.account_id = "A", .orders = orders};
       },
       0},
      {"an order gone in front",
       [&] {
         // Each remaining order moves up by one index, yet nothing is written: lines are referred
         // to by where they stood before, and an index is not part of an order's text.
         orders.erase(orders.begin());
         return event::Orders{.account_id = "A", .orders = orders};
       },
       0},
  };
  StateUpdateWriter writer;
  writer.take(state);
  // The first payload has no text before it, so it is applied to the empty string and yields the
  // whole state.
  std::string last = *larkspan_shell::apply_line_edit("", *larkspan_shell::read_line_delta(writer.payload()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)state.apply(c.change(), nullptr);
    writer.take(state);
    const std::string payload = writer.payload();
    const std::optional<larkspan_shell::LineEdit> edit = larkspan_shell::read_line_delta(payload);
    ASSERT_TRUE(edit.has_value()) << payload;
    std::size_t own = 0;
    // Adds 1 for a run that carries its own text and 0 for the other kinds, which refer to lines
    // the receiver already has.
    for (const larkspan_shell::LineRun& run : edit->runs) own += run.kind == larkspan_shell::LineRun::Kind::Line;
    EXPECT_EQ(own, c.own) << payload;
    // A bound on the size as well as on the count, since many small references would also pass the
    // count. The whole text has at least a line for each of the 300 orders and 200 quotes.
    EXPECT_LT(payload.size(), 1000u) << payload;
    const std::optional<std::string> now = larkspan_shell::apply_line_edit(last, *edit);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, larkspan_core::to_json_text(StateUpdatePayload{state}));
    last = *now;
  }
}

// Seeded runs of random events folded in by apply (the server's whole order list with orders
// new, gone, changed and moved, quotes, positions, instruments, figures, locates, rejections,
// account switches), some taken twice before a write: the text is a fresh write's every time.
TEST(StateUpdateWriterTest, RandomEventsWriteWhatAFreshWriteDoes) {
  namespace event = larkspan_core::event;
  // Fixed seeds make a failure repeatable with the same standard library, and the trace names the
  // seed. The distribution's mapping is left to the library, so another one may play different
  // events.
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // A number from 0 to n-1. `n` must not be 0, because n-1 would wrap around to the largest
    // value; hence the checks for empty lists below.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // A place to insert at, which may be the end: the `+ 1` makes that one of the choices and also
    // keeps `pick` valid for an empty list.
    auto at = [&](auto& list) { return list.begin() + static_cast<std::ptrdiff_t>(pick(list.size() + 1)); };
    const larkspan_core::Account a{.id = "A"}, b{.id = "B"};
    StateUpdateWriter writer;
    std::string last;
    larkspan_core::AppState state;
    (void)state.apply(event::Accounts{.current_account = a, .available_accounts = {a, b}}, nullptr);
    // The test's own copy of what the server would send. The order cases edit it and send it
    // whole, so the state has to work out for itself what was added, removed or moved.
    std::vector<larkspan_core::Order> orders;  // the server's list
    std::vector<larkspan_core::Position> positions;
    for (int step = 0; step < 400; ++step) {
      // Only 40 different ids over 400 steps, so orders and positions with equal ids get into the
      // lists, and quotes, instruments and locates hit entries that exist.
      const std::string id = std::to_string(pick(40));  // ids repeat now and then
      // What is applied when no case replaces it: case 10 leaves the heartbeat in three of four
      // draws, which also tests a write after an event without data.
      larkspan_core::BrokerEvent ev = event::Heartbeat{};
      switch (pick(11)) {
        case 0:
          orders.insert(at(orders), order(id));
          ev = event::Orders{.account_id = "A", .orders = orders};
          break;
        case 1:
          if (!orders.empty())
            orders.erase(orders.begin() + static_cast<std::ptrdiff_t>(pick(orders.size())));
          ev = event::Orders{.account_id = "A", .orders = orders};
          break;
        case 2:
          if (!orders.empty()) orders[pick(orders.size())].status = pick(2) ? "FILLED" : "WORKING";
          // Needs two orders at least, though both picks may name the same one. The status change
          // before it and the move then reach the writer as one event.
          if (orders.size() > 1 && pick(3) == 0)
            std::swap(orders[pick(orders.size())], orders[pick(orders.size())]);
          ev = event::Orders{.account_id = "A", .orders = orders};
          break;
        case 3:
        case 4:
          // Two of the eleven cases lead here, so quotes come twice as often as the other events.
          // With only five bids, a quote is sometimes repeated unchanged.
          ev = event::PriceUpdate{.quote = {.symbol = "S" + id, .bid = static_cast<double>(pick(5))}};
          break;
        case 5:
          positions.insert(at(positions), {.uid = "p" + id, .quantity = static_cast<double>(pick(3))});
          ev = event::Positions{.account_id = "A", .positions = positions};
          break;
        case 6:
          ev = event::Instruments{
              .instruments = {{.id = id, .symbol = "S" + id, .precision = static_cast<int>(pick(3))}}};
          break;
        case 7:
          ev = event::AccountMetrics{.account_id = pick(2) ? "A" : "B",
                                     .metrics = {.equity = static_cast<double>(pick(100))}};
          break;
        case 8:
          ev = event::ShortLocateUpdate{.request = {.id = "L" + id, .symbol = "S", .requested_quantity = 1}};
          break;
        case 9:
          ev = event::OrderRejection{.order_code = "", .symbol = "S" + id, .reason = "no " + id};
          // The status changes only in the server's list here; the event carries the rejection
          // alone. The state learns of the new status with the next event that sends the orders.
          if (!orders.empty()) orders[pick(orders.size())].status = "REJECTED";
          break;
        case 10:
          // A switch is kept rare, about one step in 44, so the lists have time to grow between
          // two of them. Both lists are emptied with it, so the next whole list starts from
          // nothing.
          if (pick(4) == 0) {
            ev = event::AccountSwitched{.account_id = pick(2) ? "A" : "B"};
            orders.clear();
            positions.clear();
          }
          break;
      }
      (void)state.apply(std::move(ev), nullptr);
      // The form, which is a fresh write's, now and then: it is what a step costs most.
      expect_writes(writer, last, state, pick(4) == 0, step % 25 == 0);
      // A fatal assertion inside `expect_writes` returns only from that function and leaves `last`
      // at the old text. Later steps would then fail as well and bury the first cause.
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(CommandsTest, CloseWindowAsksTheShellAndPassesOnItsFailure) {
  int closes = 0;
  // The closer belongs to the one call it is passed with. Its success becomes the JSON text
  // "null", and its error below is passed on word for word.
  EXPECT_EQ(call("close_window", "{}", [&]() -> std::expected<void, std::string> {
              ++closes;
              return {};
            }),
            CommandResult("null"));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(call("close_window", "{}",
                 []() -> std::expected<void, std::string> { return std::unexpected("The window is already closed"); }),
            CommandResult(std::unexpected("The window is already closed")));
}

TEST_F(CommandsTest, CommandsThatDoNotReachTheBrokerAnswerHoweverManyBrokerCallsHang) {
  // In each row the searches outnumber the workers. `reach` equals `hung` where the limit on calls
  // in flight is high enough, and is the limit itself, 64, in the last row.
  struct Row {
    const char* name;
    RuntimeOptions options;
    int hung;   // more broker calls than the workers kept
    int reach;  // how many of them reach the broker; the newest of the rest waits its turn
  } rows[] = {
      {"default workers", {.broker_calls = {.in_flight = 100}}, 70, 70},
      {"two workers", {.max_workers = 2}, 20, 20},
      {"default limits, more searches than may be in flight", {}, 70, 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::latch release(1);
    std::atomic<int> answered{0};
    // Atomic because the callbacks may run on several threads while the test's thread reads the
    // count.
    auto broker = std::make_shared<larkspan_test::ScriptedBroker>();
    // Each search that reaches the broker blocks here until the latch opens, so the number of
    // calls the broker has recorded is the number in flight.
    broker->on_search_symbol = [&] {
      release.wait();
      return std::vector<larkspan_core::SymbolSuggest>{};
    };
    auto state = std::make_shared<GuiState>(std::nullopt, std::make_shared<larkspan_core::MemoryKeyStore>());
    // Puts the scripted broker in place directly, without a `connect` command, so the searches are
    // the only calls the broker sees.
    state->broker.set(broker);
    state->connected.set(true);
    Runtime runtime(row.options);
    struct Release {
      std::latch& latch;
      ~Release() { latch.count_down(); }  // before `runtime` waits for its tasks, even on a failed assertion
    } guard{release};
    CommandRouter router(state, runtime, [](std::string_view, std::string) { return true; });

    for (int i = 0; i < row.hung; ++i)
      ASSERT_TRUE(router.dispatch("search_symbol", R"({"query":"AAPL"})", {}, [&](CommandResult) { ++answered; }));
    // As many reached the broker as may: none waits for a worker behind the others. Of those
    // beyond, all but the newest were replaced by a newer one and answered at once.
    const int replaced = row.hung > row.reach ? row.hung - row.reach - 1 : 0;
    // Polled, since the searches get to the broker on other threads after `dispatch` has returned.
    EXPECT_TRUE(eventually([&] { return broker->calls().size() == std::size_t(row.reach); }))
        << broker->calls().size();
    EXPECT_TRUE(eventually([&] { return answered.load() == replaced; })) << answered.load();

    // `disconnect` comes last because it takes the broker out of the state, which is checked after
    // the loop.
    for (const char* name : {"get_state", "get_config", "get_hotkeys", "get_short_locate_destinations",
                             "close_window", "disconnect"}) {
      auto answer = std::make_shared<std::promise<CommandResult>>();
      auto future = answer->get_future();
      ASSERT_TRUE(router.dispatch(name, "{}", [] { return std::expected<void, std::string>{}; },
                                  [answer](CommandResult r) { answer->set_value(std::move(r)); }));
      // The latch is still closed, so the time limit can be met only by a command that does not
      // wait for a hung search.
      ASSERT_EQ(future.wait_for(std::chrono::seconds(2)), std::future_status::ready) << name;
      EXPECT_TRUE(future.get().has_value()) << name;
    }
    EXPECT_EQ(state->broker.get(), nullptr);  // disconnect went through
    // The counts have not moved since before the loop: none of these commands answered a search,
    // let it finish or called the broker.
    EXPECT_EQ(answered.load(), replaced);
    EXPECT_EQ(broker->calls().size(), std::size_t(row.reach));

    release.count_down();
    // In the last row 64 searches that hung, 5 that were replaced and 1 that waited make 70: no
    // search is left without its answer, even though the broker was disconnected meanwhile.
    EXPECT_TRUE(eventually([&] { return answered.load() == row.hung; }));
  }
}

}  // namespace
}  // namespace larkspan_gui
