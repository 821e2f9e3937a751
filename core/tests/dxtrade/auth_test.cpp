/*
 * Runs the login and the account switch against a fake server, then compares the requests it
 * recorded and the results the caller got. login fetches the landing page, whose cookies go into
 * the jar, then posts the user name and password and returns the CSRF token. switch_account needs
 * that token and the same jar, which is why its fixture logs in first. Failures are staged by
 * giving the fake a rule that replaces its normal reply for one path.
 */
#include "dxtrade/auth.h"

#include <gmock/gmock.h>

#include "fake_server_test.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

HttpAgent browser_agent() { return HttpAgent(browser_agent_options()); }

// The recorded headers, less the ones the HTTP client adds itself.
Pairs our_headers(const json& request) {
  Pairs out;
  for (auto& [n, v] : headers_of(request)) {
    // Order and repeats are kept, so comparing two lists also checks the sequence in which the
    // headers were sent.
    if (n != "Host" && n != "User-Agent" && n != "Content-Length") out.emplace_back(n, v);
  }
  return out;
}

Pairs as_pairs(const HeaderList& list) {
  Pairs out;
  for (const auto& h : list) out.emplace_back(h.name, h.value);
  return out;
}

class AuthTest : public FakeServerTest {};

// The scan finds name="csrf", takes the next content attribute after it and reads up to the
// closing quote. In the second row that attribute sits in the following tag, so "next" is taken
// and "early", which stands before the name, is not. The match is case-sensitive. A missing name,
// a missing content or an unclosed quote gives an empty string instead of an error.
TEST(CsrfScrapeTest, TakesTheContentAfterTheNameAttribute) {
  struct Row {
    const char* page;
    const char* token;
  } rows[] = {
      {R"(<meta name="csrf" content="t0k">)", "t0k"},
      {R"(<meta content="early" name="csrf"><meta name="x" content="next">)", "next"},
      {R"(<meta content="early" name="csrf">)", ""},
      {R"(<meta name="CSRF" content="t">)", ""},
      {R"(<meta name="csrf" content="open)", ""},
      {R"(<meta name="csrf" content="">)", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(scrape_csrf(r.page), r.token) << r.page;
}

TEST_F(AuthTest, LoginSendsTheBrowserRequestsAndReturnsTheToken) {
  CookieJar jar;
  auto csrf = login(browser_agent(), base(), "trader", "secret", jar);
  ASSERT_TRUE(csrf.has_value()) << csrf.error().text();
  EXPECT_EQ(*csrf, "csrf-5f1c2a");
  EXPECT_EQ(jar.entries().size(), 3u);  // landing session, locale, login session
  EXPECT_EQ(jar.entries().at("locale"), "en_US");

  auto landing = fake().requests_to("/").at(0);
  EXPECT_EQ(landing.at("method"), "GET");
  EXPECT_EQ(header_values(landing, "User-Agent"), std::vector<std::string>{std::string(kBrowserUserAgent)});
  EXPECT_EQ(our_headers(landing), as_pairs(navigation_headers()));
  // The line above compares the request with the function that builds the headers, so a header
  // dropped from that function would go unnoticed there. The fixed count catches it, as the 14
  // does for the login post below.
  EXPECT_EQ(navigation_headers().size(), 11u);

  auto post = fake().requests_to("/api/auth/login").at(0);
  EXPECT_EQ(post.at("method"), "POST");
  // The body is compared as text, so the key order counts: password comes before username.
  EXPECT_EQ(post.at("body"), R"({"password":"secret","username":"trader"})");
  // The jar after the landing page; curl's own store sends its Cookie line besides.
  std::string landing_jar;
  // More than one Cookie line can arrive. The wanted one is recognised by holding both landing
  // page cookies, and it then serves as the expected value for the whole header set.
  for (auto& v : header_values(post, "Cookie")) {
    if (v.find("JSESSIONID=") != std::string::npos && v.find("locale=") != std::string::npos) landing_jar = v;
  }
  auto want = as_pairs(xhr_headers(base(), landing_jar));
  ASSERT_EQ(want.size(), 14u);
  Pairs got = our_headers(post);
  // Drop curl's own Cookie line so only the adapter's header set remains.
  std::erase_if(got, [&](auto& p) { return p.first == "Cookie" && p.second != landing_jar; });
  EXPECT_EQ(got, want);
  EXPECT_FALSE(landing_jar.empty());
}

TEST_F(AuthTest, EscapesTheLoginBody) {
  // The fake has to expect these same odd credentials, or it would refuse the login and the
  // success check would fail. In the body the quote, backslash and line break are escaped, while
  // the two bytes of the accented letter go out unchanged.
  fake().set_model({{"username", "a\"b\\c"}, {"password", "p\nq\xc3\xa9"}});
  CookieJar jar;
  ASSERT_TRUE(login(browser_agent(), base(), "a\"b\\c", "p\nq\xc3\xa9", jar).has_value());
  EXPECT_EQ(fake().requests_to("/api/auth/login").at(0).at("body"),
            "{\"password\":\"p\\nq\xc3\xa9\",\"username\":\"a\\\"b\\\\c\"}");
}

// The server's whole reply goes into the error, indented by two spaces, so the user can see the
// reason it gave.
TEST_F(AuthTest, RefusedLoginShowsTheReplyPretty) {
  CookieJar jar;
  auto r = login(browser_agent(), base(), "trader", "wrong", jar);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"reason\": \"BAD_CREDENTIALS\",\n"
            "    \"successful\": false\n  }\n}");
}

// Success means the JSON boolean true at loginInfoTO/successful and nothing looser. The string
// "true", the number 1 and a true found elsewhere all count as a refused login, even though the
// status is 200.
TEST_F(AuthTest, OnlyTheValueTrueAtTheSuccessPointerLogsIn) {
  struct Row {
    const char* reply;
    bool ok;
  } rows[] = {
      {R"({"loginInfoTO":{"successful":true}})", true},
      {R"({"loginInfoTO":{"successful":"true"}})", false},
      {R"({"loginInfoTO":{"successful":1}})", false},
      {R"({"loginInfoTO":{"successful":null}})", false},
      {R"({"loginInfoTO":[true]})", false},
      {R"({"successful":true})", false},
      {R"([])", false},
  };
  for (const auto& row : rows) {
    fake().reset();
    fake().rule({{"path", "/api/auth/login"}, {"status", 200}, {"body", row.reply}});
    CookieJar jar;
    auto r = login(browser_agent(), base(), "trader", "secret", jar);
    EXPECT_EQ(r.has_value(), row.ok) << row.reply;
    if (!row.ok) {
      EXPECT_EQ(r.error().kind(), ErrorKind::LoginFailed) << row.reply;
      // Finding the text at position 0 makes this a check of the start only, since the reply that
      // follows differs from row to row.
      EXPECT_EQ(r.error().text().rfind("login failed: Login failed: ", 0), 0u);
    }
  }
}

// A refusing status is reported as an HTTP error with the address and body, while a reply that is
// too long, cut short or not JSON is reported as an IO error. The oversized page is one byte past
// the limit, so it tests the edge itself. Texts ending in a star are compared by their start,
// because the rest depends on how the read or parse failed.
TEST_F(AuthTest, LoginFailures) {
  struct Row {
    const char* name;
    json rule;
    std::string text;  // the whole text, or its start when it ends in "*"
  } rows[] = {
      {"landing page refused",
       {{"path", "/"}, {"status", 503}, {"body", "down"}},
       "HTTP error: HTTP 503 from " + base() + "/: down"},
      {"landing page too big",
       {{"path", "/"}, {"status", 200}, {"body_size", HttpRequest::kTextBodyLimit + 1}},
       "IO error: response too big for into_string"},
      {"landing page breaks off",
       {{"path", "/"}, {"action", "truncate"}, {"status", 200}, {"body", "<html>"}},
       "IO error: *"},
      {"login reply not JSON",
       {{"path", "/api/auth/login"}, {"status", 200}, {"body", "<html>"}},
       "IO error: Failed to read JSON: *"},
  };
  for (const auto& row : rows) {
    fake().reset();
    fake().rule(row.rule);
    CookieJar jar;
    auto r = login(browser_agent(), base(), "trader", "secret", jar);
    ASSERT_FALSE(r.has_value()) << row.name;
    if (row.text.ends_with("*")) {
      EXPECT_THAT(r.error().text(), ::testing::StartsWith(row.text.substr(0, row.text.size() - 1))) << row.name;
    } else {
      EXPECT_EQ(r.error().text(), row.text) << row.name;
    }
  }
}

// The 500 reply tries to set a cookie, which must not reach the jar. JSESSIONID from the landing
// page stays, so a failed login still leaves the jar changed.
TEST_F(AuthTest, RefusedLoginRequestMergesNoneOfItsCookies) {
  fake().rule({{"path", "/api/auth/login"},
               {"status", 500},
               {"body", "boom"},
               {"headers", json::array({{"Set-Cookie", "failed=1"}})}});
  CookieJar jar;
  auto r = login(browser_agent(), base(), "trader", "secret", jar);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "HTTP error: HTTP 500 from " + base() + "/api/auth/login: boom");
  EXPECT_EQ(jar.entries().count("failed"), 0u);
  EXPECT_EQ(jar.entries().count("JSESSIONID"), 1u);
}

