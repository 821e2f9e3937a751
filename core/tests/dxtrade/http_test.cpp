/*
 * Drives the HTTP agent mostly against a fake server on the loopback address, checking both what
 * the caller gets back and what the server recorded. A test installs rules that say how the fake
 * answers a path, sends through an agent, then compares the reply, its error text and the recorded
 * requests. A request that gets no reply yields an empty result with a description, whereas an
 * error status is still a reply, which accepted() turns into an error. Rules and records live in
 * the shared fake, so loops that look up recorded requests case by case reset it first, and a rule
 * must be in place before the request it shapes.
 */
#include "dxtrade/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "closed_port.h"
#include "fake_server_test.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;

using larkspan_test::closed_port;

// Each call builds a new agent, so no kept connection carries over from an earlier call. Tests
// about connection reuse must therefore hold one agent in a variable.
HttpAgent make_agent() { return HttpAgent(HttpAgentOptions{.user_agent = "larkspan-test"}); }

// Leaves every field but the URL at its default; tests that need another method, a body or headers
// change the returned request.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

class HttpAgentTest : public FakeServerTest {};

TEST(QueryEscapeTest, OrdinaryIdsStayAndTheRestIsEncoded) {
  // Escaping works on bytes, not characters: a two-byte UTF-8 letter becomes two escapes, %C3%A9.
  // A space becomes %20 and a literal plus %2B, so the two cannot be confused in a query.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"PAPER1", "PAPER1"},
      {"a-b.c_d~9", "a-b.c_d~9"},
      {"", ""},
      {"A&B", "A%26B"},
      {"x y#z", "x%20y%23z"},
      {"a=b+c/d?", "a%3Db%2Bc%2Fd%3F"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& r : rows) EXPECT_EQ(query_escape(r.in), r.out) << r.in;
}

TEST_F(HttpAgentTest, RefusedConnectionNamesUrlAndKind) {
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto reply = make_agent().send(get(url));
  ASSERT_FALSE(reply.has_value());
  // Only the start is compared, since the rest is the system's or library's own wording for the
  // refusal.
  EXPECT_TRUE(reply.error().description.starts_with(url + ": Connection Failed: ")) << reply.error().description;
}

