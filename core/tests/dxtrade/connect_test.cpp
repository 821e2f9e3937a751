/*
 * Runs connect() against a fake broker server and checks the whole start sequence: stored
 * credentials, login, push channel, snapshot, account switch, drain, live account guard and
 * default route. Tests shape the server with a model, a script of channel steps or a rule for one
 * path, then call run() and read the returned session, the requests and frames the server
 * recorded, and the text printed to stderr. The target account decides the path, since one that
 * differs from the current account needs a second channel. Config and key store persist between
 * run() calls in one test, so earlier settings still hold.
 */
#include "dxtrade/connect.h"

#include <gmock/gmock.h>

#include <algorithm>

#include "credentials.h"
#include "dxtrade/handle.h"
#include "fake_server_test.h"
#include "fast_timings.h"

namespace larkspan_core::dxtrade {
namespace {

using larkspan_testing::envelope;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Googletest builds a new fixture object for each test, so the store, the config and the printed
// text do not carry over from one test to the next.
class ConnectTest : public FakeServerTest {
 protected:
  // The base fixture is set up first because base() is read from it afterwards. A failed ASSERT
  // here keeps the test body from running. The fake server accepts this name and password;
  // EarlyFailuresStopTheSequence stores a different password to have the login refused.
  void SetUp() override {
    FakeServerTest::SetUp();
    ASSERT_TRUE(save_credentials(store, "trader", "secret").has_value());
    config.broker.base_url = base();
  }

  // Connects and keeps what connect printed.
  Result<BrokerSession> run(const ConnectTimings& t = fast_connect()) {
    ::testing::internal::CaptureStderr();
    auto s = connect(config, store, t);
    // Googletest allows one stderr capture at a time, so this one must end before a caller starts
    // another, as the guard test does around place_order. The text is replaced on each run, so
    // check it before calling run() again.
    printed = ::testing::internal::GetCapturedStderr();
    return s;
  }

  // The cast to a reference throws std::bad_cast if the session holds another kind of handle. The
  // result refers to the session's own object, so the session has to outlive it.
  static DxTradeHandle& handle_of(const BrokerSession& s) { return dynamic_cast<DxTradeHandle&>(*s.handle); }

  std::vector<json> client_texts() {
    std::vector<json> out;
    // Only text frames are kept, in the order recorded. A text that is not JSON makes parse()
    // throw, which fails the test.
    for (auto& f : fake().frames()) {
      if (f.at("type") == "text") out.push_back(json::parse(f.at("data").get<std::string>()));
    }
    return out;
  }

