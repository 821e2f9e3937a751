/*
 * Turns calls into TWS messages and reads the answers back through routes on one shared
 * Connection. A request opens its route before it sends, so that a quick answer has a channel to
 * land in. One-shot queries then read that channel until an end message, an error or a time-out,
 * and a guard drops the route; subscriptions hand the route to a handle that drops it when
 * released. Queries answered by kind rather than by request id pass a gate first. Connecting does
 * the version exchange on the bare socket, and after that the Connection's reader takes over.
 */
#include "ibkr/tws/client.h"

#include <charconv>
#include <functional>

#include "ibkr/tws/connection.h"
#include "ibkr/tws/wire.h"
#include "strfmt.h"

namespace larkspan_core::ibkr::tws {

namespace {

// Removes a route when the waiting operation ends, however it ends.
class RouteGuard {
 public:
  RouteGuard(Connection& c, std::uint64_t token) : c_(c), token_(token) {}
  ~RouteGuard() { c_.remove_route(token_); }
  // A copy would remove the same route a second time.
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

 private:
  Connection& c_;
  std::uint64_t token_;
};

TwsError no_reply(const Connection& c, std::string_view what) {
  return TwsError(TwsErrorCode::TimedOut, strfmt("TWS sent no reply to the {} request within {} ms", what,
                                                 c.options.request_timeout.count()));
}

// Carries the same code as no_reply, so a caller that acts on TimedOut treats a gate that stayed
// taken like a TWS that stayed silent.
TwsError busy(const Connection& c, std::string_view what) {
  return TwsError(TwsErrorCode::TimedOut,
                  strfmt("an earlier {} request was still waiting for TWS after {} ms", what,
                         c.options.request_timeout.count()));
}

// Holds a place in a gate for one request.
class GatePass {
 public:
  explicit GatePass(Gate& g, std::chrono::milliseconds timeout) : g_(g), in_(g.enter(timeout)) {}
  ~GatePass() {
    // A pass that timed out at the gate holds no place, so it must not give one back.
    if (in_) g_.leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  bool in() const { return in_; }

 private:
  Gate& g_;
  bool in_;
};

// Reads a request's replies until `take` says the request is done. `take`
// answers true at the end message. A TWS error for the request ends it.
template <class Row>
Rows<Row> collect(Connection& c, Channel& ch, std::string_view what,
                  const std::function<bool(Incoming&, std::vector<Row>&)>& take) {
  Rows<Row> out;
  for (;;) {
    // The deadline starts anew for each message, so it bounds the silence between two replies and
    // not the whole list: with 20,000 ms, rows that come 15,000 ms apart are still collected to
    // the end.
    auto item = ch.pop(Clock::now() + c.options.request_timeout);
    if (!item) {
      // Rows read before the break stay in the answer; cut_short is what tells a partial list from
      // a whole one.
      out.cut_short = no_reply(c, what);
      break;
    }
    if (!*item) {
      out.cut_short = item->error();
      break;
    }
    if (auto* notice = std::get_if<ApiNotice>(&**item)) {
      out.cut_short = TwsError::api(notice->code, notice->text);
      break;
    }
    // A message that is neither a row nor the end leaves `take` answering false, so it is passed
    // over and the wait goes on.
    if (take(**item, out.rows)) break;
  }
  return out;
}

std::string_view after_handshake_step(TwsErrorCode code) {
  return code == TwsErrorCode::TimedOut ? "" : " during the handshake";
}

// Reads frames until TWS's answer to the hello: the first frame of exactly two
// fields (server version, connection time). Frames before it are skipped.
TwsResult<int> read_server_version(int fd, std::string& buffer, Clock::time_point deadline,
                                   std::chrono::milliseconds limit) {
  for (;;) {
    // Decoding comes before reading, because one read may have brought several frames; the socket
    // is read only when the buffer holds no complete one.
    FrameResult f = decode_frame(buffer);
    if (f.status == FrameStatus::Corrupt)
      return tws_fail(TwsErrorCode::HandshakeFailed,
                      "TWS answered the handshake with a corrupt frame: " + f.error);
    if (f.status == FrameStatus::Complete) {
      // Copied out before the erase changes the buffer it was decoded from. Bytes after this frame
      // stay in the buffer for the next round or for the caller.
      std::string payload(f.payload);
      buffer.erase(0, f.consumed);
      auto fields = split_fields(payload);
      if (!fields || fields->size() != 2) continue;
      std::string_view text = (*fields)[0];
      int sv = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), sv);
      // The whole field must be a number: "12" passes, while "12x" stops the parse at the x and is
      // refused, as is a number too large for an int.
      if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
        return tws_fail(TwsErrorCode::HandshakeFailed, "TWS answered the handshake without a server version");
      // Tested ahead of the range check, so that a redirect gets a message of its own. The second
      // field, quoted in it, is cut to 80 characters as its length is up to the peer.
      if (sv < 0)
        return tws_fail(TwsErrorCode::HandshakeFailed,
                        strfmt("TWS asked to reconnect to {}; redirects are not followed",
                               std::string((*fields)[1]).substr(0, 80)));
      if (sv < kMinServerVersion || sv > kMaxServerVersion)
        return tws_fail(TwsErrorCode::HandshakeFailed,
                        strfmt("TWS answered server version {}, outside the offered {} to {}", sv,
                               kMinServerVersion, kMaxServerVersion));
      return sv;
    }
    // The deadline is a fixed point in time, so skipped frames do not extend it; `limit` serves
    // the error text alone.
    auto got = read_some(fd, buffer, deadline);
    if (!got) {
      const TwsError& e = got.error();
      // Given the code that a timed-out TCP connect has, so that callers see one kind of connect
      // time-out.
      if (e.code() == TwsErrorCode::TimedOut)
        return tws_fail(TwsErrorCode::ConnectTimedOut,
                        strfmt("TWS did not answer the handshake within {} ms", limit.count()));
      return tws_fail(TwsError(e.code(), e.text() + std::string(after_handshake_step(e.code()))));
    }
  }
}

}  // namespace

