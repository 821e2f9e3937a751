/*
 * Appends a BrokerEvent to a string as debug text, by visiting the variant with DiagEvent. Some
 * payloads are written field by field through DiagStruct, others as a single value in parentheses
 * through one, and Heartbeat as its bare name. An alternative added to BrokerEvent needs an
 * overload here, or the visit does not compile.
 */
#include "broker_event.h"

namespace larkspan_core {

namespace {

struct DiagEvent {
  // A reference to the caller's string, which must outlive the visitor. It also lets the const
  // operators append.
  std::string& out;

  void operator()(const event::Accounts& e) const {
    DiagStruct(out, "Accounts")
        .field("current_account", e.current_account)
        .field("available_accounts", e.available_accounts)
        .close();
  }
  void operator()(const event::AccountSwitched& e) const {
    DiagStruct(out, "AccountSwitched").field("account_id", e.account_id).close();
  }
  void operator()(const event::AccountMetrics& e) const {
    DiagStruct(out, "AccountMetrics").field("account_id", e.account_id).field("metrics", e.metrics).close();
  }
  void operator()(const event::Orders& e) const {
    DiagStruct(out, "Orders").field("account_id", e.account_id).field("orders", e.orders).close();
  }
  void operator()(const event::Positions& e) const {
    DiagStruct(out, "Positions").field("account_id", e.account_id).field("positions", e.positions).close();
  }
  void operator()(const event::Instruments& e) const { one("Instruments", e.instruments); }
  void operator()(const event::PriceUpdate& e) const { one("PriceUpdate", e.quote); }
  // The text carries the destinations alone, without the event's account_id.
  void operator()(const event::ShortLocateDestinations& e) const {
    one("ShortLocateDestinations", e.destinations);
  }
  void operator()(const event::ShortLocateUpdate& e) const { one("ShortLocateUpdate", e.request); }
  void operator()(const event::OrderRejection& e) const {
    DiagStruct(out, "OrderRejection")
        .field("order_code", e.order_code)
        .field("symbol", e.symbol)
        .field("reason", e.reason)
        .close();
  }
  void operator()(const event::DefaultRoutes& e) const { one("DefaultRoutes", e.routes); }
  void operator()(const event::UserSettings& e) const { one("UserSettings", e.settings); }
  void operator()(const event::Heartbeat&) const { out.append("Heartbeat"); }
  void operator()(const event::ConnectionLost& e) const {
    DiagStruct(out, "ConnectionLost").field("reason", e.reason).close();
  }

  // The unqualified append_diag call is resolved by the type of the value, so a new payload type
  // needs its own overload.
  template <class T>
  void one(std::string_view name, const T& value) const {
    out.append(name);
    out.push_back('(');
    append_diag(out, value);
    out.push_back(')');
  }
};

}  // namespace

// Text is added after whatever out already holds; nothing is cleared first.
void event::append_diag(std::string& out, const BrokerEvent& e) { std::visit(DiagEvent{out}, e); }

}  // namespace larkspan_core