  MemoryKeyStore store;
  Config config;
  std::string printed;
};

TEST_F(ConnectTest, ConnectsAndStreams) {
  // The two added slashes must be gone from the handle's base_url(), which is compared with plain
  // base() below.
  config.broker.base_url = base() + "//";
  config.account.id = "PAPER1";
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().text();

  EXPECT_EQ(fake().requests_to("/api/auth/login").size(), 1u);
  EXPECT_EQ(fake().requests_to("/api/accounts/switch").at(0).at("raw_path"), "/api/accounts/switch?accountId=PAPER1");
  // PAPER1 is both target and current account, so the first channel is kept. The switch request is
  // sent all the same.
  EXPECT_EQ(fake().channels().size(), 1u);
  EXPECT_EQ(s->state.status, "Connected");
  ASSERT_TRUE(s->state.current_account);
  EXPECT_EQ(s->state.current_account->id, "PAPER1");
  EXPECT_EQ(s->state.positions.size(), 1u);

  auto& h = handle_of(*s);
  EXPECT_EQ(h.base_url(), base());
  EXPECT_EQ(h.csrf(), "csrf-5f1c2a");
  EXPECT_EQ(h.tracking_id(), fake().channels().at(0).at("tracking_id").get<std::string>());
  EXPECT_EQ(h.account_id(), "PAPER1");
  EXPECT_EQ(h.default_route(), "ROUTE_A");  // pushed, and sent as the user's route
  EXPECT_EQ(h.cookies().entries().count("DXSESSION"), 1u);
  EXPECT_EQ(h.broker_name(), "dxtrade");

  // One substring spans all four lines, so they have to be printed in this order with nothing
  // between them.
  EXPECT_THAT(printed, HasSubstr("[connect] Account switch: target=PAPER1, current=Some(\"PAPER1\"), needs_new_ws=false\n"
                                 "[connect] Pre-drain short locate: 2 destinations, 0 requests\n"
                                 "[connect] Post-drain short locate: 2 destinations, 0 requests\n"
                                 "[connect] Final short locate: 2 destinations, 0 requests\n"));

  // Only the streamer is moved out of the session; its state and handle stay behind. Events reach
  // the test through stream->events from here on.
  auto stream = BrokerStreamer::start(std::move(s->streamer));
  ASSERT_TRUE(stream.has_value());
  fake().push(json::array({{{"message", {{"type", "ACCOUNT_SWITCHED"}, {"body", {{"accountId", "PAPER2"}}}}}}}));
  // (The server's answer to the route settings message may come first.)
  std::optional<BrokerEvent> e;
  // Each pass waits at most 10 ms for one event and drops any that is not an account switch, so
  // events queued ahead of it do no harm.
  ASSERT_TRUE(wait_until([&] {
    auto r = stream->events.receive_for(10ms);
    if (r.status == RecvStatus::Received && std::holds_alternative<event::AccountSwitched>(*r.value)) e = r.value;
    return e.has_value();
  }));
  EXPECT_EQ(std::get<event::AccountSwitched>(*e).account_id, "PAPER2");
}

TEST_F(ConnectTest, AServerQuietAfterItsSnapshotConnectsWithinTheDeadlines) {
  // Reads that may wait far longer than each phase lasts, as in use (15 s against a 3 s
  // tail, 0.5 s against a drain that is nearly over).
  ConnectTimings t = fast_connect();
  // Each read may wait 3 s while the phases last 200 ms and 250 ms. Connect therefore has to cut a
  // read down to the time its phase has left: a single read that ran its full 3 s would break the
  // 1500 ms limit below.
  t.snapshot.read_timeout = 3s;
  t.snapshot.tail = 200ms;
  t.drain_read_timeout = 3s;
  t.drain_window = 250ms;
  struct Row {
    const char* name;
    const char* account;
    bool push_on_switch;
    bool late_frame = false;  // one more frame, well after the drain
  } rows[] = {{"same account, quiet after the switch", "PAPER1", false},
              {"same account, pushes after the switch", "PAPER1", true},
              {"another account: a second channel", "PAPER2", false},
              {"same account, a frame after the drain", "PAPER1", false, true}};
  json late = envelope("INSTRUMENTS", json::array({{{"id", 7}, {"symbol", "LATE"}}}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake().reset();
    ASSERT_TRUE(save_credentials(store, "trader", "secret").has_value());
    fake().set_model({{"push_on_switch", row.push_on_switch}});
    if (row.late_frame) {
      // The late frame leaves 1000 ms after the snapshot, while connect's own phases add up to
      // about 700 ms. It therefore arrives when connect has already returned, and nothing but the
      // streamer can pick it up.
      fake().script(json::array({{{"tracking", true}}, {{"snapshot", true}}, {{"sleep_ms", 1000}}, {{"message", late}}}));
    }
    config.account.id = row.account;
    auto start = std::chrono::steady_clock::now();
    auto s = run(t);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->state.current_account->id, row.account);
    // Two tails, the pause and the drain are 700 ms; the rest is the server's.
    EXPECT_LT(took, 1500ms);
    if (!row.late_frame) continue;
    // What came after the drain is the stream's, whole.
    auto named_late = [](const std::vector<Instrument>& list) {
      return std::any_of(list.begin(), list.end(), [](const Instrument& i) { return i.symbol == "LATE"; });
    };
    // The frame must be missing from the snapshot state here and then turn up as an event.
    // Checking both shows that it was neither merged early nor lost between connect and the
    // streamer.
    EXPECT_FALSE(named_late(s->state.instruments));
    auto stream = BrokerStreamer::start(std::move(s->streamer));
    ASSERT_TRUE(stream.has_value());
    EXPECT_TRUE(wait_until([&] {
      auto r = stream->events.receive_for(10ms);
      return r.status == RecvStatus::Received && std::holds_alternative<event::Instruments>(*r.value) &&
             named_late(std::get<event::Instruments>(*r.value).instruments);
    }));
  }
}

TEST_F(ConnectTest, AnotherAccountGetsANewChannel) {
  config.account.id = "PAPER2";
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto channels = fake().channels();
  ASSERT_EQ(channels.size(), 2u);
  // The first channel has to be closed once the second takes over, and the handle must carry the
  // second one's tracking id, not the id it first received.
  EXPECT_FALSE(channels.at(0).at("open"));
  auto& h = handle_of(*s);
  EXPECT_EQ(h.tracking_id(), channels.at(1).at("tracking_id").get<std::string>());
  EXPECT_EQ(h.account_id(), "PAPER2");
  EXPECT_EQ(s->state.current_account->id, "PAPER2");
  EXPECT_EQ(h.default_route(), "ROUTE_B");
  // The second channel got the switch reply's cookie.
  auto second = fake().requests_to("/client/connector").at(1);
  EXPECT_THAT(header_values(second, "Cookie").at(0), HasSubstr("DXACCOUNT=PAPER2"));
  EXPECT_THAT(printed, HasSubstr("needs_new_ws=true\n"));
  EXPECT_THAT(printed, HasSubstr("[connect] Saved 2 destinations and 0 locates before new WS\n"
                                 "[connect] New WS handshake: 2 destinations, 0 requests\n"));
}

TEST_F(ConnectTest, SavedDestinationsFillAnEmptySecondChannel) {
  // These types leave out the short locate destinations, so the second channel starts with none
  // and connect has to fall back on those saved from the first.
  json without = {"ACCOUNTS", "ACCOUNT_METRICS", "USER_SETTINGS"};
  fake().script(json::array({{{"tracking", true}}, {{"snapshot", true}}}));
  // Scripts are used up one per channel in the order given: the first serves the channel opened
  // after login, the second the one opened after the switch.
  fake().script(json::array({{{"tracking", true}}, {{"snapshot", true}, {"types", without}}}));
  config.account.id = "PAPER2";
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->state.short_locate_destinations, (std::vector<std::string>{"LOCATE_A", "LOCATE_B"}));
  // The pair of lines shows when the saved list is applied: the count is still 0 after the
  // handshake and 2 at the end.
  EXPECT_THAT(printed, HasSubstr("[connect] New WS handshake: 0 destinations, 0 requests\n"));
  EXPECT_THAT(printed, HasSubstr("[connect] Final short locate: 2 destinations, 0 requests\n"));

