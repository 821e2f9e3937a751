/*
 * Folds broker events into the session's state and turns the part the page shows into JSON. apply
 * notes which shown members an event may touch, lets Folder's overload for that event change the
 * state, then gives those members new stamps. A writer's copy of a member looks at the stamp
 * first, compares elements only when it moved, and keeps the identity and text of those that
 * stayed equal. The table kPageMembers ties each member's key, id, writers and copy together. Code
 * that changes a shown member outside apply must touch its stamp itself, as drop_quotes does.
 */
#include "state.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <type_traits>

#include "error.h"
#include "strfmt.h"

namespace larkspan_core {

namespace state {
LARKSPAN_DEFINE_DEBUG_SWITCH()
}  // namespace state

std::optional<std::string> AppState::current_account_id() const {
  if (!current_account) return std::nullopt;
  return current_account->id;
}

// An event that names no account counts as the current one's, and so does any event while no
// account is current. Callers that must tell these cases apart, as shown_list does, have to check
// before asking.
bool AppState::is_current_account(std::string_view account_id) const {
  if (account_id.empty() || !current_account) return true;
  return current_account->id == account_id;
}

bool AppState::has_user_route() const {
  if (!current_account) return false;
  // For account "A1" the key looked up is "DEFAULT_ORDER_ROUTE_A1 STOCK"; only its presence
  // counts, not its value.
  return user_settings.contains(strfmt("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

void ShortLocateList::upsert(ShortLocateRequest request) {
  // The index is built when first needed. Where two items share an id, try_emplace keeps the
  // first, so that is the one an update replaces.
  if (!indexed_) {
    first_.clear();
    first_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) first_.try_emplace(items_[i].id, i);
    indexed_ = true;
  }
  // The size before the append is the position a new request will take, so the index is right once
  // push_back has run. The id is copied into the index before the request is moved from.
  auto [at, added] = first_.try_emplace(request.id, items_.size());
  if (added) {
    items_.push_back(std::move(request));
  } else {
    items_[at->second] = std::move(request);
  }
}

void write_json(std::string& out, const ShortLocateList& list) { write_json(out, list.items()); }

namespace {
std::atomic<std::uint64_t> g_history_generations{0};
// The first number drawn is 1, which leaves 0 free to mean that no history has been seen yet
// (HistoryCopy starts with it).
std::uint64_t next_generation() { return g_history_generations.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

OrderHistory::OrderHistory() : generation_(next_generation()) {}

// A copy takes a generation of its own: from here on the two histories grow apart, and equal
// change numbers would no longer mean equal contents. A reader that followed the original
// therefore starts over on the copy.
OrderHistory::OrderHistory(const OrderHistory& other)
    : items_(other.items_),
      changed_at_(other.changed_at_),
      index_(other.index_),
      by_change_(other.by_change_),
      changes_(other.changes_),
      generation_(next_generation()) {}

OrderHistory& OrderHistory::operator=(const OrderHistory& other) {
  // Copies into a temporary and moves that in, so a copy that throws leaves this history as it
  // was.
  if (this != &other) *this = OrderHistory(other);
  return *this;
}

// The contents keep their generation as they move, so a reader can go on from its last change
// number. The source is cleared, which gives it a new generation and leaves it usable.
OrderHistory::OrderHistory(OrderHistory&& other) noexcept
    : items_(std::move(other.items_)),
      changed_at_(std::move(other.changed_at_)),
      index_(std::move(other.index_)),
      by_change_(std::move(other.by_change_)),
      changes_(other.changes_),
      generation_(other.generation_) {
  other.clear();
}

OrderHistory& OrderHistory::operator=(OrderHistory&& other) noexcept {
  // Without this check a self-move would end in clear() and lose everything.
  if (this == &other) return *this;
  items_ = std::move(other.items_);
  changed_at_ = std::move(other.changed_at_);
  index_ = std::move(other.index_);
  by_change_ = std::move(other.by_change_);
  changes_ = other.changes_;
  generation_ = other.generation_;
  other.clear();
  return *this;
}

// The chain id comes before the order id, so orders that share a chain fill one entry, the latest
// replacing the one before. An empty id counts as absent; null means the order cannot be kept.
const std::string* OrderHistory::key_of(const Order& order) {
  if (order.order_chain_id && !order.order_chain_id->empty()) return &*order.order_chain_id;
  if (order.order_id && !order.order_id->empty()) return &*order.order_id;
  return nullptr;
}

bool OrderHistory::keep(const Order& order) {
  const std::string* key = key_of(order);
  if (!key) return false;
  auto [at, added] = index_.try_emplace(*key, items_.size());
  if (added) {
    items_.push_back(order);
    // Zero means that the entry has no change number yet; touch() then has nothing to take out of
    // by_change_ and gives it its first.
    changed_at_.push_back(0);
  } else if (items_[at->second] == order) {
    return true;  // nothing new: a writer need not look at it again
  } else {
    items_[at->second] = order;
  }
  touch(at->second);
  return true;
}

// Keeps each entry in by_change_ once, under its latest number. If entry 2 last changed as number
// 5 and changes_ stands at 9, number 5 is erased and 10 now leads to entry 2. Callers change the
// entry itself before or after, but must come here for a reader to notice.
void OrderHistory::touch(std::size_t i) {
  if (changed_at_[i] != 0) by_change_.erase(changed_at_[i]);
  changed_at_[i] = ++changes_;
  by_change_.emplace(changes_, i);
}

void OrderHistory::clear() {
  items_.clear();
  changed_at_.clear();
  index_.clear();
  by_change_.clear();
  // Numbering starts over, so the generation has to change with it: otherwise a reader that had
  // seen change 7 would pass over the new changes 1 to 7.
  changes_ = 0;
  generation_ = next_generation();
}

void write_json(std::string& out, const OrderHistory& history) { write_json(out, history.items()); }

namespace {

// An element's key, by which a writer's copy finds it again once it moved; null for none.
const std::string* key_of(const Account& a) { return &a.id; }
// The keys are pointers into the element itself, so they hold only while it is neither changed nor
// destroyed.
const std::string* key_of(const Position& p) { return p.uid ? &*p.uid : nullptr; }
const std::string* key_of(const Order& o) { return o.order_id ? &*o.order_id : nullptr; }
const std::string* key_of(const Instrument& i) { return i.symbol ? &*i.symbol : nullptr; }
const std::string* key_of(const ShortLocateRequest& r) { return &r.id; }

// Two elements without a key are not the same one. FirstMatch below differs: there an absent key
// equals an absent one.
bool same_key(const std::string* a, const std::string* b) { return a && b && *a == *b; }

// Writes one `"key":value` pair and no separator; commas and braces are the caller's.
void write_entry(std::string& out, const std::string& key, const auto& value) {
  append_json_string(out, key);
  out.push_back(':');
  write_json(out, value);
}

// Identities of kept elements: one sequence for every copy, so that none is ever reused and
// an element kept after a write has a greater one than every element of that write.
std::atomic<std::uint64_t> last_kept_id{0};

// One kept element: its copy, its identity and its text once written.
template <class T>
struct Kept {
  explicit Kept(const T& v) : value(v) {}
  T value;
  // Starts at 1, so that ValueCopy can answer 0 for nothing kept.
  std::uint64_t id = last_kept_id.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string text{};
  bool written = false;
};

// Writes the text at the first request and hands out the same one afterwards. That is right only
// because a kept value is never edited: a change makes a new Kept, with a new identity and no
// text. The view lasts as long as the element does.
template <class T>
std::string_view text_of(Kept<T>& kept, auto write) {
  if (!kept.written) {
    kept.text.clear();
    write(kept.text, kept.value);
    kept.written = true;
  }
  return kept.text;
}

// Declared only for decltype to read the type V out of a pointer to member; it is never called.
template <class C, class V>
V member_value(V C::*);
template <auto Member>
using MemberValue = decltype(member_value(Member));

// Whether the member's stamp is the one taken last; notes it either way.
bool unchanged_since(std::uint64_t& taken, const AppState& state, PageMemberId id) {
  // The new stamp is noted before any comparison, so a change that turns out to be none is
  // compared once and not at every take. An equal stamp is taken as proof that nothing changed, so
  // a writer that forgets to touch it stays unseen.
  const std::uint64_t now = state.page_stamps[id];
  return std::exchange(taken, now) == now;
}

template <auto Member, PageMemberId Id>
class ValueCopy final : public PageMemberCopy {
 public:
  // Returns whether the page would see a difference. When the stamp moved but the value is equal,
  // the kept element stays, and with it its identity and text.
  bool take(const AppState& state) override {
    if (unchanged_since(stamp_, state, Id)) return false;
    if (kept_ && kept_->value == state.*Member) return false;
    kept_.emplace(state.*Member);
    return true;
  }
  std::size_t size() const override { return 1; }
  std::string_view text(std::size_t) override {
    // Asked before anything was taken, it answers with the text of a default value.
    if (!kept_) kept_.emplace(MemberValue<Member>{});
    return text_of(*kept_, [](std::string& out, const auto& v) { write_json(out, v); });
  }
  std::uint64_t id(std::size_t) const override { return kept_ ? kept_->id : 0; }

 private:
  std::optional<Kept<MemberValue<Member>>> kept_;
  std::uint64_t stamp_ = 0;  // of the state's member when last taken
};

// A list member. Its elements are compared in place first (a quote leaves 5,000 orders to a
// comparison each, no copy); what was inserted, removed or moved is found by key. Each kept
// element is held by pointer, so that reordering them moves no element.
template <class T, const std::vector<T>& (*Get)(const AppState&), PageMemberId Id>
class ListCopy final : public PageMemberCopy {
 public:
  // Walks both lists side by side as long as elements are equal or have the same key, then handles
  // what is left: nothing, a longer list, a shorter one, or a difference in the middle. Only the
  // last needs the index.
  bool take(const AppState& state) override {
    if (unchanged_since(stamp_, state, Id)) return false;
    const std::vector<T>& list = Get(state);
    bool changed = false;
    std::size_t i = 0;
    for (; i < list.size() && i < kept_.size(); ++i) {
      if (kept_[i]->value == list[i]) continue;
      // A different or missing key means that elements moved, came or went here, which a walk by
      // position cannot follow.
      if (!same_key(key_of(kept_[i]->value), key_of(list[i]))) break;
      kept_[i] = std::make_unique<Kept<T>>(list[i]);  // changed in its place: the index holds
      changed = true;
    }
    if (i == list.size() && i == kept_.size()) return changed;
    if (i == kept_.size()) {  // appended: the index grows along
      for (; i < list.size(); ++i) {
        kept_.push_back(std::make_unique<Kept<T>>(list[i]));
        // An index already out of date is left alone; it is built whole when next needed.
        if (const std::string* key = key_of(kept_.back()->value); key && indexed_)
          by_key_.try_emplace(*key, kept_.size() - 1);
      }
      return true;
    }
    if (i == list.size()) {  // cut short
      // The index still holds the keys of the elements cut off, which is why it is marked out of
      // date below. After a rebuild the positions in it are wrong as well.
      kept_.resize(i);
    } else {
      rebuild(list, i);
    }
    indexed_ = false;
    return true;
  }
  std::size_t size() const override { return kept_.size(); }
  std::string_view text(std::size_t i) override {
    return text_of(*kept_[i], [](std::string& out, const T& v) { write_json(out, v); });
  }
  std::uint64_t id(std::size_t i) const override { return kept_[i]->id; }
  // Builds an index that is out of date now; otherwise the next rebuild has to do it before it can
  // start.
  void settle() override {
    if (!indexed_) index();
  }

 private:
  void index() {
    by_key_.clear();
    by_key_.reserve(kept_.size());
    for (std::size_t k = 0; k < kept_.size(); ++k)
      if (const std::string* key = key_of(kept_[k]->value)) by_key_.try_emplace(*key, k);
    indexed_ = true;
  }

  // From `from` on, each element is the kept one in order when equal, else the kept one of its
  // key when equal (it moved), else a copy; a kept element passed over was removed.
  void rebuild(const std::vector<T>& list, std::size_t from) {
    // This must come before any element is moved out, since index() reads every kept element and
    // the moves below leave null pointers behind.
    if (!indexed_) index();
    std::vector<std::unique_ptr<Kept<T>>> next;
    next.reserve(list.size());
    for (std::size_t k = 0; k < from; ++k) next.push_back(std::move(kept_[k]));
    std::size_t at = from;  // the next kept element in order
    // With A, B, C kept and A, C, B coming, all equal, the walk starts at B. C is not B but is
    // found by key at 2 and moved; B is then found at 1 and moved. No element is copied, so all
    // three keep their identity and text.
    for (std::size_t i = from; i < list.size(); ++i) {
      while (at < kept_.size() && !kept_[at]) ++at;
      const T& element = list[i];
      // `at` points at an element not yet taken, since the loop above skips the null ones. An
      // inserted element leaves it where it is, so the elements after the insertion match here
      // again without a look-up.
      if (at < kept_.size() && kept_[at]->value == element) {
        next.push_back(std::move(kept_[at++]));
        continue;
      }
      const std::string* key = key_of(element);
      if (key) {
        if (auto found = by_key_.find(*key); found != by_key_.end()) {
          const std::size_t k = found->second;
          // The element found may already have been taken, for instance by an equal one earlier in
          // the list, and is then null. One that is found but differs is copied anew below.
          if (k >= from && kept_[k] && kept_[k]->value == element) {
            next.push_back(std::move(kept_[k]));
            // The walk goes on behind the element that moved, as its neighbours may have moved
            // along. Those passed over can still be found by key.
            at = k + 1;
            continue;
          }
        }
      }
      next.push_back(std::make_unique<Kept<T>>(element));
      // The kept element in its place is this one as it was.
      if (at < kept_.size() && same_key(key_of(kept_[at]->value), key)) kept_[at++].reset();
    }
    // Whatever was not moved into `next` is destroyed here: the removed elements and the old forms
    // of changed ones.
    kept_ = std::move(next);
  }

  std::vector<std::unique_ptr<Kept<T>>> kept_;
  std::unordered_map<std::string, std::size_t> by_key_;  // key -> index of its first element
  bool indexed_ = true;                                  // by_key_ covers kept_
  std::uint64_t stamp_ = 0;                              // of the state's member when last taken
};

// A map member: kept in the map's order, so that a merge walk finds each entry again.
template <class T, const std::map<std::string, T>& (*Get)(const AppState&), PageMemberId Id>
class MapCopy final : public PageMemberCopy {
 public:
  bool take(const AppState& state) override {
    if (unchanged_since(stamp_, state, Id)) return false;
    const std::map<std::string, T>& map = Get(state);
    bool changed = false;
    // Both sides are sorted by key, so entries pair up by position until the first key that
    // differs. A new value under the same key replaces just that entry.
    auto it = map.begin();
    std::size_t j = 0;
    for (; it != map.end() && j < kept_.size() && kept_[j]->key == it->first; ++it, ++j) {
      if (kept_[j]->value == it->second) continue;
      kept_[j] = std::make_unique<Entry>(it->first, it->second);
      changed = true;
    }
    if (it == map.end() && j == kept_.size()) return changed;
    std::vector<std::unique_ptr<Entry>> next;
    next.reserve(map.size());
    for (std::size_t k = 0; k < j; ++k) next.push_back(std::move(kept_[k]));
    // With A, C, D kept and A, B, D coming, the walk stops at B against C. B is new and gets an
    // entry; at D, C is smaller and is passed over as removed, and D is moved if its value is
    // equal. A kept entry whose value changed is passed over in the same way at the next key.
    for (; it != map.end(); ++it) {
      while (j < kept_.size() && kept_[j]->key < it->first) ++j;  // removed
      if (j < kept_.size() && kept_[j]->key == it->first && kept_[j]->value == it->second) {
        next.push_back(std::move(kept_[j++]));
      } else {
        next.push_back(std::make_unique<Entry>(it->first, it->second));
      }
    }
    kept_ = std::move(next);
    return true;
  }
  std::size_t size() const override { return kept_.size(); }
  std::string_view text(std::size_t i) override {
    Entry& e = *kept_[i];
    // The key is part of the text, which is why the entry carries it beside the value.
    return text_of(e, [&](std::string& out, const T& v) { write_entry(out, e.key, v); });
  }
  std::uint64_t id(std::size_t i) const override { return kept_[i]->id; }

 private:
  struct Entry : Kept<T> {
    Entry(const std::string& k, const T& v) : Kept<T>(v), key(k) {}
    std::string key;
  };
  std::vector<std::unique_ptr<Entry>> kept_;
  std::uint64_t stamp_ = 0;  // of the state's member when last taken
};

// The order history: a generation it has seen grows only by appending and by changing entries
// in place, each under a change number, so that only the entries changed since are compared
// and copied, whatever the history's length.
class HistoryCopy final : public PageMemberCopy {
 public:
  bool take(const AppState& state) override {
    if (unchanged_since(stamp_, state, PageMemberId::History)) return false;
    const OrderHistory& history = state.order_history;
    // Change numbers mean something only within one generation, so another history, or one with
    // fewer entries than are kept, is copied from the start.
    if (history.generation() != generation_ || history.size() < kept_.size()) {
      generation_ = history.generation();
      seen_ = history.last_change();
      const bool had = !kept_.empty();
      kept_.clear();
      for (const Order& order : history) kept_.push_back(std::make_unique<Kept<Order>>(order));
      // Going from an empty history to another empty one is no change to the page.
      return had || !kept_.empty();
    }
    bool changed = false;
    history.each_changed_since(seen_, [&](std::size_t i) {
      // Entries appended since also have change numbers, but no kept element to compare with; the
      // loop below adds them. An entry that was touched and is equal again keeps its text.
      if (i >= kept_.size() || kept_[i]->value == history[i]) return;
      kept_[i] = std::make_unique<Kept<Order>>(history[i]);
      changed = true;
    });
    for (std::size_t i = kept_.size(); i < history.size(); ++i) {
      kept_.push_back(std::make_unique<Kept<Order>>(history[i]));
      changed = true;
    }
    // Set only after both loops, so that the next take begins where this one ended.
    seen_ = history.last_change();
    return changed;
  }
  std::size_t size() const override { return kept_.size(); }
  std::string_view text(std::size_t i) override {
    return text_of(*kept_[i], [](std::string& out, const Order& v) { write_json(out, v); });
  }
  std::uint64_t id(std::size_t i) const override { return kept_[i]->id; }

 private:
  std::vector<std::unique_ptr<Kept<Order>>> kept_;
  std::uint64_t generation_ = 0;  // of the history copied
  std::uint64_t seen_ = 0;        // its last change copied
  std::uint64_t stamp_ = 0;       // of the state's member when last taken
};

// Builds the table row of a member that is written as one value. The member is a template
// argument, so the functions in the row need no captured state.
template <auto Member, PageMemberId Id>
constexpr PageMember value_member(std::string_view key) {
  return {key,
          Id,
          PageMemberForm::Value,
          [](std::string& out, const AppState& s) { write_json(out, s.*Member); },
          [](std::string& out, const AppState& s, std::string_view first, std::string_view) -> std::size_t {
            // A value counts as a single piece: it follows `first`, and the separator for further
            // pieces has no use here.
            out.append(first);
            write_json(out, s.*Member);
            return 1;
          },
          []() -> std::unique_ptr<PageMemberCopy> { return std::make_unique<ValueCopy<Member, Id>>(); }};
}

template <class T, const std::vector<T>& (*Get)(const AppState&), PageMemberId Id>
constexpr PageMember list_member(std::string_view key) {
  return {key,
          Id,
          PageMemberForm::List,
          [](std::string& out, const AppState& s) { write_json(out, Get(s)); },
          [](std::string& out, const AppState& s, std::string_view first, std::string_view between) {
            const std::vector<T>& list = Get(s);
            for (std::size_t i = 0; i < list.size(); ++i) {
              // `first` goes before the first element and `between` before each later one, so an
              // empty list writes nothing at all and returns 0. The caller can tell from the count
              // whether `first` was written.
              out.append(i == 0 ? first : between);
              write_json(out, list[i]);
            }
            return list.size();
          },
          []() -> std::unique_ptr<PageMemberCopy> { return std::make_unique<ListCopy<T, Get, Id>>(); }};
}

template <class T, const std::map<std::string, T>& (*Get)(const AppState&), PageMemberId Id>
constexpr PageMember map_member(std::string_view key) {
  return {key,
          Id,
          PageMemberForm::Map,
          [](std::string& out, const AppState& s) { write_json(out, Get(s)); },
          [](std::string& out, const AppState& s, std::string_view first, std::string_view between) {
            bool at_first = true;
            // Goes in key order, the order in which MapCopy keeps its entries, so the pieces
            // written here line up with the copy's.
            for (const auto& [k, v] : Get(s)) {
              out.append(at_first ? first : between);
              at_first = false;
              write_entry(out, k, v);
            }
            return Get(s).size();
          },
          []() -> std::unique_ptr<PageMemberCopy> { return std::make_unique<MapCopy<T, Get, Id>>(); }};
}

// These functions give the members one shape for the templates above, since the history and the
// locate requests sit behind items(). They return references; a copy here would repeat the whole
// list at every write.
const std::vector<Account>& accounts_of(const AppState& s) { return s.accounts; }
const std::vector<Position>& positions_of(const AppState& s) { return s.positions; }
const std::vector<Order>& orders_of(const AppState& s) { return s.orders; }
const std::vector<Order>& history_of(const AppState& s) { return s.order_history.items(); }
const std::vector<Instrument>& instruments_of(const AppState& s) { return s.instruments; }
const std::map<std::string, PriceQuote>& prices_of(const AppState& s) { return s.prices; }
const std::vector<ShortLocateRequest>& locates_of(const AppState& s) {
  return s.short_locate_requests.items();
}

// The history is written like any list, but its copy is exchanged: ListCopy would compare every
// order after each change, while HistoryCopy looks at the changed ones only.
constexpr PageMember history_member(std::string_view key) {
  PageMember member = list_member<Order, history_of, PageMemberId::History>(key);
  member.copy = []() -> std::unique_ptr<PageMemberCopy> { return std::make_unique<HistoryCopy>(); };
  return member;
}

using enum PageMemberId;
// The rows stand in the order of PageMemberId, which is also the order of the fields in the JSON.
// A new member needs its enumerator and its row at the same position, and a bit in touched_by if
// an event changes it.
constexpr PageMember kPageMembers[] = {
    value_member<&AppState::current_account, CurrentAccount>("current_account"),
    list_member<Account, accounts_of, Accounts>("accounts"),
    value_member<&AppState::metrics, Metrics>("metrics"),
    list_member<Position, positions_of, Positions>("positions"),
    list_member<Order, orders_of, Orders>("orders"),
    list_member<Instrument, instruments_of, Instruments>("instruments"),
    map_member<PriceQuote, prices_of, Prices>("prices"),
    value_member<&AppState::connected, Connected>("connected"),
    value_member<&AppState::status, Status>("status"),
    list_member<ShortLocateRequest, locates_of, ShortLocateRequests>("short_locate_requests"),
    history_member("order_history"),
};
static_assert(std::size(kPageMembers) == kPageMemberCount);
// Row i must have id i: apply turns row numbers back into ids when it renews the stamps.
static_assert([] {
  for (std::size_t i = 0; i < kPageMemberCount; ++i)
    if (static_cast<std::size_t>(kPageMembers[i].id) != i) return false;
  return true;
}());

}  // namespace

std::span<const PageMember> page_members() { return kPageMembers; }

void write_json(std::string& out, const AppState& s) {
  JsonObjectWriter object(out);
  for (const PageMember& member : kPageMembers) member.write(object.raw_field(member.key), s);
  object.close();
}

namespace {

// An optional text of a record equals a given text only when present and equal.
bool equals(const std::optional<std::string>& field, std::string_view text) {
  return field && *field == text;
}

// Finds, for a key, the first entry of a list whose key equals it (an absent
// key equals an absent one). A few look-ups scan the list; more build a hash
// index once, so that a fold stays linear in the list and the event together.
template <class T, auto Key>
class FirstMatch {
 public:
  // Up to 16 look-ups each scan the list; from the 17th announced on, the index pays for itself
  // and is built up front.
  static constexpr std::size_t kScanLookups = 16;

  // The list is held by reference and the index stores positions, so the list may only grow at its
  // end while this object is in use, and each entry must keep its key.
  FirstMatch(const std::vector<T>& list, std::size_t lookups) : list_(list) {
    if (lookups <= kScanLookups) return;
    indexed_ = true;
    index_.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) note(i);
  }

  std::optional<std::size_t> find(const std::optional<std::string>& key) const {
    if (!indexed_) {
      for (std::size_t i = 0; i < list_.size(); ++i)
        if (list_[i].*Key == key) return i;
      return std::nullopt;
    }
    // Absent keys have a slot of their own, empty when each entry of the list has a key.
    if (!key) return absent_;
    auto it = index_.find(*key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // The list's last entry was just appended.
  void appended() {
    // Must follow each push_back: without it a second entry with the same key in one event would
    // not be found and would be appended again. A scan reads the list itself and needs no note.
    if (indexed_) note(list_.size() - 1);
  }

 private:
  void note(std::size_t i) {
    const std::optional<std::string>& key = list_[i].*Key;
    if (!key) {
      if (!absent_) absent_ = i;
    } else {
      // try_emplace leaves an earlier entry in place, so the index gives the first match just as
      // the scan does.
      index_.try_emplace(*key, i);
    }
  }

  const std::vector<T>& list_;
  bool indexed_ = false;
  std::unordered_map<std::string, std::size_t> index_;
  std::optional<std::size_t> absent_;
};

using InstrumentBySymbol = FirstMatch<Instrument, &Instrument::symbol>;
using InstrumentById = FirstMatch<Instrument, &Instrument::id>;

// Debug placeholders: optional form (None / Some(...)) and quoted text.
template <class T>
std::string opt(const std::optional<T>& value) {
  return to_diag(value);
}
std::string quoted_text(std::string_view text) { return to_diag(text); }

// The account whose list takes a short-locate update, when that is not the current account's
// list; none when it is.
std::optional<std::string> locate_owner(const AppState& s, const event::ShortLocateUpdate& e) {
  // An update that names an account goes by that name alone. With no current account it goes to
  // the named account's list and is not shown.
  if (!e.account_id.empty()) {
    if (s.current_account && s.current_account->id == e.account_id) return std::nullopt;
    return e.account_id;
  }
  // An update without an account belongs where its request id is already known among the other
  // accounts; an id found in none of them counts as the current account's.
  for (const auto& [account, list] : s.other_short_locates)
    if (std::ranges::find(list, e.request.id, &ShortLocateRequest::id) != list.end()) return account;
  return std::nullopt;
}

// Applies one event to the state. Each overload returns whether something the page shows may have
// changed, so an event that was only buffered, cached or stored for later use returns false
// although the state did change.
class Folder {
 public:
  Folder(AppState& s, const DebugSink& debug) : s_(s), debug_(debug) {}

  bool operator()(event::Accounts&& e) {
    const std::optional<std::string> old_id = s_.current_account_id();
    std::optional<std::string> new_id;
    if (e.current_account) new_id = e.current_account->id;
    line([&] {
      return strfmt("[state] ACCOUNTS: old_current={} new_current={} available={}", opt(old_id), opt(new_id),
                    e.available_accounts.size());
    });
    // The ids are compared before the new account is stored. The same account reported again keeps
    // its lists, history and metrics; another one, or none, starts empty but for the metrics
    // cached for it.
    if (old_id != new_id) {
      s_.metrics.reset();
      if (new_id) {
        if (auto it = s_.metrics_cache.find(*new_id); it != s_.metrics_cache.end()) s_.metrics = it->second;
      }
      s_.positions.clear();
      s_.orders.clear();
      s_.order_history.clear();
      follow_locates(old_id, new_id);
      line([&] {
        return strfmt("[state] Account changed \xe2\x80\x94 metrics_cached={}", s_.metrics.has_value());
      });
    }
    s_.current_account = std::move(e.current_account);
    s_.accounts = std::move(e.available_accounts);
    if (s_.current_account) {
      const std::string id = s_.current_account->id;
      // Lists that came before any account was current are shown now if they are this account's.
      // extract takes them out of the buffer, so they can be moved on without a copy.
      if (auto node = s_.buffered_positions.extract(id)) {
        fill_symbols(node.mapped());
        line([&] {
          return strfmt("[state] Applying {} buffered positions for account {}", node.mapped().size(), id);
        });
        s_.positions = std::move(node.mapped());
      }
      if (auto node = s_.buffered_orders.extract(id)) {
        line([&] {
          return strfmt("[state] Applying {} buffered orders for account {}", node.mapped().size(), id);
        });
        s_.orders = std::move(node.mapped());
        // Buffered orders have not been through the Orders overload's last step, so they enter the
        // history here.
        keep_orders();
      }
    }
    // Both buffers are emptied in every case, so lists held for accounts other than the current
    // one end here.
    s_.buffered_positions.clear();
    s_.buffered_orders.clear();
    return true;
  }

  bool operator()(event::AccountSwitched&& e) {
    const std::optional<std::string> old_id = s_.current_account_id();
    line([&] { return strfmt("[state] ACCOUNT_SWITCHED: old={} new={}", opt(old_id), e.account_id); });
    auto found = std::find_if(s_.accounts.begin(), s_.accounts.end(),
                              [&](const Account& a) { return a.id == e.account_id; });
    // An account that is not in the list leaves the state as it was, as there is no record to make
    // current.
    if (found == s_.accounts.end()) {
      line([&] {
        return strfmt("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id);
      });
      return false;
    }
    // A switch to the account already current refreshes its record from the list and its metrics
    // from the cache, and leaves the lists and the history alone.
    const bool same = equals(old_id, e.account_id);
    s_.current_account = *found;
    s_.metrics.reset();
    if (auto it = s_.metrics_cache.find(e.account_id); it != s_.metrics_cache.end()) s_.metrics = it->second;
    if (!same) {
      s_.positions.clear();
      s_.orders.clear();
      s_.order_history.clear();
      follow_locates(old_id, e.account_id);
    }
    line([&] {
      return strfmt("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
                    s_.metrics.has_value());
    });
    return true;
  }

  bool operator()(event::AccountMetrics&& e) {
    const bool matches = s_.is_current_account(e.account_id);
    line([&] {
      return strfmt("[state] ACCOUNT_METRICS accountId={} current={} matches={}", quoted_text(e.account_id),
                    opt(s_.current_account_id()), matches);
    });
    // Metrics are cached for each named account, current or not, so that a later switch can show
    // them at once. The copy has to be made before the move below empties the event.
    if (!e.account_id.empty()) s_.metrics_cache.insert_or_assign(e.account_id, e.metrics);
    if (matches) {
      line([&] {
        const AccountMetrics& m = e.metrics;
        return strfmt("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}", opt(m.equity),
                      opt(m.stock_buying_power), opt(m.open_pl), opt(m.day_closed_pl));
      });
      s_.metrics = std::move(e.metrics);
    }
    return matches;
  }

  bool operator()(event::Orders&& e) {
    // The new list replaces the shown one whole. Orders it no longer carries stay in the history,
    // which keep_orders only adds to or updates.
    if (!shown_list(e.account_id, std::move(e.orders), s_.buffered_orders, s_.orders)) return false;
    keep_orders();
    return true;
  }

  bool operator()(event::Positions&& e) {
    return shown_list(e.account_id, std::move(e.positions), s_.buffered_positions, s_.positions);
  }

  bool operator()(event::Instruments&& e) {
    // Each incoming instrument costs one look-up, so their number decides between scanning and
    // indexing.
    InstrumentBySymbol by_symbol(s_.instruments, e.instruments.size());
    for (Instrument& incoming : e.instruments) {
      line([&] {
        return strfmt("[state] INSTRUMENT sym={} additionalFields={}", opt(incoming.symbol),
                      opt(incoming.additional_fields));
      });
      if (auto found = by_symbol.find(incoming.symbol)) {
        // The incoming instrument replaces the old one whole, without merging fields. It keeps the
        // position and the symbol, so the index stays right.
        s_.instruments[*found] = std::move(incoming);
      } else {
        s_.instruments.push_back(std::move(incoming));
        by_symbol.appended();
      }
    }
    return true;
  }

  bool operator()(event::PriceUpdate&& e) {
    PriceQuote& q = e.quote;
    line([&] {
      return strfmt("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol, opt(q.bid), opt(q.ask),
                    opt(q.last));
    });
    // Quotes are merged field by field: with bid 10.00 and ask 10.02 stored, an update that
    // carries only last 10.01 leaves both as they are. A symbol seen for the first time gets an
    // empty entry, which then needs its name.
    auto [it, added] = s_.prices.try_emplace(q.symbol);
    if (added) it->second.symbol = q.symbol;
    PriceQuote& entry = it->second;
    if (q.bid) entry.bid = q.bid;
    if (q.ask) entry.ask = q.ask;
    if (q.last) entry.last = q.last;
    if (q.timestamp) entry.timestamp = q.timestamp;
    return true;
  }

  bool operator()(event::ShortLocateDestinations&& e) {
    line([&] { return strfmt("[state] SHORT_LOCATE_DESTINATIONS: {}", to_diag(e.destinations)); });
    if (s_.shows_short_locate(e)) s_.short_locate_destinations = std::move(e.destinations);
    // The destinations are not among the page's members, so the page has nothing new to show even
    // when they were stored.
    return false;
  }

  bool operator()(event::ShortLocateUpdate&& e) {
    ShortLocateRequest& r = e.request;
    line([&] {
      return strfmt("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                    status_name(r.status));
    });
    if (std::optional<std::string> owner = locate_owner(s_, e)) {
      // The subscript creates the list when this is the first request seen for that account.
      s_.other_short_locates[*owner].upsert(std::move(r));
      return false;
    }
    s_.short_locate_requests.upsert(std::move(r));
    return true;
  }

  bool operator()(event::OrderRejection&& e) {
    line([&] {
      return strfmt("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.order_code, e.symbol, e.reason);
    });
    // A rejection finds its orders by code or by symbol. With code "C7" and symbol "ABC", an order
    // whose id is "C7" is marked whatever its status, while other orders in ABC are marked only if
    // their status is already "REJECTED". An empty code or symbol matches nothing.
    auto mark = [&](Order& o) {
      const bool by_code =
          !e.order_code.empty() && (equals(o.order_code, e.order_code) || equals(o.order_id, e.order_code));
      const bool by_symbol =
          !e.symbol.empty() && equals(o.instrument, e.symbol) && equals(o.status, "REJECTED");
      if (!by_code && !by_symbol) return false;
      o.reject_reason = e.reason;
      return true;
    };
    bool any = false;
    // mark stands first so that it runs for each order; the other way round, || would skip it
    // after the first match.
    for (Order& o : s_.orders) any = mark(o) || any;
    // The history holds the orders that later lists no longer carry: they are told too.
    const bool in_history = s_.order_history.mark_each(mark);
    return any || in_history;
  }

  bool operator()(event::DefaultRoutes&& e) {
    line([&] { return strfmt("[state] DEFAULT_ROUTES: {}", to_diag(e.routes)); });
    s_.default_routes = std::move(e.routes);
    return false;
  }

  bool operator()(event::UserSettings&& e) {
    line([&] { return strfmt("[state] USER_SETTINGS: {} keys", e.settings.size()); });
    s_.user_settings = std::move(e.settings);
    return false;
  }

  bool operator()(event::Heartbeat&&) { return false; }
  // The back end closes the session; the state keeps what it showed.
  bool operator()(event::ConnectionLost&&) { return false; }

 private:
  // The line is built only when someone listens.
  template <class F>
  void line(F&& make) {
    // The function passed in may not run at all, so it must do nothing but build the text.
    if (debug_) debug_(make());
  }

  // The orders now shown go into the session's history.
  void keep_orders() {
    for (const Order& o : s_.orders) s_.order_history.keep(o);
  }

  // A position without a symbol takes that of the first instrument whose id
  // is its key's instrument id.
  void fill_symbols(std::vector<Position>& positions) const {
    auto wants_symbol = [](const Position& p) {
      return !p.symbol && p.position_key && p.position_key->instrument_id;
    };
    // Counted beforehand because the count tells FirstMatch whether an index is worth building,
    // and zero spares the work altogether.
    const auto wanting = static_cast<std::size_t>(std::count_if(positions.begin(), positions.end(), wants_symbol));
    if (wanting == 0) return;
    InstrumentById by_id(s_.instruments, wanting);
    for (Position& p : positions) {
      if (!wants_symbol(p)) continue;
      // A position whose instrument is unknown, or has no symbol itself, stays without one.
      // Symbols are filled in only as positions are taken over; instruments that arrive later do
      // not revisit them.
      if (auto found = by_id.find(p.position_key->instrument_id)) p.symbol = s_.instruments[*found].symbol;
    }
  }

  // The requests shown are kept as the old account's; the new one's come back. Requests that
  // named no account while none was current belong to no one known, and are dropped.
  void follow_locates(const std::optional<std::string>& old_id, const std::optional<std::string>& new_id) {
    // The shown list is emptied here in any case, so an account without stored requests starts
    // with none.
    ShortLocateList shown = std::exchange(s_.short_locate_requests, ShortLocateList());
    if (old_id && !shown.empty()) s_.other_short_locates.insert_or_assign(*old_id, std::move(shown));
    if (!new_id) return;
    // Taken out of the map, not copied, so that an account's requests live in one place: shown
    // while it is current, stored otherwise.
    if (auto node = s_.other_short_locates.extract(*new_id)) s_.short_locate_requests = std::move(node.mapped());
  }

  // Orders and positions: buffered per account while no account is current,
  // shown when they are the current account's, dropped otherwise.
  template <class T>
  bool shown_list(const std::string& account_id, std::vector<T>&& list,
                  std::map<std::string, std::vector<T>>& buffered, std::vector<T>& shown) {
    // A later list for the same account replaces the buffered one. A list without an account is
    // not held back; it passes the check below and is shown at once.
    if (!s_.current_account && !account_id.empty()) {
      buffered.insert_or_assign(account_id, std::move(list));
      return false;
    }
    if (!s_.is_current_account(account_id)) return false;
    // Only positions have symbols to fill in, and it happens before the move, while `list` still
    // holds them.
    if constexpr (std::is_same_v<T, Position>) fill_symbols(list);
    shown = std::move(list);
    return true;
  }

  AppState& s_;
  const DebugSink& debug_;
};

}  // namespace

namespace {

// One counter serves all states and members, so a stamp once drawn is not drawn again for another
// change.
std::atomic<std::uint64_t> g_page_stamps{0};

// The members of the page's form an event may change, as bits.
unsigned touched_by(const BrokerEvent& event) {
  using enum PageMemberId;
  // The bit's place is the member's number: Positions is 3 and gives 8, while Orders (4) and
  // History (10) together give 16 + 1024 = 1040.
  constexpr auto bit = [](PageMemberId m) { return 1u << static_cast<unsigned>(m); };
  return std::visit(
      [&]<class E>(const E&) -> unsigned {
        if constexpr (std::is_same_v<E, event::Accounts>)
          return bit(CurrentAccount) | bit(Accounts) | bit(Metrics) | bit(Positions) | bit(Orders) |
                 bit(ShortLocateRequests) | bit(History);
        if constexpr (std::is_same_v<E, event::AccountSwitched>)
          return bit(CurrentAccount) | bit(Metrics) | bit(Positions) | bit(Orders) | bit(ShortLocateRequests) |
                 bit(History);
        if constexpr (std::is_same_v<E, event::AccountMetrics>) return bit(Metrics);
        if constexpr (std::is_same_v<E, event::Orders> || std::is_same_v<E, event::OrderRejection>)
          return bit(Orders) | bit(History);
        if constexpr (std::is_same_v<E, event::Positions>) return bit(Positions);
        if constexpr (std::is_same_v<E, event::Instruments>) return bit(Instruments);
        if constexpr (std::is_same_v<E, event::PriceUpdate>) return bit(Prices);
        if constexpr (std::is_same_v<E, event::ShortLocateUpdate>) return bit(ShortLocateRequests);
        // Other events touch nothing the page shows. An event type that comes to change a shown
        // member needs a line above, or the copies will take the member as unchanged. No event
        // covers Connected or Status; whoever sets those must touch them.
        return 0;
      },
      event);
}

}  // namespace

// With every stamp new, each copy compares its member again at its next take, whatever it had
// seen.
void PageStamps::renew() {
  for (std::uint64_t& stamp : stamps_) stamp = g_page_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

void PageStamps::touch(PageMemberId member) {
  stamps_[static_cast<std::size_t>(member)] = g_page_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool AppState::shows_short_locate(const event::ShortLocateUpdate& update) const {
  return !locate_owner(*this, update);
}

bool AppState::shows_short_locate(const event::ShortLocateDestinations& destinations) const {
  // Unlike a request update, destinations that name an account are accepted while none is current.
  return destinations.account_id.empty() || !current_account || current_account->id == destinations.account_id;
}

bool AppState::is_current_short_locate(std::string_view locate_id) const {
  // The shown requests count as the current account's only when there is one; with none, the
  // answer is false even for an id in the list.
  return current_account &&
         std::ranges::find(short_locate_requests, locate_id, &ShortLocateRequest::id) != short_locate_requests.end();
}

void AppState::drop_quotes() {
  prices.clear();
  // This change comes through no event, so apply does not renew the stamp; without this line the
  // page would keep the old prices.
  page_stamps.touch(PageMemberId::Prices);
}

bool AppState::apply(BrokerEvent event, const DebugSink& debug) {
  // Worked out first, because the event is moved into the fold next.
  const unsigned touched = touched_by(event);
  const bool applied =
      std::visit([&](auto&& e) { return Folder(*this, debug)(std::move(e)); }, std::move(event));
  // Runs after the fold and whatever it returned. A stamp renewed without a real change costs the
  // copies one comparison, whereas a missed one would hide a change.
  for (std::size_t i = 0; i < kPageMemberCount; ++i)
    if (touched & (1u << i)) page_stamps.touch(static_cast<PageMemberId>(i));
  return applied;
}

bool AppState::apply(BrokerEvent event) {
  static const DebugSink to_stderr = [](const std::string& line) { diag_line(line); };
  static const DebugSink none;
  // The choice is made at each call. The empty sink makes Folder skip building its lines, so a
  // session without debug output does not pay for the formatting.
  return apply(std::move(event), state::debug_enabled() ? to_stderr : none);
}

}  // namespace larkspan_core
