/*
 * Carries out broker operations on one shared TWS client. An operation that talks to TWS takes its
 * own share of the client through client(), makes the request and turns a client error into an
 * Error with tws_failure or fetch_failed. Placed orders and fetched order rows go into the shared
 * order book, from which get_orders reads its answer. The current account, the client and the
 * outlet have separate mutexes, and no method here holds two of them at once.
 */
#include "ibkr/handle.h"

#include <charconv>
#include <variant>

#include "error.h"
#include "ibkr/failure.h"
#include "ibkr/fetch.h"
#include "ibkr/convert.h"
#include "ibkr/managed.h"
#include "strfmt.h"

namespace larkspan_core::ibkr {

namespace {

// An order id as the page sends it: an optional sign and digits, nothing else, in 32 bits.
std::optional<std::int32_t> parse_order_id(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so a leading plus is stripped by hand. The second
  // check stops "+-5" from then being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  std::int32_t id = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be consumed: "12x" stops at the x and is refused, and 2147483648 fails as
  // out of range for 32 bits.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' && text.size() == 1) return std::nullopt;
  return id;
}

}  // namespace

IbkrHandle::IbkrHandle(std::shared_ptr<tws::Client> client, std::string account_id,
                       std::vector<std::string> managed, std::shared_ptr<OrderBook> book,
                       std::shared_ptr<std::atomic<bool>> shutdown, Timings timings)
    : client_(std::move(client)),
      account_id_(std::move(account_id)),
      managed_(std::move(managed)),
      book_(std::move(book)),
      shutdown_(std::move(shutdown)),
      timings_(timings) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() {
  // The returned copy keeps the client alive for the caller's operation even if disconnect empties
  // client_ meanwhile. Callers therefore call this once and keep the result rather than asking
  // again midway.
  std::lock_guard lock(client_mu_);
  if (!client_) return fail(Error::ibkr(ErrorCategory::Network, "IBKR client disconnected"));
  return client_;
}

std::string IbkrHandle::account_id() const {
  // Returned by value because a reference would be read after the lock is gone, while
  // switch_account may be rewriting the string.
  std::shared_lock lock(account_mu_);
  return account_id_;
}

void IbkrHandle::set_outlet(std::shared_ptr<StreamOutlet> outlet) {
  std::lock_guard lock(outlet_mu_);
  outlet_ = std::move(outlet);
}

Result<std::string> IbkrHandle::place_order(const OrderRequest& request) {
  tws::StockOrder order;
  order.symbol = request.symbol;
  order.action = request.side == OrderSide::Buy ? tws::Action::Buy : tws::Action::Sell;
  order.quantity = request.quantity;
  switch (request.order_type) {
    case OrderType::Market:
      order.type = tws::OrderType::Market;
      break;
    case OrderType::Limit:
      if (!request.limit_price)
        return fail(Error::config("Limit price required for LIMIT orders").in(ErrorCategory::BadInput));
      order.type = tws::OrderType::Limit;
      order.limit_price = request.limit_price;
      break;
    default:
      return fail(Error::config(strfmt("Unsupported order type: {}", order_type_text(request.order_type)))
                      .in(ErrorCategory::BadInput));
  }
  switch (request.tif) {
    case TimeInForce::Day:
      order.tif = tws::TimeInForce::Day;
      break;
    case TimeInForce::Gtc:
      order.tif = tws::TimeInForce::Gtc;
      break;
    case TimeInForce::Ioc:
      order.tif = tws::TimeInForce::Ioc;
      break;
  }
  if (request.account_id) {
    if (auto managed = require_managed(managed_, *request.account_id); !managed) return fail(managed.error());
    order.account = *request.account_id;
  } else {
    order.account = account_id();
  }
  // The request checks above run first, so a bad request is reported as such even after
  // disconnect. The callbacks below capture local variables by reference, so they may run only
  // while this call is in progress.
  auto c = client();
  if (!c) return fail(c.error());
  // Known to the order stream before TWS can answer, which it may do with an error alone.
  auto id = (*c)->place_order(
      order, [&](std::int32_t placed) { book_->placed(placed, order); },
      [&](std::int32_t sent) { book_->sent(sent); });
  if (!id) return fail(tws_failure(id.error().code(), "Failed to place order: " + id.error().text()));
  return strfmt("Order {} submitted", *id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string&, const std::string& order_chain_id) {
  auto id = parse_order_id(order_chain_id);
  if (!id) return fail(Error::config(strfmt("Invalid order ID: {}", order_chain_id)).in(ErrorCategory::BadInput));
  auto c = client();
  if (!c) return fail(c.error());
  auto replies = (*c)->cancel_order(*id);
  auto failed = [](tws::TwsErrorCode code, const std::string& why) {
    return fail(tws_failure(code, "Failed to cancel order: " + why));
  };
  if (!replies) return failed(replies.error().code(), replies.error().text());
  // Only TWS's confirmation counts: anything else ends in an error.
  const auto deadline = std::chrono::steady_clock::now() + timings_.cancel_confirm;
  const std::string unconfirmed =
      strfmt("TWS did not confirm the cancel of order {} within {} ms", *id, timings_.cancel_confirm.count());
  for (;;) {
    // Each wait gets what is left of the one deadline, so a run of other statuses or informational
    // notices cannot stretch the total. With 5000 ms allowed and 3200 ms gone, the next wait is at
    // most 1800 ms. The cast drops fractions, so less than 1 ms left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failed(tws::TwsErrorCode::TimedOut, unconfirmed);
    auto reply = replies->next(left);
    if (!reply)
      return failed(reply.error().code(),
                    reply.error().code() == tws::TwsErrorCode::TimedOut ? unconfirmed : reply.error().text());
    if (const auto* status = std::get_if<tws::OrderStatus>(&*reply)) {
      if (status->status == "Cancelled" || status->status == "ApiCancelled")
        return strfmt("Order {} cancelled", *id);
      if (status->status == "Filled") return failed(tws::TwsErrorCode::ApiError, strfmt("order {} is already filled", *id));
      continue;
    }
    // TWS may confirm a cancel with its notice alone, sending no status after it.
    const auto& notice = std::get<tws::ApiNotice>(*reply);
    if (notice.code == tws::kOrderCancelled) return strfmt("Order {} cancelled", *id);
    if (tws::is_informational(notice.code)) continue;
    return failed(tws::TwsErrorCode::ApiError, tws::TwsError::api(notice.code, notice.text).text());
  }
}

Result<std::string> IbkrHandle::close_position(const std::string&, const std::string& symbol,
                                               const std::optional<std::string>&) {
  return fail(Error::config(strfmt("Use close_symbol_position for {} instead", symbol)).in(ErrorCategory::BadInput));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& query) {
  auto c = client();
  if (!c) return fail(c.error());
  auto hits = (*c)->matching_symbols(query);
  std::vector<SymbolSuggest> out;
  if (!hits) {
    // No reply at all is no hit; every other failure is reported.
    if (hits.error().code() == tws::TwsErrorCode::TimedOut) return out;
    return fail(tws_failure(hits.error().code(), "Symbol search failed: " + hits.error().text()));
  }
  out.reserve(hits->size());
  for (const auto& hit : *hits) out.push_back(types::suggest_from_ibkr(hit));
  return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
  auto c = client();
  if (!c) return fail(c.error());
  auto details = (*c)->contract_details(symbol);
  const auto not_found = [&] {
    return fail(Error::config(strfmt("No contract found for {}", symbol)).in(ErrorCategory::BadInput));
  };
  if (!details) {
    // TWS's "no security definition" for the request.
    if (details.error().code() == tws::TwsErrorCode::ApiError && details.error().api_code() == 200)
      return not_found();
    return fail(tws_failure(details.error().code(), "Contract details failed: " + details.error().text()));
  }
  // An empty list is treated like TWS's own "not found" answer, which also keeps front() from
  // being called on an empty vector. When several contracts match, the first one is used.
  if (details->empty()) return not_found();
  return types::instrument_from_ibkr(details->front());
}

Result<void> IbkrHandle::switch_account(const std::string& account_id) {
  if (auto managed = require_managed(managed_, account_id); !managed) return managed;
  {
    std::unique_lock lock(account_mu_);
    account_id_ = account_id;
  }
  // The state follows the account the handle now trades; the profit-and-loss
  // thread moves its subscription when it sees the new id.
  std::shared_ptr<StreamOutlet> outlet;
  {
    // The outlet is copied under its lock and used after it, so disconnect may reset outlet_
    // meanwhile without destroying the object in use. The account is stored before the event is
    // sent, so a receiver that calls account_id() finds the switch already made.
    std::lock_guard lock(outlet_mu_);
    outlet = outlet_;
  }
  if (outlet) (void)outlet->send(event::AccountSwitched{account_id});
  return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
  auto c = client();
  if (!c) return fail(c.error());
  auto positions = fetch_positions(**c, account_id());
  if (!positions) return fail(fetch_failed("positions", positions.error()));
  return std::move(*positions);
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
  auto c = client();
  if (!c) return fail(c.error());
  // TWS lists only the orders still open. Folded into the book, they give the
  // same list the order stream sends, filled and cancelled orders included:
  // the caller takes it as the current account's whole list.
  auto rows = fetch_open_order_rows(**c);
  if (!rows) return fail(fetch_failed("open orders", rows.error()));
  // Read once, so rows that name no account are filed under the same account that the list is then
  // read for, even if a switch happens in between. The results of apply are dropped because the
  // whole list is returned.
  const std::string account = account_id();
  for (auto& row : *rows)
    (void)book_->apply(std::visit([](auto& r) { return tws::OrderUpdate(std::move(r)); }, row), account);
  return book_->orders_of(account);
}

void IbkrHandle::disconnect() {
  diag_line("[ibkr] disconnect: setting shutdown flag");
  // Raised before the client is dropped, so a thread woken by the end of its subscription can
  // already see that the shutdown was asked for.
  shutdown_->store(true);
  std::shared_ptr<tws::Client> dropped;
  {
    std::lock_guard lock(client_mu_);
    // Swapping into a local moves the release of the client outside client_mu_. If an operation
    // still holds a share from client(), the connection lasts until that share goes too. A second
    // disconnect gets an empty pointer here and takes the else branch below.
    dropped.swap(client_);
  }
  {
    // Without this share the event queue closes once the threads are done.
    std::lock_guard lock(outlet_mu_);
    outlet_.reset();
  }
  if (dropped) {
    dropped.reset();  // the last share closes the connection and ends its subscriptions
    diag_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
  } else {
    diag_line("[ibkr] disconnect: client already gone");
  }
}

}  // namespace larkspan_core::ibkr
