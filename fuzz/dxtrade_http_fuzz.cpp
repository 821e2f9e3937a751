// The DXtrade adapter's readers of HTTP replies: the cookie jar, the CSRF
// scrape, and, through the real HTTP agent against a loopback server that
// answers with the input's replies, the login answer, the symbol-search and
// instrument-details replies, the short-locate replies and redirect locations.
//
// Input: the first line names the operation (login, suggest, info, locate,
// redirect); the rest are replies separated by a line "=====", each a status
// line, header lines "Name: value", an empty line and the body.
//
// Properties:
// - the jar's Cookie header, taken apart again, gives the same cookies, and the
//   scraped token is the content of a `content="` in the page;
// - percent-encoded query values decode to the value;
// - each operation succeeds or fails exactly as the replies say (an error
//   status, unreadable JSON, a login answer that is not a success), with its
//   own error text, and what it returns agrees with the reply;
// - a followed redirect never leaves the server's scheme, host and port (bar
//   the http -> https upgrade), and a refused one is an error.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/auth.h"
#include "dxtrade/cookie_jar.h"
#include "dxtrade/handle.h"
#include "dxtrade/http.h"
#include "fuzz_check.h"
#include "json.h"
#include "loopback_http.h"
#include "types.h"
#include "utf8.h"

namespace {

namespace core = larkspan_core;
namespace dx = larkspan_core::dxtrade;
using larkspan_fuzz::LoopbackHttp;
using larkspan_fuzz::ScriptedReply;
using nlohmann::json;

// Cuts the text at every separator and returns views into it, so the text must outlive the parts.
// There is always at least one part: empty text gives one empty part, and "a; b" cut at "; " gives
// "a" and "b". The separator must not be empty, because find would then match at 0 each time and
// the loop would never end.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + separator.size());
  }
}

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header names and values that HTTP can carry (no CR, LF or NUL; names are
// tokens), less the framing headers, which the server writes itself.
bool sendable_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  // HTTP header names ignore case, so "Content-Length" and "content-length" must both be caught
  // here.
  const std::string n = lower(name);
  return n != "content-length" && n != "transfer-encoding" && n != "content-encoding" && n != "connection";
}
// A leading space or tab is refused because HTTP does not count blanks after the colon as part of
// the value; the client would see another value than the one the checks expect.
bool sendable_value(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return !value.empty() && value.front() != ' ' && value.front() != '\t';
}

// Turns one part of the input into a reply and never refuses it: whatever cannot be sent is
// dropped or replaced by a default. The head ends at the first empty line; without one the whole
// text is head and the body is empty.
ScriptedReply read_reply(std::string_view text) {
  ScriptedReply reply;
  const std::size_t blank = text.find("\n\n");
  std::string_view head = text.substr(0, blank);
  reply.body = blank == std::string_view::npos ? std::string() : std::string(text.substr(blank + 2));
  auto lines = split(head, "\n");
  // atoi reads the leading digits only, so "404 Not Found" gives 404, while a line starting with
  // other text gives 0 and becomes 200 below. Statuses under 200 are kept out because HTTP treats
  // them as interim replies that a final one must follow.
  const int status = std::atoi(std::string(lines.front()).c_str());
  reply.status = status >= 200 && status <= 599 ? status : 200;
  if (reply.status == 204 || reply.status == 304) reply.body.clear();  // replies that carry no body
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = lines[i].substr(0, colon), value = lines[i].substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (sendable_name(name) && sendable_value(value)) reply.headers.emplace_back(name, value);
    // The limit counts headers that were kept; lines skipped for a missing colon or an unsendable
    // name or value do not use it up.
    if (reply.headers.size() >= 16) break;
  }
  return reply;
}

dx::HeaderList header_list(const ScriptedReply& reply) {
  dx::HeaderList out;
  for (const auto& [name, value] : reply.headers) out.push_back({name, value});
  return out;
}

