// Every order of one TWS session, as the order stream knows it: the open-order
// row and latest status TWS sent for each order id, the orders the handle
// placed (TWS may answer one with nothing but an error), and the outcome TWS
// gave in a notice (a rejection with its text, a cancel). It answers each
// account's whole list, so that an update changes one row and keeps the rest.
// Thread-safe: the handle records placed orders, the order stream thread
// folds the updates in and reads the lists.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker_event.h"
#include "ibkr/tws/client.h"
#include "types.h"

namespace larkspan_core::ibkr {

class OrderBook {
 public:
  // What an update changed: the account whose list is to be sent again, and
  // the rejection when the update was one.
  struct Change {
    std::string account;
    std::optional<event::OrderRejection> rejection;
  };

  // The order id an update is about.
  static std::int32_t order_id_of(const tws::OrderUpdate& update);

  // An order placed under `id`, recorded before it goes out.
  void placed(std::int32_t id, const tws::StockOrder& order);
  // The order placed under `id` has been written to TWS.
  void sent(std::int32_t id);
  // The connection is gone: every order sent that TWS has said nothing about
  // is shown from now on, as "UNCONFIRMED" (it may or may not have reached
  // TWS). Answers the accounts whose lists that changed.
  std::vector<std::string> unconfirmed_at_loss();

  // Folds one update in. An order without an account is filed under
  // `current_account`. None when nothing shown changed (a status or a notice
  // for an order not known, a warning, any error that rejects nothing, such as
  // one about a request on a working order).
  std::optional<Change> apply(tws::OrderUpdate update, const std::string& current_account);

  // The orders of `account` shown so far, in the order TWS first told of them.
  std::vector<Order> orders_of(const std::string& account) const;

 private:
  struct Entry {
    std::optional<tws::OpenOrder> row;  // TWS's, or built from the placed order
    bool from_tws = false;              // TWS has sent its open-order row
    bool sent = false;                  // a placed order written to TWS
    bool unconfirmed = false;           // sent, and the connection ended before TWS said a word
    std::string account;                // the list it belongs to
    std::optional<tws::OrderStatus> status;
    std::optional<std::string> noticed_status;  // TWS's status word from a notice, until a status row
    std::optional<std::string> reject_reason;
  };
  static bool shown(const Entry& e);
  static Order to_order(const Entry& e);
  std::optional<Change> on_notice(std::int32_t id, Entry& e, const tws::ApiNotice& n);
  // Puts a newly shown entry at the end of the list.
  void arrived(std::int32_t id, const Entry& e, bool was_shown);

  mutable std::mutex mu_;
  std::map<std::int32_t, Entry> entries_;  // guarded by mu_
  std::vector<std::int32_t> arrival_;      // guarded by mu_: ids in the order first shown
};

}  // namespace larkspan_core::ibkr
