/*
 * Drives WsClient through handshake, reading, writing and closing against two servers: a scripted
 * fake that needs a logged-in session, and a peer built on npm `ws`. With the fake, a test first
 * sets a script (what is sent once the channel is up) or a rule (how the HTTP request is
 * answered), then connects, reads, and compares the messages with what the fake recorded. With the
 * peer, the path of the URL chooses the behaviour. A read may answer TimedOut at any point, so
 * both fixtures have a helper that reads past time-outs. Once a channel has ended, further reads
 * must answer Failed.
 */
#include "dxtrade/ws_client.h"

#include <gmock/gmock.h>

#include <set>

#include "fake_server_test.h"
#include "ws_peer.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = WsClient::Kind;

class WsClientTest : public LoggedInTest {
 protected:
  std::string url(std::string_view path = "/client/connector") const {
    return "ws://127.0.0.1:" + std::to_string(fake().port()) + std::string(path);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(fake().port()); }
  // The fixture's login fills the jar. An upgrade sent without these headers is answered 401, as
  // the "no session" row of ConnectFailures shows.
  HeaderList headers() const { return {{"Cookie", jar.to_header_string()}, {"Origin", base()}}; }

  // Gives null after recording a failure, since an EXPECT does not end the test; callers therefore
  // ASSERT the pointer before they use it. The text after << is evaluated only when the check
  // fails, so error() is not touched on a good connection.
  std::unique_ptr<WsClient> open(const WsOptions& options = {}) {
    auto c = WsClient::connect(url(), host(), headers(), options);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (!c) return nullptr;
    (*c)->set_read_timeout(2s);
    return std::move(*c);
  }

  // Reads until something other than a time-out arrives.
  static WsClient::Message next(WsClient& c) {
    // The loop has no bound of its own: it ends only when a message, a close or a failure arrives,
    // so the script must lead to one of these.
    for (;;) {
      auto m = c.read();
      if (m.kind != Kind::TimedOut) return m;
    }
  }
};

TEST_F(WsClientTest, SendsTheUpgradeWithOurHeaders) {
  fake().script(json::array({{{"frame", "hello"}}}));
  auto c = open();
  ASSERT_TRUE(c);
  auto m = c->read();
  EXPECT_EQ(m.kind, Kind::Text);
  EXPECT_EQ(m.data, "hello");
  auto up = fake().requests_to("/client/connector").at(0);
  EXPECT_EQ(header_values(up, "Host"), std::vector<std::string>{host()});
  EXPECT_EQ(header_values(up, "Cookie"), std::vector<std::string>{jar.to_header_string()});
  EXPECT_EQ(header_values(up, "Origin"), std::vector<std::string>{base()});
  EXPECT_EQ(header_values(up, "Sec-WebSocket-Version"), std::vector<std::string>{"13"});
  // The key is 16 random bytes in base64, which always makes 24 characters, padding included.
  EXPECT_EQ(header_values(up, "Sec-WebSocket-Key").at(0).size(), 24u);
}

TEST_F(WsClientTest, AFrameSplitAcrossATimeOutArrivesWhole) {
  std::string big(5000, 'q');
  // The frame comes in two parts 300 ms apart while each read waits 50 ms, so about six reads time
  // out in between. The client must keep the first part over those reads; if it dropped it, the
  // data would be short or the next frame would be misread.
  fake().script(json::array({{{"split", big}, {"pause_ms", 300}}, {{"frame", "after"}}}));
  auto c = open();
  ASSERT_TRUE(c);
  c->set_read_timeout(50ms);
  int timeouts = 0;
  WsClient::Message m;
  while ((m = c->read()).kind == Kind::TimedOut) ++timeouts;
  // Two are enough to show that a time-out fell inside the frame; asking for all six would make
  // the test depend on the scheduler.
  EXPECT_GE(timeouts, 2);
  EXPECT_EQ(m.kind, Kind::Text);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 5000 characters.
  EXPECT_TRUE(m.data == big) << m.data.size();
  EXPECT_EQ(next(*c).data, "after");
}

TEST_F(WsClientTest, ZeroTimeOutStillDeliversWhatIsReady) {
  fake().script(json::array({{{"frame", "ready"}}}));
  auto c = open();
  ASSERT_TRUE(c);
  // Waits until the fake has the channel. The frame may still be on its way then, so the first
  // reads with a zero time-out may find nothing.
  ASSERT_TRUE(wait_until([&] { return !fake().channels().empty(); }));
  c->set_read_timeout(0ms);
  WsClient::Message m;
  // The lambda stores each answer in m, so the message that ends the wait is the one checked
  // below. A plain read in the condition would consume it and lose it.
  ASSERT_TRUE(wait_until([&] { return (m = c->read()).kind != Kind::TimedOut; }));
  EXPECT_EQ(m.kind, Kind::Text);
  EXPECT_EQ(m.data, "ready");
}

