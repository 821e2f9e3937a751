/*
 * Turns an order's text fields into a checked OrderRequest, and supplies BrokerHandle's default
 * operations, AdapterThread's detaching ownership and the launch of a streamer. Three name tables
 * tie the page's words to the enums, read by index one way and searched the other. check_order
 * stops at the first bad field, so a caller gets one refusal text or an order with every price its
 * type needs. start makes the queue, gives its sending end to launch and returns the receiving end
 * with the thread.
 */
#include "broker.h"

#include <array>
#include <charconv>
#include <cmath>

#include "strfmt.h"

namespace larkspan_core {

namespace {
Error short_locate_not_supported() { return Error::http("Short locate not supported").in(ErrorCategory::Refused); }
}  // namespace

namespace {

// A name's position is its enumerator's numeric value: "STOP_MARKET" sits at index 2, as
// OrderType::StopMarket is 2. Reordering a table or its enum alone breaks both directions.
constexpr std::array<std::string_view, 2> kSides{"BUY", "SELL"};
constexpr std::array<std::string_view, 4> kTypes{"MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"};
constexpr std::array<std::string_view, 3> kTifs{"DAY", "GTC", "IOC"};

template <class E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// A number as a trader reads it: 100, 0.5, 1e+300, nan.
std::string shown(double value) {
  char buf[64];
  // From 1e15 up the general form keeps huge values short. A NaN compares false and takes that
  // form too.
  auto format = std::fabs(value) < 1e15 ? std::chars_format::fixed : std::chars_format::general;
  auto r = std::to_chars(buf, buf + sizeof buf, value, format);
  // to_chars reports a text that does not fit: 1e-300 in fixed form needs about 300 characters, so
  // it is shown as "?".
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("?");
}

// A price the order type needs: finite and above 0.
std::optional<std::string> price_problem(std::optional<double> price, OrderType type, std::string_view what) {
  if (price && std::isfinite(*price) && *price > 0) return std::nullopt;
  // An absent price leaves the ending off, while a price of -5 adds ", not -5".
  return strfmt("Order refused: a {} order needs a {} above 0{}", order_type_text(type), what,
                price ? strfmt(", not {}", shown(*price)) : std::string());
}

}  // namespace

std::string_view order_side_text(OrderSide side) { return kSides[static_cast<std::size_t>(side)]; }
std::string_view order_type_text(OrderType type) { return kTypes[static_cast<std::size_t>(type)]; }
std::string_view tif_text(TimeInForce tif) { return kTifs[static_cast<std::size_t>(tif)]; }
std::optional<OrderSide> parse_order_side(std::string_view text) { return parse_in<OrderSide>(kSides, text); }
std::optional<OrderType> parse_order_type(std::string_view text) { return parse_in<OrderType>(kTypes, text); }
std::optional<TimeInForce> parse_tif(std::string_view text) { return parse_in<TimeInForce>(kTifs, text); }
bool needs_limit_price(OrderType type) { return type == OrderType::Limit || type == OrderType::StopLimit; }
bool needs_stop_price(OrderType type) { return type == OrderType::StopMarket || type == OrderType::StopLimit; }

std::expected<OrderRequest, std::string> check_order(const OrderFields& f) {
  auto side = parse_order_side(f.side);
  if (!side) return std::unexpected(strfmt("Order refused: side must be BUY or SELL, not \"{}\"", f.side));
  auto type = parse_order_type(f.order_type);
  if (!type)
    return std::unexpected(strfmt(
        "Order refused: order type must be MARKET, LIMIT, STOP_MARKET or STOP_LIMIT, not \"{}\"", f.order_type));
  auto tif = parse_tif(f.tif);
  if (!tif) return std::unexpected(strfmt("Order refused: time in force must be DAY, GTC or IOC, not \"{}\"", f.tif));
  // The upper bound is inclusive and fractions pass: 0.5 and 100000000 are accepted, 0 and NaN are
  // refused.
  if (!(std::isfinite(f.quantity) && f.quantity > 0 && f.quantity <= kMaxOrderQuantity))
    return std::unexpected(strfmt("Order refused: quantity must be above 0 and at most {}, not {}",
                                  shown(kMaxOrderQuantity), shown(f.quantity)));
  OrderRequest order;
  order.side = *side;
  order.order_type = *type;
  order.quantity = f.quantity;
  order.tif = *tif;
  // MARKET skips both price blocks and STOP_LIMIT goes through both, limit price first. An
  // unneeded price is not even checked, so a LIMIT order sent with a stop price of -1 still
  // passes.
  if (needs_limit_price(*type)) {
    if (auto problem = price_problem(f.limit_price, *type, "limit price")) return std::unexpected(std::move(*problem));
    order.limit_price = f.limit_price;
  }
  if (needs_stop_price(*type)) {
    if (auto problem = price_problem(f.stop_price, *type, "stop price")) return std::unexpected(std::move(*problem));
    order.stop_price = f.stop_price;
  }
  return order;
}

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) { return {}; }
Result<void> BrokerHandle::request_short_locate(const std::string&, std::int64_t, const std::string&,
                                                const std::optional<std::string>&) {
  return fail(short_locate_not_supported());
}
Result<void> BrokerHandle::accept_short_locate(const std::string&, const std::optional<std::string>&) {
  return fail(short_locate_not_supported());
}
Result<void> BrokerHandle::decline_short_locate(const std::string&, const std::optional<std::string>&) {
  return fail(short_locate_not_supported());
}
void BrokerHandle::disconnect() {}

AdapterThread& AdapterThread::operator=(AdapterThread&& other) noexcept {
  // Without this check, moving an object onto itself would detach the thread it should keep.
  if (this != &other) {
    // Assigning over a joinable std::thread calls std::terminate, so the old thread is let go
    // first.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AdapterThread::~AdapterThread() {
  // Destroying a joinable std::thread would also terminate the process. After a join, a detach or
  // a move out there is nothing left to release.
  if (thread_.joinable()) thread_.detach();
}

Result<EventStream> BrokerStreamer::start(std::unique_ptr<BrokerStreamer> streamer) {
  if (!streamer) return fail(Error::io("no streamer to start"));
  auto [sender, receiver] = make_event_queue<BrokerEvent>();
  // The sender is moved, so start keeps no sending end that could hold the queue open after the
  // adapter's threads have finished.
  auto thread = streamer->launch(std::move(sender));
  // On this path the receiving end is destroyed along with the streamer, and the caller gets
  // launch's error unchanged.
  if (!thread) return fail(std::move(thread.error()));
  return EventStream{std::move(receiver), std::move(*thread)};
}

}  // namespace larkspan_core
