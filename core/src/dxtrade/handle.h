// The DXtrade BrokerHandle: one logged-in session's fixed values (base URL,
// CSRF token, tracking id, default route), its HTTP agent, and two locked
// parts, the cookie jar and the current account id, never held together.
// Shared between threads; every operation blocks on its REST request(s).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "broker.h"
#include "dxtrade/cookie_jar.h"
#include "dxtrade/http.h"

namespace larkspan_core::dxtrade {

// The order pre-checks of one handle (orders.cpp).
struct PreCheckLane;
std::shared_ptr<PreCheckLane> new_pre_check_lane();

struct DxTradeHandleFields {
  std::string base_url;  // without trailing "/"
  std::string csrf;
  std::string tracking_id;
  std::optional<std::string> default_route;  // the route of `account_id`'s orders
  std::shared_ptr<const HttpAgent> agent;
  CookieJar cookies;
  std::optional<std::string> account_id;  // the account traded at connect
  bool allow_live = false;
};

class DxTradeHandle final : public BrokerHandle {
 public:
  explicit DxTradeHandle(DxTradeHandleFields fields);

  // The sixteen headers of every REST request (the jar read under its lock).
  HeaderList auth_headers() const;
  // One request through the handle's agent (its reply within the agent's limits; without
  // `read_body`, no more than its headers).
  std::expected<HttpResponse, TransportError> send(Method method, std::string url, const HeaderList& headers,
                                                   std::optional<std::string> body = std::nullopt,
                                                   bool read_body = true) const;

  // For the account the order names, else the handle's; with the route the order names, else
  // the default route when the order is for the account traded at connect, else none.
  Result<std::string> place_order(const OrderRequest& order) override;
  Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
  // For the account named, else the handle's.
  Result<std::string> close_position(const std::string& position_code, const std::string& symbol,
                                     const std::optional<std::string>& account_id) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  // Takes the account once the server has accepted the request; a refusal (an error status)
  // fails with its HttpError and keeps the account the handle had.
  Result<void> switch_account(const std::string& account_id) override;
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  std::string broker_name() override { return "dxtrade"; }
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  // For the account named, else the handle's.
  Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity, const std::string& destination,
                                    const std::optional<std::string>& account_id = std::nullopt) override;
  Result<void> accept_short_locate(const std::string& locate_id,
                                   const std::optional<std::string>& account_id = std::nullopt) override;
  Result<void> decline_short_locate(const std::string& locate_id,
                                    const std::optional<std::string>& account_id = std::nullopt) override;

  const std::string& base_url() const { return base_url_; }
  const std::string& csrf() const { return csrf_; }
  const std::string& tracking_id() const { return tracking_id_; }
  const std::optional<std::string>& default_route() const { return default_route_; }
  bool allow_live() const { return allow_live_; }
  std::optional<std::string> account_id() const;
  CookieJar cookies() const;

 private:
  // The handle's account, or empty text without one.
  std::string account_or_empty() const;
  // `named` when there is one, else account_or_empty().
  std::string account_for(const std::optional<std::string>& named) const;

  const std::string base_url_;
  const std::string csrf_;
  const std::string tracking_id_;
  const std::optional<std::string> default_route_;
  const std::string route_account_;  // whose route default_route_ is: the account at connect
  const bool allow_live_;
  const std::shared_ptr<const HttpAgent> agent_;
  mutable std::mutex cookies_mu_;
  CookieJar cookies_;  // guarded by cookies_mu_
  mutable std::mutex account_mu_;
  std::optional<std::string> account_id_;  // guarded by account_mu_
  // The order pre-checks, one at a time (shared with their completions).
  const std::shared_ptr<PreCheckLane> pre_checks_;
};

// The number in a request id, from 16 random bytes read as one unsigned
// 128-bit number (most significant first): that number modulo 9000, plus 1000.
int request_number(const unsigned char (&bytes)[16]);
// "gwt-uid-{n}-{suffix}", n from a fresh random UUID.
std::string request_id(std::string_view suffix);
// A fresh version-4 UUID, lower-case and hyphenated.
std::string fresh_uuid();

}  // namespace larkspan_core::dxtrade
