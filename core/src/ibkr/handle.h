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
#include "ibkr/order_book.h"
#include "ibkr/outlet.h"
#include "ibkr/timings.h"
#include "ibkr/tws/client.h"

namespace larkspan_core::ibkr {

class IbkrHandle final : public BrokerHandle {
 public:
  // `managed` are the accounts of the login, `account_id` one of them; placed
  // orders are recorded in `book`, which the order stream reads; `shutdown` is
  // the flag shared with the streamer threads; only disconnect sets it.
  IbkrHandle(std::shared_ptr<tws::Client> client, std::string account_id, std::vector<std::string> managed,
             std::shared_ptr<OrderBook> book, std::shared_ptr<std::atomic<bool>> shutdown, Timings timings);

  // For the account the order names (refused unless the login manages it), else the handle's.
  Result<std::string> place_order(const OrderRequest& order) override;
  Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
  Result<std::string> close_position(const std::string& position_code, const std::string& symbol,
                                     const std::optional<std::string>& account_id) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  // Takes an account the login manages (another is refused, and nothing
  // changes) and announces it on the event queue, once the streamer has
  // started, as AccountSwitched.
  Result<void> switch_account(const std::string& account_id) override;
  // The current account's positions, and its whole order list as the order
  // stream sends it, after TWS's open orders are folded in; a fetch that fails
  // or is cut short is an error, never a shorter list.
  Result<std::vector<Position>> get_positions() override;
  Result<std::vector<Order>> get_orders() override;
  std::string broker_name() override { return "ibkr"; }
  void disconnect() override;

  // A share of the live client for one operation, or "IBKR client disconnected".
  Result<std::shared_ptr<tws::Client>> client();
  // A copy of the account that orders, positions and figures are for.
  std::string account_id() const;
  // Where switch_account announces a new account; set when the streamer starts.
  void set_outlet(std::shared_ptr<StreamOutlet> outlet);

 private:
  std::mutex client_mu_;
  std::shared_ptr<tws::Client> client_;  // guarded by client_mu_; empty after disconnect
  mutable std::shared_mutex account_mu_;
  std::string account_id_;  // guarded by account_mu_
  const std::vector<std::string> managed_;
  const std::shared_ptr<OrderBook> book_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::mutex outlet_mu_;
  std::shared_ptr<StreamOutlet> outlet_;  // guarded by outlet_mu_; dropped by disconnect
  const Timings timings_;
};

}  // namespace larkspan_core::ibkr
