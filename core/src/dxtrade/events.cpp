// DxTradeMessage::into_broker_events: the last step of a pushed message. Every
// payload is moved, not copied; only accounts change shape.
#include <type_traits>

#include "dxtrade/messages.h"
#include "error.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

using Msg = DxTradeMessage;

// Built with push_back because a braced initializer list would copy its element, while the event
// here is moved in.
std::vector<BrokerEvent> one(BrokerEvent event) {
  std::vector<BrokerEvent> out;
  out.push_back(std::move(event));
  return out;
}

// One PriceUpdate per quote, in list order.
std::vector<BrokerEvent> price_updates(std::vector<PriceQuote>&& quotes) {
  // An empty quote list gives no events at all, not an empty event; three quotes give three.
  std::vector<BrokerEvent> out;
  out.reserve(quotes.size());
  for (PriceQuote& q : quotes) out.emplace_back(event::PriceUpdate{std::move(q)});
  return out;
}

// Without a current account the event's field stays unset. into_normalized consumes each account,
// so the message's list holds only moved-from entries afterwards.
std::vector<BrokerEvent> map(Msg::Accounts&& m) {
  event::Accounts e;
  if (m.current_account) e.current_account = std::move(*m.current_account).into_normalized();
  e.available_accounts.reserve(m.available_accounts.size());
  for (DxTradeAccount& a : m.available_accounts) e.available_accounts.push_back(std::move(a).into_normalized());
  return one(std::move(e));
}
std::vector<BrokerEvent> map(Msg::AccountSwitched&& m) { return one(event::AccountSwitched{std::move(m.account_id)}); }
std::vector<BrokerEvent> map(Msg::AccountMetrics&& m) {
  return one(event::AccountMetrics{std::move(m.account_id), std::move(m.metrics)});
}
std::vector<BrokerEvent> map(Msg::Orders&& m) { return one(event::Orders{std::move(m.account_id), std::move(m.orders)}); }
std::vector<BrokerEvent> map(Msg::Positions&& m) {
  return one(event::Positions{std::move(m.account_id), std::move(m.positions)});
}
std::vector<BrokerEvent> map(Msg::Instruments&& m) { return one(event::Instruments{std::move(m.instruments)}); }
// Quotes, trades and summaries all end as PriceUpdate events, so the event type no longer tells
// which message a quote came from.
std::vector<BrokerEvent> map(Msg::Quotes&& m) { return price_updates(std::move(m.quotes)); }
std::vector<BrokerEvent> map(Msg::Trades&& m) { return price_updates(std::move(m.quotes)); }
std::vector<BrokerEvent> map(Msg::Summaries&& m) { return price_updates(std::move(m.quotes)); }
// The braces fill fields by position: both short-locate events take their payload first and the
// account id second, the reverse of the orders and positions events.
std::vector<BrokerEvent> map(Msg::ShortLocateDestinations&& m) {
  return one(event::ShortLocateDestinations{std::move(m.destinations), std::move(m.account_id)});
}
std::vector<BrokerEvent> map(Msg::ShortLocateUpdate&& m) {
  return one(event::ShortLocateUpdate{std::move(m.request), std::move(m.account_id)});
}
// Each request becomes its own ShortLocateUpdate with its own account id, the same event a single
// pushed update gives. An empty list gives none.
std::vector<BrokerEvent> map(Msg::ShortLocateOrders&& m) {
  std::vector<BrokerEvent> out;
  out.reserve(m.requests.size());
  for (Msg::ShortLocateUpdate& r : m.requests)
    out.emplace_back(event::ShortLocateUpdate{std::move(r.request), std::move(r.account_id)});
  return out;
}
std::vector<BrokerEvent> map(Msg::DefaultRoutes&& m) { return one(event::DefaultRoutes{std::move(m.routes)}); }
std::vector<BrokerEvent> map(Msg::UserSettings&& m) { return one(event::UserSettings{std::move(m.settings)}); }
std::vector<BrokerEvent> map(Msg::OrderRejection&& m) {
  return one(event::OrderRejection{std::move(m.order_code), std::move(m.symbol), std::move(m.reason)});
}
// Yields no event, so the message leaves a trace only while debugging. The body is turned into
// text inside the check, which spares that cost otherwise.
std::vector<BrokerEvent> map(Msg::Unhandled&& m) {
  if (types::debug_enabled())
    diag_line(strfmt("[ws] Unhandled message type={} body={}", m.message_type, to_json_text(m.body)));
  return {};
}

}  // namespace

// Overload resolution picks the map for the payload held, so a new payload type needs its own
// overload. The message is spent by the call. Inside the lambda, payload is a named variable and
// needs std::move again to bind to the && parameters.
std::vector<BrokerEvent> DxTradeMessage::into_broker_events() && {
  return std::visit([](auto&& payload) { return map(std::move(payload)); }, std::move(value));
}

}  // namespace larkspan_core::dxtrade
