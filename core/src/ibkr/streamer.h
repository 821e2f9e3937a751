// The IBKR adapter's BrokerStreamer: holds the order-update and
// profit-and-loss subscriptions opened by connect until the back end starts
// it, then hands them to three threads that feed the event queue: position
// polling, order updates and profit and loss. The threads share the handle
// (client, current account, shutdown flag) and the order book, and own
// everything else they use. A lost connection to TWS (closed, reset, or TWS
// silent past the request time-out) ends the stream: an "[ibkr] " line and
// ConnectionLost as the last event.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "broker.h"
#include "ibkr/handle.h"
#include "ibkr/order_book.h"
#include "ibkr/timings.h"
#include "ibkr/tws/client.h"

namespace larkspan_core::ibkr {

class IbkrStreamer final : public BrokerStreamer {
 public:
  // `pnl_account` is the account `pnl_updates` was opened for; `book` is the
  // one the handle records its placed orders in.
  IbkrStreamer(std::shared_ptr<IbkrHandle> handle, tws::OrderUpdates order_updates,
               tws::PnlSubscription pnl_updates, std::string pnl_account, std::shared_ptr<OrderBook> book,
               std::shared_ptr<std::atomic<bool>> shutdown, Timings timings);

 protected:
  // Starts the position polling thread, which starts the other two.
  Result<AdapterThread> launch(EventSender events) override;

 private:
  std::shared_ptr<IbkrHandle> handle_;
  tws::OrderUpdates order_updates_;
  tws::PnlSubscription pnl_updates_;
  std::string pnl_account_;
  std::shared_ptr<OrderBook> book_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  Timings timings_;
};

}  // namespace larkspan_core::ibkr