TEST_F(HttpAgentTest, ErrorStatusKeepsTheReply) {
  fake().rule({{"path", "/missing"}, {"status", 404}, {"body", "no such thing"}});
  auto reply = make_agent().send(get(base() + "/missing"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(status_error_text(*reply), "HTTP 404 from " + base() + "/missing: no such thing");
  EXPECT_EQ(status_description(*reply), base() + "/missing: status code 404");
  // Comes last because it takes the reply over; the text helpers above still need it.
  auto err = accepted(std::move(reply));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "HTTP error: HTTP 404 from " + base() + "/missing: no such thing");
}

TEST_F(HttpAgentTest, BodiesAreReadAsLossyTextWithinTheLimit) {
  fake().rule({{"path", "/bad-utf8"}, {"status", 500}, {"body_b64", "b2sgwyBvaw=="}});  // "ok \xc3 ok"
  // The limit is inclusive: a body of exactly kTextBodyLimit bytes is read whole, and one byte
  // more sets body_too_big.
  fake().rule({{"path", "/huge"}, {"status", 500}, {"body_size", HttpRequest::kTextBodyLimit + 1}});
  fake().rule({{"path", "/exact"}, {"status", 200}, {"body_size", HttpRequest::kTextBodyLimit}});
  auto agent = make_agent();

  auto bad = agent.send(get(base() + "/bad-utf8"));
  ASSERT_TRUE(bad.has_value());
  // The byte C3 opens a two-byte UTF-8 sequence, but a space follows it, so that byte alone
  // becomes the replacement character EF BF BD and the text on both sides survives.
  EXPECT_EQ(status_error_text(*bad), "HTTP 500 from " + base() + "/bad-utf8: ok \xEF\xBF\xBD ok");

  auto huge = agent.send(get(base() + "/huge"));
  ASSERT_TRUE(huge.has_value());
  ASSERT_TRUE(huge->body_too_big);
  // The status text still names status and URL and leaves the body blank; only body_text reports
  // the size as an error.
  EXPECT_EQ(status_error_text(*huge), "HTTP 500 from " + base() + "/huge: ");
  EXPECT_EQ(body_text(*huge).error().text(), "IO error: response too big for into_string");

  auto exact = agent.send(get(base() + "/exact"));
  ASSERT_TRUE(exact.has_value());
  ASSERT_FALSE(exact->body_too_big);
  EXPECT_EQ(body_text(*exact).value().size(), HttpRequest::kTextBodyLimit);
}

TEST_F(HttpAgentTest, ABodyThatBreaksOffIsUnreadable) {
  fake().rule({{"path", "/cut"}, {"action", "truncate"}, {"status", 500}, {"body", "partial"}});
  auto reply = make_agent().send(get(base() + "/cut"));
  // The status and headers arrived before the cut, so send gives a reply and not an error. The
  // break is kept in body_error, and it surfaces when the body is asked for.
  ASSERT_TRUE(reply.has_value()) << reply.error().description;
  EXPECT_EQ(reply->status, 500);
  ASSERT_TRUE(reply->body_error.has_value());
  EXPECT_EQ(status_error_text(*reply), "HTTP 500 from " + base() + "/cut: ");
  // Cut off by the link, not refused: a network fault.
  EXPECT_EQ(body_text(*reply).error(), Error::io(*reply->body_error).in(ErrorCategory::Network));
}

TEST_F(HttpAgentTest, GzipRepliesAreDecoded) {
  fake().rule({{"path", "/z"}, {"status", 200}, {"body", std::string(2000, 'z')}, {"gzip", true}});
  auto reply = make_agent().send(get(base() + "/z"));
  ASSERT_TRUE(reply.has_value());
  // Compared with the plain text, so a body handed over still compressed would fail.
  EXPECT_EQ(reply->body, std::string(2000, 'z'));
}

TEST_F(HttpAgentTest, HeadersGoOutInOrderAndEmptyValuesStay) {
  HttpRequest r = get(base() + "/h");
  // X-A comes twice, the names are not in alphabetical order and Cookie is empty, so sorting,
  // merging duplicates or dropping empty values would each show up in the comparison.
  r.headers = {{"X-B", "2"}, {"X-A", "1"}, {"Cookie", ""}, {"X-A", "3"}};
  ASSERT_TRUE(make_agent().send(r).has_value());
  auto seen = fake().requests_to("/h").at(0);
  std::vector<std::pair<std::string, std::string>> ours;
  for (auto& [n, v] : headers_of(seen)) {
    // The agent sends headers of its own too, such as User-Agent and Accept; only those set by the
    // test are compared, in the order the server received them.
    if (n.starts_with("X-") || n == "Cookie") ours.emplace_back(n, v);
  }
  std::vector<std::pair<std::string, std::string>> want = {{"X-B", "2"}, {"X-A", "1"}, {"Cookie", ""}, {"X-A", "3"}};
  EXPECT_EQ(ours, want);
  EXPECT_EQ(header_values(seen, "User-Agent"), std::vector<std::string>{"larkspan-test"});
  EXPECT_EQ(header_values(seen, "Accept"), std::vector<std::string>{"*/*"});
}

TEST_F(HttpAgentTest, UnsafeHeaderValuesAreRefusedUnsent) {
  // A line break in a value would let it start a header line of its own. The last value needs its
  // explicit length of 3, because without it the string would end at the zero byte and be a
  // harmless "a".
  for (std::string value : {std::string("tok\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    HttpRequest r = get(base() + "/unsafe");
    r.headers = {{"X-CSRF-Token", value}};
    auto reply = make_agent().send(r);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().description, base() + "/unsafe: Invalid header value for X-CSRF-Token");
  }
  EXPECT_TRUE(fake().requests_to("/unsafe").empty());
}

TEST_F(HttpAgentTest, EnvironmentProxyIsIgnored) {
  // Nothing listens at this proxy address, so a request that went through it would fail and the
  // check for status 200 would catch it.
  std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  setenv("http_proxy", dead.c_str(), 1);
  setenv("HTTP_PROXY", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto reply = make_agent().send(get(base() + "/"));
  // Unset before the assertion: ASSERT_TRUE leaves the test on failure, and the dead proxy would
  // then stay in the environment for later tests in this process.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(reply.has_value()) << reply.error().description;
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpAgentTest, SameOriginRedirectsAreFollowedAsBrowsersDo) {
  // After 302 and 303 a POST goes on as a GET without its body; 307 and 308 repeat both method and
  // body.
  struct Row {
    int status;
    std::string method_after;
    std::string body_after;
  } rows[] = {{302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{\"k\":1}"}, {308, "POST", "{\"k\":1}"}};
  for (const auto& row : rows) {
    fake().reset();
    fake().rule({{"path", "/from"},
                 {"status", row.status},
                 {"headers", json::array({{"Location", "/to?x=1"}, {"Set-Cookie", "hop=1; Path=/"}})}});
    fake().rule({{"path", "/to"}, {"status", 200}, {"body", "arrived"}});
    // A new agent for each status, so the hop cookie seen at /to must come from this round's
    // redirect and not from an earlier one.
    auto agent = make_agent();
    HttpRequest r = get(base() + "/from");
    r.method = Method::Post;
    r.body = "{\"k\":1}";
    auto reply = agent.send(r);
    ASSERT_TRUE(reply.has_value()) << reply.error().description;
    EXPECT_EQ(reply->body, "arrived");
    // The relative Location is resolved against the first URL, and the reply carries the address
    // finally reached, query included.
    EXPECT_EQ(reply->url, base() + "/to?x=1");
    EXPECT_EQ(reply->redirects, 1);
    auto to = fake().requests_to("/to").at(0);
    EXPECT_EQ(to.at("method"), row.method_after) << row.status;
    EXPECT_EQ(to.at("body"), row.body_after) << row.status;
    // The hop's cookie reached the agent's own store only.
    EXPECT_EQ(header_values(to, "Cookie"), std::vector<std::string>{"hop=1"}) << row.status;
  }
}

TEST_F(HttpAgentTest, RedirectToAnotherHostIsRefused) {
  // Same server, other host name: nothing may be sent there.
  std::string elsewhere = "http://localhost:" + std::to_string(fake().port()) + "/api/auth/login";
  // Status 307 would repeat the POST with its body, so following it would hand the login data to
  // the other host. Both names lead to the same fake, which is why its records can prove that
  // nothing was sent.
  fake().rule({{"path", "/go"}, {"status", 307}, {"headers", json::array({{"Location", elsewhere}})}});
  HttpRequest r = get(base() + "/go");
  r.method = Method::Post;
  r.body = R"({"password":"secret","username":"trader"})";
  auto reply = make_agent().send(r);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().description,
            base() + "/go: Redirect refused: " + elsewhere + " is not on http://127.0.0.1:" +
                std::to_string(fake().port()));
  EXPECT_TRUE(fake().requests_to("/api/auth/login").empty());
  EXPECT_EQ(accepted(std::move(reply)).error().kind(), ErrorKind::HttpError);
}

TEST_F(HttpAgentTest, RedirectToAnotherPortIsRefused) {
  std::string elsewhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  fake().rule({{"path", "/go"}, {"status", 302}, {"headers", json::array({{"Location", elsewhere}})}});
  auto reply = make_agent().send(get(base() + "/go"));
  ASSERT_FALSE(reply.has_value());
  // Nothing listens on the other port, so following the redirect would fail as well; only the text
  // tells a refusal from a failed connection.
  EXPECT_NE(reply.error().description.find("Redirect refused"), std::string::npos);
}

TEST_F(HttpAgentTest, AtMostFiveRedirects) {
  fake().rule({{"path", "/loop"}, {"status", 302}, {"headers", json::array({{"Location", "/loop"}})}});
  auto reply = make_agent().send(get(base() + "/loop"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().description, base() + "/loop: Too Many Redirects");
  // The first request plus five followed redirects make six; the redirect in the sixth answer is
  // the one not followed.
  EXPECT_EQ(fake().requests_to("/loop").size(), 6u);
}

TEST_F(HttpAgentTest, RedirectedErrorStatusNamesBothUrls) {
  fake().rule({{"path", "/a"}, {"status", 302}, {"headers", json::array({{"Location", "/b"}})}});
  fake().rule({{"path", "/b"}, {"status", 403}, {"body", "no"}});
  auto reply = make_agent().send(get(base() + "/a"));
  ASSERT_TRUE(reply.has_value());
  // The URL that gave the status comes first, and the one originally asked for follows in
  // brackets.
  EXPECT_EQ(status_description(*reply), base() + "/b: status code 403 (redirected from " + base() + "/a)");
  EXPECT_EQ(failure_description(reply), status_description(*reply));
}

TEST_F(HttpAgentTest, DroppedConnectionIsANetworkError) {
  // The agent is new, so the drop hits a connection that has not carried a reply before. A GET
  // fails here, although one lost on a kept connection is sent again, as a later test shows.
  fake().rule({{"path", "/drop"}, {"action", "drop"}});
  auto reply = make_agent().send(get(base() + "/drop"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().description.starts_with(base() + "/drop: Network Error: ")) << reply.error().description;
}

TEST_F(HttpAgentTest, AServerThatAcceptsAndNeverAnswersIsLeftAtTheStallTimeOut) {
  // The kernel accepts into the backlog; nobody ever reads or answers.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/quiet";
  HttpAgent agent(HttpAgentOptions{.stall_timeout = std::chrono::milliseconds(200), .user_agent = "larkspan-test"});
  // Should a request not be cut, closing the listener after a while resets it: well after the
  // bound below, so that a loaded machine's slow request is not mistaken for a refused one.
  std::promise<void> finished;
  std::thread watchdog([&listener, done = finished.get_future()] {
    // Returns as soon as the test fulfils the promise, or after 20 seconds; either way the
    // listener is closed here and nowhere else.
    done.wait_for(std::chrono::seconds(20));
    close(std::exchange(listener, -1));
  });

  HttpRequest big_post = get(url);  // more than the socket buffers hold: the upload stalls too
  big_post.method = Method::Post;
  big_post.body = std::string(32 * 1024 * 1024, 'b');
  for (const HttpRequest& request : {get(url), big_post}) {
    auto started = std::chrono::steady_clock::now();
    auto reply = agent.send(request);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().description, url + ": Network Error: the server sent nothing for 200 ms");
    EXPECT_LT(took, std::chrono::seconds(10));  // cut at the stall time-out, not at the watchdog
  }
  // Wakes the watchdog, so that the join does not sit out its 20 seconds.
  finished.set_value();
  watchdog.join();
}

// The connections (client ports) that carried the requests to `path`, in order.
std::vector<int> connections_of(std::string_view path) {
  std::vector<int> out;
  for (const auto& r : larkspan_testing::FakeDxtrade::shared().requests_to(path)) out.push_back(r.at("conn").get<int>());
  return out;
}

TEST_F(HttpAgentTest, RequestsReuseKeptConnectionsAndOpenOneMoreOnlyWhileAllAreBusy) {
  fake().rule({{"path", "/slow"}, {"delay_ms", 300}, {"status", 200}, {"body", "slow"}});
  auto agent = make_agent();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agent.send(get(base() + "/")).has_value());
  // One request held by the server: the next goes on a connection of its own at once.
  auto slow_done = std::async(std::launch::async, [&] { return agent.send(get(base() + "/slow")).has_value(); });
  // The plain request must not start until the server holds /slow; before that the kept connection
  // might still be idle and be taken by the wrong request.
  ASSERT_TRUE(wait_until([] { return !fake().requests_to("/slow").empty(); }));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.send(get(base() + "/")).has_value());
  // Less than the 300 ms for which /slow is held, so that queuing behind it would show.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  // Waiting for the slow reply frees its connection, so the last three requests find idle ones and
  // need no third.
  EXPECT_TRUE(slow_done.get());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agent.send(get(base() + "/")).has_value());

  auto plain = connections_of("/");
  auto slow = connections_of("/slow");
  ASSERT_EQ(plain.size(), 7u);
  EXPECT_EQ(std::set<int>(plain.begin(), plain.begin() + 3).size(), 1u);
  EXPECT_NE(plain[3], slow.at(0));
  // Eight requests on two ports: one connection kept from the first three, and a second opened
  // while /slow occupied the other.
  std::set<int> all(plain.begin(), plain.end());
  all.insert(slow.at(0));
  EXPECT_EQ(all.size(), 2u);
}

TEST_F(HttpAgentTest, AKeptConnectionTheServerClosedIsReplacedUnnoticed) {
  auto agent = make_agent();
  // POST is tried too because, as the next test shows, it is not resent after a loss; the closed
  // connection has to be given up before the request goes out.
  for (Method method : {Method::Get, Method::Post}) {
    fake().reset();
    fake().rule({{"path", "/closing"}, {"status", 200}, {"body", "bye"}, {"close_after_ms", 20}});
    fake().rule({{"path", "/next"}, {"status", 200}, {"body", "ok"}});
    ASSERT_TRUE(agent.send(get(base() + "/closing")).has_value());
    // The server closes 20 ms after its reply, so 150 ms leaves room for the close to reach this
    // side.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // closed, idle
    HttpRequest next = get(base() + "/next");
    next.method = method;
    next.body = "{}";
    auto reply = agent.send(next);
    ASSERT_TRUE(reply.has_value()) << reply.error().description;
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(connections_of("/next").at(0), connections_of("/closing").at(0));
  }
}

TEST_F(HttpAgentTest, AKeptConnectionLostWithTheRequestResendsOnlyWhatCannotChangeAnything) {
  // The server reads the request and closes without an answer. A GET goes again on a new
  // connection; an order, a cancel or a subscription is never sent twice.
  struct Row {
    Method method;
    bool succeeds;
    std::size_t seen;
  } rows[] = {{Method::Get, true, 2}, {Method::Post, false, 1}, {Method::Delete, false, 1}, {Method::Put, false, 1}};
  for (const auto& row : rows) {
    fake().reset();
    auto agent = make_agent();
    // Leaves a kept connection behind for the request under test to travel on.
    ASSERT_TRUE(agent.send(get(base() + "/")).has_value());
    // The rule applies once: the first /lost is dropped, and a second attempt gets an ordinary
    // answer. Both count in the server's records, hence 2 for GET and 1 for the methods that are
    // not repeated.
    fake().rule({{"path", "/lost"}, {"action", "drop"}, {"times", 1}});
    HttpRequest r = get(base() + "/lost");
    r.method = row.method;
    auto reply = agent.send(r);
    EXPECT_EQ(reply.has_value(), row.succeeds);
    if (!reply) {
      EXPECT_EQ(reply.error().description, base() + "/lost: Network Error: Empty reply from server");
    }
    EXPECT_EQ(fake().requests_to("/lost").size(), row.seen);
  }
}

TEST_F(HttpAgentTest, AReplyThatDripsEndsAtTheRequestDeadline) {
  // 150 bytes at one per 20 ms: three seconds, each byte well within the stall watch.
  fake().rule({{"path", "/head"}, {"action", "drip"}, {"interval_ms", 20}, {"drip_bytes", 150}});
  fake().rule({{"path", "/body"}, {"action", "drip"}, {"interval_ms", 20}, {"status", 200},
               {"body", std::string(150, 'b')}});
  // The stall limit of 1500 ms is far above the 20 ms between bytes and cannot fire, so only the
  // 300 ms request deadline can end these replies.
  HttpAgent agent(HttpAgentOptions{.stall_timeout = std::chrono::milliseconds(1500),
                                   .request_timeout = std::chrono::milliseconds(300),
                                   .user_agent = "larkspan-test"});
  for (std::string path : {"/head", "/body"}) {
    auto started = std::chrono::steady_clock::now();
    auto reply = agent.send(get(base() + path));
    // Lies between the 300 ms deadline and the three seconds the whole drip would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000)) << path;
    // Where the deadline falls decides the result: while the headers are still coming there is no
    // reply at all, but during the body there is one, with its status, whose body cannot be read.
    if (path == "/head") {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().description, base() + "/head: Network Error: no whole reply within 300 ms");
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(body_text(*reply).error().text(), "IO error: no whole reply within 300 ms");
    }
  }
}

