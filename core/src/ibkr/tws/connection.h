// The client's inner state, shared by the Client and its subscriptions: the
// socket, the reader thread that decodes and routes every message, the routes
// (who waits for which replies) and the id counters. Internal to the client.
// Thread-safe; the reader thread is joined by close(), which ~Client calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ibkr/tws/client.h"
#include "ibkr/tws/messages.h"
#include "ibkr/tws/socket.h"
#include "ibkr/tws/tws_error.h"

namespace larkspan_core::ibkr::tws {

// One reply (or the failure to decode one) routed to a waiter.
using Item = TwsResult<Incoming>;

// A queue of items for one waiter. Once ended, it still hands out what it
// holds, then the error that ended it.
class Channel {
 public:
  void push(Item item);
  void end(const TwsError& why);
  // Waits until the deadline (none: without limit); nullopt when it passed.
  std::optional<Item> pop(std::optional<Clock::time_point> deadline);
  std::optional<Item> try_pop();

 private:
  std::optional<Item> take_locked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;       // guarded by mu_
  std::optional<TwsError> end_;  // guarded by mu_
};

// Lets at most `capacity` callers in at a time; the others wait, for a bounded time.
class Gate {
 public:
  explicit Gate(int capacity) : free_(capacity) {}
  // False when no place came free within `timeout`.
  bool enter(std::chrono::milliseconds timeout);
  void leave();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // guarded by mu_
};

// Spaces calls by at least `spacing`, measured from the end of one to the
// start of the next, in the order the callers came. A caller waits for its
// turn without holding a lock, and its wait ends early when the pacer is
// stopped (the connection is gone) or at the caller's own deadline.
class Pacer {
 public:
  explicit Pacer(std::chrono::milliseconds spacing) : spacing_(spacing) {}
  // Runs `call` at the caller's turn and answers its result; without running
  // it answers `late` when the turn has not come by `deadline`, and the stop's
  // error once stopped.
  TwsResult<void> run(const std::function<TwsResult<void>()>& call, Clock::time_point deadline,
                      const TwsError& late);
  // Ends every wait, and every later call, with `why`.
  void stop(const TwsError& why);

 private:
  const std::chrono::milliseconds spacing_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> waiting_;  // guarded by mu_: the callers' tickets, the next turn's in front
  std::uint64_t next_ticket_ = 0;      // guarded by mu_
  Clock::time_point next_{};           // guarded by mu_: the earliest start of the next call
  std::optional<TwsError> stopped_;    // guarded by mu_
};

enum class RouteKind {
  Request,          // by request id
  Order,            // order statuses and notices of one order id
  OrderUpdates,     // every open order and order status
  Positions,        // the one positions stream
  OpenOrders,       // the one open-orders stream
  ManagedAccounts,  // managed-accounts replies
};

class Connection {
 public:
  Connection(Socket socket, int server_version, ClientOptions options, std::string pending_bytes);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start_reader();
  // Waits for TWS's next valid id and managed accounts after start-API.
  TwsResult<void> wait_started(Clock::time_point deadline);

  // Frames and sends one payload; a failure ends the connection.
  TwsResult<void> send(std::string_view payload);
  // Takes the next order id and sends the payload built for it in one step,
  // so order ids reach TWS in increasing order whatever the callers' timing.
  // `sent` runs once the payload is written, still in that one step.
  TwsResult<std::int32_t> send_with_order_id(const std::function<TwsResult<std::string>(std::int32_t)>& build,
                                             const std::function<void(std::int32_t)>& sent = {});
  // Returns once no payload is being written.
  void settle_sends();

  // A new route; when the connection is already gone, its channel is ended.
  std::pair<std::uint64_t, std::shared_ptr<Channel>> add_route(RouteKind kind, std::int32_t id = 0);
  void remove_route(std::uint64_t token);

  std::int32_t new_request_id();
  TwsResult<std::int32_t> new_order_id();
  std::optional<TwsError> lost() const;

  // Ends the connection (idempotent): shuts the socket, joins the reader,
  // ends every channel with `why`.
  void close(const TwsError& why);

  const int server_version;
  const ClientOptions options;
  // Requests that share one reply stream go one at a time.
  Gate positions_gate{1};
  Gate open_orders_gate{1};
  Gate accounts_gate{1};
  // TWS allows two account-summary subscriptions at a time.
  Gate summary_gate{2};
  Pacer symbol_searches{options.symbol_search_spacing};

 private:
  void reader_loop();
  void dispatch(std::string_view payload);
  void route(RouteKind kind, std::optional<std::int32_t> id, const Item& item);
  void fail(const TwsError& why);
  void raise_order_id(std::int32_t id);

  Socket socket_;
  std::string buffer_;   // reader thread only
  std::mutex write_mu_;  // one frame on the wire at a time

  mutable std::mutex mu_;
  std::condition_variable started_cv_;
  struct Route {
    RouteKind kind;
    std::int32_t id;
    std::shared_ptr<Channel> channel;
  };
  std::map<std::uint64_t, Route> routes_;  // guarded by mu_
  std::uint64_t next_token_ = 1;           // guarded by mu_
  std::optional<TwsError> lost_;           // guarded by mu_
  bool have_next_id_ = false;              // guarded by mu_
  bool have_accounts_ = false;             // guarded by mu_
  std::optional<ApiNotice> last_notice_;   // guarded by mu_: the last connection error TWS sent

  std::atomic<std::int64_t> next_order_id_{0};
  std::atomic<std::int64_t> request_count_{0};
  std::atomic<bool> closing_{false};
  std::mutex close_mu_;
  std::thread reader_;  // last: joined before the members it uses go
};

}  // namespace larkspan_core::ibkr::tws
