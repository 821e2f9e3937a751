#include "ibkr/connect.h"

#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "ibkr/failure.h"
#include "ibkr/fetch.h"
#include "ibkr/handle.h"
#include "ibkr/managed.h"
#include "ibkr/streamer.h"
#include "ibkr/tws/client.h"
#include "ibkr/convert.h"
#include "live_guard.h"
#include "strfmt.h"

namespace larkspan_core::ibkr {

std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

namespace {

// A reset on the managed-accounts request is tried again, four requests in all.
constexpr int kManagedAccountsTries = 4;

// What to tell the trader about a failed start, by what went wrong.
std::string_view connect_hint(tws::TwsErrorCode code) {
  switch (code) {
    case tws::TwsErrorCode::ClosedByPeer:
    case tws::TwsErrorCode::ConnectionReset:
      return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
             "Check that TWS is running and API connections are enabled.";
    case tws::TwsErrorCode::ConnectionRefused:
      return " \u2014 is TWS/Gateway running and accepting API connections?";
    default:
      return "";
  }
}

// Our client never revives a connection TWS has reset, so asking again means
// connecting again first (same address and client id, no line printed).
Result<std::vector<std::string>> managed_accounts(std::shared_ptr<tws::Client>& client, const std::string& address,
                                                  std::int32_t client_id, const tws::ClientOptions& options) {
  const auto failed = [](const tws::TwsError& e) {
    return fail(tws_failure(e.code(), "Failed to get managed accounts: " + e.text()));
  };
  for (int attempt = 1;; ++attempt) {
    auto accounts = client->managed_accounts();
    if (accounts) return std::move(*accounts);
    const auto code = accounts.error().code();
    if (code != tws::TwsErrorCode::ConnectionReset || attempt == kManagedAccountsTries)
      return failed(accounts.error());
    client.reset();  // closes the reset connection before the next one opens
    auto again = tws::Client::connect(address, client_id, options);
    if (!again) return failed(again.error());
    client = std::move(*again);
  }
}

// The configured account when it is managed, else the first managed one. A
// configured account that is not managed is refused rather than replaced by
// another, which might be live.
Result<std::string> choose_account(const std::vector<std::string>& managed,
                                   const std::optional<std::string>& configured) {
  if (!configured || configured->empty()) return managed.front();
  if (auto ok = require_managed(managed, *configured); !ok) return fail(ok.error());
  return *configured;
}

// The client id with the offset added, wrapping as 32-bit arithmetic does.
std::int32_t offset_client_id(std::int32_t base, std::int32_t offset) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(offset));
}

}  // namespace

Result<BrokerSession> connect(const Config& config, const Timings& timings) {
  const std::string address = config.broker.gateway_address.value_or(kDefaultGateway);
  const std::int32_t client_id =
      offset_client_id(config.broker.client_id.value_or(kDefaultClientId), CLIENT_ID_OFFSET.fetch_add(1));
  diag_line(strfmt("[ibkr] connecting to {} with client_id={}", address, client_id));

  const tws::ClientOptions options{.connect_timeout = timings.connect_timeout,
                                   .request_timeout = timings.request_timeout,
                                   .quiet_before_probe = timings.quiet_before_probe,
                                   .probe_reply = timings.probe_reply,
                                   .name_lookup_timeout = timings.name_lookup_timeout,
                                   .symbol_search_spacing = timings.symbol_search_spacing};
  auto connected = tws::Client::connect(address, client_id, options);
  if (!connected)
    return fail(tws_failure(connected.error().code(),
                            strfmt("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address, client_id,
                                   connected.error().text(), connect_hint(connected.error().code()))));
  std::shared_ptr<tws::Client> client = std::move(*connected);
  diag_line(strfmt("[ibkr] connected successfully (server_version={})", client->server_version()));

  auto managed = managed_accounts(client, address, client_id, options);
  if (!managed) return fail(managed.error());
  if (managed->empty()) return fail(Error::config("No managed accounts returned by TWS").in(ErrorCategory::Refused));
  auto chosen = choose_account(*managed, config.account.id);
  if (!chosen) return fail(chosen.error());

  std::vector<Account> accounts;
  for (const auto& code : *managed) accounts.push_back(types::account_from_ibkr(code));
  AppState state;
  state.apply(event::Accounts{types::account_from_ibkr(*chosen), accounts});

  if (auto refused = live_account_guard(state, config.account.allow_live)) return fail(std::move(*refused));

  const std::string& account = *chosen;
  // Opened before the snapshot, so that no order message between the snapshot
  // and the start of the streamer is missed; the snapshot's own replies reach
  // it too, which gives the streamer the orders it starts from.
  tws::OrderUpdates order_updates = client->order_updates();
  // A snapshot that fails fails the connect: a session must not start with a
  // view that only looks empty.
  auto positions = fetch_positions(*client, account);
  if (!positions) return fail(fetch_failed("positions", positions.error()));
  if (!positions->empty()) state.apply(event::Positions{account, std::move(*positions)});
  auto orders = fetch_open_orders(*client);
  if (!orders) return fail(fetch_failed("open orders", orders.error()));
  // The login's open orders cover every account it manages: only this
  // account's are its own.
  std::erase_if(*orders, [&](const Order& o) { return o.account != account; });
  if (!orders->empty()) state.apply(event::Orders{account, std::move(*orders)});
  auto metrics = fetch_account_summary(*client, account);
  if (!metrics) return fail(fetch_failed("account summary", metrics.error()));
  if (*metrics) state.apply(event::AccountMetrics{account, std::move(**metrics)});

  auto pnl = client->pnl(account);
  if (!pnl) return fail(tws_failure(pnl.error().code(), "Failed to start P&L stream: " + pnl.error().text()));

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto book = std::make_shared<OrderBook>();
  auto handle = std::make_shared<IbkrHandle>(client, account, *managed, book, shutdown, timings);
  auto streamer = std::make_unique<IbkrStreamer>(handle, std::move(order_updates), std::move(*pnl), account,
                                                 std::move(book), shutdown, timings);
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace larkspan_core::ibkr
