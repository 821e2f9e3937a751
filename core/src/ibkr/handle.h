// The IBKR adapter's BrokerHandle: orders, cancels, symbol search, contract
// details, positions and open orders of one TWS session, through the shared
// TWS API client it holds until disconnect. Thread-safe: shared by the back
// end's workers and the streamer threads; each lock is held only to copy or
// replace what it guards, never while waiting for TWS.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "broker.h"
#include "ibkr/timings.h"
#include "ibkr/tws/client.h"

namespace larkspan_core::ibkr {

class IbkrHandle final : public BrokerHandle {
 public:
  // `shutdown` is the flag shared with the streamer threads; only disconnect sets it.
  IbkrHandle(std::shared_ptr<tws::Client> client, std::string account_id,
             std::shared_ptr<std::atomic<bool>> shutdown, Timings timings);

  Result<std::string> place_order(const OrderRequest& order) override;
  Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
  Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  // Takes the id unchanged (it is not looked up) and announces it on the
  // event queue, once the streamer has started, as AccountSwitched.
  Result<void> switch_account(const std::string& account_id) override;
  // The current account's positions and open orders.
  Result<std::vector<Position>> get_positions() override;
  Result<std::vector<Order>> get_orders() override;
  std::string broker_name() override { return "ibkr"; }
  void disconnect() override;

  // A share of the live client for one operation, or "IBKR client disconnected".
  Result<std::shared_ptr<tws::Client>> client();
  // A copy of the account that orders, positions and figures are for.
  std::string account_id() const;
  // Where switch_account announces a new account; set when the streamer starts.
  void set_events(std::optional<EventSender> events);

 private:
  std::mutex client_mu_;
  std::shared_ptr<tws::Client> client_;  // guarded by client_mu_; empty after disconnect
  mutable std::shared_mutex account_mu_;
  std::string account_id_;  // guarded by account_mu_
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::mutex events_mu_;
  std::optional<EventSender> events_;  // guarded by events_mu_; dropped by disconnect
  const Timings timings_;
};

}  // namespace larkspan_core::ibkr