  // A second channel with destinations of its own keeps them.
  fake().reset();
  ASSERT_TRUE(save_credentials(store, "trader", "secret").has_value());
  fake().script(json::array({{{"tracking", true}}, {{"snapshot", true}}}));
  fake().set_model({{"short_locate_destinations", {"LOCATE_A", "LOCATE_B"}}});
  // This channel announces one destination after its snapshot. The result must be OWN alone, so
  // the saved LOCATE_A and LOCATE_B fill an empty list but are not merged into one that has
  // entries. The target is still PAPER2 from above.
  fake().script(json::array({{{"tracking", true}},
                             {{"snapshot", true}, {"types", {"ACCOUNTS"}}},
                             {{"message", {{"type", "SHORT_LOCATE_DESTINATIONS"}, {"body", {{"destinationCodes", {"OWN"}}}}}}}}));
  auto own = run();
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_EQ(own->state.short_locate_destinations, std::vector<std::string>{"OWN"});
}

TEST_F(ConnectTest, WithoutAConfiguredAccountTheCurrentOneIsSwitchedTo) {
  // No account id is set, so the target becomes the account the server reports as current. The
  // switch request still goes out, but no second channel is opened.
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(fake().requests_to("/api/accounts/switch").at(0).at("raw_path"), "/api/accounts/switch?accountId=PAPER1");
  EXPECT_EQ(fake().channels().size(), 1u);
  EXPECT_EQ(handle_of(*s).account_id(), "PAPER1");
  EXPECT_THAT(printed, HasSubstr("target=PAPER1, current=Some(\"PAPER1\"), needs_new_ws=false"));
}

TEST_F(ConnectTest, WithoutAnyAccountNothingIsSwitched) {
  fake().set_model({{"snapshot_types", {"INSTRUMENTS"}}});
  ConnectTimings t = fast_connect();
  // With no accounts in the snapshot, connect waits until this deadline, so a short one keeps the
  // test quick.
  t.snapshot.main_deadline = 200ms;
  auto refused = run(t);
  ASSERT_FALSE(refused.has_value());
  // With neither a target nor a current account, the guard refuses the account as "unknown" with
  // no paper flag. Setting allow_live below lets the same start succeed, with no account and no
  // route on the handle.
  EXPECT_EQ(refused.error(), Error::live_account_guard("unknown", std::nullopt));
  EXPECT_TRUE(fake().requests_to("/api/accounts/switch").empty());
  EXPECT_THAT(printed, Not(HasSubstr("[connect]")));

  config.account.allow_live = true;
  auto s = run(t);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(handle_of(*s).account_id(), std::nullopt);
  EXPECT_EQ(handle_of(*s).default_route(), std::nullopt);
  EXPECT_TRUE(fake().requests_to("/api/users/settings").empty());
}

// The session ends on the account the server reports as current, whatever the switch asked
// for: that account is the one the guard judges and the handle trades, with its own route.
TEST_F(ConnectTest, TheGuardJudgesAndTheHandleTradesTheAccountTheServerReports) {
  const std::string live1 =
      "live account guard: account LIVE1 is not a paper account (paperMoney=Some(false)). Set allow_live = true to "
      "trade on live accounts.";
  json unflagged = larkspan_testing::live_start_model("error");
  // Removing the flag is not the same as setting it to false: the guard refuses both, but its text
  // says paperMoney=None here and paperMoney=Some(false) in live1.
  unflagged["accounts"][1].erase("paperMoney");
  json unlisted_current = larkspan_testing::live_start_model("stay");
  // A current account that the list does not contain is reported as "unknown", just as when no
  // list arrives at all.
  unlisted_current["current_account"] = "GONE";
  json no_accounts = larkspan_testing::live_start_model("stay");
  no_accounts["snapshot_types"] = {"ACCOUNT_METRICS", "INSTRUMENTS", "RAZA_DEFAULT_BROKERAGE_ROUTING"};
  json other_paper = larkspan_testing::live_start_model("error");
  other_paper["accounts"].push_back({{"id", "PAPER2"}, {"paperMoney", true}});
  other_paper["current_account"] = "PAPER2";
  // A row that connects must fill in trades, since the checks after the refusal branch compare
  // against it and dereference it. An empty route means that the handle must have none.
  struct Row {
    const char* name;
    json model;
    bool allow_live;
    std::string refused;  // the guard's text, or empty: connects
    std::optional<std::string> trades{};
    std::optional<std::string> route{};
  } rows[] = {
      {"live start, switch fails", larkspan_testing::live_start_model("error"), false, live1},
      {"live start, switch answers 200 and stays", larkspan_testing::live_start_model("stay"), false, live1},
      {"live start, switch works", larkspan_testing::live_start_model("switch"), false, "", "ACC1", "RT-ACC1"},
      {"live start, switch fails, live allowed", larkspan_testing::live_start_model("error"), true, "", "LIVE1",
       "RT-LIVE-1"},
      {"current account without a flag", unflagged, false,
       "live account guard: account LIVE1 is not a paper account (paperMoney=None). Set allow_live = true to trade "
       "on live accounts."},
      {"current account not in the list", unlisted_current, false,
       "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to "
       "trade on live accounts."},
      {"no account list at all", no_accounts, false,
       "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to "
       "trade on live accounts."},
      // No route of its own was pushed: the target's would not be its route.
      {"another paper account stays current", other_paper, false, "", "PAPER2", std::nullopt},
  };
  ConnectTimings t = fast_connect();
  t.snapshot.main_deadline = 300ms;  // a snapshot without an account list lasts this long
  config.account.id = "ACC1";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fake().reset();
    fake().set_model(r.model);
    config.account.allow_live = r.allow_live;
    auto s = run(t);
    // This is checked before the refusal branch because the guard decides after the switch: even a
    // refused start has asked the server for ACC1.
    EXPECT_EQ(fake().requests_to("/api/accounts/switch").at(0).at("raw_path"), "/api/accounts/switch?accountId=ACC1");
    if (!r.refused.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind(), ErrorKind::LiveAccountGuard);
      EXPECT_EQ(s.error().text(), r.refused);
      // Nothing is left behind: every channel it opened is closed.
      EXPECT_TRUE(wait_until([&] {
        for (const json& ch : fake().channels())
          if (ch.at("open") == true) return false;
        return true;
      }));
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().text();
    ASSERT_TRUE(s->state.current_account);
    EXPECT_EQ(s->state.current_account->id, r.trades);
    EXPECT_EQ(handle_of(*s).account_id(), r.trades);
    EXPECT_EQ(handle_of(*s).default_route(), r.route);
    ::testing::internal::CaptureStderr();
    // Placing an order shows which account and route the handle really uses, beyond what its
    // getters say. In the row where the switch fails and live is allowed, the order must name
    // LIVE1 although ACC1 was asked for.
    auto placed = s->handle->place_order({.symbol = "MSFT", .side = OrderSide::Buy, .order_type = OrderType::Market, .quantity = 1});
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(placed.has_value()) << placed.error().text();
    // Taking the first order works because reset() at the top of the loop drops the requests of
    // earlier rows.
    json body = json::parse(fake().requests_to("/api/orders/single").at(0).at("body").get<std::string>());
    EXPECT_EQ(body.at("accountId"), *r.trades);
    // Both lookups have defaults, so a missing parameter object or a missing key reads as null.
    // That is what a row without a route expects.
    EXPECT_EQ(body.value("additionalParameters", json::object()).value("DXBRO_ROUTING", json()),
              r.route ? json(*r.route) : json());
  }
}

