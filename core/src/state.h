// The account view of one broker session: what the page is sent (current
// account, accounts, figures, positions, orders, instruments, quotes,
// connection flag and text, short locates) and what later events need to be
// folded in correctly (caches and per-account buffers). A plain value with no
// lock of its own: its owner serializes every access. Copies are deep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker_event.h"
#include "types.h"

namespace larkspan_core {

namespace state {
// LARKSPAN_DEBUG, read once: whether apply prints its debug lines.
bool debug_enabled();
}  // namespace state

// The short-locate requests in order, with an index by id beside them (where
// each id first occurs), so that replacing a request by its id costs no scan
// of the list. Read like a vector; changed only whole or through upsert, which
// keeps the index true. A copy (a snapshot for the page) leaves the index out
// and builds it at its first upsert.
class ShortLocateList {
 public:
  using value_type = ShortLocateRequest;
  using const_iterator = std::vector<ShortLocateRequest>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  ShortLocateList() = default;
  ShortLocateList(std::vector<ShortLocateRequest> items) : items_(std::move(items)) {}  // implicit: from plain lists
  ShortLocateList(std::initializer_list<ShortLocateRequest> items) : items_(items) {}
  ShortLocateList(const ShortLocateList& other) : items_(other.items_) {}
  ShortLocateList& operator=(const ShortLocateList& other) {
    if (this != &other) *this = ShortLocateList(other);
    return *this;
  }
  ShortLocateList(ShortLocateList&& other) noexcept
      : items_(std::move(other.items_)), first_(std::move(other.first_)), indexed_(std::exchange(other.indexed_, false)) {}
  ShortLocateList& operator=(ShortLocateList&& other) noexcept {
    items_ = std::move(other.items_);
    first_ = std::move(other.first_);
    indexed_ = std::exchange(other.indexed_, false);
    return *this;
  }

  // Replaces the first request with the same id, or appends it.
  void upsert(ShortLocateRequest request);

  const std::vector<ShortLocateRequest>& items() const { return items_; }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const ShortLocateRequest& operator[](std::size_t i) const { return items_[i]; }
  const ShortLocateRequest& front() const { return items_.front(); }
  const ShortLocateRequest& back() const { return items_.back(); }

  bool operator==(const ShortLocateList& other) const { return items_ == other.items_; }
  bool operator==(const std::vector<ShortLocateRequest>& other) const { return items_ == other; }

 private:
  std::vector<ShortLocateRequest> items_;
  std::unordered_map<std::string, std::size_t> first_;  // id -> index of its first entry
  bool indexed_ = false;                                 // first_ covers items_
};

void write_json(std::string& out, const ShortLocateList& list);

// The session's order history of the current account: every order shown, kept under its key
// (its chain id, else its order id; an order with neither is not kept), the newest version of
// each, in order of first appearance. What the page's orders table draws: it outlives the
// lists that replace one another in `orders`. Each entry carries the number of its last
// change, so that a writer that remembers the last number it saw finds what changed since
// without looking at the rest. A copy, and an emptied history, is a new generation: a writer
// of the old one starts over.
class OrderHistory {
 public:
  OrderHistory();
  OrderHistory(const OrderHistory& other);
  OrderHistory& operator=(const OrderHistory& other);
  OrderHistory(OrderHistory&& other) noexcept;
  OrderHistory& operator=(OrderHistory&& other) noexcept;

  // The key an order is kept under; none when it has neither id.
  static const std::string* key_of(const Order& order);

  // Keeps the order as the newest of its key; false when it has no key.
  bool keep(const Order& order);
  void clear();
  // Calls `mark(order)` on each kept order; an order it answers true for has changed.
  template <class F>
  bool mark_each(F&& mark) {
    bool any = false;
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (mark(items_[i])) {
        touch(i);
        any = true;
      }
    return any;
  }

  const std::vector<Order>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Order& operator[](std::size_t i) const { return items_[i]; }
  std::vector<Order>::const_iterator begin() const { return items_.begin(); }
  std::vector<Order>::const_iterator end() const { return items_.end(); }

  std::uint64_t generation() const { return generation_; }
  // The number of the last change (0: none yet).
  std::uint64_t last_change() const { return changes_; }
  // Calls `f(index)` for each entry whose last change is after number `since`, oldest change first.
  template <class F>
  void each_changed_since(std::uint64_t since, F&& f) const {
    for (auto it = by_change_.upper_bound(since); it != by_change_.end(); ++it) f(it->second);
  }

  bool operator==(const OrderHistory& other) const { return items_ == other.items_; }
  bool operator==(const std::vector<Order>& other) const { return items_ == other; }

 private:
  void touch(std::size_t i);

  std::vector<Order> items_;
  std::vector<std::uint64_t> changed_at_;              // per entry: the number of its last change
  std::unordered_map<std::string, std::size_t> index_;  // key -> entry
  std::map<std::uint64_t, std::size_t> by_change_;      // last change -> entry, one per entry
  std::uint64_t changes_ = 0;
  std::uint64_t generation_;
};

void write_json(std::string& out, const OrderHistory& history);

// The members of the page's JSON form, in the order written (see page_members).
enum class PageMemberId : std::size_t {
  CurrentAccount,
  Accounts,
  Metrics,
  Positions,
  Orders,
  Instruments,
  Prices,
  Connected,
  Status,
  ShortLocateRequests,
  History,
};
inline constexpr std::size_t kPageMemberCount = 11;

// When each member of the page's JSON form last changed, as stamps of one process-wide
// sequence: no two changes of any state share a stamp. apply stamps each member it may change;
// a new state, and a copy (which may then be changed by hand), gets new stamps all round; a
// moved state takes its stamps along. So a writer that remembers the stamps of the state it
// copied needs to compare only the members whose stamps moved. A state a writer has seen must
// change only through apply, or be replaced.
class PageStamps {
 public:
  PageStamps() { renew(); }
  PageStamps(const PageStamps&) { renew(); }
  PageStamps& operator=(const PageStamps& other) {
    if (this != &other) renew();
    return *this;
  }
  PageStamps(PageStamps&& other) noexcept : stamps_(other.stamps_) { other.renew(); }
  PageStamps& operator=(PageStamps&& other) noexcept {
    if (this != &other) {
      stamps_ = other.stamps_;
      other.renew();
    }
    return *this;
  }

