#include "state.h"

#include <algorithm>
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

bool AppState::is_current_account(std::string_view account_id) const {
  if (account_id.empty() || !current_account) return true;
  return current_account->id == account_id;
}

bool AppState::has_user_route() const {
  if (!current_account) return false;
  return user_settings.contains(strfmt("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

void ShortLocateList::upsert(ShortLocateRequest request) {
  if (!indexed_) {
    first_.clear();
    first_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) first_.try_emplace(items_[i].id, i);
    indexed_ = true;
  }
  auto [at, added] = first_.try_emplace(request.id, items_.size());
  if (added) {
    items_.push_back(std::move(request));
  } else {
    items_[at->second] = std::move(request);
  }
}

void write_json(std::string& out, const ShortLocateList& list) { write_json(out, list.items()); }

namespace {

template <auto Member>
constexpr PageMember page_member(std::string_view key) {
  return {key, [](std::string& out, const AppState& s) { write_json(out, s.*Member); },
          [](AppState& copy, const AppState& s) {
            if (copy.*Member == s.*Member) return false;
            copy.*Member = s.*Member;
            return true;
          }};
}

constexpr PageMember kPageMembers[] = {
    page_member<&AppState::current_account>("current_account"),
    page_member<&AppState::accounts>("accounts"),
    page_member<&AppState::metrics>("metrics"),
    page_member<&AppState::positions>("positions"),
    page_member<&AppState::orders>("orders"),
    page_member<&AppState::instruments>("instruments"),
    page_member<&AppState::prices>("prices"),
    page_member<&AppState::connected>("connected"),
    page_member<&AppState::status>("status"),
    page_member<&AppState::short_locate_requests>("short_locate_requests"),
};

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
  static constexpr std::size_t kScanLookups = 16;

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
    if (!key) return absent_;
    auto it = index_.find(*key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // The list's last entry was just appended.
  void appended() {
    if (indexed_) note(list_.size() - 1);
  }

 private:
  void note(std::size_t i) {
    const std::optional<std::string>& key = list_[i].*Key;
    if (!key) {
      if (!absent_) absent_ = i;
    } else {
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
    if (old_id != new_id) {
      s_.metrics.reset();
      if (new_id) {
        if (auto it = s_.metrics_cache.find(*new_id); it != s_.metrics_cache.end()) s_.metrics = it->second;
      }
      s_.positions.clear();
      s_.orders.clear();
      line([&] {
        return strfmt("[state] Account changed \xe2\x80\x94 metrics_cached={}", s_.metrics.has_value());
      });
    }
    s_.current_account = std::move(e.current_account);
    s_.accounts = std::move(e.available_accounts);
    if (s_.current_account) {
      const std::string id = s_.current_account->id;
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
      }
    }
    s_.buffered_positions.clear();
    s_.buffered_orders.clear();
    return true;
  }

  bool operator()(event::AccountSwitched&& e) {
    const std::optional<std::string> old_id = s_.current_account_id();
    line([&] { return strfmt("[state] ACCOUNT_SWITCHED: old={} new={}", opt(old_id), e.account_id); });
    auto found = std::find_if(s_.accounts.begin(), s_.accounts.end(),
                              [&](const Account& a) { return a.id == e.account_id; });
    if (found == s_.accounts.end()) {
      line([&] {
        return strfmt("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id);
      });
      return false;
    }
    const bool same = equals(old_id, e.account_id);
    s_.current_account = *found;
    s_.metrics.reset();
    if (auto it = s_.metrics_cache.find(e.account_id); it != s_.metrics_cache.end()) s_.metrics = it->second;
    if (!same) {
      s_.positions.clear();
      s_.orders.clear();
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
    return shown_list(e.account_id, std::move(e.orders), s_.buffered_orders, s_.orders);
  }

  bool operator()(event::Positions&& e) {
    return shown_list(e.account_id, std::move(e.positions), s_.buffered_positions, s_.positions);
  }

  bool operator()(event::Instruments&& e) {
    InstrumentBySymbol by_symbol(s_.instruments, e.instruments.size());
    for (Instrument& incoming : e.instruments) {
      line([&] {
        return strfmt("[state] INSTRUMENT sym={} additionalFields={}", opt(incoming.symbol),
                      opt(incoming.additional_fields));
      });
      if (auto found = by_symbol.find(incoming.symbol)) {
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
    s_.short_locate_destinations = std::move(e.destinations);
    return false;
  }

  bool operator()(event::ShortLocateUpdate&& e) {
    ShortLocateRequest& r = e.request;
    line([&] {
      return strfmt("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                    status_name(r.status));
    });
    s_.short_locate_requests.upsert(std::move(r));
    return true;
  }

  bool operator()(event::OrderRejection&& e) {
    line([&] {
      return strfmt("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.order_code, e.symbol, e.reason);
    });
    bool any = false;
    for (Order& o : s_.orders) {
      const bool by_code =
          !e.order_code.empty() && (equals(o.order_code, e.order_code) || equals(o.order_id, e.order_code));
      const bool by_symbol =
          !e.symbol.empty() && equals(o.instrument, e.symbol) && equals(o.status, "REJECTED");
      if (by_code || by_symbol) {
        o.reject_reason = e.reason;
        any = true;
      }
    }
    return any;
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
    if (debug_) debug_(make());
  }

  // A position without a symbol takes that of the first instrument whose id
  // is its key's instrument id.
  void fill_symbols(std::vector<Position>& positions) const {
    auto wants_symbol = [](const Position& p) {
      return !p.symbol && p.position_key && p.position_key->instrument_id;
    };
    const auto wanting = static_cast<std::size_t>(std::count_if(positions.begin(), positions.end(), wants_symbol));
    if (wanting == 0) return;
    InstrumentById by_id(s_.instruments, wanting);
    for (Position& p : positions) {
      if (!wants_symbol(p)) continue;
      if (auto found = by_id.find(p.position_key->instrument_id)) p.symbol = s_.instruments[*found].symbol;
    }
  }

  // Orders and positions: buffered per account while no account is current,
  // shown when they are the current account's, dropped otherwise.
  template <class T>
  bool shown_list(const std::string& account_id, std::vector<T>&& list,
                  std::map<std::string, std::vector<T>>& buffered, std::vector<T>& shown) {
    if (!s_.current_account && !account_id.empty()) {
      buffered.insert_or_assign(account_id, std::move(list));
      return false;
    }
    if (!s_.is_current_account(account_id)) return false;
    if constexpr (std::is_same_v<T, Position>) fill_symbols(list);
    shown = std::move(list);
    return true;
  }

  AppState& s_;
  const DebugSink& debug_;
};

}  // namespace

bool AppState::apply(BrokerEvent event, const DebugSink& debug) {
  return std::visit([&](auto&& e) { return Folder(*this, debug)(std::move(e)); }, std::move(event));
}

bool AppState::apply(BrokerEvent event) {
  static const DebugSink to_stderr = [](const std::string& line) { diag_line(line); };
  static const DebugSink none;
  return apply(std::move(event), state::debug_enabled() ? to_stderr : none);
}

}  // namespace larkspan_core
