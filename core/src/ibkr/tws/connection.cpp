/*
 * Moves messages between one TWS socket and the threads waiting for replies. Callers register a
 * route, which gives them a channel, and write a request; the reader thread cuts the incoming
 * bytes into frames, decodes each and pushes it to the channels whose kind and id match. The
 * routes, the start-up flags and the loss error share mu_, while write_mu_ orders the writes. The
 * first error passed to fail is kept and ends the start-up wait, the waiting symbol searches and
 * every open channel. The reader must be started before wait_started can succeed, since only
 * dispatch sets the flags it waits for.
 */
#include "ibkr/tws/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <type_traits>
#include <variant>

#include "error.h"
#include "ibkr/tws/decode.h"
#include "ibkr/tws/requests.h"
#include "ibkr/tws/wire.h"
#include "strfmt.h"

namespace larkspan_core::ibkr::tws {

namespace {

LARKSPAN_DEFINE_DEBUG_SWITCH()

// Request ids live far above the order ids TWS hands out, because TWS's error
// message names either with the same field.
constexpr std::int64_t kFirstRequestId = 1'000'000'000;
// The highest request id is 1,999,999,999, which still fits an int32. After a billion requests the
// ids start again at 1,000,000,000.
constexpr std::int64_t kRequestIdSpan = 1'000'000'000;

}  // namespace

// ---- Gate

bool Gate::enter(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is checked under the lock, so a slot freed before the wait began is seen at
  // once. On false no slot was taken, so the caller must not call leave.
  if (!cv_.wait_for(lock, timeout, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Gate::leave() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

// ---- Pacer

TwsResult<void> Pacer::run(const std::function<TwsResult<void>()>& call, Clock::time_point deadline,
                           const TwsError& late) {
  std::unique_lock lock(mu_);
  // Tickets give first-come order: only the caller whose ticket is at the front may go out,
  // whichever thread wakes first.
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  for (;;) {
    std::optional<TwsError> ended = stopped_;
    const auto now = Clock::now();
    const bool first = waiting_.front() == ticket;
    // Tested before the deadline, so a caller whose turn has come still goes out when its deadline
    // passes at the same moment.
    if (!ended && first && now >= next_) break;
    if (!ended && now >= deadline) ended = late;
    if (ended) {
      // The ticket may stand anywhere in the queue. Left behind, it would reach the front and
      // block every later caller.
      std::erase(waiting_, ticket);
      cv_.notify_all();  // the next caller may be first now
      return tws_fail(*ended);
    }
    // Only the front caller has a start time to wake for; the others wait for a notify or their
    // own deadline. With 1,000 ms spacing after a call that ended at 0, the front caller wakes at
    // 1,000, or at 800 with a deadline of 800, and then ends with `late`.
    cv_.wait_until(lock, first ? std::min(next_, deadline) : deadline);
  }
  lock.unlock();
  // Runs without the lock, so that stop and new callers are not held up by a slow call.
  auto result = call();  // the others wait behind this caller's ticket
  lock.lock();
  // The spacing counts from the end of the call, and a failed call is spaced like a successful
  // one.
  next_ = Clock::now() + spacing_;
  std::erase(waiting_, ticket);
  cv_.notify_all();
  return result;
}

void Pacer::stop(const TwsError& why) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) stopped_ = why;
  }
  cv_.notify_all();
}

// ---- Channel

void Channel::push(Item item) {
  {
    std::lock_guard lock(mu_);
    // Nothing is queued behind the end, so the error is the last thing a reader of this channel
    // sees.
    if (end_) return;
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void Channel::end(const TwsError& why) {
  {
    std::lock_guard lock(mu_);
    if (end_) return;
    end_ = why;
  }
  cv_.notify_all();
}

std::optional<Item> Channel::take_locked() {
  // Queued items come before the end error, so rows that arrived ahead of a loss are still
  // delivered. The error is not used up: each later take answers it again.
  if (!items_.empty()) {
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  if (end_) return Item(std::unexpected(*end_));
  return std::nullopt;
}

std::optional<Item> Channel::pop(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !items_.empty() || end_.has_value(); };
  if (deadline) {
    // An empty answer means the time-out passed; without a deadline pop answers only with an item
    // or the end error.
    if (!cv_.wait_until(lock, *deadline, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  return take_locked();
}

std::optional<Item> Channel::try_pop() {
  std::lock_guard lock(mu_);
  return take_locked();
}

// ---- Connection

Connection::Connection(Socket socket, int sv, ClientOptions opts, std::string pending)
    : server_version(sv), options(opts), socket_(std::move(socket)), buffer_(std::move(pending)) {}

Connection::~Connection() { close(TwsError(TwsErrorCode::Closed, "the TWS client is closed")); }

void Connection::start_reader() {
  reader_ = std::thread([this] { reader_loop(); });
}

TwsResult<void> Connection::wait_started(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate also holds on a loss, so a connection that dies during start-up ends the wait at
  // once. That is why lost_ is looked at before `done`.
  bool done =
      started_cv_.wait_until(lock, deadline, [&] { return (have_next_id_ && have_accounts_) || lost_; });
  if (lost_) {
    TwsError e = *lost_;
    // TWS may say why it refuses a session and then just close the socket, so the last notice is
    // added to a plain close or reset. Other errors already carry their own cause.
    if (last_notice_ && (e.code() == TwsErrorCode::ClosedByPeer || e.code() == TwsErrorCode::ConnectionReset))
      return tws_fail(TwsError(e.code(),
                               strfmt("{} during start-up (last message: TWS error {}: {})", e.text(),
                                      last_notice_->code, last_notice_->text),
                               last_notice_->code));
    return tws_fail(TwsError(e.code(), e.text() + " during start-up", e.api_code()));
  }
  if (!done) {
    return tws_fail(
        TwsErrorCode::ConnectTimedOut,
        strfmt("TWS sent no {} within {} ms of the start of the API session",
               !have_next_id_ ? "next valid order id" : "managed accounts", options.connect_timeout.count()));
  }
  return {};
}

TwsResult<void> Connection::send(std::string_view payload) {
  // Held for the whole frame, so that frames from two threads cannot mix on the socket. lost and
  // fail take mu_ while this is held, so write_mu_ must not be taken by code that holds mu_.
  std::lock_guard wlock(write_mu_);
  if (auto l = lost()) return tws_fail(*l);
  auto sent = send_all(socket_.fd(), encode_frame(payload));
  if (!sent) {
    // The first cause sticks: a reader that failed first explains the broken socket.
    fail(sent.error());
    return tws_fail(lost().value_or(sent.error()));
  }
  return {};
}

TwsResult<std::int32_t> Connection::send_with_order_id(
    const std::function<TwsResult<std::string>(std::int32_t)>& build, const std::function<void(std::int32_t)>& sent_cb) {
  std::lock_guard wlock(write_mu_);
  if (auto l = lost()) return tws_fail(*l);
  // Taken under write_mu_, so ids go out in the order they were drawn. When build then fails, the
  // id is spent and leaves a gap, and nothing is sent.
  auto id = new_order_id();
  if (!id) return id;
  auto payload = build(*id);
  if (!payload) return tws_fail(payload.error());
  auto sent = send_all(socket_.fd(), encode_frame(*payload));
  if (!sent) {
    fail(sent.error());
    return tws_fail(lost().value_or(sent.error()));
  }
  // Still under write_mu_: other senders, and settle_sends, wait until the callback returns.
  if (sent_cb) sent_cb(*id);
  return *id;
}

// Taking the lock is the whole wait: whoever held it has finished both its write and its callback.
void Connection::settle_sends() { std::lock_guard wlock(write_mu_); }

std::pair<std::uint64_t, std::shared_ptr<Channel>> Connection::add_route(RouteKind kind, std::int32_t id) {
  auto ch = std::make_shared<Channel>();
  std::lock_guard lock(mu_);
  std::uint64_t token = next_token_++;
  // Checked under the same lock in which fail sets lost_ and empties the table. A new route is
  // therefore either ended by fail or ended here, and no waiter is left without an end.
  if (lost_)
    ch->end(*lost_);
  else
    routes_.emplace(token, Route{kind, id, ch});
  return {token, ch};
}

void Connection::remove_route(std::uint64_t token) {
  std::lock_guard lock(mu_);
  // Erasing a token that is no longer there does nothing, as happens after fail has emptied the
  // table.
  routes_.erase(token);
}

std::int32_t Connection::new_request_id() {
  return static_cast<std::int32_t>(kFirstRequestId + request_count_.fetch_add(1) % kRequestIdSpan);
}

TwsResult<std::int32_t> Connection::new_order_id() {
  // The counter is 64 bits wide, so it steps past the int32 range without wrapping: after
  // 2,147,483,647 the next call gets 2,147,483,648 and is refused.
  std::int64_t id = next_order_id_.fetch_add(1);
  if (id > INT32_MAX || id < INT32_MIN)
    return tws_fail(TwsErrorCode::InvalidArgument, "the order ids of this connection are used up");
  return static_cast<std::int32_t>(id);
}

void Connection::raise_order_id(std::int32_t id) {
  std::int64_t cur = next_order_id_.load();
  // Only ever raises the counter: at 50, an id of 40 changes nothing and 60 makes it 60. A failed
  // exchange reloads `cur`, so an id drawn meanwhile by another thread is not handed out twice.
  while (cur < id && !next_order_id_.compare_exchange_weak(cur, id)) {
  }
}

std::optional<TwsError> Connection::lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

void Connection::fail(const TwsError& why) {
  std::map<std::uint64_t, Route> routes;
  {
    std::lock_guard lock(mu_);
    if (lost_) return;
    lost_ = why;
    // The routes are moved out so that the channels are ended after mu_ is released. The shutdown
    // that follows wakes a reader blocked on the socket.
    routes.swap(routes_);
  }
  ::shutdown(socket_.fd(), SHUT_RDWR);
  started_cv_.notify_all();
  symbol_searches.stop(why);
  for (auto& [token, r] : routes) r.channel->end(why);
}

void Connection::close(const TwsError& why) {
  std::lock_guard lock(close_mu_);
  // Set before the shutdown, so that the reader, woken by it, reports a closed client and not a
  // read error.
  closing_ = true;
  if (socket_.fd() >= 0) ::shutdown(socket_.fd(), SHUT_RDWR);
  // A thread cannot join itself, so a close that runs on the reader thread skips the join.
  // close_mu_ keeps two closers from joining at the same time.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  fail(why);
}

void Connection::reader_loop() {
  // A TWS that sends nothing for quiet_before_probe is asked the time; its
  // answer, or anything else it sends, shows it alive. Silence for probe_reply
  // more is a TWS gone: the connection is lost, as if TWS had closed it.
  Clock::time_point heard = Clock::now();
  bool probing = false;
  for (;;) {
    std::size_t used = 0;
    for (;;) {
      // Decoding comes before the first read because the buffer may start with bytes handed to the
      // constructor. An incomplete frame stays in the buffer until more bytes arrive.
      FrameResult f = decode_frame(std::string_view(buffer_).substr(used));
      if (f.status == FrameStatus::NeedMore) break;
      if (f.status == FrameStatus::Corrupt) {
        fail(TwsError(TwsErrorCode::ProtocolError, "corrupt message stream from TWS: " + f.error));
        return;
      }
      dispatch(f.payload);
      used += f.consumed;
    }
    buffer_.erase(0, used);
    // Both limits count from the last bytes heard, not from the probe: with the defaults the probe
    // goes out after 5,000 ms and the loss is declared after 15,000 ms.
    const auto quiet = options.quiet_before_probe + (probing ? options.probe_reply : Clock::duration::zero());
    auto r = read_some(socket_.fd(), buffer_, heard + quiet);
    if (r) {
      heard = Clock::now();
      probing = false;
      continue;
    }
    if (r.error().code() == TwsErrorCode::TimedOut && !closing_) {
      if (!probing) {
        probing = true;
        (void)send(encode_req_current_time());  // a send that fails ends the connection itself
        continue;
      }
      // Not TimedOut, which callers read as one request left unanswered.
      fail(TwsError(TwsErrorCode::NetworkError,
                    strfmt("TWS sent nothing for {} ms, not even the answer to a probe",
                           std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count())));
      return;
    }
    if (closing_)
      fail(TwsError(TwsErrorCode::Closed, "the TWS client is closed"));
    else
      fail(r.error());
    return;
  }
}

void Connection::route(RouteKind kind, std::optional<std::int32_t> id, const Item& item) {
  // Copied under mu_ and pushed to after its release. The shared pointers keep a channel alive
  // when its route is removed in between.
  std::vector<std::shared_ptr<Channel>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& [token, r] : routes_)
      if (r.kind == kind && (!id || r.id == *id)) targets.push_back(r.channel);
  }
  for (auto& ch : targets) ch->push(item);
}

void Connection::dispatch(std::string_view payload) {
  auto fields = split_fields(payload);
  if (!fields) {
    if (debug_enabled()) diag_line("[tws] skipped a message: " + fields.error().text());
    return;
  }
  Decoded d = decode_message(*fields, server_version);
  if (!d.message) {
    if (debug_enabled()) diag_line("[tws] " + d.message.error().text());
    // A reply that cannot be decoded still ends the wait of the request it belongs to.
    Item failed(std::unexpected(d.message.error()));
    // The failure goes to the routes that would have received the decoded message, so a waiter
    // learns of it at once and need not run into its time-out.
    switch (d.msg_id) {
      case msg::kOpenOrder:
        route(RouteKind::OpenOrders, std::nullopt, failed);
        route(RouteKind::OrderUpdates, std::nullopt, failed);
        break;
      case msg::kOrderStatus:
        route(RouteKind::OpenOrders, std::nullopt, failed);
        route(RouteKind::OrderUpdates, std::nullopt, failed);
        if (d.route_id) route(RouteKind::Order, d.route_id, failed);
        break;
      case msg::kOpenOrderEnd:
        route(RouteKind::OpenOrders, std::nullopt, failed);
        break;
      case msg::kPositionData:
      case msg::kPositionEnd:
        route(RouteKind::Positions, std::nullopt, failed);
        break;
      case msg::kManagedAccts:
        route(RouteKind::ManagedAccounts, std::nullopt, failed);
        break;
      case msg::kErrMsg:
        if (d.route_id) {
          route(RouteKind::Request, d.route_id, failed);
          route(RouteKind::Order, d.route_id, failed);
        }
        break;
      default:
        if (d.route_id) route(RouteKind::Request, d.route_id, failed);
    }
    return;
  }
  if (!*d.message) return;  // a message we do not use
  Item item(std::move(**d.message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ManagedAccounts>) {
          {
            std::lock_guard lock(mu_);
            // Set under mu_, so that wait_started cannot miss the change between testing its
            // predicate and going to sleep.
            have_accounts_ = true;
          }
          started_cv_.notify_all();
          route(RouteKind::ManagedAccounts, std::nullopt, item);
        } else if constexpr (std::is_same_v<T, NextValidId>) {
          // Raised before the flag is set, so the counter is already seeded when wait_started
          // returns.
          raise_order_id(m.order_id);
          {
            std::lock_guard lock(mu_);
            have_next_id_ = true;
          }
          started_cv_.notify_all();
        } else if constexpr (std::is_same_v<T, PositionRow> || std::is_same_v<T, PositionEnd>) {
          route(RouteKind::Positions, std::nullopt, item);
        } else if constexpr (std::is_same_v<T, OpenOrder>) {
          route(RouteKind::OpenOrders, std::nullopt, item);
          route(RouteKind::OrderUpdates, std::nullopt, item);
        } else if constexpr (std::is_same_v<T, OrderStatus>) {
          route(RouteKind::OpenOrders, std::nullopt, item);
          route(RouteKind::OrderUpdates, std::nullopt, item);
          route(RouteKind::Order, m.order_id, item);
        } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
          route(RouteKind::OpenOrders, std::nullopt, item);
        } else if constexpr (std::is_same_v<T, ApiNotice>) {
          if (debug_enabled()) diag_line(strfmt("[tws] notice for {}: {} {}", m.id, m.code, m.text));
          if (m.id == -1) {
            // Kept to explain a close during start-up; a notice that only informs explains nothing.
            if (!is_informational(m.code)) {
              std::lock_guard lock(mu_);
              last_notice_ = m;
            }
            return;
          }
          // The id may name a request or an order, so both kinds are tried; the id ranges keep
          // them apart. A rejection for 42 finds no request and reaches the order's route and the
          // update queues, while 1,000,000,003 reaches its request. A notice that only informs is
          // kept from the request, which is still to get its real reply.
          if (!is_informational(m.code)) route(RouteKind::Request, m.id, item);
          route(RouteKind::Order, m.id, item);
          // An order's rejection or cancel may come as a notice alone.
          if (m.id >= 0 && m.id < kFirstRequestId) route(RouteKind::OrderUpdates, std::nullopt, item);
        } else {
          // Replies to one request, by its id.
          route(RouteKind::Request, m.req_id, item);
        }
      },
      *item);
}

}  // namespace larkspan_core::ibkr::tws