// Tells whether the client may follow this reply to another request. The checks below match
// replies to requests by position, and a followed redirect uses up a further reply, so they give
// up their comparisons when this is true.
bool redirects(const ScriptedReply& reply) {
  if (reply.status != 301 && reply.status != 302 && reply.status != 303 && reply.status != 307 && reply.status != 308)
    return false;
  for (const auto& [name, value] : reply.headers)
    if (lower(name) == "location") return true;
  return false;
}

// ---- Pure readers

void check_jar(const std::vector<ScriptedReply>& replies) {
  dx::CookieJar jar;
  for (const auto& r : replies) jar.merge_from_response(header_list(r));
  const std::string header = jar.to_header_string();
  dx::CookieJar again;
  dx::HeaderList set_cookies;
  // Each "name=value" pair of the header is fed back as a Set-Cookie header of its own: "a=1; b=2"
  // becomes two. An empty jar still gives one empty part from split, which the test inside the
  // loop leaves out.
  for (auto pair : split(header, "; "))
    if (!header.empty()) set_cookies.push_back({"Set-Cookie", std::string(pair)});
  again.merge_from_response(set_cookies);
  FUZZ_CHECK(again.entries() == jar.entries(), "the Cookie header does not give the jar back: " + header);
  for (const auto& [name, value] : jar.entries())
    FUZZ_CHECK(name.find(';') == std::string::npos && value.find(';') == std::string::npos, "a ';' inside a cookie");
}

void check_csrf(std::string_view page) {
  const std::string token = dx::scrape_csrf(page);
  FUZZ_CHECK(token.find('"') == std::string::npos, "the token holds a quote: " + token);
  // An empty token means none was found and makes no claim about the page. Any other token must
  // stand there byte for byte between content=" and the closing quote.
  if (!token.empty())
    FUZZ_CHECK(page.find("content=\"" + token + "\"") != std::string_view::npos, "the token is not in the page");
}

void check_query_escape(std::string_view value) {
  const std::string escaped = dx::query_escape(value);
  std::string decoded;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '%') {
      // Both hex digits must lie inside the string: for "%2F" at i = 0, the last digit is at 2 and
      // the size is 3. The pair "2F" decodes to byte 47, and i moves by 2 here and by 1 in the
      // loop header.
      FUZZ_CHECK(i + 2 < escaped.size(), "a cut escape in " + escaped);
      decoded.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16)));
      i += 2;
      continue;
    }
    // Everything outside the unreserved set must arrive as an escape. A space written as "+"
    // therefore fails here; it has to be "%20".
    FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~',
               "an unreserved byte left in " + escaped);
    decoded.push_back(c);
  }
  FUZZ_CHECK(decoded == value, "the escaped value decodes differently: " + escaped);
}

// ---- Through the agent

std::shared_ptr<const dx::HttpAgent> agent() {
  // Built on the first call and shared by every later input in the process, so an input does not
  // pay for a new agent.
  static const auto a = std::make_shared<const dx::HttpAgent>(dx::browser_agent_options(std::chrono::milliseconds(1000)));
  return a;
}

// A handle with fixed session fields, pointed at the loopback server, so that the checks can call
// its operations without logging in first.
dx::DxTradeHandle handle() {
  dx::DxTradeHandleFields f;
  f.base_url = LoopbackHttp::instance().base_url();
  f.csrf = "csrf";
  f.tracking_id = "0f3c5a9e-1b2d-4c6e-8f10-a1b2c3d4e5f6";
  f.agent = agent();
  f.account_id = "ACC1";
  return dx::DxTradeHandle(std::move(f));
}

std::string status_text(const ScriptedReply& r, const std::string& url) {
  // The body can hold arbitrary bytes, so the expected text uses the lossy UTF-8 form of it.
  return "HTTP error: HTTP " + std::to_string(r.status) + " from " + url + ": " + core::to_utf8_lossy(r.body);
}

// Only the JSON boolean true counts as success; the string "true" or the number 1 does not. Each
// key is tested with contains first, since operator[] on a const json must not be given a missing
// key.
bool login_succeeded(const json& reply) {
  if (!reply.is_object() || !reply.contains("loginInfoTO")) return false;
  const json& info = reply["loginInfoTO"];
  return info.is_object() && info.contains("successful") && info["successful"] == true;
}

