/*
 * Opens the push WebSocket against a fake server and checks the state that handshake gathers from
 * the first messages. It reads in a main phase, which ends at a readable account list or at a
 * deadline, and once the list is there in a short tail that collects what follows. The socket is
 * then handed over with its configured read time-out and with later frames still unread. The tests
 * script the fake's frames and pauses and tell the phases apart by timing, so sleeps, tail and
 * deadlines must keep their relative lengths.
 */
#include "dxtrade/channel.h"

#include <gmock/gmock.h>

#include "fake_server_test.h"
#include "fast_timings.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Compared with the raw request path, so the order of the parameters and the exact escapes count
// too.
constexpr std::string_view kQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// The tail is fixed at 200 ms because the scripts below place frames 500 or 600 ms after the
// account list, and those must fall clearly outside it.
SnapshotTimings fast() {
  SnapshotTimings t = fast_snapshot();
  t.tail = 200ms;
  return t;
}

using larkspan_testing::envelope;

// The smallest message that sets the current account and a list with that one account, which is
// enough to end the main phase.
json accounts_message(std::string current) {
  return envelope("ACCOUNTS", {{"currentAccount", {{"id", current}, {"paperMoney", true}}},
                               {"availableAccounts", json::array({{{"id", current}, {"paperMoney", true}}})}});
}

// Both ids are 36 characters long. The hand-built frame in TrackingIdRules depends on that, since
// it writes the length 36 in front of the id.
constexpr const char* kId1 = "0f5e1a3c-1111-4a2b-9c3d-aaaaaaaaaaaa";
constexpr const char* kId2 = "0f5e1a3c-2222-4a2b-9c3d-bbbbbbbbbbbb";

TEST(PushUrlTest, DerivesSchemeHostAndPath) {
  struct Row {
    std::string base, url_start, host;
  } rows[] = {
      {"https://trade.example.com:8443", "wss://trade.example.com:8443/client/connector?", "trade.example.com:8443"},
      {"http://127.0.0.1:9", "ws://127.0.0.1:9/client/connector?", "127.0.0.1:9"},
      {"https://h.example/dx/web", "wss://h.example/dx/web/client/connector?", "h.example"},
      {"h.example/x", "h.example/x/client/connector?", "h.example"},
  };
  for (const auto& r : rows) {
    EXPECT_THAT(push_url(r.base), ::testing::StartsWith(r.url_start)) << r.base;
    EXPECT_EQ(push_host(r.base), r.host) << r.base;
  }
  EXPECT_EQ(push_url("http://h"), "ws://h" + std::string(kQuery));
}

class ChannelTest : public LoggedInTest {
 protected:
  // The cookie text is taken from the jar at the moment of the call, so a test that logs in again
  // gets the new session.
  Result<Handshake> open(const SnapshotTimings& t = fast()) { return handshake(base(), jar.to_header_string(), t); }
};

TEST_F(ChannelTest, CollectsTheSnapshotWithTheSessionCookies) {
  auto h = open();
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(h->state.status, "Connected");
  EXPECT_TRUE(h->state.connected);
  ASSERT_TRUE(h->state.current_account.has_value());
  EXPECT_EQ(h->state.current_account->id, "PAPER1");
  EXPECT_EQ(h->state.accounts.size(), 3u);
  ASSERT_TRUE(h->state.metrics.has_value());
  EXPECT_EQ(h->state.metrics->equity, 100000.0);
  EXPECT_EQ(h->state.positions.size(), 1u);
  EXPECT_EQ(h->state.instruments.size(), 2u);
  EXPECT_EQ(h->state.default_routes.at("PAPER1").at("STOCK"), "ROUTE_A");
  EXPECT_EQ(h->state.short_locate_destinations, (std::vector<std::string>{"LOCATE_A", "LOCATE_B"}));
  EXPECT_EQ(h->tracking_id, fake().channels().at(0).at("tracking_id").get<std::string>());
  // Whatever time-outs the phases used while reading, the next reader must find the configured
  // one.
  EXPECT_EQ(h->socket->read_timeout(), fast().read_timeout);

  auto up = fake().requests_to("/client/connector").at(0);
  EXPECT_EQ(up.at("raw_path"), kQuery);
  EXPECT_EQ(header_values(up, "Cookie"), std::vector<std::string>{jar.to_header_string()});
  EXPECT_EQ(header_values(up, "Origin"), std::vector<std::string>{base()});
  EXPECT_EQ(header_values(up, "Host"), std::vector<std::string>{push_host(base())});
}

