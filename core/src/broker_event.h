// One broker-neutral update, as an adapter's thread sends it to the back end
// (and as connect applies it to its own state). Plain values that own their
// payload; moved through the event queue, never shared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types.h"

namespace larkspan_core {

namespace event {

struct Accounts {
  std::optional<Account> current_account{};
  std::vector<Account> available_accounts{};
};
struct AccountSwitched {
  std::string account_id{};
};
struct AccountMetrics {
  std::string account_id{};  // may be empty: passed on as the broker sent it
  larkspan_core::AccountMetrics metrics{};
};
struct Orders {
  std::string account_id{};
  std::vector<Order> orders{};
};
struct Positions {
  std::string account_id{};
  std::vector<Position> positions{};
};
struct Instruments {
  std::vector<Instrument> instruments{};
};
struct PriceUpdate {
  PriceQuote quote{};
};
// A short-locate push names the account it is for; empty when the broker named none.
struct ShortLocateDestinations {
  std::vector<std::string> destinations{};
  std::string account_id{};
};
struct ShortLocateUpdate {
  ShortLocateRequest request{};
  std::string account_id{};
};
struct OrderRejection {
  std::string order_code{};
  std::string symbol{};
  std::string reason{};
};
// Account id -> (instrument type -> route).
using RouteMap = std::map<std::string, std::map<std::string, std::string>>;
struct DefaultRoutes {
  RouteMap routes{};
};
struct UserSettings {
  std::map<std::string, std::string> settings{};
};
// One per stretch of silence on a push channel; carries nothing.
struct Heartbeat {};
// The broker's channel or connection ended without the back end asking (closed by the
// server, aborted, an over-limit frame, TWS gone): the last event a stream sends.
// `reason` says why, in words the trader can read.
struct ConnectionLost {
  std::string reason{};
};

}  // namespace event

// The variants, in this order; ConnectionLost is the one the broker contract adds to the
// thirteen the state folds.
using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders,
                 event::Positions, event::Instruments, event::PriceUpdate, event::ShortLocateDestinations,
                 event::ShortLocateUpdate, event::OrderRejection, event::DefaultRoutes, event::UserSettings,
                 event::Heartbeat, event::ConnectionLost>;

namespace event {
// The variant name and its payload, e.g. `Orders { account_id: "A", orders: [...] }`,
// `PriceUpdate(PriceQuote { ... })`, `Heartbeat`. For debug lines only; to_diag
// gives it as a text. (Declared here so that lookup by the variant's
// alternatives finds it.)
void append_diag(std::string& out, const BrokerEvent& event);
}  // namespace event
using event::append_diag;

}  // namespace larkspan_core
