/*
 * Merges what the handle placed with what TWS reports into one entry per order id, and builds each
 * account's order list from those entries. An update goes through apply, which changes the entry
 * under mu_ and calls arrived with the visibility from before the change; the id joins arrival_
 * when the entry first becomes visible. The helpers that touch entries take no lock themselves and
 * run with mu_ held.
 */
#include "ibkr/order_book.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "ibkr/convert.h"

namespace larkspan_core::ibkr {

void OrderBook::placed(std::int32_t id, const tws::StockOrder& order) {
  tws::OpenOrder row;
  row.order_id = id;
  row.contract.symbol = order.symbol;
  row.contract.sec_type = "STK";
  row.action = order.action;
  row.total_quantity = order.quantity;
  row.order_type = order.type == tws::OrderType::Limit ? "LMT" : "MKT";
  row.limit_price = order.limit_price;
  row.tif = order.tif;
  row.account = order.account;
  std::lock_guard lock(mu_);
  Entry& e = entries_[id];
  // TWS's own row is kept, since it may already hold more than the request. A status alone does
  // not stop here: the row is filled in and the order becomes visible at once.
  if (e.row) return;  // TWS was quicker
  const bool was_shown = shown(e);
  e.row = std::move(row);
  e.account = order.account;
  arrived(id, e, was_shown);
}

void OrderBook::sent(std::int32_t id) {
  std::lock_guard lock(mu_);
  if (auto found = entries_.find(id); found != entries_.end()) found->second.sent = true;
}

std::vector<std::string> OrderBook::unconfirmed_at_loss() {
  std::lock_guard lock(mu_);
  std::vector<std::string> accounts;
  for (auto& [id, e] : entries_) {
    // Picks the orders that were sent but have had no answer at all. An unsent order is passed
    // over, and one already visible keeps its state.
    if (!e.row || !e.sent || shown(e)) continue;
    e.unconfirmed = true;
    arrived(id, e, false);
    if (std::ranges::find(accounts, e.account) == accounts.end()) accounts.push_back(e.account);
  }
  return accounts;
}

void OrderBook::arrived(std::int32_t id, const Entry& e, bool was_shown) {
  // No change here makes a visible entry invisible again, so an id enters arrival_ at most once
  // and orders_of lists no order twice.
  if (!was_shown && shown(e)) arrival_.push_back(id);
}

bool OrderBook::shown(const Entry& e) {
  // A placed order TWS has said nothing about yet is not shown.
  return e.row && (e.from_tws || e.status || e.noticed_status || e.reject_reason || e.unconfirmed);
}

Order OrderBook::to_order(const Entry& e) {
  Order o = types::order_from_ibkr(*e.row, e.status ? &*e.status : nullptr);
  if (e.unconfirmed) o.status = "UNCONFIRMED";  // TWS never said a word of it
  // Later assignments win: a rejection outranks a cancel notice, and the notice outranks the
  // status row.
  if (e.noticed_status) o.status = types::normalize_order_status(*e.noticed_status);
  if (e.reject_reason) {
    o.status = "REJECTED";
    o.reject_reason = e.reject_reason;
  }
  return o;
}

std::int32_t OrderBook::order_id_of(const tws::OrderUpdate& update) {
  return std::visit(
      [](const auto& u) -> std::int32_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(u)>, tws::ApiNotice>)
          return u.id;
        else
          return u.order_id;
      },
      update);
}

std::optional<OrderBook::Change> OrderBook::apply(tws::OrderUpdate update, const std::string& current_account) {
  const std::int32_t id = order_id_of(update);
  std::lock_guard lock(mu_);
  if (auto* notice = std::get_if<tws::ApiNotice>(&update)) {
    auto found = entries_.find(id);
    // A notice for an unknown id makes no entry, as TWS notices can concern requests other than
    // orders.
    if (found == entries_.end()) return std::nullopt;
    const bool was_shown = shown(found->second);
    auto change = on_notice(id, found->second, *notice);
    arrived(id, found->second, was_shown);
    return change;
  }
  // A status may come before its open-order row. It is stored in a new entry, but nothing is
  // reported until a row is there.
  Entry& e = entries_[id];
  const bool was_shown = shown(e);
  if (auto* status = std::get_if<tws::OrderStatus>(&update)) {
    e.status = std::move(*status);
    e.noticed_status.reset();  // TWS's latest word on the order
  } else {
    auto& row = std::get<tws::OpenOrder>(update);
    if (!row.account.empty())
      e.account = row.account;
    else if (e.account.empty())
      e.account = current_account;
    e.row = std::move(row);
    e.from_tws = true;
  }
  arrived(id, e, was_shown);
  if (!shown(e)) return std::nullopt;
  return Change{e.account, std::nullopt};
}

std::optional<OrderBook::Change> OrderBook::on_notice(std::int32_t id, Entry& e, const tws::ApiNotice& n) {
  // Without a row there is no symbol for the rejection event, which reads it through e.row.
  if (!e.row || tws::is_informational(n.code)) return std::nullopt;
  if (n.code == tws::kOrderCancelled) {
    e.noticed_status = "Cancelled";
    return Change{e.account, std::nullopt};
  }
  // A rejection at any time, or an error that answers the placing before TWS
  // took the order. Anything else (a warning about presets TWS applied, a
  // cancel too late) is no outcome: a false rejection would stick.
  const bool taken = e.from_tws || e.status;
  if (n.code != tws::kOrderRejected && (taken || !tws::refuses_placing(n.code))) return std::nullopt;
  e.reject_reason = n.text;
  return Change{e.account, event::OrderRejection{std::to_string(id), e.row->contract.symbol, n.text}};
}

std::vector<Order> OrderBook::orders_of(const std::string& account) const {
  std::lock_guard lock(mu_);
  std::vector<Order> out;
  for (std::int32_t id : arrival_) {
    const Entry& e = entries_.at(id);
    if (e.account == account && shown(e)) out.push_back(to_order(e));
  }
  return out;
}

}  // namespace larkspan_core::ibkr