void check_login(const std::vector<ScriptedReply>& replies) {
  dx::CookieJar jar;
  const std::string base = LoopbackHttp::instance().base_url();
  // The login runs before any early return, so inputs whose outcome is not compared still exercise
  // the code. The first reply answers the landing page, the second the login request.
  auto csrf = dx::login(*agent(), base, "trader", "secret", jar);
  if (replies.size() < 2 || redirects(replies[0]) || redirects(replies[1])) return;
  const ScriptedReply& landing = replies[0];
  const ScriptedReply& answer = replies[1];
  if (landing.status >= 400) {
    FUZZ_CHECK(!csrf && csrf.error().text() == status_text(landing, base + "/"), "landing failure: " + csrf.error().text());
    return;
  }
  if (answer.status >= 400) {
    FUZZ_CHECK(!csrf && csrf.error().text() == status_text(answer, base + "/api/auth/login"),
               "login status failure: " + (csrf ? *csrf : csrf.error().text()));
    return;
  }
  // The expected jar merges the same two replies in the order they arrive, which matters when both
  // set the same cookie. It is compared before the body is judged, so a refused or unreadable
  // login must also have kept the cookies.
  dx::CookieJar expected;
  expected.merge_from_response(header_list(landing));
  expected.merge_from_response(header_list(answer));
  FUZZ_CHECK(jar.entries() == expected.entries(), "the jar misses cookies of the two replies");
  auto parsed = core::parse_json(answer.body);
  if (!parsed) {
    FUZZ_CHECK(!csrf && csrf.error().text().starts_with("IO error: Failed to read JSON: "), "unreadable login answer");
  } else if (!login_succeeded(*parsed)) {
    FUZZ_CHECK(!csrf && csrf.error().text().starts_with("login failed: Login failed: "), "a refused login accepted");
  } else {
    // The token is expected from the landing page, not from the login answer.
    FUZZ_CHECK(csrf && *csrf == dx::scrape_csrf(core::to_utf8_lossy(landing.body)), "the token differs");
  }
}

void check_suggest(const std::vector<ScriptedReply>& replies) {
  auto h = handle();
  auto hits = h.search_symbol("AAPL");
  if (replies.empty() || redirects(replies[0])) return;
  const ScriptedReply& r = replies[0];
  if (r.status >= 400) {
    FUZZ_CHECK(!hits && hits.error().text().starts_with("HTTP error: HTTP " + std::to_string(r.status) + " from "),
               "search error status");
    return;
  }
  auto parsed = core::parse_json(r.body);
  if (!hits) {
    // With no error status, an unreadable body is the only accepted reason for a failed search.
    FUZZ_CHECK(hits.error().text().starts_with("IO error: Failed to read JSON: "), "search error: " + hits.error().text());
    return;
  }
  FUZZ_CHECK(parsed.has_value(), "search hits from a body that is not JSON");
  const json* list = nullptr;
  if (parsed->is_object() && parsed->contains("root") && (*parsed)["root"].is_object() &&
      (*parsed)["root"].contains("suggests"))
    list = &(*parsed)["root"]["suggests"];
  if (!list) return;  // read from the array forms
  FUZZ_CHECK(list->is_array() && list->size() == hits->size(), "search hits of another count");
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const json& hit = (*list)[i];
    if (!hit.is_object()) continue;
    const auto name = hit.value("name", json());
    // A name that is missing, null or not a string must leave the symbol unset; a string must be
    // copied unchanged.
    FUZZ_CHECK(name.is_string() ? (*hits)[i].symbol == name.get<std::string>() : !(*hits)[i].symbol, "hit symbol");
  }
}