// Once the upgrade has succeeded, a server that says nothing, closes or drops the connection is
// not an error. The caller gets a connected state without accounts and with an empty tracking id.
TEST_F(ChannelTest, SilenceOrAnEarlyCloseGivesAnEmptyConnectedState) {
  for (json script : {json::array(), json::array({{{"close", true}}}), json::array({{{"drop", true}}})}) {
    fake().script(script);
    SnapshotTimings t = fast();
    // The silent script ends only by this deadline, so it is kept short to fit well under the 1500
    // ms limit.
    t.main_deadline = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto h = open(t);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(h.has_value()) << script;
    EXPECT_FALSE(h->state.current_account.has_value());
    EXPECT_TRUE(h->state.accounts.empty());
    EXPECT_EQ(h->state.status, "Connected");
    EXPECT_TRUE(h->state.connected);
    EXPECT_EQ(h->tracking_id, "");
    EXPECT_LT(took, 1500ms) << script;
  }
}

TEST_F(ChannelTest, AQuietServerCostsOnlyTheDeadlines) {
  // Read time-outs far longer than the phases: no read may wait past its phase.
  SnapshotTimings t = fast();
  // A single read left to its own time-out would take 3 s and break every limit in the table. The
  // silent row should end after about 300 ms, and the other two about 200 ms after their account
  // list.
  t.read_timeout = 3s;
  t.main_deadline = 300ms;
  t.tail = 200ms;
  json instruments = envelope("INSTRUMENTS", json::array({{{"id", 7}, {"symbol", "LATE"}}}));
  struct Row {
    const char* name;
    json script;
    std::chrono::milliseconds at_most;
    bool late_frame = false;
  } rows[] = {
      {"silent", json::array(), 800ms},
      {"quiet after its snapshot", json::array({{{"tracking", true}}, {{"snapshot", true}}}), 700ms},
      {"a frame after the tail",
       json::array({{{"message", accounts_message("A")}}, {{"sleep_ms", 600}}, {{"message", instruments}}}), 600ms,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake().reset();
    // The reset also ends the session on the fake, so each row logs in again before it connects.
    ASSERT_TRUE(login(*agent, base(), "trader", "secret", jar).has_value());
    fake().script(row.script);
    auto start = std::chrono::steady_clock::now();
    auto h = open(t);
    EXPECT_LT(std::chrono::steady_clock::now() - start, row.at_most);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->socket->read_timeout(), t.read_timeout);
    if (!row.late_frame) continue;
    // What came after the tail is the next reader's, whole.
    EXPECT_TRUE(h->state.instruments.empty());
    // The frame was sent after handshake had returned or stopped reading. Getting it complete here
    // shows that ending the tail neither swallowed nor split it.
    auto later = h->socket->read();
    EXPECT_EQ(later.kind, WsClient::Kind::Text);
    EXPECT_THAT(later.data, ::testing::HasSubstr("LATE"));
  }
}

