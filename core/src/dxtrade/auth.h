// Logging in to a DXtrade server the way its web page does in a desktop
// Chrome: the browser identity, the navigation and XHR header sets, the CSRF
// scrape, `login` and the server-side account switch. Stateless; the jar
// passed in is the only thing changed (its owner guards it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/cookie_jar.h"
#include "dxtrade/http.h"
#include "error.h"

namespace larkspan_core::dxtrade {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
inline constexpr std::string_view kBrowserLanguage = "en-US,en;q=0.9";
inline constexpr std::string_view kBrowserEncoding = "gzip, deflate, br, zstd";
inline constexpr std::string_view kBrowserBrands =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kBrowserMobile = "?0";
inline constexpr std::string_view kBrowserPlatform = R"("Linux")";
inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// The agent every DXtrade connection uses: browser user agent, 30 s connect
// and stall time-outs and a 30 s deadline per request (or the ones given), at
// most 5 redirects.
HttpAgentOptions browser_agent_options(std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(30000),
                                       std::chrono::milliseconds stall_timeout = std::chrono::milliseconds(30000),
                                       std::chrono::milliseconds request_timeout = std::chrono::milliseconds(30000));

// The landing-page request's 11 headers.
HeaderList navigation_headers();

// The 14 headers the page's scripts send; `after_requested_with` goes right
// after X-Requested-With (the CSRF token, the tracking id).
HeaderList xhr_headers(std::string_view base_url, std::string_view cookie_header,
                       const HeaderList& after_requested_with = {});

// The content of the first `content="` after the first `name="csrf"`;
// empty when either is missing or the quote is never closed.
std::string scrape_csrf(std::string_view page);

// Landing page, then the login request; returns the CSRF token. The jar gets
// the cookies of both replies.
Result<std::string> login(const HttpAgent& agent, std::string_view base_url, std::string_view username,
                          std::string_view password, CookieJar& jar);

// Asks the server to make `account_id` current. A transport failure is an
// HttpError. An error status is printed (an "[auth] " line) and answered as
// the server's refusal, the HttpError of that reply: connect goes on after
// it, the handle's switch fails with it. Nothing when the server took it
// (which does not prove it switched: only its pushes tell). The caller holds
// whatever lock guards the jar.
Result<std::optional<Error>> switch_account(const HttpAgent& agent, std::string_view base_url,
                                            std::string_view csrf, std::string_view account_id, CookieJar& jar);

}  // namespace larkspan_core::dxtrade
