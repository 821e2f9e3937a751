// A blocking TWS API client over one TCP socket to TWS or IB Gateway.
//
// Thread-safe: one Client is shared (through shared_ptr) by any number of
// threads, which may call every operation at the same time. It owns one reader
// thread that decodes each message and routes it: replies to the request that
// asked (by request id, or by kind for managed accounts, positions and open
// orders), open orders and order statuses also to every order-update queue,
// errors to the request or order they name. Requests that share a reply stream
// (positions, open orders, managed accounts) are serialised, so concurrent
// callers never take each other's rows.
//
// Every wait is bounded: connecting by ClientOptions::connect_timeout, every
// reply by ClientOptions::request_timeout (counted from the last reply of that
// request), except PnlSubscription::next, which waits as long as its caller
// asks. Silence is not health: a TWS that sends nothing is probed, and one
// that does not answer the probe counts as a lost connection. A lost
// connection is sticky: every later request fails with its error.
//
// Releasing the last shared_ptr closes the connection, joins the reader and
// ends every subscription; subscriptions do not keep the client alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ibkr/tws/messages.h"
#include "ibkr/tws/requests.h"
#include "ibkr/tws/socket.h"
#include "ibkr/tws/tws_error.h"

namespace larkspan_core::ibkr::tws {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{20'000};
  // A TWS that has sent nothing for quiet_before_probe is asked the time; when
  // it then sends nothing for probe_reply more, the connection is lost.
  std::chrono::milliseconds quiet_before_probe{5'000};
  std::chrono::milliseconds probe_reply{10'000};
  // How long the host-name lookup of the address may take, and what does it
  // (none: the system's lookup).
  std::chrono::milliseconds name_lookup_timeout{30'000};
  Resolver resolver{};
  // TWS wants at least this long between two symbol searches.
  std::chrono::milliseconds symbol_search_spacing{1'000};
};

// Rows of a request answered by a stream of rows and an end message.
template <class Row>
struct Rows {
  std::vector<Row> rows;
  // Set when the stream stopped before its end message (connection lost, TWS
  // error for the request, a reply that could not be decoded, time-out); the
  // rows are those that arrived before.
  std::optional<TwsError> cut_short;
};

using OrderEvent = std::variant<OpenOrder, OrderStatus>;
// What the order-update queue delivers: the order messages and TWS's notices
// about an order id (a rejection, a cancel, a warning).
using OrderUpdate = std::variant<OpenOrder, OrderStatus, ApiNotice>;
// What a cancel subscription delivers: the order's statuses and TWS's notices about it.
using OrderReply = std::variant<OrderStatus, ApiNotice>;

class Connection;  // the shared inner state
class Channel;

// A waiter registered with the connection's router; releasing it (or moving
// from it) stops the routing. The base of the subscriptions below.
class RouteHandle {
 public:
  ~RouteHandle();
  RouteHandle(RouteHandle&&) noexcept;
  RouteHandle& operator=(RouteHandle&&) noexcept;

 protected:
  RouteHandle(std::shared_ptr<Connection> c, std::shared_ptr<Channel> ch, std::uint64_t token);
  void unroute();

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Channel> channel_;
  std::uint64_t token_ = 0;
};

// Every open-order and order-status message of the connection from the moment
// it was opened, and every notice about an order id, in arrival order. Unread
// messages wait in the queue.
class OrderUpdates : public RouteHandle {
 public:
  // Never blocks: the next update, nullopt when none is waiting, or, once
  // everything queued is read, the error that ended the connection. A message
  // that could not be decoded is skipped.
  TwsResult<std::optional<OrderUpdate>> try_next();

 private:
  friend class Client;
  using RouteHandle::RouteHandle;
};

// Profit-and-loss updates of one account. Releasing it cancels the request at TWS.
class PnlSubscription : public RouteHandle {
 public:
  ~PnlSubscription();
  PnlSubscription(PnlSubscription&&) noexcept = default;
  PnlSubscription& operator=(PnlSubscription&& o) noexcept;

  // The next update; without a time-out waits until one comes or the
  // subscription ends (connection lost, client released, TWS error for it).
  TwsResult<PnlUpdate> next(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  std::int32_t request_id() const { return req_id_; }

 private:
  friend class Client;
  PnlSubscription(std::shared_ptr<Connection> c, std::shared_ptr<Channel> ch, std::uint64_t token,
                  std::int32_t req_id);
  void cancel();
  std::int32_t req_id_ = 0;
  bool refused_ = false;  // TWS ended the request with an error: nothing left to cancel
};

// The order statuses and notices TWS sends for one order id, after a cancel.
class OrderReplies : public RouteHandle {
 public:
  // The next reply within `timeout`; a TimedOut error when none comes, the
  // connection's error once it is gone.
  TwsResult<OrderReply> next(std::chrono::milliseconds timeout);

 private:
  friend class Client;
  using RouteHandle::RouteHandle;
};

class Client {
 public:
  // Connects to "host:port", performs the handshake offering server versions
  // 100 to 200, starts the API session with `client_id` and waits for TWS's
  // next valid order id and managed accounts.
  static TwsResult<std::shared_ptr<Client>> connect(std::string_view address, std::int32_t client_id,
                                                    ClientOptions options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  // The error that ended the connection (TWS closed or reset it, a corrupt
  // stream, a failed send); none while it is open.
  std::optional<TwsError> lost() const;

  // Asks for the managed accounts and answers the codes of the first reply.
  TwsResult<std::vector<std::string>> managed_accounts();

  // All positions of the login until the end message; the subscription is cancelled afterwards.
  TwsResult<Rows<PositionRow>> positions();

  // The account summary of `group` for the comma-joined `tags`, until the end
  // message; cancelled afterwards.
  TwsResult<Rows<AccountSummaryRow>> account_summary(std::string_view group, std::string_view tags);

  // Every open order of the login: open-order and order-status rows in arrival order.
  TwsResult<Rows<OrderEvent>> all_open_orders();

  // A queue of every order message from now on. Sends nothing.
  OrderUpdates order_updates();

  // Opens the profit-and-loss updates of `account` (server version 127 and up).
  TwsResult<PnlSubscription> pnl(std::string_view account, std::string_view model_code = "");

  // A fresh order id from the connection's counter (seeded by TWS's next valid id).
  TwsResult<std::int32_t> next_order_id();

  // Takes the next order id and sends the order with it, as one step, so that
  // orders placed from several threads reach TWS with increasing ids (TWS
  // refuses an id below one it has seen). `on_id`, when given, gets the id
  // just before the order goes out, so that a caller knows the order before
  // TWS's first word about it. Answers the id; TWS's answer comes through the
  // order-update queues. `on_sent`, when given, gets the id once the order
  // has been written to the socket, before any other request can be.
  TwsResult<std::int32_t> place_order(const StockOrder& order,
                                      const std::function<void(std::int32_t)>& on_id = {},
                                      const std::function<void(std::int32_t)>& on_sent = {});

  // Waits until no request is being written: an order that went out has had
  // its on_sent call by then.
  void settle_sends();

  // Sends the cancel (layout by server version) and answers the replies for that order id.
  TwsResult<OrderReplies> cancel_order(std::int32_t order_id);

  // The hits of TWS's symbol search (server version 108 and up). A search sent
  // within symbol_search_spacing of the previous one waits until that has
  // passed, behind the searches that came before it; a search whose turn does
  // not come within the request time-out ends with a TimedOut error without
  // going out, and a lost connection ends every waiting search at once.
  TwsResult<std::vector<SymbolSample>> matching_symbols(std::string_view pattern);

  // The details of the stock contract `symbol`, SMART, USD. A TWS error for the
  // request (200: no such contract) is an ApiError with that code.
  TwsResult<std::vector<ContractDetails>> contract_details(std::string_view symbol);

 private:
  explicit Client(std::shared_ptr<Connection> c);
  std::shared_ptr<Connection> conn_;
};

}  // namespace larkspan_core::ibkr::tws
