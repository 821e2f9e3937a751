/*
 * Folds sequences of broker events into an AppState and checks what apply() answers, what the
 * written JSON holds, and what is kept out of that JSON, such as buffers and caches. Small
 * builders make the events with just the fields a case needs. Their order matters, because lists
 * that name an account wait until an accounts event makes that account current. summary() and
 * history_of() then turn the state into one line of text to compare. Further tests cover a
 * writer's copy of the history, the rules for locates, folding time and the debug lines.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>

namespace larkspan_core {
namespace {

using nlohmann::json;

// Pins both the set of keys and their order. Buffers, the metrics cache, locates of other
// accounts, destinations, routes and user settings have no key here, which is why summary() must
// read some of them from the state itself.
TEST(AppStateTest, NewStateJson) {
  EXPECT_EQ(
      to_json_text(AppState{}),
      R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],"instruments":[],)"
      R"("prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[],"order_history":[]})");
  EXPECT_EQ(AppState{}.current_account_id(), std::nullopt);
}

// An empty id matches whether or not an account is current, and while none is current a named id
// matches as well. Otherwise the comparison is exact: against "Acc1", both "acc1" and the prefix
// "Acc" fail.
TEST(AppStateTest, IsCurrentAccount) {
  AppState none;
  AppState with;
  with.current_account = Account{.id = "Acc1"};
  struct Row {
    const AppState* state;
    const char* id;
    bool current;
  } rows[] = {
      {&none, "", true},     {&none, "X", true},     {&with, "", true},
      {&with, "Acc1", true}, {&with, "acc1", false}, {&with, "Acc", false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.state->is_current_account(r.id), r.current) << r.id;
  EXPECT_EQ(with.current_account_id(), "Acc1");
}

// The key has to be made of the prefix, the current account's id, a space and STOCK, compared with
// case. With A1 current, a key for A2, one without the space and one in lower case all miss, and
// without a current account there is no id to build the key from.
TEST(AppStateTest, HasUserRoute) {
  struct Row {
    std::optional<std::string> account;
    const char* key;
    bool has;
  } rows[] = {
      {std::nullopt, "DEFAULT_ORDER_ROUTE_A1 STOCK", false}, {"A1", "DEFAULT_ORDER_ROUTE_A1 STOCK", true},
      {"A1", "default_order_route_A1 STOCK", false},         {"A1", "DEFAULT_ORDER_ROUTE_A1STOCK", false},
      {"A1", "DEFAULT_ORDER_ROUTE_A1 stock", false},         {"A1", "DEFAULT_ORDER_ROUTE_A2 STOCK", false},
  };
  for (const auto& r : rows) {
    AppState s;
    if (r.account) s.current_account = Account{.id = *r.account};
    s.user_settings[r.key] = "";
    EXPECT_EQ(s.has_user_route(), r.has) << r.key;
  }
}

// ---- Event builders --------------------------------------------------------

Account account(const char* id) { return Account{.id = id}; }

// The current account is set apart from the list, so a case can make an account current that the
// list lacks, as accounts("Z", {"A"}) does. nullopt gives an event without a current account.
BrokerEvent accounts(std::optional<const char*> current, std::initializer_list<const char*> available) {
  event::Accounts e;
  if (current) e.current_account = account(*current);
  for (const char* id : available) e.available_accounts.push_back(account(id));
  return e;
}

// A null argument leaves its field as a new Order has it, so a case can tell an unset order id or
// status from a given one.
Order order(const char* code, const char* id = nullptr, const char* instrument = nullptr,
            const char* status = nullptr) {
  Order o;
  o.order_code = code;
  if (id) o.order_id = id;
  if (instrument) o.instrument = instrument;
  if (status) o.status = status;
  return o;
}

BrokerEvent orders(const char* account_id, std::vector<Order> list) {
  return event::Orders{account_id, std::move(list)};
}

// instrument_id is what the state looks up among its instruments to fill in a missing symbol.
// Without it the position has no key to look up, and its symbol stays unset.
Position position(const char* uid, std::optional<const char*> instrument_id = std::nullopt,
                  std::optional<const char*> symbol = std::nullopt) {
  Position p;
  p.uid = uid;
  if (instrument_id) p.position_key = PositionKey{*instrument_id, "PC"};
  if (symbol) p.symbol = *symbol;
  return p;
}

BrokerEvent positions(const char* account_id, std::vector<Position> list) {
  return event::Positions{account_id, std::move(list)};
}

BrokerEvent metrics(const char* account_id, double equity) {
  AccountMetrics m;
  m.equity = equity;
  return event::AccountMetrics{account_id, m};
}

// An instrument without a symbol is not skipped by the state: the missing symbol acts as a key of
// its own, so a second such instrument replaces the first.
Instrument instrument(std::optional<const char*> symbol, const char* id) {
  Instrument i;
  if (symbol) i.symbol = *symbol;
  i.id = id;
  return i;
}

BrokerEvent instruments(std::vector<Instrument> list) { return event::Instruments{std::move(list)}; }

// A field left as nullopt carries no news and must not erase the value held: after 1/2/3 at 100, a
// quote with only bid 1.5 leaves 1.5/2/3 at 100.
BrokerEvent quote(const char* symbol, std::optional<double> bid, std::optional<double> ask = std::nullopt,
                  std::optional<double> last = std::nullopt, std::optional<std::int64_t> ts = std::nullopt) {
  return event::PriceUpdate{PriceQuote{symbol, bid, ask, last, ts}};
}

// With no account named, the update goes to the account that already holds the id, or to the shown
// list if none does. Symbol, quantity and the rest are fixed, so cases differ by id, status and
// account alone.
BrokerEvent locate(const char* id, ShortLocateStatus status, const char* account_id = "") {
  return event::ShortLocateUpdate{ShortLocateRequest{id, "GME", 100, "LOC", status, std::nullopt, "t"}, account_id};
}

BrokerEvent rejection(const char* code, const char* symbol, const char* reason) {
  return event::OrderRejection{code, symbol, reason};
}

// ---- A short view of a state, taken from its written JSON (plus the parts
// that are never written) -----------------------------------------------------

std::string text(const json& v) {
  // Null becomes "-" so that a missing value stays visible in a summary. Strings lose their quotes
  // and everything else is written as JSON, so an equity of 5 reads 5.0.
  if (v.is_null()) return "-";
  return v.is_string() ? v.get<std::string>() : to_json_text(v);
}

// Takes the sent parts from the written and parsed JSON, not from the fields, so a mistake in
// writing shows up here too. The parts without a JSON key are read from the state directly.
std::string summary(const AppState& s) {
  auto parsed = parse_json(to_json_text(s));
  EXPECT_TRUE(parsed.has_value());
  const json& j = *parsed;
  std::string out;
  auto add = [&](const char* name, const std::string& value) {
    // Empty parts are left out, so a summary that doesn't mention a part also checks that the part
    // is empty.
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += value;
  };
  auto join = [](const json& list, const std::function<std::string(const json&)>& f) {
    std::string r;
    for (const auto& item : list) r += (r.empty() ? "" : ",") + f(item);
    return r;
  };
  add("cur", j["current_account"].is_null() ? "" : text(j["current_account"]["id"]));
  add("accts", join(j["accounts"], [](const json& a) { return text(a["id"]); }));
  add("metrics", j["metrics"].is_null() ? "" : text(j["metrics"]["equity"]));
  add("pos", join(j["positions"], [](const json& p) { return text(p["uid"]) + "/" + text(p["symbol"]); }));
  // A reject reason follows the code after "!", so C1 rejected with "first" reads C1!first, and an
  // order without a reason is its code alone.
  add("orders", join(j["orders"], [](const json& o) {
        return text(o["orderCode"]) + (o["rejectReason"].is_null() ? "" : "!" + text(o["rejectReason"]));
      }));
  add("instr", join(j["instruments"], [](const json& i) { return text(i["symbol"]) + "/" + text(i["id"]); }));
  std::string prices;
  // Each entry reads symbol:bid/ask/last/timestamp. The parsed object iterates in key order, so
  // the empty symbol comes before X, and X before Y, whatever the order of the quotes.
  for (const auto& [sym, q] : j["prices"].items()) {
    prices += (prices.empty() ? "" : ",") + sym + ":" + text(q["bid"]) + "/" + text(q["ask"]) + "/" +
              text(q["last"]) + "/" + text(q["timestamp"]);
  }
  add("prices", prices);
  add("sl", join(j["short_locate_requests"],
                 [](const json& r) { return text(r["id"]) + "/" + text(r["status"]); }));
  // Gives the size of each buffered list, not its contents: one position and one order waiting for
  // A read PA:1;OA:1; with positions first.
  std::string buffered;
  for (const auto& [id, list] : s.buffered_positions)
    buffered += "P" + id + ":" + std::to_string(list.size()) + ";";
  for (const auto& [id, list] : s.buffered_orders)
    buffered += "O" + id + ":" + std::to_string(list.size()) + ";";
  add("buf", buffered);
  std::string others;
  for (const auto& [id, list] : s.other_short_locates) {
    others += id + ":";
    for (const ShortLocateRequest& r : list) others += r.id + ",";
    // The last character is overwritten by the semicolon that ends the account: "A:L2,L3," becomes
    // "A:L2,L3;". For an empty list it is the colon that goes, giving "A;".
    others.back() = ';';
  }
  add("osl", others);
  std::string destinations;
  for (const std::string& d : s.short_locate_destinations) destinations += (destinations.empty() ? "" : ",") + d;
  add("dest", destinations);
  std::string cache;
  // The dereference needs an equity in each cached entry; the metrics builder sets one in every
  // event it makes.
  for (const auto& [id, m] : s.metrics_cache)
    cache += (cache.empty() ? "" : ",") + id + ":" + text(json(*m.equity));
  add("cache", cache);
  return out;
}

// One case: the events are folded in order into a new state. T doesn't promise that a value
// changed, since an empty instruments event also answers T; F covers what is buffered, kept aside,
// not found or never sent.
struct ApplyRow {
  const char* name;
  std::vector<BrokerEvent> events;
  const char* answers;  // one T or F per event
  // Compared as a whole after the last event, so leftovers of an earlier step make the case fail.
  const char* summary;
};

// While no account is current, orders and positions that name one are buffered by account, and a
// later list replaces the earlier one. An accounts event releases the buffer of the account it
// makes current and drops the others. Metrics don't wait: they are shown at once and cached under
// their id. Figures with an empty id are shown but not cached, so even a switch to the same
// account, which reloads from the cache, clears them.
TEST(ApplyTest, EventSequences) {
  using S = ShortLocateStatus;
  // In the rejection case, code C1 marks the order with that code and C2, whose order id is C1.
  // The one for AAPL without a code marks C3 only: C4's status is in lower case and C5 has another
  // symbol. In the case of locates kept apart, L1 is first stored for B, so its later update
  // without an account goes there too and answers F. The switch to B then shows L1 and puts A's L2
  // and L3 aside.
  ApplyRow rows[] = {
      {"orders before accounts are buffered, then released",
       {orders("A", {order("C1")}), accounts("A", {"A"})},
       "FT",
       "cur=A accts=A orders=C1"},
      {"only the last buffered list is released",
       {orders("A", {order("C1")}), orders("A", {order("C2"), order("C3")}), accounts("A", {"A"})},
       "FFT",
       "cur=A accts=A orders=C2,C3"},
      {"an empty account id is applied at once", {orders("", {order("C1")})}, "T", "orders=C1"},
      {"accounts without a current account drop every buffer",
       {orders("A", {order("C1")}), positions("B", {position("p")}), accounts(std::nullopt, {"A", "B"})},
       "FFT",
       "accts=A,B"},
      {"lists of other accounts are dropped once an account is current",
       {orders("B", {order("C1")}), positions("B", {position("p")}), accounts("A", {"A", "B"}),
        orders("B", {order("C2")}), positions("B", {position("q")})},
       "FFTFF",
       "cur=A accts=A,B"},
      {"buffered positions get their symbols when released",
       {instruments({instrument("MSFT", "7"), instrument("MSFT2", "7")}),
        positions("A", {position("p", "7"), position("q", "8"), position("r", "7", "OWN")}),
        accounts("A", {"A"})},
       "TFT",
       "cur=A accts=A pos=p/MSFT,q/-,r/OWN instr=MSFT/7,MSFT2/7"},
      {"shown positions get their symbols at once",
       {accounts("A", {"A"}), instruments({instrument(std::nullopt, "7")}),
        positions("A", {position("p", "7")})},
       "TTT",
       "cur=A accts=A pos=p/- instr=-/7"},
      {"an account missing from the list is still current; a switch to it fails",
       {accounts("Z", {"A"}), orders("Z", {order("C1")}), event::AccountSwitched{"Z"}},
       "TTF",
       "cur=Z accts=A orders=C1"},
      {"the same current account again keeps what is shown",
       {accounts("A", {"A"}), metrics("A", 5), orders("A", {order("C1")}), positions("A", {position("p")}),
        accounts("A", {"A", "B"})},
       "TTTTT",
       "cur=A accts=A,B metrics=5.0 pos=p/- orders=C1 cache=A:5.0"},
      {"a new current account shows its cached figures or none",
       {accounts("A", {"A", "B"}), metrics("B", 7), orders("A", {order("C1")}), accounts("B", {"A", "B"}),
        accounts("C", {"A", "B"})},
       "TFTTT",
       "cur=C accts=A,B cache=B:7.0"},
      {"figures of another account are cached and shown on a switch",
       {accounts("A", {"A", "B"}), metrics("B", 9), orders("A", {order("C1")}), event::AccountSwitched{"B"}},
       "TFTT",
       "cur=B accts=A,B metrics=9.0 cache=B:9.0"},
      {"figures with an empty id are shown but not cached",
       {accounts("A", {"A", "B"}), metrics("", 3), event::AccountSwitched{"A"}},
       "TTT",
       "cur=A accts=A,B"},
      {"figures while no account is current are cached and shown",
       {metrics("A", 4)},
       "T",
       "metrics=4.0 cache=A:4.0"},
      {"a switch to the current account keeps positions and orders",
       {accounts("A", {"A", "B"}), orders("A", {order("C1")}), positions("A", {position("p")}),
        event::AccountSwitched{"A"}},
       "TTTT",
       "cur=A accts=A,B pos=p/- orders=C1"},
      {"a switch to another account empties positions and orders",
       {accounts("A", {"A", "B"}), orders("A", {order("C1")}), event::AccountSwitched{"B"},
        event::AccountSwitched{"X"}},
       "TTTF",
       "cur=B accts=A,B"},
      {"quotes merge field by field",
       {quote("X", 1, 2, 3, 100), quote("X", 1.5), quote("Y", std::nullopt, std::nullopt, 4), quote("", 9)},
       "TTTT",
       "prices=:9.0/-/-/-,X:1.5/2.0/3.0/100,Y:-/-/4.0/-"},
      {"instruments are replaced by symbol; two without symbol are one",
       {instruments({instrument("A", "1"), instrument("B", "2")}),
        instruments({instrument(std::nullopt, "3"), instrument(std::nullopt, "4"), instrument("A", "5")}),
        instruments({})},
       "TTT",
       "instr=A/5,B/2,-/4"},
      {"rejections by code, by order id and by rejected symbol",
       {orders("", {order("C1"), order("C2", "C1"), order("C3", "9", "AAPL", "REJECTED"),
                    order("C4", "8", "AAPL", "rejected"), order("C5", "7", "MSFT", "REJECTED")}),
        rejection("C1", "", "first"), rejection("", "AAPL", "symbol"), rejection("C1", "", "again"),
        rejection("none", "", "x"), rejection("", "", "x")},
       "TTTTFF",
       "orders=C1!again,C2!again,C3!symbol,C4,C5"},
      {"short-locate updates replace by id",
       {locate("L1", S::Pending), locate("L2", S::Pending), locate("L1", S::Quoted)},
       "TTT",
       "sl=L1/QUOTED,L2/PENDING"},
      {"another account's locates are kept apart, updated by id, and come back with it",
       {accounts("A", {"A", "B"}), locate("L1", S::Quoted, "B"), locate("L2", S::Quoted, "A"),
        locate("L3", S::Pending), locate("L1", S::Accepted), event::AccountSwitched{"B"}},
       "TFTTFT",
       "cur=B accts=A,B sl=L1/ACCEPTED osl=A:L2,L3;"},
      {"locates that name an account wait for it while none is current",
       {locate("L1", S::Quoted, "A"), locate("L2", S::Quoted, "B"), accounts("A", {"A", "B"}),
        accounts("B", {"A", "B"})},
       "FFTT",
       "cur=B accts=A,B sl=L2/QUOTED osl=A:L1;"},
      {"destinations of another account are not taken",
       {accounts("A", {"A"}), event::ShortLocateDestinations{{"X"}, "B"}, event::ShortLocateDestinations{{"Y"}, "A"},
        event::ShortLocateDestinations{{"Z"}, "B"}},
       "TFFF",
       "cur=A accts=A dest=Y"},
      {"parts that are not sent answer false",
       {event::ShortLocateDestinations{{"LOC"}}, event::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}},
        event::UserSettings{{{"k", "v"}}}, event::Heartbeat{}},
       "FFFF",
       "dest=LOC"},
  };
  // Not const, because the events are moved out of the row; each row can be run once.
  for (auto& r : rows) {
    AppState s;
    std::string answers;
    // The null second argument is the debug sink, so no lines are written here.
    for (auto& e : r.events) answers += s.apply(std::move(e), nullptr) ? 'T' : 'F';
    EXPECT_EQ(answers, r.answers) << r.name;
    EXPECT_EQ(summary(s), r.summary) << r.name;
  }
}

// Events long enough to be folded through an index find the same entries as a
// scan: the first match, also where the list already holds repeats, and an
// entry appended by the same event.
TEST(ApplyTest, LongEventsFoldLikeShortOnes) {
  // Fillers go after the entries under test and use symbols of their own, so they lengthen the
  // event without changing what the other entries should become.
  auto fillers = [](std::vector<Instrument> list) {
    for (int i = 0; i < 20; ++i) list.push_back(instrument(("F" + std::to_string(i)).c_str(), "f"));
    return list;
  };
  for (bool long_event : {false, true}) {
    AppState s;
    // A and the missing symbol each occur twice, and only the first of each may change: A/1
    // becomes A/10 while A/2 stays, and -/3 becomes -/11 while -/4 stays. C is new, so C/12 is
    // appended and C/13 of the same event must then find and replace it.
    s.instruments = {instrument("A", "1"), instrument("A", "2"), instrument(std::nullopt, "3"),
                     instrument(std::nullopt, "4"), instrument("B", "5")};
    std::vector<Instrument> in = {instrument("A", "10"), instrument(std::nullopt, "11"), instrument("C", "12"),
                                  instrument("C", "13")};
    if (long_event) in = fillers(std::move(in));
    EXPECT_TRUE(s.apply(instruments(std::move(in)), nullptr));
    std::string expected = "instr=A/10,A/2,-/11,-/4,B/5,C/13";
    if (long_event)
      for (int i = 0; i < 20; ++i) expected += ",F" + std::to_string(i) + "/f";
    EXPECT_EQ(summary(s), expected) << "long event: " << long_event;

    std::vector<Position> list;
    // With the three extra positions below, the list has 5 or 23 entries.
    const int count = long_event ? 20 : 2;
    for (int i = 0; i < count; ++i) list.push_back(position(("p" + std::to_string(i)).c_str(), "5"));
    // q points to an instrument that has no symbol, r to an id nobody has, and s brings its own
    // symbol. The first two must end without a symbol, and s must keep OWN.
    list.push_back(position("q", "2"));
    list.push_back(position("r", "none"));
    list.push_back(position("s", "1", "OWN"));
    // Y and Z share id 5, and the first one listed gives the symbol, so each position p0, p1 and
    // so on becomes Y.
    s.instruments = {instrument("X", "7"), instrument("Y", "5"), instrument("Z", "5"), instrument(std::nullopt, "2")};
    EXPECT_TRUE(s.apply(positions("", std::move(list)), nullptr));
    // Has to stop the test on a wrong size, because the lines below index up to count + 2.
    ASSERT_EQ(s.positions.size(), static_cast<std::size_t>(count) + 3);
    for (int i = 0; i < count; ++i) EXPECT_EQ(s.positions[static_cast<std::size_t>(i)].symbol, "Y");
    EXPECT_EQ(s.positions[static_cast<std::size_t>(count)].symbol, std::nullopt);
    EXPECT_EQ(s.positions[static_cast<std::size_t>(count) + 1].symbol, std::nullopt);
    EXPECT_EQ(s.positions[static_cast<std::size_t>(count) + 2].symbol, "OWN");
  }
}

// An order with a chain id (and an order id, a status, a reject reason when given).
Order chained(const char* chain, const char* status, const char* id = nullptr) {
  // A null chain leaves the chain id unset while "" sets it to empty, and the history has to treat
  // both alike. status is assigned without a check, so it must not be null.
  Order o;
  if (chain) o.order_chain_id = chain;
  if (id) o.order_id = id;
  o.status = status;
  o.instrument = "AAPL";
  return o;
}

// The history as key:status (and !reason), from the written JSON.
std::string history_of(const AppState& s) {
  // Reads the history as a page would receive it, in its written order, which lets a case check
  // that an updated order keeps its place.
  auto parsed = parse_json(to_json_text(s));
  EXPECT_TRUE(parsed.has_value());
  std::string out;
  for (const auto& o : (*parsed)["order_history"]) {
    if (!out.empty()) out += ',';
    // Picks the key by the rule expected of the state: the chain id, or the order id when the
    // chain id is missing or empty.
    const bool chain = o["orderChainId"].is_string() && !o["orderChainId"].get<std::string>().empty();
    out += text(chain ? o["orderChainId"] : o["orderId"]) + ":" + text(o["status"]);
    if (!o["rejectReason"].is_null()) out += "!" + text(o["rejectReason"]);
  }
  return out;
}

// A new orders list replaces what is shown, but the history only gains or updates entries by key:
// after lists with 1 and then 2, an empty list still leaves 1:NEW,2:NEW. An update keeps the place
// of the key's first appearance. The history belongs to one account and starts again when another
// becomes current, be it through an accounts event or a switch.
TEST(ApplyTest, TheHistoryKeepsEveryOrderShownUnderItsKeyForTheAccount) {
  struct Row {
    const char* name;
    std::vector<BrokerEvent> events;
    const char* history;
  } rows[] = {
      {"lists that replace one another each leave their orders",
       {orders("A", {chained("1", "NEW")}), orders("A", {chained("2", "NEW")}), orders("A", {})},
       "1:NEW,2:NEW"},
      {"a newer version takes the place of its key's first appearance",
       {orders("A", {chained("1", "NEW"), chained("2", "NEW")}), orders("A", {chained("1", "FILLED")})},
       "1:FILLED,2:NEW"},
      {"the order id stands in for a missing or empty chain id; an order with neither is not kept",
       {orders("A", {chained(nullptr, "NEW", "9"), chained("", "NEW", "8"), chained(nullptr, "NEW")})},
       "9:NEW,8:NEW"},
      {"orders of another account are not kept", {orders("B", {chained("1", "NEW")})}, ""},
      {"the same account again keeps the history",
       {orders("A", {chained("1", "NEW")}), accounts("A", {"A", "B"})},
       "1:NEW"},
      {"another account starts it afresh",
       {orders("A", {chained("1", "NEW")}), accounts("B", {"A", "B"}), orders("B", {chained("2", "NEW")})},
       "2:NEW"},
      {"a switch to another account starts it afresh",
       {orders("A", {chained("1", "NEW")}), event::AccountSwitched{"B"}}, ""},
      {"a switch to the same account keeps it", {orders("A", {chained("1", "NEW")}), event::AccountSwitched{"A"}},
       "1:NEW"},
      {"a rejection marks an order that only the history still holds",
       {orders("A", {chained("1", "NEW", "O1")}), orders("A", {chained("2", "NEW")}), rejection("O1", "", "no")},
       "1:NEW!no,2:NEW"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    AppState s;
    // A is made current before the row's events; otherwise its orders would be buffered and never
    // reach the history.
    s.apply(accounts("A", {"A", "B"}), nullptr);
    for (auto& e : r.events) s.apply(std::move(e), nullptr);
    EXPECT_EQ(history_of(s), r.history);
  }

  // A buffered list must stay out of the history until an accounts event releases it, or orders
  // would be recorded for an account that might never become current.
  AppState buffered;
  buffered.apply(orders("A", {chained("1", "NEW")}), nullptr);
  EXPECT_EQ(history_of(buffered), "") << "a list put aside is not shown yet";
  buffered.apply(accounts("A", {"A"}), nullptr);
  EXPECT_EQ(history_of(buffered), "1:NEW") << "released with the account";
  AppState rejected;
  rejected.apply(orders("", {chained("1", "NEW", "O1")}), nullptr);
  // Empties the shown orders, so only the history can still match O1. The rejection must answer
  // true even then.
  rejected.apply(orders("", {}), nullptr);
  EXPECT_TRUE(rejected.apply(rejection("O1", "", "no"), nullptr)) << "the history is sent to the page";
}

// A writer's copy of the history, taken after each step, writes what the history written
// afresh writes: through appends, changes in place, an emptied history and a copied state.
TEST(ApplyTest, AWritersCopyOfTheHistoryFollowsItsChanges) {
  // The member is looked up by its JSON key, so the test uses the same copy() and write_elements()
  // that the page's list of members offers.
  const PageMember* member = nullptr;
  for (const PageMember& m : page_members())
    if (m.key == "order_history") member = &m;
  // Must stop the test when the key isn't found, since member is dereferenced right after.
  ASSERT_NE(member, nullptr);
  auto copy = member->copy();
  // Joins the elements with the same comma that write_elements gets below, so both texts can be
  // compared as whole strings. Each reading ends with settle(), which leaves the copy ready for
  // the next take().
  auto copied_text = [&] {
    std::string out;
    for (std::size_t i = 0; i < copy->size(); ++i) out += std::string(i ? "," : "") + std::string(copy->text(i));
    copy->settle();
    return out;
  };
  auto fresh_text = [&](const AppState& s) {
    std::string out;
    member->write_elements(out, s, "", ",");
    return out;
  };
  // 300 entries leave room to change ones far from either end, such as 150, and to append behind
  // them.
  std::vector<Order> many;
  for (int i = 0; i < 300; ++i) many.push_back(chained(std::to_string(i).c_str(), "NEW"));
  // Steps run in order on one state and one copy, so each starts from what the last one left.
  // changed is the answer expected of take(): sending order 5 again as it was replaces the shown
  // list but not the history, and a quote doesn't touch it, so both expect false.
  struct Step {
    const char* name;
    std::function<void(AppState&)> change;
    bool changed;
  } steps[] = {
      {"first orders", [&](AppState& s) { s.apply(orders("A", many), nullptr); }, true},
      {"nothing new", [&](AppState& s) { s.apply(orders("A", {many[5]}), nullptr); }, false},
      {"one in the middle", [](AppState& s) { s.apply(orders("A", {chained("150", "FILLED")}), nullptr); }, true},
      {"two, one again", [](AppState& s) {
         s.apply(orders("A", {chained("7", "CANCELLED"), chained("150", "WORKING")}), nullptr);
       }, true},
      {"appended", [](AppState& s) { s.apply(orders("A", {chained("new", "NEW")}), nullptr); }, true},
      {"a quote", [](AppState& s) { s.apply(quote("AAPL", 1.0), nullptr); }, false},
      {"another account", [](AppState& s) { s.apply(accounts("B", {"A", "B"}), nullptr); }, true},
      {"its first order", [](AppState& s) { s.apply(orders("B", {chained("b1", "NEW")}), nullptr); }, true},
      {"a copy with more", [](AppState& s) {
         // Changes a copied state and assigns it back, so the added order reaches s without
         // s.apply() being called; the writer's copy must notice it all the same.
         AppState other = s;
         other.apply(orders("B", {chained("b2", "NEW")}), nullptr);
         s = other;
       }, true},
      {"back to fewer by a copy", [](AppState& s) {
         // This state has a past of its own and one history entry where s had two. The copy must
         // drop b1 and b2 instead of treating b9 as an addition.
         AppState other;
         other.apply(accounts("B", {"B"}), nullptr);
         other.apply(orders("B", {chained("b9", "NEW")}), nullptr);
         s = std::move(other);
       }, true},
  };
  AppState s;
  s.apply(accounts("A", {"A", "B"}), nullptr);
  // Takes in the empty history before the first step, so that step's answer is measured against a
  // known start.
  copy->take(s);
  // The text is not needed; the call is made for the settle() at its end.
  copied_text();
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(s);
    // take() has to come before the reading, which would otherwise give the history as it was
    // before this step.
    EXPECT_EQ(copy->take(s), step.changed);
    EXPECT_EQ(copied_text(), fresh_text(s));
  }
}

TEST(ApplyTest, ShortLocateUpdateReplacesTheFirstOfItsId) {
  using S = ShortLocateStatus;
  AppState s;
  ShortLocateRequest first{"L1", "GME", 100, "LOC", S::Pending, std::nullopt, "t"};
  ShortLocateRequest second = first;
  second.status = S::Quoted;
  // Set directly, because folding updates replaces by id and would not leave two entries for L1.
  s.short_locate_requests = std::vector<ShortLocateRequest>{first, second};
  EXPECT_TRUE(s.apply(locate("L1", S::Accepted), nullptr));
  EXPECT_TRUE(s.apply(locate("L2", S::Pending), nullptr));
  EXPECT_EQ(summary(s), "sl=L1/ACCEPTED,L1/QUOTED,L2/PENDING");
  // L2 is updated in the copy alone; s must still show it as PENDING, so the two states may not
  // share the list they write to.
  AppState copy = s;
  EXPECT_TRUE(copy.apply(locate("L2", S::Failed), nullptr));
  EXPECT_EQ(summary(copy), "sl=L1/ACCEPTED,L1/QUOTED,L2/FAILED");
  EXPECT_EQ(summary(s), "sl=L1/ACCEPTED,L1/QUOTED,L2/PENDING");
}

// A whole pushed list folds in time linear in its length: a scan of the state's
// list per element took seconds for each of these.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC defines the __SANITIZE_ macros tested above, while Clang answers through __has_feature. That
// test sits in an #if of its own because a preprocessor without __has_feature can't parse the
// call, even behind defined().
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Only a request of the current account may be answered; a foreign push is not shown.
TEST(ApplyTest, OnlyTheCurrentAccountsLocatesAreShownAndAnswerable) {
  using S = ShortLocateStatus;
  AppState s;
  EXPECT_FALSE(s.is_current_short_locate("L0"));
  // With no account named and none current, this locate goes into the shown list, yet being shown
  // is not enough to make it answerable.
  s.apply(locate("L0", S::Quoted), nullptr);
  EXPECT_FALSE(s.is_current_short_locate("L0")) << "no account is current";
  // The vector lives as long as the loop, and its elements are bound without const so that they
  // can be moved into apply().
  for (BrokerEvent& e : std::vector<BrokerEvent>{accounts("A", {"A", "B"}), locate("L1", S::Quoted, "A"),
                                                 locate("L2", S::Quoted, "B")})
    s.apply(std::move(e), nullptr);
  EXPECT_TRUE(s.is_current_short_locate("L1"));
  EXPECT_FALSE(s.is_current_short_locate("L2"));
  EXPECT_FALSE(s.is_current_short_locate("l1"));
  // shows_short_locate() judges an update without folding it, so the rows don't affect one
  // another. A named account must equal the current one exactly, so "a" fails against A. Without a
  // name the id decides: L2 is held for B and isn't shown, while L1 of the current account and the
  // unknown L9 are.
  const struct {
    event::ShortLocateUpdate update;
    bool shown;
  } rows[] = {
      {{ShortLocateRequest{.id = "L9"}, "A"}, true},  {{ShortLocateRequest{.id = "L9"}, "B"}, false},
      {{ShortLocateRequest{.id = "L9"}, "a"}, false}, {{ShortLocateRequest{.id = "L9"}, ""}, true},
      {{ShortLocateRequest{.id = "L2"}, ""}, false},  {{ShortLocateRequest{.id = "L1"}, ""}, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(s.shows_short_locate(r.update), r.shown) << r.update.request.id << " " << r.update.account_id;
  // The switch swaps the two lists, so which of L1 and L2 may be answered is reversed.
  s.apply(event::AccountSwitched{"B"}, nullptr);
  EXPECT_TRUE(s.is_current_short_locate("L2"));
  EXPECT_FALSE(s.is_current_short_locate("L1"));
}

TEST(ApplyTest, DroppedQuotesAreGoneAndStampedChanged) {
  AppState s;
  s.apply(quote("AAPL", 150.0, 150.5), nullptr);
  // Read after the quote, so a different stamp later can only come from drop_quotes().
  const std::uint64_t before = s.page_stamps[PageMemberId::Prices];
  s.drop_quotes();
  EXPECT_TRUE(s.prices.empty());
  EXPECT_NE(s.page_stamps[PageMemberId::Prices], before) << "a writer must see the prices changed";
}

TEST(ApplyTest, LargeListsFoldInLinearTime) {
  constexpr int kCount = 80000;
  std::vector<Instrument> list;
  for (int i = 0; i < kCount; ++i) list.push_back(instrument(("S" + std::to_string(i)).c_str(), "x"));
  // Gives the first 40000 instruments their index as id and leaves "x" on the rest, so id "7"
  // leads to S7 and each looked-up id occurs once.
  for (int i = 0; i < kCount / 2; ++i) list[static_cast<std::size_t>(i)].id = std::to_string(i);
  std::vector<Position> held;
  // Ids run downwards, from 39999 to 0, so the first position must resolve to S39999 and the last
  // to S0. That checks the results as well as the time.
  for (int i = 0; i < kCount / 2; ++i) held.push_back(position("p", std::to_string(kCount / 2 - 1 - i).c_str()));

  // The clock starts once the instruments and positions are built, so preparing those lists isn't
  // counted.
  const auto start = std::chrono::steady_clock::now();
  AppState s;
  s.apply(instruments(std::move(list)), nullptr);
  // One event per request, so the id lookup is repeated 80000 times against a growing list; a scan
  // for each would make the total quadratic.
  for (int i = 0; i < kCount; ++i) {
    ShortLocateRequest r{"L" + std::to_string(i), "GME", 100, "LOC", ShortLocateStatus::Pending, std::nullopt, "t"};
    s.apply(event::ShortLocateUpdate{std::move(r)}, nullptr);
  }
  s.apply(positions("", std::move(held)), nullptr);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(s.instruments.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(s.short_locate_requests.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(s.positions.front().symbol, "S" + std::to_string(kCount / 2 - 1));
  EXPECT_EQ(s.positions.back().symbol, "S0");
  // The old scans took about 19 s here unsanitized; the sanitizers on a loaded machine
  // slow the linear folds several times over, never that far.
  EXPECT_LT(took.count(), kSanitized ? 15.0 : 5.0);
}

TEST(ApplyTest, UnsentPartsAreKept) {
  AppState s;
  s.apply(event::ShortLocateDestinations{{"LOC", "X"}}, nullptr);
  s.apply(event::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}}, nullptr);
  s.apply(event::UserSettings{{{"DEFAULT_ORDER_ROUTE_A STOCK", "R"}}}, nullptr);
  EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"LOC", "X"}));
  EXPECT_EQ(s.default_routes.at("A").at("STOCK"), "R");
  // The setting for A is already stored but no account is current. Once A arrives the same setting
  // counts, so settings may come before or after the accounts.
  EXPECT_FALSE(s.has_user_route());
  s.apply(accounts("A", {"A"}), nullptr);
  EXPECT_TRUE(s.has_user_route());
  // None of these events reports on the connection, so status and connected keep the values of a
  // new state.
  EXPECT_EQ(s.status, "Disconnected");
  EXPECT_FALSE(s.connected);
}

TEST(ApplyTest, ACopyCarriesCachesAndBuffers) {
  AppState source;
  source.apply(metrics("A", 1), nullptr);
  source.apply(orders("A", {order("C1")}), nullptr);
  source.apply(positions("A", {position("p")}), nullptr);
  // Copied while A's orders and positions are still buffered and its metrics cached, so the copy
  // needs all of these to end up complete when A becomes current.
  AppState copy = source;
  copy.apply(accounts("A", {"A"}), nullptr);
  EXPECT_EQ(summary(copy), "cur=A accts=A metrics=1.0 pos=p/- orders=C1 cache=A:1.0");
  // Releasing the buffers in the copy must not use up those of the source.
  EXPECT_EQ(summary(source), "metrics=1.0 buf=PA:1;OA:1; cache=A:1.0");
  // The same event applied later to the source must lead to the same state, in the parts that are
  // written and in those that are not.
  source.apply(accounts("A", {"A"}), nullptr);
  EXPECT_EQ(summary(source), summary(copy));
  EXPECT_EQ(to_json_text(source), to_json_text(copy));
}

// Pins the exact text and order of the lines. Metrics, positions and orders come before the
// accounts event so that its release lines appear too, positions ahead of orders.
TEST(ApplyTest, DebugLines) {
  AppState s;
  std::vector<std::string> lines;
  DebugSink sink = [&](const std::string& line) { lines.push_back(line); };
  AccountMetrics cached;
  cached.equity = 50;
  cached.stock_buying_power = 2.5;
  Instrument with_fields = instrument("AAPL", "1");
  with_fields.additional_fields = std::map<std::string, std::string>{{"VELOCITY_EASY_TO_BORROW", "true"}};
  std::vector<BrokerEvent> events;
  events.push_back(event::AccountMetrics{"A", cached});
  events.push_back(positions("A", {position("p"), position("q")}));
  events.push_back(orders("A", {order("C1")}));
  events.push_back(accounts("A", {"A", "B"}));
  // Q is not in the accounts list, so the switch writes a second line saying so and A stays
  // current, as the old account in the next switch shows.
  events.push_back(event::AccountSwitched{"Q"});
  events.push_back(event::AccountSwitched{"A"});
  events.push_back(instruments({with_fields, instrument(std::nullopt, "2")}));
  events.push_back(quote("X", 1.5, std::nullopt, 2));
  events.push_back(event::ShortLocateDestinations{{"LOC", "X"}});
  events.push_back(locate("L1", ShortLocateStatus::Accepted));
  events.push_back(rejection("C1", "AAPL", "too big"));
  events.push_back(event::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}});
  events.push_back(event::UserSettings{{{"a", "1"}, {"b", "2"}}});
  // A heartbeat writes no line: the expected lines go straight from USER_SETTINGS to the last
  // ACCOUNTS.
  events.push_back(event::Heartbeat{});
  events.push_back(accounts(std::nullopt, {}));
  for (auto& e : events) s.apply(std::move(e), sink);
  std::vector<std::string> expected = {
      R"([state] ACCOUNT_METRICS accountId="A" current=None matches=true)",
      "[state] Metrics values: equity=Some(50.0) bp=Some(2.5) openPl=None dayRpl=None",
      "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2",
      "[state] Account changed \xe2\x80\x94 metrics_cached=true",
      "[state] Applying 2 buffered positions for account A",
      "[state] Applying 1 buffered orders for account A",
      "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Q",
      "[state] ACCOUNT_SWITCHED: account Q not found in accounts list",
      "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=A",
      "[state] Switched to account A, same=true, metrics_cached=true",
      R"([state] INSTRUMENT sym=Some("AAPL") additionalFields=Some({"VELOCITY_EASY_TO_BORROW": "true"}))",
      "[state] INSTRUMENT sym=None additionalFields=None",
      "[state] PRICE_UPDATE symbol=X bid=Some(1.5) ask=None last=Some(2.0)",
      R"([state] SHORT_LOCATE_DESTINATIONS: ["LOC", "X"])",
      "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=GME status=Accepted",
      "[state] ORDER_REJECTION: code=C1 symbol=AAPL reason=too big",
      R"([state] DEFAULT_ROUTES: {"A": {"STOCK": "R"}})",
      "[state] USER_SETTINGS: 2 keys",
      "[state] ACCOUNTS: old_current=Some(\"A\") new_current=None available=0",
      "[state] Account changed \xe2\x80\x94 metrics_cached=false",
  };
  // Comparing the whole list makes an extra line fail as much as a missing one.
  EXPECT_EQ(lines, expected);
}

TEST(ApplyTest, MetricsOfAnotherAccountLineAndNoChange) {
  AppState s;
  std::vector<std::string> lines;
  s.apply(accounts("A", {"A", "B"}), nullptr);
  // Figures of an account that isn't current write the line with matches=false and stop there; the
  // "Metrics values" line appears only for figures that are shown.
  bool answer = s.apply(metrics("B", 1), [&](const std::string& line) { lines.push_back(line); });
  EXPECT_FALSE(answer);
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"([state] ACCOUNT_METRICS accountId="B" current=Some("A") matches=false)"});
  EXPECT_FALSE(s.metrics.has_value());
}

}  // namespace
}  // namespace larkspan_core