// During the main phase a newer tracking id replaces the older one. In the tail an id is taken
// only if none is held yet. The second row puts the id and the account list in one frame, so kId1
// is already held when the tail begins and kId2 is ignored.
TEST_F(ChannelTest, TrackingIdRules) {
  struct Row {
    const char* name;
    json script;
    std::string id;
  } rows[] = {
      {"main phase: the latest id wins",
       json::array({{{"tracking", true}, {"id", kId1}}, {{"tracking", true}, {"id", kId2}},
                    {{"message", accounts_message("A")}}}),
       kId2},
      {"id and accounts in one frame",
       json::array({{{"frame", std::string("36|") + kId1 + "|" + accounts_message("A").dump()}},
                    {{"tracking", true}, {"id", kId2}}}),
       kId1},
      {"tail phase: a held id stays",
       json::array({{{"tracking", true}, {"id", kId1}}, {{"message", accounts_message("A")}},
                    {{"tracking", true}, {"id", kId2}}}),
       kId1},
      {"tail phase: a first id is taken",
       json::array({{{"message", accounts_message("A")}}, {{"tracking", true}, {"id", kId2}}}), kId2},
  };
  for (const auto& row : rows) {
    fake().reset();
    ASSERT_TRUE(login(*agent, base(), "trader", "secret", jar).has_value());
    fake().script(row.script);
    auto h = open();
    ASSERT_TRUE(h.has_value()) << row.name;
    EXPECT_EQ(h->tracking_id, row.id) << row.name;
    ASSERT_TRUE(h->state.current_account.has_value()) << row.name;
    EXPECT_EQ(h->state.current_account->id, "A") << row.name;
  }
}

// An account message with null contents must not start the tail. If it did, reading would stop
// after 200 ms and miss the instruments at 500 ms, but because the main phase goes on to 800 ms
// they are collected. With a readable list the same delay puts them past the tail, and they stay
// out of the state.
TEST_F(ChannelTest, OnlyAReadableAccountListStartsTheTail) {
  json instruments = envelope("INSTRUMENTS", json::array({{{"id", 7}, {"symbol", "LATE"}}}));
  // 500 ms after the account list: past a 200 ms tail, well before the main deadline.
  fake().script(json::array({{{"message", envelope("ACCOUNTS", nullptr)}},
                             {{"sleep_ms", 500}},
                             {{"message", instruments}}}));
  SnapshotTimings t = fast();
  t.main_deadline = 800ms;
  auto unreadable = open(t);
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(unreadable->state.instruments.size(), 1u);

  fake().reset();
  ASSERT_TRUE(login(*agent, base(), "trader", "secret", jar).has_value());
  fake().script(json::array({{{"message", accounts_message("A")}},
                             {{"sleep_ms", 500}},
                             {{"message", instruments}},
                             {{"frame", "after the tail"}}}));
  auto readable = open(t);
  ASSERT_TRUE(readable.has_value());
  EXPECT_TRUE(readable->state.instruments.empty());
  // What came after the tail stays on the socket for the next reader.
  readable->socket->set_read_timeout(2s);
  auto later = readable->socket->read();
  EXPECT_EQ(later.kind, WsClient::Kind::Text);
  EXPECT_THAT(later.data, ::testing::HasSubstr("LATE"));
}

// The ping and the binary frame come before the real account list, so the read loop has to pass
// over them and keep reading. The binary frame holds a well-formed list for account B, yet the
// state must end up with A.
TEST_F(ChannelTest, PingsAndBinaryMessagesLeaveTheStateAlone) {
  fake().script(json::array({{{"ping", "x"}}, {{"binary", accounts_message("B").dump()}},
                             {{"message", accounts_message("A")}}}));
  auto h = open();
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(h->state.current_account.has_value());
  EXPECT_EQ(h->state.current_account->id, "A");
  EXPECT_EQ(h->state.accounts.size(), 1u);
}

// Calls handshake directly, since the cookie text has to be malformed. The value is refused while
// the request is being built, so the server never records an upgrade.
TEST_F(ChannelTest, CookieTextWithALineFeedIsRefusedUnsent) {
  auto h = handshake(base(), "DXSESSION=x\nInjected: 1", fast());
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().text(), "WebSocket error: Failed to build WS request: invalid value for header Cookie");
  EXPECT_TRUE(fake().requests_to("/client/connector").empty());
}

// Without cookies the server does not recognise the session and answers 401. Unlike silence after
// a successful upgrade, a refused upgrade leaves no socket to hand over, so it is an error.
TEST_F(ChannelTest, RefusedUpgradeFailsTheHandshake) {
  auto h = handshake(base(), "", fast());
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().text(), "WebSocket error: HTTP error: 401 Unauthorized");
}

}  // namespace
}  // namespace larkspan_core::dxtrade