  std::uint64_t operator[](PageMemberId member) const { return stamps_[static_cast<std::size_t>(member)]; }
  void touch(PageMemberId member);

 private:
  void renew();
  std::array<std::uint64_t, kPageMemberCount> stamps_{};
};

// Receives one debug line (without its newline); a null sink prints nothing.
using DebugSink = std::function<void(const std::string& line)>;

struct AppState {
  // Sent to the page:
  std::optional<Account> current_account{};
  std::vector<Account> accounts{};
  std::optional<AccountMetrics> metrics{};
  std::vector<Position> positions{};
  std::vector<Order> orders{};
  std::vector<Instrument> instruments{};       // at most one per symbol value (apply keeps it so)
  std::map<std::string, PriceQuote> prices{};  // by symbol
  bool connected = false;
  std::string status = "Disconnected";
  // Not sent:
  std::vector<std::string> short_locate_destinations{};
  // Sent:
  ShortLocateList short_locate_requests{};
  OrderHistory order_history{};  // the current account's orders of the session
  // Not sent:
  std::map<std::string, AccountMetrics> metrics_cache{};  // last figures per account id
  event::RouteMap default_routes{};
  std::map<std::string, std::string> user_settings{};
  std::map<std::string, std::vector<Position>> buffered_positions{};  // while no current account
  std::map<std::string, std::vector<Order>> buffered_orders{};
  // The short-locate requests of accounts other than the current one, by account id: neither
  // shown nor answerable until their account is the current one.
  std::map<std::string, ShortLocateList> other_short_locates{};
  PageStamps page_stamps{};

  // The current account's id; none without a current account.
  std::optional<std::string> current_account_id() const;
  // True for the empty id, true while no account is current, else whether
  // the id is the current account's (byte for byte).
  bool is_current_account(std::string_view account_id) const;
  // Whether user_settings holds "DEFAULT_ORDER_ROUTE_{id} STOCK" for the
  // current account (false without one).
  bool has_user_route() const;

  // Whether a short-locate push is the current account's: one that names an account is that
  // account's; one that names none is the account's whose request it updates, else current.
  bool shows_short_locate(const event::ShortLocateUpdate& update) const;
  bool shows_short_locate(const event::ShortLocateDestinations& destinations) const;
  // Whether `locate_id` is one of the current account's short-locate requests: the only ones
  // that may be accepted or declined (false without a current account).
  bool is_current_short_locate(std::string_view locate_id) const;
  // Drops every quote: those of a session that ended are no longer true.
  void drop_quotes();

  // Folds one event in; true when a part sent to the page was updated. Debug
  // lines go to standard error when state::debug_enabled().
  bool apply(BrokerEvent event);
  // The same, with the debug lines given to `debug` (none when it is null).
  bool apply(BrokerEvent event, const DebugSink& debug);
};

// The page's JSON form: eleven keys, snake_case, the records in their own forms.
void write_json(std::string& out, const AppState& state);

// How a member of the page's JSON form is made: one value, or a list or a map whose elements
// (a map's entries) a writer may keep one by one.
enum class PageMemberForm { Value, List, Map };

// A writer's own copy of one member of the page's JSON form, element by element, with each
// element's compact JSON text: what lets a writer write again only what changed. Not
// thread-safe; its owner serializes every call.
class PageMemberCopy {
 public:
  virtual ~PageMemberCopy() = default;
  // Brings the copy up to date with the state's member: nothing to do when its stamp (see
  // PageStamps) is the one taken last. Otherwise an element equal to one kept (in its place, or
  // moved, found under its key) keeps its copy and its text; only the others are copied. Meant
  // for under the state's lock: it compares, copies what differs and writes no text. True when
  // anything differed.
  virtual bool take(const AppState& state) = 0;
  // The elements, in order (a value member: its one value).
  virtual std::size_t size() const = 0;
  // Element i's compact JSON (a map's entry as "key":value), written the first time it is
  // asked for after it changed.
  virtual std::string_view text(std::size_t i) = 0;
  // Element i's identity: the same for as long as the element keeps its copy and text, never
  // that of another element, and greater than every identity handed out before the element
  // was copied (0: a value member never taken).
  virtual std::uint64_t id(std::size_t i) const = 0;
  // Readies the copy for its next take (an index by key of what it holds), so that the next
  // take need not: called after the texts were read, outside the state's lock.
  virtual void settle() {}
};

// One member of the page's JSON form: its key, its form, how to write its value whole or
// element by element, and how to make a writer's copy of it.
struct PageMember {
  std::string_view key;
  PageMemberId id;
  PageMemberForm form;
  void (*write)(std::string& out, const AppState& state);
  // Writes the elements as PageMemberCopy::text writes them (a value member: its value),
  // `first` before the first and `between` before each other one; answers how many.
  std::size_t (*write_elements)(std::string& out, const AppState& state, std::string_view first,
                                std::string_view between);
  std::unique_ptr<PageMemberCopy> (*copy)();
};

// The members of the page's JSON form, in the order written.
std::span<const PageMember> page_members();

}  // namespace larkspan_core