// Pings and binary messages come out of read() like text does, in the order sent, so a caller that
// wants only text has to look at the kind.
TEST_F(WsClientTest, ControlAndBinaryMessagesAreReported) {
  fake().script(json::array({{{"ping", "p1"}}, {{"binary", "bin"}}, {{"frame", "text"}}}));
  auto c = open();
  ASSERT_TRUE(c);
  auto ping = next(*c);
  EXPECT_EQ(ping.kind, Kind::Ping);
  EXPECT_EQ(ping.data, "p1");
  auto bin = next(*c);
  EXPECT_EQ(bin.kind, Kind::Binary);
  EXPECT_EQ(bin.data, "bin");
  EXPECT_EQ(next(*c).data, "text");
}

TEST_F(WsClientTest, ServerCloseEndsTheChannel) {
  fake().script(json::array({{{"frame", "last"}}, {{"close", true}, {"code", 1000}}}));
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_EQ(next(*c).data, "last");
  // The close is reported once, as a message of its own. After it the channel is finished: reads
  // answer Failed with a fixed text and writes return an error, without a wait for the network.
  auto closed = next(*c);
  EXPECT_EQ(closed.kind, Kind::Close) << closed.data;
  auto after = c->read();
  EXPECT_EQ(after.kind, Kind::Failed);
  EXPECT_EQ(after.data, "Trying to work with closed connection");
  EXPECT_FALSE(c->write_text("x").has_value());
}

// The connection ends with no close frame, and that must not look like an orderly Close: the
// caller gets Failed with an IO error.
TEST_F(WsClientTest, DroppedConnectionIsAReadFailure) {
  fake().script(json::array({{{"drop", true}}}));
  auto c = open();
  ASSERT_TRUE(c);
  auto m = next(*c);
  EXPECT_EQ(m.kind, Kind::Failed);
  EXPECT_THAT(m.data, ::testing::StartsWith("IO error: "));
}

TEST_F(WsClientTest, OversizedMessageIsAReadFailure) {
  fake().script(json::array({{{"frame", std::string(2000, 'm')}}}));
  WsOptions small;
  // The limit is half of the 2000 bytes that the fake sends, so the message must be refused and
  // not delivered cut short.
  small.max_message_bytes = 1000;
  auto c = open(small);
  ASSERT_TRUE(c);
  auto m = next(*c);
  EXPECT_EQ(m.kind, Kind::Failed);
  EXPECT_THAT(m.data, ::testing::StartsWith("Space limit exceeded: "));
}

TEST_F(WsClientTest, WritesAndClosesAreSeenByTheServer) {
  // An empty script sends nothing, so the test sees only what the client writes.
  fake().script(json::array());
  auto c = open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write_text(R"({"type":"X"})").has_value());
  c->close();
  EXPECT_FALSE(c->is_open());
  // The fake records frames on its own side, and they may show up after close() has returned.
  // Waiting for two covers the text and the close frame that follows it.
  ASSERT_TRUE(wait_until([&] { return fake().frames().size() >= 2; }));
  auto frames = fake().frames();
  EXPECT_EQ(frames.at(0).at("type"), "text");
  EXPECT_EQ(frames.at(0).at("data"), R"({"type":"X"})");
  EXPECT_EQ(frames.at(1).at("type"), "close");
  EXPECT_TRUE(frames.at(1).at("code").is_null()) << frames.at(1);  // no status code
}

TEST_F(WsClientTest, SameOriginUpgradeRedirectsAreFollowedUpToThree) {
  // The rule answers three times and is then used up, so the fourth request gets the normal
  // upgrade: one first try and three redirects make the four requests counted below. Host and
  // Cookie must be repeated on each hop, or the last one would arrive without its session.
  json redirect = {{"method", "GET"},
                   {"path", "/client/connector"},
                   {"status", 302},
                   {"headers", json::array({{"Location", "/client/connector?hop=1"}})},
                   {"times", 3}};
  fake().rule(redirect);
  auto c = open();
  ASSERT_TRUE(c);
  auto ups = fake().requests_to("/client/connector");
  ASSERT_EQ(ups.size(), 4u);
  EXPECT_EQ(ups.back().at("raw_path"), "/client/connector?hop=1");
  for (auto& up : ups) {
    EXPECT_EQ(header_values(up, "Host"), std::vector<std::string>{host()});
    EXPECT_EQ(header_values(up, "Cookie"), std::vector<std::string>{jar.to_header_string()});
  }

  // Clears the recorded upgrades too, so that the next count starts from zero.
  fake().reset();
  // Without "times" the rule answers every request with another redirect. The client again sends
  // four requests, but the fourth answer is still a 302, which is now returned as the error.
  redirect.erase("times");
  fake().rule(redirect);
  auto refused = WsClient::connect(url(), host(), headers());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "WebSocket error: HTTP error: 302 Found");
  EXPECT_EQ(fake().requests_to("/client/connector").size(), 4u);
}

