/*
 * Builds a session handle from its login fields and supplies the steps a REST request needs:
 * auth_headers renders the current cookies and tokens into headers, and send passes one request to
 * the agent. switch_account touches both locked parts in turn, the jar during the request and the
 * account id only after the server has accepted.
 */
#include "dxtrade/handle.h"

#include <uuid/uuid.h>

#include "dxtrade/auth.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {

// Members initialize in the order the class declares them, so route_account_ copies the account id
// before account_id_ moves it away. Keep that order when changing the class.
DxTradeHandle::DxTradeHandle(DxTradeHandleFields f)
    : base_url_(std::move(f.base_url)),
      csrf_(std::move(f.csrf)),
      tracking_id_(std::move(f.tracking_id)),
      default_route_(std::move(f.default_route)),
      route_account_(f.account_id.value_or(std::string())),
      allow_live_(f.allow_live),
      agent_(std::move(f.agent)),
      cookies_(std::move(f.cookies)),
      account_id_(std::move(f.account_id)),
      pre_checks_(new_pre_check_lane()) {}

HeaderList DxTradeHandle::auth_headers() const {
  std::string cookie;
  {
    // The lock covers only rendering the cookies to text; the headers are then built from that
    // copy.
    std::lock_guard lock(cookies_mu_);
    cookie = cookies_.to_header_string();
  }
  return xhr_headers(base_url_, cookie, {{"X-CSRF-Token", csrf_}, {"X-Atmosphere-tracking-id", tracking_id_}});
}

std::optional<std::string> DxTradeHandle::account_id() const {
  std::lock_guard lock(account_mu_);
  return account_id_;
}

std::string DxTradeHandle::account_or_empty() const { return account_id().value_or(std::string()); }

std::string DxTradeHandle::account_for(const std::optional<std::string>& named) const {
  return named ? *named : account_or_empty();
}

// Returns a copy made under the lock, so later changes to the jar don't show in it.
CookieJar DxTradeHandle::cookies() const {
  std::lock_guard lock(cookies_mu_);
  return cookies_;
}

std::expected<HttpResponse, TransportError> DxTradeHandle::send(Method method, std::string url,
                                                                const HeaderList& headers,
                                                                std::optional<std::string> body,
                                                                bool read_body) const {
  HttpRequest req;
  req.method = method;
  req.url = std::move(url);
  req.headers = headers;
  req.body = std::move(body);
  req.read_body = read_body;
  return agent_->send(req);
}

Result<void> DxTradeHandle::switch_account(const std::string& account_id) {
  {
    // Held for the whole request: other operations wait in auth_headers.
    std::lock_guard lock(cookies_mu_);
    auto switched = dxtrade::switch_account(*agent_, base_url_, csrf_, account_id, cookies_);
    if (!switched) return fail(std::move(switched.error()));
    // Refused: the server stays on the account it had, and so does the handle.
    if (*switched) return fail(std::move(**switched));
  }
  // The jar's lock has been released by now, so the two mutexes never nest.
  std::lock_guard lock(account_mu_);
  account_id_ = account_id;
  return {};
}

int request_number(const unsigned char (&bytes)[16]) {
  unsigned remainder = 0;
  // Long division in base 256: the remainder stays below 9000, so the product can't overflow. With
  // all bytes zero but the last two, 39 and 16, it is 39 * 256 + 16 = 10000, leaving 1000, and the
  // result is 2000.
  for (unsigned char b : bytes) remainder = (remainder * 256 + b) % 9000;
  return static_cast<int>(remainder) + 1000;
}

std::string request_id(std::string_view suffix) {
  uuid_t u;
  uuid_generate_random(u);
  unsigned char bytes[16];
  std::copy(std::begin(u), std::end(u), bytes);
  return strfmt("gwt-uid-{}-{}", request_number(bytes), suffix);
}

std::string fresh_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

}  // namespace larkspan_core::dxtrade
