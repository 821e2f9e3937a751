#include "ibkr/streamer.h"

#include <map>
#include <thread>
#include <variant>

#include "error.h"
#include "ibkr/fetch.h"
#include "ibkr/convert.h"

namespace larkspan_core::ibkr {

namespace {

// Lets go of a sending end now; the queue closes once the last one is gone.
void release(EventSender& events) { EventSender gone(std::move(events)); }

// Forwards every open-order row, and every status of an order whose row has
// been seen, as an Orders event of one order, labelled with the order's own
// account. Ends when the shutdown flag is set or the pump is gone.
void stream_order_updates(tws::OrderUpdates updates, std::shared_ptr<IbkrHandle> handle, EventSender events,
                          std::shared_ptr<std::atomic<bool>> shutdown, std::chrono::milliseconds idle) {
  {
    std::map<std::int32_t, tws::OpenOrder> orders;
    std::map<std::int32_t, tws::OrderStatus> statuses;
    while (!shutdown->load()) {
      auto next = updates.try_next();
      // Nothing waiting, or a reply that could not be received or decoded.
      if (!next || !*next) {
        std::this_thread::sleep_for(idle);
        continue;
      }
      const std::string current = handle->account_id();
      std::optional<Order> changed;
      if (auto* status = std::get_if<tws::OrderStatus>(&**next)) {
        const std::int32_t id = status->order_id;
        const auto& stored = statuses[id] = std::move(*status);
        if (auto row = orders.find(id); row != orders.end()) changed = types::order_from_ibkr(row->second, &stored);
      } else {
        auto& open = std::get<tws::OpenOrder>(**next);
        const std::int32_t id = open.order_id;
        const auto& stored = orders[id] = std::move(open);
        auto status_row = statuses.find(id);
        changed = types::order_from_ibkr(stored, status_row == statuses.end() ? nullptr : &status_row->second);
      }
      if (!changed) continue;
      std::string account = changed->account.value_or("");
      if (account.empty()) account = current;
      std::vector<Order> one;
      one.push_back(std::move(*changed));
      if (!events.send(event::Orders{std::move(account), std::move(one)})) break;
    }
    tws::OrderUpdates done(std::move(updates));
  }
  diag_line("[ibkr] order stream thread exited");
  handle.reset();
  shutdown.reset();
  release(events);
}

// For each profit-and-loss update, joins a fresh account summary with the
// update's figures into an AccountMetrics event. Follows the handle's account:
// after a switch it moves its subscription to the new account. Ends when the
// subscription ends, the client is gone or the pump is gone.
void stream_pnl(tws::PnlSubscription first, std::string account, std::shared_ptr<IbkrHandle> handle,
                EventSender events, std::chrono::milliseconds account_check) {
  {
    std::optional<tws::PnlSubscription> sub(std::move(first));
    for (;;) {
      const std::string current = handle->account_id();
      if (current != account) {
        auto client = handle->client();
        if (!client) break;
        sub.reset();  // cancels the updates of the account being left
        auto fresh = (*client)->pnl(current);
        if (!fresh) {
          diag_line("[ibkr] cannot follow the switch to " + current + " with P&L updates: " + fresh.error().text());
          break;
        }
        sub.emplace(std::move(*fresh));
        account = current;
      }
      auto update = sub->next(account_check);
      if (!update) {
        if (update.error().code() == tws::TwsErrorCode::TimedOut) continue;
        break;
      }
      if (handle->account_id() != account) continue;  // an update of the account being left
      auto client = handle->client();
      if (!client) break;
      AccountMetrics m;
      if (auto summary = fetch_account_summary(**client, account)) {
        m.available_funds = summary->available_funds;
        m.equity = summary->equity;
        m.initial_margin = summary->initial_margin;
        m.maintenance_margin = summary->maintenance_margin;
        m.net_liquidation = summary->net_liquidation;
        m.cash_without_loan = summary->cash_without_loan;
        m.stock_buying_power = summary->stock_buying_power;
      }
      m.open_pl = update->unrealized;
      m.day_closed_pl = update->realized.value_or(0.0);
      m.day_net_pl = update->daily;
      if (!events.send(event::AccountMetrics{account, std::move(m)})) break;
    }
    // Releasing the subscription sends its cancel to TWS.
  }
  diag_line("[ibkr] P&L stream thread exited");
  handle.reset();
  release(events);
}

// Starts the other two threads, then sends the current account's positions
// every poll period. Ends when the shutdown flag is set, the client is gone
// or the pump is gone.
void poll_positions(EventSender events, tws::OrderUpdates updates, tws::PnlSubscription pnl,
                    std::string pnl_account, std::shared_ptr<IbkrHandle> handle,
                    std::shared_ptr<std::atomic<bool>> shutdown, Timings t) {
  auto orders = spawn_adapter_thread(
      [events, updates = std::move(updates), handle, shutdown, idle = t.order_idle]() mutable {
        stream_order_updates(std::move(updates), std::move(handle), std::move(events), std::move(shutdown), idle);
      });
  if (!orders) diag_line("[ibkr] cannot start the order stream thread: " + orders.error().text());
  auto profits = spawn_adapter_thread([events, pnl = std::move(pnl), account = std::move(pnl_account), handle,
                                       check = t.pnl_account_check]() mutable {
    stream_pnl(std::move(pnl), std::move(account), std::move(handle), std::move(events), check);
  });
  if (!profits) diag_line("[ibkr] cannot start the P&L stream thread: " + profits.error().text());
  // Both run detached; nobody waits for them.

  auto stopping = [&] {
    // Short steps, so that the shutdown flag is seen soon.
    for (int i = 0; i < t.poll_steps; ++i) {
      if (shutdown->load()) return true;
      std::this_thread::sleep_for(t.poll_step);
    }
    return shutdown->load();
  };
  while (!stopping()) {
    std::string account;
    std::vector<Position> positions;
    {
      auto client = handle->client();  // held for this poll only
      if (!client) break;
      account = handle->account_id();
      positions = fetch_positions(**client, account);
    }
    if (!events.send(event::Positions{std::move(account), std::move(positions)})) break;
  }
  diag_line("[ibkr] position polling thread exited");
  handle.reset();
  shutdown.reset();
  release(events);
}

}  // namespace

IbkrStreamer::IbkrStreamer(std::shared_ptr<IbkrHandle> handle, tws::OrderUpdates order_updates,
                           tws::PnlSubscription pnl_updates, std::string pnl_account,
                           std::shared_ptr<std::atomic<bool>> shutdown, Timings timings)
    : handle_(std::move(handle)),
      order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      pnl_account_(std::move(pnl_account)),
      shutdown_(std::move(shutdown)),
      timings_(timings) {}

Result<AdapterThread> IbkrStreamer::launch(EventSender events) {
  handle_->set_events(events);
  auto thread = spawn_adapter_thread([events, updates = std::move(order_updates_), pnl = std::move(pnl_updates_),
                                      account = std::move(pnl_account_), handle = handle_, shutdown = shutdown_,
                                      t = timings_]() mutable {
    poll_positions(std::move(events), std::move(updates), std::move(pnl), std::move(account), std::move(handle),
                   std::move(shutdown), t);
  });
  if (!thread) handle_->set_events(std::nullopt);
  return thread;
}

}  // namespace larkspan_core::ibkr