// ---- Client

Client::Client(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

// Subscriptions share the Connection and may outlive the client, so it is closed here explicitly
// rather than left to the last owner.
Client::~Client() { conn_->close(TwsError(TwsErrorCode::Closed, "the TWS client was released")); }

int Client::server_version() const { return conn_->server_version; }

std::optional<TwsError> Client::lost() const { return conn_->lost(); }

// The order of steps matters: the server version must be known before the Connection is built,
// since later messages are encoded for it, and a Client exists only once TWS has completed the
// start-up.
TwsResult<std::shared_ptr<Client>> Client::connect(std::string_view address, std::int32_t client_id,
                                                   ClientOptions options) {
  auto where = parse_address(address);
  if (!where) return tws_fail(where.error());
  auto addresses = resolve(*where, options.name_lookup_timeout, options.resolver);
  if (!addresses)
    return tws_fail(
        TwsError(addresses.error().code(), strfmt("cannot connect to {}: {}", address, addresses.error().text())));
  // The lookup has a deadline of its own; connecting and the start-up exchange begin after it.
  const auto deadline = Clock::now() + options.connect_timeout;
  auto sock = connect_tcp(*addresses, deadline);
  if (!sock) {
    const TwsError& e = sock.error();
    if (e.code() == TwsErrorCode::ConnectTimedOut)
      return tws_fail(e.code(), strfmt("timed out connecting to {} after {} ms", address,
                                       options.connect_timeout.count()));
    return tws_fail(TwsError(e.code(), strfmt("cannot connect to {}: {}", address, e.text())));
  }
  // Set before the first write, so that the hello is covered too.
  set_send_timeout(sock->fd(), options.request_timeout);

  if (auto sent = send_all(sock->fd(), connect_hello()); !sent)
    return tws_fail(TwsError(sent.error().code(), sent.error().text() + " during the handshake"));
  std::string buffer;
  auto sv = read_server_version(sock->fd(), buffer, deadline, options.connect_timeout);
  if (!sv) return tws_fail(sv.error());

  // The buffer goes along because it may already hold bytes that followed the version frame;
  // dropping them would lose the start of the next message.
  auto conn = std::make_shared<Connection>(std::move(*sock), *sv, options, std::move(buffer));
  // Started before the start message goes out, so that the socket is being read when TWS answers.
  conn->start_reader();
  auto started = conn->send(encode_start_api(client_id));
  // One deadline covers connecting, the version exchange and this wait: of 10,000 ms, 4,000 spent
  // on the first two leave 6,000 here.
  if (started) started = conn->wait_started(deadline);
  if (!started) {
    // The reader is running by now, so a failed start closes the Connection; the failures above
    // had only a socket to let go.
    conn->close(TwsError(TwsErrorCode::Closed, "the TWS client is closed"));
    return tws_fail(started.error());
  }
  return std::shared_ptr<Client>(new Client(std::move(conn)));
}

TwsResult<std::vector<std::string>> Client::managed_accounts() {
  Connection& c = *conn_;
  // The request carries no id and its answer is routed by kind, so callers take turns at the gate,
  // each waiting at most request_timeout for its place.
  GatePass pass(c.accounts_gate, c.options.request_timeout);
  if (!pass.in()) return tws_fail(busy(c, "managed accounts"));
  auto [token, ch] = c.add_route(RouteKind::ManagedAccounts);
  // Declared after the gate pass and so destroyed before it: the route is gone by the time the
  // next caller gets in.
  RouteGuard guard(c, token);
  if (auto sent = c.send(encode_req_managed_accounts()); !sent) return tws_fail(sent.error());
  for (;;) {
    auto item = ch->pop(Clock::now() + c.options.request_timeout);
    if (!item) return tws_fail(no_reply(c, "managed accounts"));
    if (!*item) return tws_fail(item->error());
    if (auto* m = std::get_if<ManagedAccounts>(&**item)) return std::move(m->accounts);
  }
}

TwsResult<Rows<PositionRow>> Client::positions() {
  Connection& c = *conn_;
  GatePass pass(c.positions_gate, c.options.request_timeout);
  if (!pass.in()) return tws_fail(busy(c, "positions"));
  Rows<PositionRow> out;
  {
    auto [token, ch] = c.add_route(RouteKind::Positions);
    // Lives in the inner block, so that the route is removed before the cancel goes out and late
    // updates no longer reach this channel.
    RouteGuard guard(c, token);
    if (auto sent = c.send(encode_req_positions()); !sent) return tws_fail(sent.error());
    // A row answers false and reading goes on; the end message adds nothing and answers true.
    out = collect<PositionRow>(c, *ch, "positions", [](Incoming& m, std::vector<PositionRow>& rows) {
      if (auto* row = std::get_if<PositionRow>(&m)) rows.push_back(std::move(*row));
      return std::holds_alternative<PositionEnd>(m);
    });
  }
  // The stream would go on with updates; a lost connection has nothing to cancel.
  (void)c.send(encode_cancel_positions());
  // The gate is held until this return, so the next positions request cannot go out ahead of the
  // cancel, which names no request. A list cut short is returned as a success too: callers must
  // look at cut_short before they take it as whole.
  return out;
}

TwsResult<Rows<AccountSummaryRow>> Client::account_summary(std::string_view group, std::string_view tags) {
  Connection& c = *conn_;
  GatePass pass(c.summary_gate, c.options.request_timeout);
  if (!pass.in()) return tws_fail(busy(c, "account summary"));
  std::int32_t id = c.new_request_id();
  auto payload = encode_req_account_summary(id, group, tags);
  // Encoding may fail, so it is done before a route is opened, when there is nothing yet to undo.
  if (!payload) return tws_fail(payload.error());
  Rows<AccountSummaryRow> out;
  {
    auto [token, ch] = c.add_route(RouteKind::Request, id);
    RouteGuard guard(c, token);
    if (auto sent = c.send(*payload); !sent) return tws_fail(sent.error());
    out = collect<AccountSummaryRow>(c, *ch, "account summary",
                                     [](Incoming& m, std::vector<AccountSummaryRow>& rows) {
                                       if (auto* row = std::get_if<AccountSummaryRow>(&m))
                                         rows.push_back(std::move(*row));
                                       return std::holds_alternative<AccountSummaryEnd>(m);
                                     });
  }
  (void)c.send(encode_cancel_account_summary(id));
  // As with positions, the route is closed first, the cancel goes out under the gate, and partial
  // rows come back with cut_short set.
  return out;
}

TwsResult<Rows<OrderEvent>> Client::all_open_orders() {
  Connection& c = *conn_;
  GatePass pass(c.open_orders_gate, c.options.request_timeout);
  if (!pass.in()) return tws_fail(busy(c, "open orders"));
  auto [token, ch] = c.add_route(RouteKind::OpenOrders);
  RouteGuard guard(c, token);
  if (auto sent = c.send(encode_req_all_open_orders()); !sent) return tws_fail(sent.error());
  // Rows and statuses go into one list in the order they arrive, so a status can be read against
  // the order row around it. No cancel follows, unlike positions.
  return collect<OrderEvent>(c, *ch, "open orders", [](Incoming& m, std::vector<OrderEvent>& rows) {
    if (auto* o = std::get_if<OpenOrder>(&m))
      rows.emplace_back(std::move(*o));
    else if (auto* s = std::get_if<OrderStatus>(&m))
      rows.emplace_back(std::move(*s));
    return std::holds_alternative<OpenOrderEnd>(m);
  });
}

// Sends nothing to TWS: it only opens a route for order messages, which the returned handle owns
// and removes when it is released.
OrderUpdates Client::order_updates() {
  auto [token, ch] = conn_->add_route(RouteKind::OrderUpdates);
  return OrderUpdates(conn_, ch, token);
}

TwsResult<PnlSubscription> Client::pnl(std::string_view account, std::string_view model_code) {
  Connection& c = *conn_;
  std::int32_t id = c.new_request_id();
  auto payload = encode_req_pnl(c.server_version, id, account, model_code);
  if (!payload) return tws_fail(payload.error());
  auto [token, ch] = c.add_route(RouteKind::Request, id);
  if (auto sent = c.send(*payload); !sent) {
    // No guard is used here, since the route must outlive this call when it succeeds; a failed
    // send therefore removes it by hand.
    c.remove_route(token);
    return tws_fail(sent.error());
  }
  return PnlSubscription(conn_, ch, token, id);
}

TwsResult<std::int32_t> Client::next_order_id() { return conn_->new_order_id(); }

TwsResult<std::int32_t> Client::place_order(const StockOrder& order,
                                            const std::function<void(std::int32_t)>& on_id,
                                            const std::function<void(std::int32_t)>& on_sent) {
  int sv = conn_->server_version;
  // Refuse a bad order before it takes an id.
  if (auto check = encode_place_order(sv, 0, order); !check) return tws_fail(check.error());
  return conn_->send_with_order_id(
      [&](std::int32_t id) {
        auto payload = encode_place_order(sv, id, order);
        // Runs after the encoding has succeeded and before the payload is handed back to be sent,
        // so the caller can record the order before TWS could say anything about it.
        if (payload && on_id) on_id(id);
        return payload;
      },
      on_sent);
}

void Client::settle_sends() { conn_->settle_sends(); }

TwsResult<OrderReplies> Client::cancel_order(std::int32_t order_id) {
  Connection& c = *conn_;
  // Listens under the order's own id rather than a new request id. Success means only that the
  // cancel was sent; what became of the order is learned from the replies.
  auto [token, ch] = c.add_route(RouteKind::Order, order_id);
  if (auto sent = c.send(encode_cancel_order(c.server_version, order_id)); !sent) {
    c.remove_route(token);
    return tws_fail(sent.error());
  }
  return OrderReplies(conn_, ch, token);
}

TwsResult<std::vector<SymbolSample>> Client::matching_symbols(std::string_view pattern) {
  Connection& c = *conn_;
  std::int32_t id = c.new_request_id();
  auto payload = encode_req_matching_symbols(c.server_version, id, pattern);
  if (!payload) return tws_fail(payload.error());
  auto [token, ch] = c.add_route(RouteKind::Request, id);
  RouteGuard guard(c, token);
  const TwsError late(TwsErrorCode::TimedOut,
                      strfmt("the symbol search could not go out within {} ms: searches go out {} ms apart",
                             c.options.request_timeout.count(), c.options.symbol_search_spacing.count()));
  // Waiting for a turn and waiting for the answer have a request_timeout each: at 20,000 ms, a
  // search may take about 40,000 in all.
  if (auto sent = c.symbol_searches.run([&] { return c.send(*payload); }, Clock::now() + c.options.request_timeout,
                                        late);
      !sent)
    return tws_fail(sent.error());
  auto out = collect<SymbolSample>(c, *ch, "symbol search", [](Incoming& m, std::vector<SymbolSample>& rows) {
    auto* s = std::get_if<SymbolSamples>(&m);
    // The whole answer comes in one message, so there is no end message to wait for; an empty
    // sample list also completes the search.
    if (!s) return false;
    rows = std::move(s->samples);
    return true;
  });
  if (out.cut_short) return tws_fail(*out.cut_short);
  // A member is not moved implicitly on return, so without the move the rows would be copied.
  return std::move(out.rows);
}

TwsResult<std::vector<ContractDetails>> Client::contract_details(std::string_view symbol) {
  Connection& c = *conn_;
  std::int32_t id = c.new_request_id();
  auto payload = encode_req_contract_details(c.server_version, id, symbol);
  if (!payload) return tws_fail(payload.error());
  auto [token, ch] = c.add_route(RouteKind::Request, id);
  RouteGuard guard(c, token);
  if (auto sent = c.send(*payload); !sent) return tws_fail(sent.error());
  auto out = collect<ContractDetails>(c, *ch, "contract details",
                                      [](Incoming& m, std::vector<ContractDetails>& rows) {
                                        if (auto* d = std::get_if<ContractDetails>(&m))
                                          rows.push_back(std::move(*d));
                                        return std::holds_alternative<ContractDetailsEnd>(m);
                                      });
  // A partial list is turned into an error here, whereas positions, the account summary and open
  // orders hand back the rows they have.
  if (out.cut_short) return tws_fail(*out.cut_short);
  return std::move(out.rows);
}

// ---- Subscriptions

RouteHandle::RouteHandle(std::shared_ptr<Connection> c, std::shared_ptr<Channel> ch, std::uint64_t token)
    : conn_(std::move(c)), channel_(std::move(ch)), token_(token) {}

RouteHandle::~RouteHandle() { unroute(); }

// The source is left without a connection, so its destructor removes nothing, although it still
// holds the same token.
RouteHandle::RouteHandle(RouteHandle&& o) noexcept
    : conn_(std::move(o.conn_)), channel_(std::move(o.channel_)), token_(o.token_) {}

RouteHandle& RouteHandle::operator=(RouteHandle&& o) noexcept {
  // Without this test, assigning a handle to itself would remove the very route it is meant to
  // keep.
  if (this != &o) {
    unroute();
    conn_ = std::move(o.conn_);
    channel_ = std::move(o.channel_);
    token_ = o.token_;
  }
  return *this;
}

void RouteHandle::unroute() {
  // An empty conn_ marks a released or moved-from handle, which makes a second call harmless.
  if (conn_) conn_->remove_route(token_);
  conn_.reset();
  channel_.reset();
}

TwsResult<std::optional<OrderUpdate>> OrderUpdates::try_next() {
  if (!channel_) return tws_fail(TwsErrorCode::Closed, "the order updates were released");
  for (;;) {
    auto item = channel_->try_pop();
    // Three answers are told apart: an empty optional means nothing is waiting now, a filled one
    // is an update, and an error means the stream is over.
    if (!item) return std::optional<OrderUpdate>();
    if (!*item) {
      // An error in the channel may concern a single message or the whole connection. It ends the
      // stream only when it equals the reason the connection was lost.
      if (auto end = conn_->lost(); end && item->error() == *end) return tws_fail(*end);
      continue;  // a message that could not be decoded
    }
    if (auto* o = std::get_if<OpenOrder>(&**item)) return std::optional<OrderUpdate>(std::move(*o));
    if (auto* s = std::get_if<OrderStatus>(&**item)) return std::optional<OrderUpdate>(std::move(*s));
    if (auto* n = std::get_if<ApiNotice>(&**item)) return std::optional<OrderUpdate>(std::move(*n));
  }
}

PnlSubscription::PnlSubscription(std::shared_ptr<Connection> c, std::shared_ptr<Channel> ch,
                                 std::uint64_t token, std::int32_t req_id)
    : RouteHandle(std::move(c), std::move(ch), token), req_id_(req_id) {}

void PnlSubscription::cancel() {
  if (!conn_) return;
  // The connection is kept, not reset, so the base's unroute later removes this token again;
  // remove_route must accept one that is already gone.
  conn_->remove_route(token_);
  // No cancel is sent for a request TWS has itself ended, nor into a lost connection.
  if (!refused_ && !conn_->lost()) (void)conn_->send(encode_cancel_pnl(req_id_));
}

// Cancels here because the base destructor, which runs next, lets go of the connection the message
// needs.
PnlSubscription::~PnlSubscription() { cancel(); }

PnlSubscription& PnlSubscription::operator=(PnlSubscription&& o) noexcept {
  if (this != &o) {
    // Must come before the base assignment, while conn_, token_ and req_id_ still describe the old
    // subscription.
    cancel();
    RouteHandle::operator=(std::move(o));
    // The base assignment moved only the base part of `o`, so its own fields can still be read.
    req_id_ = o.req_id_;
    refused_ = o.refused_;
  }
  return *this;
}

TwsResult<PnlUpdate> PnlSubscription::next(std::optional<std::chrono::milliseconds> timeout) {
  if (!channel_) return tws_fail(TwsErrorCode::Closed, "the profit-and-loss subscription was released");
  for (;;) {
    std::optional<Clock::time_point> deadline;
    // Set anew on each pass; without a timeout the channel is read with no deadline.
    if (timeout) deadline = Clock::now() + *timeout;
    auto item = channel_->pop(deadline);
    if (!item)
      return tws_fail(TwsErrorCode::TimedOut,
                      strfmt("no profit-and-loss update within {} ms", timeout ? timeout->count() : 0));
    if (!*item) return tws_fail(item->error());
    if (auto* p = std::get_if<PnlUpdate>(&**item)) return *p;
    if (auto* n = std::get_if<ApiNotice>(&**item)) {
      // TWS refused or ended the request: the subscription is over.
      TwsError e = TwsError::api(n->code, n->text);
      channel_->end(e);
      // Remembered so that cancel() does not ask TWS to stop a request that is already over.
      refused_ = true;
      return tws_fail(e);
    }
  }
}

TwsResult<OrderReply> OrderReplies::next(std::chrono::milliseconds timeout) {
  if (!channel_) return tws_fail(TwsErrorCode::Closed, "the order replies were released");
  for (;;) {
    // The timeout applies to each wait, not to the order's whole exchange, so a caller with an
    // overall limit must pass what is left of it.
    auto item = channel_->pop(Clock::now() + timeout);
    if (!item)
      return tws_fail(TwsErrorCode::TimedOut, strfmt("no reply for the order within {} ms", timeout.count()));
    if (!*item) return tws_fail(item->error());
    // Statuses and notices come back one at a time as they arrive; whether one settles the cancel
    // is for the caller to judge.
    if (auto* s = std::get_if<OrderStatus>(&**item)) return OrderReply(std::move(*s));
    if (auto* n = std::get_if<ApiNotice>(&**item)) return OrderReply(std::move(*n));
  }
}

}  // namespace larkspan_core::ibkr::tws
