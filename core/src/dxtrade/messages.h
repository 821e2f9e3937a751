// The typed view of one pushed DXtrade message (DxTradeMessage), the wire form
// of an account (DxTradeAccount) and the text form of a JSON value shared by
// the decoders. Plain values that own their contents; every function here is
// pure and thread-safe (debug lines aside).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker_event.h"
#include "dxtrade/envelope.h"
#include "error.h"
#include "json.h"
#include "types.h"

namespace larkspan_core::dxtrade {

namespace types {
// Debug lines of the frame parser, the decoders and the event mapping.
bool debug_enabled();
}  // namespace types

// One account as the server sends it.
struct DxTradeAccount {
  nlohmann::json id;  // as sent: string, number or null
  std::optional<std::string> account_code;
  std::optional<bool> paper_money;
  std::optional<std::string> cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  std::optional<std::string> currency;

  // The core's account; the id as text (null gives the empty id). Never fails.
  Account into_normalized() &&;

  bool operator==(const DxTradeAccount&) const = default;
};

// Reads an account from an object (or an array in field order); a missing
// "id" or a field of the wrong type fails with the JSON reader's description.
Result<DxTradeAccount> read_dxtrade_account(const JsonIn& in);

// A JSON value as text: null is empty, a string its content, a number its
// number text form, anything else its compact JSON text.
std::string value_to_string(const nlohmann::json& value);

using RouteMap = event::RouteMap;  // account id -> (instrument type -> route)
using SettingsMap = std::map<std::string, std::string>;

struct DxTradeMessage {
  struct Accounts {
    std::optional<DxTradeAccount> current_account;
    std::vector<DxTradeAccount> available_accounts;
    bool operator==(const Accounts&) const = default;
  };
  struct AccountSwitched {
    std::string account_id;
    bool operator==(const AccountSwitched&) const = default;
  };
  struct AccountMetrics {
    std::string account_id;
    larkspan_core::AccountMetrics metrics;
    bool operator==(const AccountMetrics&) const = default;
  };
  struct Orders {
    std::string account_id;
    std::vector<Order> orders;
    bool operator==(const Orders&) const = default;
  };
  struct Positions {
    std::string account_id;
    std::vector<Position> positions;
    bool operator==(const Positions&) const = default;
  };
  struct Instruments {
    std::vector<Instrument> instruments;
    bool operator==(const Instruments&) const = default;
  };
  struct Quotes {
    std::vector<PriceQuote> quotes;
    bool operator==(const Quotes&) const = default;
  };
  struct Trades {
    std::vector<PriceQuote> quotes;
    bool operator==(const Trades&) const = default;
  };
  struct Summaries {
    std::vector<PriceQuote> quotes;
    bool operator==(const Summaries&) const = default;
  };
  // The account a short-locate push is for: an offer's own, else the envelope's (empty when
  // neither names one).
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
    std::string account_id{};
    bool operator==(const ShortLocateDestinations&) const = default;
  };
  struct ShortLocateUpdate {
    ShortLocateRequest request;
    std::string account_id{};
    bool operator==(const ShortLocateUpdate&) const = default;
  };
  struct ShortLocateOrders {
    std::vector<ShortLocateUpdate> requests;
    bool operator==(const ShortLocateOrders&) const = default;
  };
  struct DefaultRoutes {
    RouteMap routes;
    bool operator==(const DefaultRoutes&) const = default;
  };
  struct UserSettings {
    SettingsMap settings;
    bool operator==(const UserSettings&) const = default;
  };
  struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
    bool operator==(const OrderRejection&) const = default;
  };
  struct Unhandled {
    std::string message_type;
    nlohmann::json body;  // exactly as received
    bool operator==(const Unhandled&) const = default;
  };

  using Variant = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quotes,
                               Trades, Summaries, ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders,
                               DefaultRoutes, UserSettings, OrderRejection, Unhandled>;
  Variant value;

  // The broker events of this message, in the order to apply them; payloads
  // are moved, accounts normalized. Unhandled gives none (and a debug line).
  std::vector<BrokerEvent> into_broker_events() &&;

  bool operator==(const DxTradeMessage&) const = default;
};

}  // namespace larkspan_core::dxtrade