void check_info(const std::vector<ScriptedReply>& replies) {
  auto h = handle();
  auto info = h.get_instrument_info("AAPL");
  if (replies.empty() || redirects(replies[0])) return;
  const ScriptedReply& r = replies[0];
  if (r.status >= 400) {
    FUZZ_CHECK(!info && info.error().text().starts_with("HTTP error: HTTP "), "instrument error status");
    return;
  }
  // The body is read directly as well, and the agent's path must give the same instrument or wrap
  // the same error message.
  auto direct = core::read_instrument_text(r.body);
  if (direct) {
    FUZZ_CHECK(info && *info == *direct, "instrument differs from the reply");
    auto written = core::parse_json(core::to_json_text(*info));
    FUZZ_CHECK(written && written->size() == 17, "instrument written as " + core::to_json_text(*info));
  } else {
    FUZZ_CHECK(!info && info.error().text() == "IO error: Failed to read JSON: " + direct.error().message(),
               "instrument error text: " + (info ? std::string("ok") : info.error().text()));
  }
}

void check_locate(const std::vector<ScriptedReply>& replies) {
  auto h = handle();
  // Elements of a braced list are evaluated from left to right, so the issue, accept and decline
  // requests go out in that order and reply i belongs to result i. Reordering them means
  // reordering the prefixes too.
  const core::Result<void> results[] = {h.request_short_locate("GME", 100, "LOC"), h.accept_short_locate("L1"),
                                        h.decline_short_locate("L1")};
  const char* prefixes[] = {"HTTP error: Short locate issue failed: ", "HTTP error: Short locate accept failed: ",
                            "HTTP error: Short locate decline failed: "};
  if (std::any_of(replies.begin(), replies.end(), redirects)) return;
  for (std::size_t i = 0; i < 3; ++i) {
    // With fewer than three replies, the remaining calls are judged against a default
    // ScriptedReply.
    const ScriptedReply r = i < replies.size() ? replies[i] : ScriptedReply{};
    if (r.status >= 400) {
      FUZZ_CHECK(!results[i] && results[i].error().text().starts_with(prefixes[i]), "locate failure text");
    } else {
      FUZZ_CHECK(results[i].has_value(), "a locate failed on status " + std::to_string(r.status));
    }
  }
}

void check_redirects() {
  const std::string base = LoopbackHttp::instance().base_url();
  dx::HttpRequest request;
  request.url = base + "/start";
  auto reply = agent()->send(request);
  const std::string host = "127.0.0.1:" + std::to_string(LoopbackHttp::instance().port());
  const auto seen = LoopbackHttp::instance().seen();
  // Checked before looking at the outcome, so it also covers runs where the send ended in an
  // error.
  for (const auto& s : seen) FUZZ_CHECK(s.host == host, "a request for another host reached the server: " + s.host);
  if (!reply) return;
  FUZZ_CHECK(reply->url.starts_with(base + "/") || reply->url.starts_with("https://127.0.0.1"),
             "a redirect was followed to " + reply->url);
  // The server sees the first request plus one for each redirect followed: two redirects make
  // three requests. This needs seen() to hold this input's requests alone.
  FUZZ_CHECK(static_cast<std::size_t>(reply->redirects) + 1 == seen.size(), "redirects counted wrongly");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = larkspan_fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  // Without a newline the whole input is the operation name and there are no replies. A newline
  // with nothing after it gives one reply, with status 200 and no body.
  const std::string_view op = input.substr(0, newline);
  std::vector<ScriptedReply> replies;
  if (newline != std::string_view::npos)
    for (auto part : split(input.substr(newline + 1), "\n=====\n")) replies.push_back(read_reply(part));
  if (replies.size() > 8) replies.resize(8);

  // The pure readers run on every input, whatever the operation name, so even an unknown one tests
  // them.
  check_jar(replies);
  for (const auto& r : replies) {
    check_csrf(r.body);
    check_query_escape(r.body);
  }

  // The replies must be in place before a check runs, since each check sends its requests at once.
  LoopbackHttp::instance().script(replies);
  if (op == "login") check_login(replies);
  else if (op == "suggest") check_suggest(replies);
  else if (op == "info") check_info(replies);
  else if (op == "locate") check_locate(replies);
  else if (op == "redirect") check_redirects();
  return 0;
}
