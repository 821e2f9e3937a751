// The contract between the back end and a broker adapter: the operations of a
// connected broker (BrokerHandle, shared between threads), the starter of the
// adapter's event threads (BrokerStreamer, started once), and what a
// successful connect returns (BrokerSession).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "broker_event.h"
#include "error.h"
#include "event_queue.h"
#include "state.h"
#include "types.h"

namespace larkspan_core {

using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

// An order's side, type and time in force, as the page names them ("BUY", "LIMIT", "DAY").
enum class OrderSide { Buy, Sell };
enum class OrderType { Market, Limit, StopMarket, StopLimit };
enum class TimeInForce { Day, Gtc, Ioc };

std::string_view order_side_text(OrderSide side);
std::string_view order_type_text(OrderType type);
std::string_view tif_text(TimeInForce tif);
// The value of exactly that text (no other case, no spaces); none for any other.
std::optional<OrderSide> parse_order_side(std::string_view text);
std::optional<OrderType> parse_order_type(std::string_view text);
std::optional<TimeInForce> parse_tif(std::string_view text);
bool needs_limit_price(OrderType type);  // LIMIT, STOP_LIMIT
bool needs_stop_price(OrderType type);   // STOP_MARKET, STOP_LIMIT

// The most shares one order may ask for: far above any real order, well inside what every
// broker's quantity field holds exactly.
inline constexpr double kMaxOrderQuantity = 100'000'000;

// The parameters of place_order, in the contract's order. Checked before it is made (see
// check_order): a finite quantity above 0 and at most kMaxOrderQuantity, and a finite price
// above 0 for each price the type needs.
struct OrderRequest {
  std::string symbol{};
  OrderSide side = OrderSide::Buy;
  OrderType order_type = OrderType::Market;
  double quantity = 0;
  std::optional<double> limit_price{};
  std::optional<double> stop_price{};
  TimeInForce tif = TimeInForce::Day;
  std::optional<std::string> position_effect{};  // "CLOSING" for an order that reduces a position
  std::optional<std::string> instrument_id{};    // the known instrument's broker id
  // The account the order is for: the one the caller found current and judged. None: the
  // handle's own current account.
  std::optional<std::string> account_id{};
  // The order route the broker gave that account (its pushed default route). None: the
  // adapter's own choice for the account.
  std::optional<std::string> route{};
};

// The fields of an order as the page sends them.
struct OrderFields {
  std::string_view side;
  std::string_view order_type;
  double quantity = 0;
  std::optional<double> limit_price{};
  std::optional<double> stop_price{};
  std::string_view tif;
};

// The checked order (symbol and the rest left empty), or the text that refuses it, naming
// the field. A price the type does not need is dropped.
std::expected<OrderRequest, std::string> check_order(const OrderFields& fields);

// A connected broker. Held as std::shared_ptr<BrokerHandle> and called
// concurrently from several threads: implementations guard their own mutable
// parts. Every operation blocks until the broker answered (or the adapter
// gave up). All but place_order/cancel_order/close_position/search_symbol/
// get_instrument_info/switch_account/broker_name have default bodies.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  virtual Result<std::string> place_order(const OrderRequest& order) = 0;
  // `account_id`: the account the order belongs to.
  virtual Result<std::string> cancel_order(const std::string& account_id,
                                           const std::string& order_chain_id) = 0;
  // `account_id`: the account the position is held in, the one the caller found current and
  // judged. None: the handle's own current account.
  virtual Result<std::string> close_position(const std::string& position_code, const std::string& symbol,
                                             const std::optional<std::string>& account_id) = 0;
  virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) = 0;
  virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
  virtual Result<void> switch_account(const std::string& account_id) = 0;
  // Default: succeeds, does nothing.
  virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
  // Default: an empty list (the positions then arrive only as events).
  virtual Result<std::vector<Position>> get_positions();
  // Default: an empty list.
  virtual Result<std::vector<Order>> get_orders();
  // "dxtrade", "ibkr".
  virtual std::string broker_name() = 0;
  // Default: succeeds, does nothing.
  virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms);
  // Defaults: HttpError "Short locate not supported". `account_id`: the account the locate
  // is for, the one the caller found current and judged; none: the handle's own (overrides
  // keep the same default).
  virtual Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                            const std::string& destination,
                                            const std::optional<std::string>& account_id = std::nullopt);
  virtual Result<void> accept_short_locate(const std::string& locate_id,
                                           const std::optional<std::string>& account_id = std::nullopt);
  virtual Result<void> decline_short_locate(const std::string& locate_id,
                                            const std::optional<std::string>& account_id = std::nullopt);
  // Ends the connection the handle holds open, if any. Default: nothing.
  virtual void disconnect();
};

// The handle of an adapter thread that nobody waits for. Destroying it lets
// the thread run on (it is detached); join() is there for tests and for an
// owner that does want to wait. The thread must touch only what it owns or
// shares by shared_ptr.
class AdapterThread {
 public:
  AdapterThread() = default;
  explicit AdapterThread(std::thread thread) : thread_(std::move(thread)) {}
  AdapterThread(AdapterThread&&) noexcept = default;
  AdapterThread& operator=(AdapterThread&& other) noexcept;
  ~AdapterThread();

  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }

 private:
  std::thread thread_;
};

// Starts `body` (any callable, move-only ones included: it is moved into the
// thread) on a thread of its own. An exception escaping `body` ends the
// thread quietly instead of ending the process. Fails (IoError with the
// system's reason) only when the thread cannot be created; `body` is then
// destroyed, releasing what it held.
template <class F>
Result<AdapterThread> spawn_adapter_thread(F body) {
  try {
    return AdapterThread(std::thread([body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        // Nothing above this frame could handle it; the thread ends, and with
        // it its sending end, which the receiver sees as the queue closing.
      }
    }));
  } catch (const std::system_error& e) {
    return fail(Error::io_errno(e.code().value()));
  }
}

// What start gives: the receiving end of the event queue and the adapter's
// first thread.
struct EventStream {
  EventReceiver events;
  AdapterThread thread;
};

// Owns what the adapter's thread(s) will read until it is started.
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;

  // Consumes the streamer: creates the event queue, starts the adapter's
  // thread(s) with its sending end, and returns the receiving end with the
  // first thread. Fails only when a thread cannot be created.
  static Result<EventStream> start(std::unique_ptr<BrokerStreamer> streamer);

 protected:
  // Moves what the streamer owns into the adapter's thread(s), giving each a
  // copy of `events`. The streamer is destroyed when start returns, so the
  // threads must not refer to it.
  virtual Result<AdapterThread> launch(EventSender events) = 0;
};

// What a successful connect returns.
struct BrokerSession {
  AppState state;                            // filled by the adapter's connect
  std::shared_ptr<BrokerHandle> handle;      // shared by every holder
  std::unique_ptr<BrokerStreamer> streamer;  // not yet started
};

}  // namespace larkspan_core
