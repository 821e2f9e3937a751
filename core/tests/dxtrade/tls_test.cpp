// Certificates are verified against the system store: a server on a
// self-signed certificate is refused, over HTTPS and over WSS alike.
#include <gmock/gmock.h>

#include <set>
#include <thread>

#include "dxtrade/ws_client.h"
#include "fake_server_test.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The server is a function-local static: it starts at the first call and then serves all the tests
// here. Its rules and recorded requests outlive a test, so the test that counts requests resets it
// first.
larkspan_testing::FakeDxtrade& tls_fake() {
  static larkspan_testing::FakeDxtrade server(true);
  return server;
}

class TlsTest : public FakeServerTest {};

TEST_F(TlsTest, UntrustedCertificatesAreRefused) {
  HttpAgent agent(browser_agent_options());
  HttpRequest req;
  req.url = tls_fake().base_url() + "/";
  auto reply = agent.send(req);
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().description, StartsWith(req.url + ": Connection Failed: "));
  EXPECT_THAT(reply.error().description, HasSubstr("certificate"));

  auto ws = WsClient::connect("wss://127.0.0.1:" + std::to_string(tls_fake().port()) + "/client/connector",
                              "127.0.0.1", {});
  ASSERT_FALSE(ws.has_value());
  EXPECT_THAT(ws.error().text(), StartsWith("WebSocket error: TLS error: "));
  EXPECT_THAT(ws.error().text(), HasSubstr("certificate verify failed"));
}

TEST_F(TlsTest, AnUpgradeToHttpsOnTheSameHostIsFollowed) {
  // Followed, not refused: it then fails on the untrusted certificate.
  std::string https = tls_fake().base_url() + "/";
  fake().rule({{"path", "/up"}, {"status", 301}, {"headers", json::array({{"Location", https}})}});
  HttpAgent agent(browser_agent_options());
  HttpRequest req;
  req.url = base() + "/up";
  auto reply = agent.send(req);
  ASSERT_FALSE(reply.has_value());
  // The error starts with the https address, not with req.url: the agent had already moved on to
  // the second URL when the handshake failed.
  EXPECT_THAT(reply.error().description, StartsWith(https + ": Connection Failed: "));
}

TEST_F(TlsTest, KeptConnectionsAndTlsSessionsAreReused) {
  tls_fake().reset();
  auto options = browser_agent_options();
  // With the server's certificate as its CA file the agent completes the handshake, without which
  // there would be no connection to keep.
  options.ca_file = tls_fake().cert_file();
  HttpAgent agent(options);
  // An ASSERT in a lambda leaves only the lambda, so after a failed send the test runs on. The
  // check for five requests below then stops it before seen[4] is read.
  auto send = [&](const std::string& path) {
    HttpRequest req;
    req.url = tls_fake().base_url() + path;
    auto reply = agent.send(req);
    ASSERT_TRUE(reply.has_value()) << reply.error().description;
  };
  for (int i = 0; i < 3; ++i) send("/");
  // The server closes the kept connection: the next handshake resumes the session.
  tls_fake().rule({{"path", "/closing"}, {"status", 200}, {"body", "bye"}, {"close_after_ms", 20}});
  send("/closing");
  // 150 ms outlasts the 20 ms after which the server closes, so the last request needs a new
  // connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  send("/");
  auto seen = tls_fake().requests();
  ASSERT_EQ(seen.size(), 5u);
  // The three requests for / and the one for /closing must share a connection number, which leaves
  // one entry in the set.
  std::set<int> first;
  for (int i = 0; i < 4; ++i) first.insert(seen[i].at("conn").get<int>());
  EXPECT_EQ(first.size(), 1u);
  EXPECT_NE(seen[4].at("conn"), seen[3].at("conn"));
  EXPECT_EQ(seen[0].at("tls_resumed"), false);
  EXPECT_EQ(seen[4].at("tls_resumed"), true);
}

}  // namespace
}  // namespace larkspan_core::dxtrade
