// Certificates are verified against the system store: a server on a
// self-signed certificate is refused, over HTTPS and over WSS alike.
#include <gmock/gmock.h>

#include "dxtrade/ws_client.h"
#include "fake_server_test.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  EXPECT_THAT(reply.error().description, StartsWith(https + ": Connection Failed: "));
}

}  // namespace
}  // namespace larkspan_core::dxtrade
