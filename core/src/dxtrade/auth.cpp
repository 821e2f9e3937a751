/*
 * Performs the HTTP part of a session: the header sets, the login and the account switch. The
 * login loads the landing page for its cookies and CSRF token, posts the credentials with those
 * cookies, and returns the token, which the account switch later sends back as X-CSRF-Token. The
 * caller's cookie jar links the steps: each reply is merged into it before the next request's
 * Cookie header is built, so the order of the calls matters.
 */
#include "dxtrade/auth.h"

#include <nlohmann/json.hpp>

#include "json.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

Header h(std::string_view name, std::string_view value) { return {std::string(name), std::string(value)}; }

// True only when /loginInfoTO/successful is the JSON value true.
bool login_succeeded(const nlohmann::json& reply) {
  // Each level's type is checked before it is used, so a reply of another shape, such as an array
  // or "successful" given as the string "true", counts as a failed login instead of throwing from
  // get<bool>().
  if (!reply.is_object()) return false;
  auto info = reply.find("loginInfoTO");
  if (info == reply.end() || !info->is_object()) return false;
  auto ok = info->find("successful");
  return ok != info->end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

HttpAgentOptions browser_agent_options(std::chrono::milliseconds connect_timeout,
                                       std::chrono::milliseconds stall_timeout,
                                       std::chrono::milliseconds request_timeout) {
  HttpAgentOptions o;
  o.connect_timeout = connect_timeout;
  o.stall_timeout = stall_timeout;
  o.request_timeout = request_timeout;
  o.max_redirects = 5;
  o.user_agent = std::string(kBrowserUserAgent);
  return o;
}

HeaderList navigation_headers() {
  return {
      h("Accept",
        "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"),
      h("Accept-Language", kBrowserLanguage),
      h("Accept-Encoding", kBrowserEncoding),
      h("Sec-CH-UA", kBrowserBrands),
      h("Sec-CH-UA-Mobile", kBrowserMobile),
      h("Sec-CH-UA-Platform", kBrowserPlatform),
      h("Sec-Fetch-Dest", "document"),
      h("Sec-Fetch-Mode", "navigate"),
      h("Sec-Fetch-Site", "none"),
      h("Sec-Fetch-User", "?1"),
      h("Upgrade-Insecure-Requests", "1"),
  };
}

// Builds the list in two halves so that the caller's headers land in a fixed place, after the
// first five. With one extra header, such as the CSRF token, the list has 15 entries and the extra
// one is the sixth.
HeaderList xhr_headers(std::string_view base_url, std::string_view cookie_header,
                       const HeaderList& after_requested_with) {
  HeaderList list = {
      h("Content-Type", kJsonContentType),
      h("Accept", "*/*"),
      h("Accept-Language", kBrowserLanguage),
      h("Accept-Encoding", kBrowserEncoding),
      h("X-Requested-With", "XMLHttpRequest"),
  };
  list.insert(list.end(), after_requested_with.begin(), after_requested_with.end());
  // The base URL goes into Origin unchanged and into Referer with a slash added, so it must come
  // without a trailing slash.
  HeaderList rest = {
      h("Sec-CH-UA", kBrowserBrands),
      h("Sec-CH-UA-Mobile", kBrowserMobile),
      h("Sec-CH-UA-Platform", kBrowserPlatform),
      h("Sec-Fetch-Dest", "empty"),
      h("Sec-Fetch-Mode", "cors"),
      h("Sec-Fetch-Site", "same-origin"),
      h("Origin", base_url),
      h("Referer", strfmt("{}/", base_url)),
      h("Cookie", cookie_header),
  };
  list.insert(list.end(), rest.begin(), rest.end());
  return list;
}

std::string scrape_csrf(std::string_view page) {
  auto name = page.find(R"(name="csrf")");
  if (name == std::string_view::npos) return {};
  static constexpr std::string_view content = R"(content=")";
  // The search starts at the name attribute, so a content attribute earlier in the page is not
  // picked up. For name="csrf" content="abc" the result is abc.
  auto start = page.find(content, name);
  if (start == std::string_view::npos) return {};
  // Moves past the nine characters of the marker to the first one of the value. An empty value
  // gives an empty string, the same result as a missing token.
  start += content.size();
  auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

Result<std::string> login(const HttpAgent& agent, std::string_view base_url, std::string_view username,
                          std::string_view password, CookieJar& jar) {
  HttpRequest landing;
  landing.url = std::string(base_url);
  landing.headers = navigation_headers();
  auto page = accepted(agent.send(landing));
  if (!page) return fail(std::move(page.error()));
  // Merged before the login request is built, so that its Cookie header carries what the landing
  // page set.
  jar.merge_from_response(page->headers);
  auto page_text = body_text(*page);
  if (!page_text) return fail(std::move(page_text.error()));
  // An empty token does not end the login here; it is handed to the caller as it is.
  std::string csrf = scrape_csrf(*page_text);

  HttpRequest req;
  req.method = Method::Post;
  req.url = strfmt("{}/api/auth/login", base_url);
  req.headers = xhr_headers(base_url, jar.to_header_string());
  std::string body;
  JsonObjectWriter(body).field("password", password).field("username", username).close();
  req.body = std::move(body);
  auto reply = accepted(agent.send(req));
  if (!reply) return fail(std::move(reply.error()));
  jar.merge_from_response(reply->headers);
  auto text = json_body(*reply);
  if (!text) return fail(std::move(text.error()));

  auto parsed = parse_json(*text);
  if (!parsed)
    return fail(Error::io(strfmt("Failed to read JSON: {}", parsed.error().message())).in(ErrorCategory::BadInput));
  // An accepted HTTP status is not enough: the reply's JSON must itself report success. Otherwise
  // the whole reply goes into the error, and the replace handler makes dump substitute invalid
  // UTF-8 where the default would throw.
  if (!login_succeeded(*parsed)) {
    return fail(Error::login_failed(
        strfmt("Login failed: {}", parsed->dump(2, ' ', false, nlohmann::json::error_handler_t::replace))));
  }
  return csrf;
}

Result<std::optional<Error>> switch_account(const HttpAgent& agent, std::string_view base_url,
                                            std::string_view csrf, std::string_view account_id, CookieJar& jar) {
  HttpRequest req;
  req.method = Method::Post;
  // The account id is escaped because it goes into the query string, where a character such as &
  // would otherwise start another parameter.
  req.url = strfmt("{}/api/accounts/switch?accountId={}", base_url, query_escape(account_id));
  req.headers = xhr_headers(base_url, jar.to_header_string(), {h("X-CSRF-Token", csrf)});
  auto reply = agent.send(req);
  // The reply is not passed through accepted() as in the login, so only a failed send ends here
  // and an error status is dealt with below.
  if (!reply) return fail(Error::http(std::move(reply.error().description)));
  // Done before the status is looked at, so cookies set by a refusal are kept too.
  jar.merge_from_response(reply->headers);
  if (reply->is_error_status()) {
    // Read only for the printed line; a body that cannot be read is shown as empty text and does
    // not change the outcome.
    auto text = body_text(*reply);
    diag_line(strfmt("[auth] switch_account got {} for account {}: {}", reply->status, account_id,
                     text ? *text : std::string()));
    return Error::http(status_error_text(*reply)).in(ErrorCategory::Refused);
  }
  return std::nullopt;
}

}  // namespace larkspan_core::dxtrade