TEST_F(ConnectTest, AMissingStockRouteIsSetOnThePushChannel) {
  // With no pushed route and no stored user setting for the account, connect falls back to SMART,
  // puts it on the handle and saves it under the account id followed by " STOCK".
  fake().set_model({{"default_routes", json::object()}});
  config.account.id = "PAPER1";
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(handle_of(*s).default_route(), "SMART");
  auto texts = client_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts.at(0).dump(), R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_PAPER1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
  // The check above parses and dumps again, which sorts the keys and removes spacing. This one
  // compares the text as it was sent, and also requires it to be the first frame from the client.
  EXPECT_EQ(fake().frames().at(0).at("data"),
            R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_PAPER1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
  EXPECT_TRUE(fake().requests_to("/api/users/settings").empty());
}

TEST_F(ConnectTest, AKnownUserRouteIsLeftAlone) {
  // A setting already stored under this key stops connect from sending one of its own. It does not
  // become the handle's route, though: that stays the pushed ROUTE_A, not MINE.
  fake().set_model({{"user_settings", {{"DEFAULT_ORDER_ROUTE_PAPER1 STOCK", "MINE"}}}});
  config.account.id = "PAPER1";
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_TRUE(client_texts().empty());
  EXPECT_EQ(handle_of(*s).default_route(), "ROUTE_A");
}

TEST_F(ConnectTest, AClosedChannelFallsBackToRestForTheRoute) {
  // The channel closes while the switch is drained.
  fake().script(json::array({{{"tracking", true}}, {{"snapshot", true}}, {{"sleep_ms", 100}}, {{"close", true}}}));
  fake().set_model({{"push_on_switch", false}});
  config.account.id = "PAPER1";
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto puts = fake().requests_to("/api/users/settings");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts.at(0).at("method"), "PUT");
  EXPECT_EQ(puts.at(0).at("body"), R"({"settings":{"DEFAULT_ORDER_ROUTE_PAPER1 STOCK":"ROUTE_A"}})");
  std::vector<std::string> names;
  for (auto& [n, v] : headers_of(puts.at(0))) names.push_back(n);
  // Comparing whole vectors fixes the order of the headers and how often each occurs, including
  // Cookie, which is expected twice.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding", "Cookie",
                                             "Content-Type", "X-CSRF-Token", "Cookie", "Content-Length"}));
  EXPECT_EQ(header_values(puts.at(0), "X-CSRF-Token"), std::vector<std::string>{"csrf-5f1c2a"});
  EXPECT_EQ(fake().model().at("user_settings").at("DEFAULT_ORDER_ROUTE_PAPER1 STOCK"), "ROUTE_A");

  fake().reset();
  ASSERT_TRUE(save_credentials(store, "trader", "secret").has_value());
  // Here the channel closes right after the snapshot and the REST call answers 500. Saving the
  // route is optional for connect: it prints a warning and still returns a session.
  fake().script(json::array({{{"tracking", true}}, {{"snapshot", true}}, {{"close", true}}}));
  fake().rule({{"path", "/api/users/settings"}, {"status", 500}, {"body", "no"}});
  auto warned = run();
  ASSERT_TRUE(warned.has_value()) << warned.error().text();
  EXPECT_THAT(printed, HasSubstr("[connect] WARNING: Could not set default stock route via REST: " + base() +
                                 "/api/users/settings: status code 500\n"));
}

