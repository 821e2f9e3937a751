#include "ibkr/streamer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "ibkr/fetch.h"
#include "ibkr/outlet.h"
#include "strfmt.h"

namespace larkspan_core::ibkr {

namespace {

// The most order updates folded in before their lists go out: a burst goes
// out as one list per account, and a stream that never pauses still gets its
// lists out.
constexpr int kOrderBurst = 256;

// What a burst of order updates changed, until it goes out.
struct Pending {
  std::vector<std::string> accounts;  // whose lists changed, in the order they did
  std::vector<std::int32_t> orders;   // which orders changed
  std::vector<event::OrderRejection> rejections;

  bool has(std::int32_t id) const { return std::ranges::find(orders, id) != orders.end(); }
  void add(std::int32_t id, OrderBook::Change change) {
    if (std::ranges::find(accounts, change.account) == accounts.end()) accounts.push_back(change.account);
    if (!has(id)) orders.push_back(id);
    if (change.rejection) rejections.push_back(std::move(*change.rejection));
  }
  // Sends each changed account's whole list, then the rejections; false once the pump is gone.
  bool flush(const OrderBook& book, StreamOutlet& out) {
    bool sent = true;
    for (const auto& account : accounts) sent = sent && out.send(event::Orders{account, book.orders_of(account)});
    for (auto& rejection : rejections) sent = sent && out.send(std::move(rejection));
    *this = Pending{};
    return sent;
  }
};

// Lets the order stream ask the position polling thread for a poll now.
class PollNow {
 public:
  void ask() {
    {
      std::lock_guard lock(mu_);
      asked_ = true;
    }
    cv_.notify_all();
  }
  // Waits up to `step`; true when a poll was asked for (and takes the ask).
  bool wait(std::chrono::milliseconds step) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, step, [&] { return asked_; });
    return std::exchange(asked_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;  // guarded by mu_
};

// Whether an update fills more of its order than the stream has seen filled.
// `filled` is the stream's own record, by order id.
bool fills_more(const tws::OrderUpdate& update, std::map<std::int32_t, double>& filled) {
  const auto* status = std::get_if<tws::OrderStatus>(&update);
  if (!status) return false;
  auto [it, fresh] = filled.try_emplace(status->order_id, 0.0);
  if (status->filled <= it->second) return false;
  it->second = status->filled;
  return true;
}

// Ends the stream when the connection to TWS is gone (unless the back end
// asked for the end); true when it is gone.
bool end_if_lost(const tws::Client& client, StreamOutlet& out, const std::atomic<bool>& shutdown) {
  auto why = client.lost();
  if (!why) return false;
  if (!shutdown.load()) out.lose(why->text());
  return true;
}

// Prints `line` unless the trouble it is about has been printed already.
void report_once(bool& reported, const std::string& line) {
  if (!std::exchange(reported, true)) diag_line(line);
}

// Folds every open-order row, order status and notice about an order into the
// book, and sends the whole list of each account a burst changed as one
// Orders event, then the rejections it held. An order that changes again
// within a burst first sends the lists as they stand, so that every state of
// every order reaches the pump (and the order log). A burst that filled more
// of an order asks for a positions poll at once, so that the position does not
// lag the fill by a poll period. Ends when the shutdown flag is set, the pump
// is gone or the connection is lost.
void stream_order_updates(tws::OrderUpdates updates, std::shared_ptr<OrderBook> book,
                          std::shared_ptr<IbkrHandle> handle, std::shared_ptr<StreamOutlet> out,
                          std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<PollNow> poll_now,
                          std::chrono::milliseconds idle) {
  {
    tws::OrderUpdates held(std::move(updates));
    std::map<std::int32_t, double> filled;
    while (!shutdown->load() && !out->ended()) {
      Pending pending;
      std::optional<std::string> lost;
      bool sent = true;
      bool fill = false;
      int read = 0;
      for (; read < kOrderBurst && sent; ++read) {
        auto next = held.try_next();
        if (!next) {
          lost = next.error().text();
          break;
        }
        if (!*next) break;
        const std::int32_t id = OrderBook::order_id_of(**next);
        if (pending.has(id)) sent = pending.flush(*book, *out);
        fill = fills_more(**next, filled) || fill;
        if (auto change = book->apply(std::move(**next), handle->account_id())) pending.add(id, std::move(*change));
      }
      sent = sent && pending.flush(*book, *out);
      if (fill) poll_now->ask();
      if (lost) {
        if (!shutdown->load()) out->lose(*lost);
        break;
      }
      if (!sent) break;
      if (read == 0) std::this_thread::sleep_for(idle);
    }
  }
  diag_line("[ibkr] order stream thread exited");
}

// The account summary's share of AccountMetrics; the P&L figures come from the update.
void copy_summary(const std::optional<AccountMetrics>& summary, AccountMetrics& m) {
  if (!summary) return;
  m.available_funds = summary->available_funds;
  m.equity = summary->equity;
  m.initial_margin = summary->initial_margin;
  m.maintenance_margin = summary->maintenance_margin;
  m.net_liquidation = summary->net_liquidation;
  m.cash_without_loan = summary->cash_without_loan;
  m.stock_buying_power = summary->stock_buying_power;
}

// For each profit-and-loss update, joins a fresh account summary with the
// update's figures into an AccountMetrics event. Follows the handle's account:
// after a switch it moves its subscription to the new account. A request TWS
// refuses is reported once and asked for again a poll period later, or at once
// after a switch, so that a lasting refusal costs one request per poll; a
// summary that fails leaves the last one read in place. Ends when the shutdown
// flag is set, the client or the pump is gone, or the connection is lost.
void stream_pnl(tws::PnlSubscription first, std::string account, std::shared_ptr<IbkrHandle> handle,
                std::shared_ptr<StreamOutlet> out, std::shared_ptr<std::atomic<bool>> shutdown,
                std::chrono::milliseconds check, std::chrono::milliseconds retry) {
  using Clock = std::chrono::steady_clock;
  {
    std::optional<tws::PnlSubscription> sub(std::move(first));
    // When a refused request is asked for again; none: at once.
    std::optional<Clock::time_point> retry_at;
    // The last summary read for `account` (none when TWS had no usable row),
    // once one has been read.
    bool have_summary = false;
    std::optional<AccountMetrics> summary;
    bool pnl_reported = false;
    bool summary_reported = false;
    const auto refused = [&](const std::string& why) {
      sub.reset();
      retry_at = Clock::now() + retry;
      report_once(pnl_reported, strfmt("[ibkr] P&L updates of {} failed: {}; asking again", account, why));
    };
    while (!shutdown->load() && !out->ended()) {
      if (const std::string current = handle->account_id(); current != account) {
        sub.reset();  // cancels the updates of the account being left
        retry_at.reset();
        have_summary = false;
        summary.reset();
        pnl_reported = summary_reported = false;
        account = current;
      }
      if (!sub) {
        if (const auto now = Clock::now(); retry_at && now < *retry_at) {
          // Short steps, so that a switch is seen soon.
          std::this_thread::sleep_for(std::min<Clock::duration>(check, *retry_at - now));
          continue;
        }
        auto client = handle->client();
        if (!client) break;
        auto fresh = (*client)->pnl(account);
        if (!fresh) {
          if (end_if_lost(**client, *out, *shutdown)) break;
          refused(fresh.error().text());
          continue;
        }
        sub.emplace(std::move(*fresh));
      }
      auto update = sub->next(check);
      if (!update) {
        const tws::TwsError& e = update.error();
        if (e.code() == tws::TwsErrorCode::TimedOut) continue;
        if (e.code() == tws::TwsErrorCode::ApiError) {
          refused(e.text());  // TWS refused or ended the request
          continue;
        }
        auto client = handle->client();
        if (!client || end_if_lost(**client, *out, *shutdown)) break;
        continue;  // an update that could not be decoded
      }
      pnl_reported = false;
      if (handle->account_id() != account) continue;  // an update of the account being left
      auto client = handle->client();
      if (!client) break;
      auto fetched = fetch_account_summary(**client, account);
      if (fetched) {
        summary = std::move(*fetched);
        have_summary = true;
        summary_reported = false;
      } else {
        if (end_if_lost(**client, *out, *shutdown)) break;
        report_once(summary_reported, strfmt("[ibkr] account summary of {} failed: {}; its last figures stay",
                                             account, fetched.error().text()));
        // Without any figures yet, an event would show the account without them.
        if (!have_summary) continue;
      }
      AccountMetrics m;
      copy_summary(summary, m);
      m.open_pl = update->unrealized;
      m.day_closed_pl = update->realized;  // unknown, when TWS has none, never 0
      m.day_net_pl = update->daily;
      if (!out->send(event::AccountMetrics{account, std::move(m)})) break;
    }
    // Releasing the subscription sends its cancel to TWS.
  }
  diag_line("[ibkr] P&L stream thread exited");
}

// Starts the other two threads, then sends the current account's positions
// every poll period, and at once after a fill. A poll that fails sends nothing; one that finds the
// connection lost, or TWS silent past the request time-out, ends the stream.
// Ends also when the shutdown flag is set, the client is gone or the pump is gone.
void poll_positions(std::shared_ptr<StreamOutlet> out, tws::OrderUpdates updates, tws::PnlSubscription pnl,
                    std::string pnl_account, std::shared_ptr<OrderBook> book, std::shared_ptr<IbkrHandle> handle,
                    std::shared_ptr<std::atomic<bool>> shutdown, Timings t) {
  auto poll_now = std::make_shared<PollNow>();
  auto orders = spawn_adapter_thread([updates = std::move(updates), book, handle, out, shutdown, poll_now,
                                      idle = t.order_idle]() mutable {
    stream_order_updates(std::move(updates), std::move(book), std::move(handle), std::move(out),
                         std::move(shutdown), std::move(poll_now), idle);
  });
  if (!orders) diag_line("[ibkr] cannot start the order stream thread: " + orders.error().text());
  auto profits = spawn_adapter_thread([pnl = std::move(pnl), account = std::move(pnl_account), handle, out,
                                       shutdown, check = t.pnl_account_check,
                                       retry = t.poll_step * t.poll_steps]() mutable {
    stream_pnl(std::move(pnl), std::move(account), std::move(handle), std::move(out), std::move(shutdown), check,
               retry);
  });
  if (!profits) diag_line("[ibkr] cannot start the P&L stream thread: " + profits.error().text());
  // Both run detached; nobody waits for them.

  auto stopping = [&] {
    // Short steps, so that the shutdown flag and the end of the stream are seen soon.
    for (int i = 0; i < t.poll_steps; ++i) {
      if (shutdown->load() || out->ended()) return true;
      if (poll_now->wait(t.poll_step)) break;  // a fill: poll now
    }
    return shutdown->load() || out->ended();
  };
  while (!stopping()) {
    std::string account;
    std::vector<Position> positions;
    {
      auto client = handle->client();  // held for this poll only
      if (!client) break;
      account = handle->account_id();
      auto fetched = fetch_positions(**client, account);
      if (!fetched) {
        if (end_if_lost(**client, *out, *shutdown)) break;
        // A live TWS answers a positions request within the time-out.
        if (fetched.error().code() == tws::TwsErrorCode::TimedOut) {
          if (!shutdown->load()) out->lose(fetched.error().text());
          break;
        }
        continue;  // an empty list would wipe the positions shown
      }
      positions = std::move(*fetched);
    }
    if (!out->send(event::Positions{std::move(account), std::move(positions)})) break;
  }
  diag_line("[ibkr] position polling thread exited");
}

}  // namespace

IbkrStreamer::IbkrStreamer(std::shared_ptr<IbkrHandle> handle, tws::OrderUpdates order_updates,
                           tws::PnlSubscription pnl_updates, std::string pnl_account, std::shared_ptr<OrderBook> book,
                           std::shared_ptr<std::atomic<bool>> shutdown, Timings timings)
    : handle_(std::move(handle)),
      order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      pnl_account_(std::move(pnl_account)),
      book_(std::move(book)),
      shutdown_(std::move(shutdown)),
      timings_(timings) {}

Result<AdapterThread> IbkrStreamer::launch(EventSender events) {
  auto out = std::make_shared<StreamOutlet>(std::move(events));
  // Orders sent into a connection that then ended are shown, unconfirmed,
  // rather than lost with it. The client's sends are settled first, so that an
  // order on the wire counts as sent.
  out->set_last_words([book = book_, weak = std::weak_ptr<IbkrHandle>(handle_)] {
    if (auto handle = weak.lock())
      if (auto client = handle->client()) (*client)->settle_sends();
    std::vector<BrokerEvent> last;
    for (auto& account : book->unconfirmed_at_loss())
      last.push_back(event::Orders{account, book->orders_of(account)});
    return last;
  });
  handle_->set_outlet(out);
  auto thread = spawn_adapter_thread([out, updates = std::move(order_updates_), pnl = std::move(pnl_updates_),
                                      account = std::move(pnl_account_), book = book_, handle = handle_,
                                      shutdown = shutdown_, t = timings_]() mutable {
    poll_positions(std::move(out), std::move(updates), std::move(pnl), std::move(account), std::move(book),
                   std::move(handle), std::move(shutdown), t);
  });
  if (!thread) handle_->set_outlet(nullptr);
  return thread;
}

}  // namespace larkspan_core::ibkr