TEST_F(WsClientTest, RedirectToAnotherHostIsRefused) {
  // The port is the same and localhost normally leads to the same machine, yet the name differs
  // from 127.0.0.1. Hosts are compared as written, and the cookie must not travel to another one.
  std::string elsewhere = "ws://localhost:" + std::to_string(fake().port()) + "/client/connector";
  fake().rule({{"path", "/client/connector"},
               {"status", 307},
               {"headers", json::array({{"Location", elsewhere}})},
               {"times", 1}});
  auto c = WsClient::connect(url(), host(), headers());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(),
            "WebSocket error: HTTP error: 307 Temporary Redirect: redirect to " + elsewhere + " refused: another host");
  // A single request shows that the redirect was turned down before anything was sent to the new
  // address.
  EXPECT_EQ(fake().requests_to("/client/connector").size(), 1u);
}

TEST_F(WsClientTest, ConnectFailures) {
  struct Row {
    const char* name;
    std::string url;
    HeaderList headers;
    std::string text;  // the whole text, or its start when it ends in "*"
  } rows[] = {
      {"line feed in a header", url(), {{"Cookie", "a=b\nc"}},
       "WebSocket error: Failed to build WS request: invalid value for header Cookie"},
      {"not a URL", "127.0.0.1/x", {}, "WebSocket error: Failed to build WS request: *"},
      {"no session", url(), {}, "WebSocket error: HTTP error: 401 Unauthorized"},
      {"nothing listening", "ws://127.0.0.1:1/client/connector", {}, "WebSocket error: IO error: *"},
  };
  for (const auto& row : rows) {
    fake().reset();
    auto c = WsClient::connect(row.url, host(), row.headers);
    ASSERT_FALSE(c.has_value()) << row.name;
    if (row.text.ends_with("*")) {
      EXPECT_THAT(c.error().text(), ::testing::StartsWith(row.text.substr(0, row.text.size() - 1))) << row.name;
    } else {
      EXPECT_EQ(c.error().text(), row.text) << row.name;
    }
  }
  EXPECT_TRUE(fake().requests_to("/client/connector").empty());
}