TEST_F(ConnectTest, AnEmptyConfiguredAccountIsATarget) {
  // An empty id is not the same as an unset one. Unset means the current account, while "" is sent
  // as it is and, being different from PAPER1, asks for a new channel.
  config.account.id = "";
  config.account.allow_live = true;
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(fake().requests_to("/api/accounts/switch").at(0).at("raw_path"), "/api/accounts/switch?accountId=");
  // The server knows no such account and stays where it was: the handle trades that one.
  EXPECT_EQ(handle_of(*s).account_id(), "PAPER1");
  EXPECT_THAT(printed, HasSubstr("[connect] Account switch: target=, current=Some(\"PAPER1\"), needs_new_ws=true\n"));
}

// The failures come in the order of the sequence: credentials, login, channel, switch. The first
// two also check that no request of a later stage was made.
TEST_F(ConnectTest, EarlyFailuresStopTheSequence) {
  MemoryKeyStore empty;
  auto no_creds = connect(config, empty, fast_connect());
  ASSERT_FALSE(no_creds.has_value());
  EXPECT_EQ(no_creds.error(), load_credentials(empty).error());
  EXPECT_TRUE(fake().requests().empty());

  ASSERT_TRUE(save_credentials(store, "trader", "wrong").has_value());
  auto refused = run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::LoginFailed);
  EXPECT_TRUE(fake().requests_to("/client/connector").empty());

  ASSERT_TRUE(save_credentials(store, "trader", "secret").has_value());
  fake().rule({{"path", "/client/connector"}, {"status", 503}, {"body", "busy"}});
  auto no_channel = run();
  ASSERT_FALSE(no_channel.has_value());
  EXPECT_EQ(no_channel.error().text(), "WebSocket error: HTTP error: 503 Service Unavailable");

  fake().reset();
  // A dropped switch request ends connect with an error, unlike the failed switch in the guard
  // test, after which connect goes on with the account the server reports.
  fake().rule({{"path", "/api/accounts/switch"}, {"action", "drop"}});
  config.account.id = "PAPER1";
  auto no_switch = run();
  ASSERT_FALSE(no_switch.has_value());
  EXPECT_EQ(no_switch.error().kind(), ErrorKind::HttpError);
}

}  // namespace
}  // namespace larkspan_core::dxtrade