// Gives each test a live session: the agent, the jar with its cookies and the token from one
// login. The base SetUp has to run first because login needs the server's address.
class SwitchAccountTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    auto token = login(agent, base(), "trader", "secret", jar);
    ASSERT_TRUE(token.has_value());
    csrf = *token;
  }
  HttpAgent agent = browser_agent();
  CookieJar jar;
  std::string csrf;
};

TEST_F(SwitchAccountTest, SendsTheTokenAfterRequestedWith) {
  auto r = switch_account(agent, base(), csrf, "PAPER2", jar);
  ASSERT_TRUE(r.has_value());
  // The result has two layers. The outer one says whether an answer came back at all, and the
  // inner one is empty when the server accepted the switch or holds its refusal.
  EXPECT_EQ(*r, std::nullopt) << "taken";
  auto req = fake().requests_to("/api/accounts/switch").at(0);
  EXPECT_EQ(req.at("method"), "POST");
  EXPECT_EQ(req.at("raw_path"), "/api/accounts/switch?accountId=PAPER2");
  EXPECT_EQ(req.at("body"), "");
  std::vector<std::string> names;
  for (auto& [n, v] : our_headers(req)) names.push_back(n);
  auto at = std::find(names.begin(), names.end(), "X-Requested-With");
  ASSERT_NE(at, names.end());
  // The position matters, not just the presence: the token header has to come directly after
  // X-Requested-With.
  EXPECT_EQ(*(at + 1), "X-CSRF-Token");
  EXPECT_EQ(header_values(req, "X-CSRF-Token"), std::vector<std::string>{csrf});
  EXPECT_EQ(fake().model().at("current_account"), "PAPER2");
  EXPECT_EQ(jar.entries().at("DXACCOUNT"), "PAPER2");
}