TEST_F(HttpAgentTest, ARequestThatWaitedItsWholeTimeOutIsNotSent) {
  HttpAgent agent(HttpAgentOptions{.request_timeout = std::chrono::milliseconds(300), .user_agent = "larkspan-test"});
  auto late = get(base() + "/late");
  // The time-out counts from asked_at, not from the call to send: 300 ms already waited out of 300
  // leaves nothing, so the request fails before reaching the server.
  late.asked_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(300);
  auto reply = agent.send(late);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().description, base() + "/late: Network Error: no whole reply within 300 ms");
  // One that waited less has the rest of its time.
  auto waited = get(base() + "/waited");
  // 100 ms of the 300 are used up, which leaves about 200 for the exchange.
  waited.asked_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(100);
  EXPECT_TRUE(agent.send(waited).has_value());
  EXPECT_TRUE(fake().requests_to("/late").empty());
  EXPECT_EQ(fake().requests_to("/waited").size(), 1u);
}

TEST_F(HttpAgentTest, ARequestInFlightEndsWithTheAgent) {
  fake().rule({{"path", "/held"}, {"action", "stall"}});
  // Declared outside the block because the callback holds a reference to it and may run as late as
  // the agent's destruction.
  std::promise<std::string> outcome;
  {
    auto agent = make_agent();
    agent.send(get(base() + "/held"), [&](auto reply) { outcome.set_value(reply ? "reply" : reply.error().description); });
    // The agent may go only once the server has the request; otherwise the test would not show
    // that a request in flight is ended.
    ASSERT_TRUE(wait_until([] { return !fake().requests_to("/held").empty(); }));
  }
  // get() waits for the callback, so an agent that dropped the request without calling it would
  // hang the test here.
  EXPECT_EQ(outcome.get_future().get(), base() + "/held: Network Error: the session is closed");
}

}  // namespace
}  // namespace larkspan_core::dxtrade