TEST_F(WsClientTest, APeerThatIgnoresOurCloseCannotKeepAFailedChannelAlive) {
  // The fake reads nothing once it has sent the frame, so our close frame goes unanswered
  // while the connection stays open.
  fake().script(json::array({{{"frame", std::string(2000, 'm')}}, {{"deaf", true}}}));
  WsOptions small;
  small.max_message_bytes = 1000;
  auto c = open(small);
  ASSERT_TRUE(c);
  c->set_read_timeout(200ms);
  auto started = std::chrono::steady_clock::now();
  WsClient::Message m;
  // The read is in the loop condition, so m holds the last answer when the loop ends. Twenty reads
  // of 200 ms bound the wait at about 4 s, so a client that hangs on the unanswered close fails
  // the test instead of blocking it.
  for (int reads = 0; reads < 20 && (m = c->read()).kind == Kind::TimedOut; ++reads) {
  }
  EXPECT_EQ(m.kind, Kind::Failed);
  EXPECT_THAT(m.data, ::testing::StartsWith("Space limit exceeded: "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(c->read().kind, Kind::Failed);
}

// The client against npm `ws`, a server implementation that is not ours.
class WsPeerTest : public ::testing::Test {
 protected:
  static larkspan_testing::WsPeer& peer() { return larkspan_testing::WsPeer::shared(); }

  static std::unique_ptr<WsClient> open(std::string_view path, const WsOptions& options = {}) {
    auto c = WsClient::connect(peer().url(path), peer().host(), {}, options);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (!c) return nullptr;
    (*c)->set_read_timeout(200ms);
    return std::move(*c);
  }

  // The first answer that is not a time-out, within 20 reads.
  static WsClient::Message next(WsClient& c) {
    // Starting as TimedOut lets the loop run at least once. After 20 reads of 200 ms, about 4 s,
    // TimedOut itself is returned and the caller's check on the kind fails.
    WsClient::Message m{Kind::TimedOut, ""};
    for (int i = 0; i < 20 && m.kind == Kind::TimedOut; ++i) m = c.read();
    return m;
  }
};

TEST_F(WsPeerTest, MessagesGoBothWays) {
  auto c = open("/echo");
  ASSERT_TRUE(c);
  // The texts cover a short message, an empty one, which must still arrive as a message, one of
  // 300000 bytes, past the 65535 that a 16-bit frame length can hold, and a two-byte UTF-8
  // character.
  for (const std::string& text : {std::string("hello"), std::string(), std::string(300000, 'e'), std::string("\xc3\xa9")}) {
    ASSERT_TRUE(c->write_text(text).has_value());
    auto m = next(*c);
    EXPECT_EQ(m.kind, Kind::Text);
    EXPECT_TRUE(m.data == text) << m.data.size();
  }
  c->close();
  EXPECT_FALSE(c->is_open());
}

// Each row opens a channel of its own and checks the kind, text and code of its end. Only a Close
// carries the peer's code and reason; the failures leave the code at 0. The limit of 1000 bytes
// lets "hello" through and stops the 2000 of /big.
TEST_F(WsPeerTest, HowTheChannelEndsIsWhatTheReadAnswers) {
  WsOptions small;
  small.max_message_bytes = 1000;
  struct Row {
    const char* path;
    bool hello;       // a "hello" message comes first
    Kind kind;
    std::string data;  // the whole text, or its start when it ends in "*"
    std::uint16_t code = 0;
  } rows[] = {
      {"/close?code=1001&reason=restarting", true, Kind::Close, "restarting", 1001},
      {"/close?code=1000", true, Kind::Close, "", 1000},
      {"/abort", true, Kind::Failed, "IO error: *"},
      // We fail these connections ourselves; the peer, deaf, never answers our close.
      {"/big?bytes=2000&deaf=1", false, Kind::Failed, "Space limit exceeded: *"},
      {"/bad-rsv?deaf=1", false, Kind::Failed, "WebSocket protocol error: *"},
      {"/masked?deaf=1", false, Kind::Failed, "WebSocket protocol error: *"},
      // The same, with a peer that answers.
      {"/big?bytes=2000", false, Kind::Failed, "Space limit exceeded: *"},
      {"/bad-rsv", false, Kind::Failed, "WebSocket protocol error: *"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto c = open(row.path, small);
    ASSERT_TRUE(c);
    auto started = std::chrono::steady_clock::now();
    if (row.hello) {
      EXPECT_EQ(next(*c).data, "hello");
    }
    auto m = next(*c);
    EXPECT_EQ(m.kind, row.kind);
    if (row.data.ends_with("*")) {
      EXPECT_THAT(m.data, ::testing::StartsWith(row.data.substr(0, row.data.size() - 1)));
    } else {
      EXPECT_EQ(m.data, row.data);
    }
    EXPECT_EQ(m.code, row.code);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // two read time-outs and the close's second
    // Reading the end is enough to close the channel; the caller need not call close(), and a
    // later read fails after an orderly Close as well.
    EXPECT_FALSE(c->is_open());
    EXPECT_EQ(c->read().kind, Kind::Failed);
  }
}

TEST_F(WsPeerTest, AnExtensionWeNeverOfferedFailsTheHandshake) {
  // The peer's answer names an extension that the client did not ask for. Accepting it would let
  // compressed frames in that the client never agreed to read, so connect() itself must fail.
  auto c = WsClient::connect(peer().url("/extension"), peer().host(), {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(),
            "WebSocket error: WebSocket protocol error: unrequested extension in the upgrade answer: permessage-deflate");
}

TEST_F(WsPeerTest, HandshakeKeysAndMasksNeverRepeat) {
  // Each pass makes one handshake and so one key; the client is destroyed at the end of the pass,
  // before the next connects.
  for (int i = 0; i < 1000; ++i) {
    auto c = WsClient::connect(peer().url("/record"), peer().host(), {});
    ASSERT_TRUE(c.has_value()) << c.error().text();
  }
  auto c = open("/record");
  ASSERT_TRUE(c);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(c->write_text("f").has_value());
  // Asks the peer for what it has recorded. This message is masked too, so 1000 times "f" and one
  // "report" make 1001 masks.
  ASSERT_TRUE(c->write_text("report").has_value());
  auto report = json::parse(next(*c).data);
  auto keys = report.at("keys").get<std::vector<std::string>>();
  auto masks = report.at("masks").get<std::vector<std::string>>();
  // At least 1001: the loop's 1000 handshakes and the one of open(). The peer is shared, so it may
  // hold keys from elsewhere, and those must be distinct as well.
  ASSERT_GE(keys.size(), 1001u);
  ASSERT_EQ(masks.size(), 1001u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  // 32 random bits each: among a thousand, a repeat or two may come by chance, no more.
  EXPECT_GE(std::set<std::string>(masks.begin(), masks.end()).size(), 995u);
}

}  // namespace
}  // namespace larkspan_core::dxtrade