// A 403 is still an answer, so the outer result succeeds and the error sits inside it. Unlike a
// refused login, the reply's cookies are merged into the jar here, as the "after" entry shows.
TEST_F(SwitchAccountTest, ErrorStatusIsLoggedAndAnsweredAsTheServersRefusal) {
  fake().rule({{"path", "/api/accounts/switch"},
               {"status", 403},
               {"body", "not yours"},
               {"headers", json::array({{"Set-Cookie", "after=403"}})}});
  ::testing::internal::CaptureStderr();
  auto r = switch_account(agent, base(), csrf, "LIVE1", jar);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->text(), "HTTP error: HTTP 403 from " + base() + "/api/accounts/switch?accountId=LIVE1: not yours");
  EXPECT_EQ(err, "[auth] switch_account got 403 for account LIVE1: not yours\n");
  EXPECT_EQ(jar.entries().at("after"), "403");
}

// The server drops the connection without replying, so the outer result itself is the error.
TEST_F(SwitchAccountTest, TransportFailureIsAnHttpError) {
  fake().rule({{"path", "/api/accounts/switch"}, {"action", "drop"}});
  auto r = switch_account(agent, base(), csrf, "PAPER2", jar);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("HTTP error: " + base() + "/api/accounts/switch?accountId=PAPER2: "));
}

// The id is encoded so that it stays one query value: a bare & would start another parameter and a
// bare # would cut the query off. A space becomes %20, not a plus sign. An empty id is still sent,
// as accountId= with nothing after it.
TEST_F(SwitchAccountTest, AccountIdIsPercentEncoded) {
  struct Row {
    std::string id, raw;
  } rows[] = {{"A&B C", "accountId=A%26B%20C"}, {"x#y", "accountId=x%23y"}, {"", "accountId="}};
  for (const auto& row : rows) {
    ::testing::internal::CaptureStderr();  // the fake knows none of them: "[auth] " lines
    ASSERT_TRUE(switch_account(agent, base(), csrf, row.id, jar).has_value());
    ::testing::internal::GetCapturedStderr();
    // Recorded requests pile up over the rows, so the last one belongs to the current row.
    auto req = fake().requests_to("/api/accounts/switch").back();
    EXPECT_EQ(req.at("raw_path"), "/api/accounts/switch?" + row.raw);
    EXPECT_EQ(req.at("query"), json::array({{"accountId", row.id}}));
  }
}

// Sent as it is, the line break would end the token header and turn the rest into a header of its
// own. The request must fail before anything goes out, which the empty list of recorded requests
// confirms.
TEST_F(SwitchAccountTest, ScrapedTokenWithALineBreakIsNeverSent) {
  auto r = switch_account(agent, base(), "tok\r\nX-Injected: 1", "PAPER2", jar);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
  EXPECT_TRUE(fake().requests_to("/api/accounts/switch").empty());
}

}  // namespace
}  // namespace larkspan_core::dxtrade
