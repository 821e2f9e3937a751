// WsEnvelope::into_message: the dispatch on the type text, and the decoders of
// the account, order, position and instrument messages. Bodies are read from
// the parsed value without changing it, so a body that fails to read is handed
// on unchanged in Unhandled.
#include "dxtrade/decode.h"

#include <string_view>

#include "error.h"
#include "json_read.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using Msg = DxTradeMessage;

constexpr FieldSpec<Msg::Accounts> kAccountsBody[] = {
    field<&Msg::Accounts::current_account, read_optional<read_dxtrade_account>>("currentAccount",
                                                                                 Missing::ArrayFails),
    field<&Msg::Accounts::available_accounts, read_list<read_dxtrade_account>>("availableAccounts"),
};

// Only a stepping stone for the reader: its one member is optional so that a body without metrics
// can be told from one that does not read.
struct AccountMetricsBody {
  std::optional<AccountMetrics> all_metrics;
};
constexpr FieldSpec<AccountMetricsBody> kAccountMetricsBody[] = {
    field<&AccountMetricsBody::all_metrics, read_optional<read_account_metrics>>("allMetrics"),
};

Msg decode_accounts(std::string type, json body) {
  auto read = read_record<Msg::Accounts>(JsonIn(body), "AccountsBody", kAccountsBody);
  if (!read) return parse_failed("[ws] Failed to parse ACCOUNTS body: {}", read.error(), std::move(type), std::move(body));
  return {std::move(*read)};
}

// Gives AccountSwitched for whatever body comes: one that is no object, or whose accountId is
// missing or not a string, yields an empty id. It needs no type text, as it never falls back to
// Unhandled.
Msg decode_account_switched(const json& body) {
  std::string id;
  if (body.is_object()) {
    auto it = body.find("accountId");
    if (it != body.end() && it->is_string()) id = it->get_ref<const std::string&>();
  }
  if (types::debug_enabled()) diag_line(strfmt("[ws] ACCOUNT_SWITCHED to {}", id));
  return {Msg::AccountSwitched{std::move(id)}};
}

Msg decode_account_metrics(std::string type, json body, std::string account) {
  auto read = read_record<AccountMetricsBody>(JsonIn(body), "AccountMetricsBody", kAccountMetricsBody);
  if (!read)
    return parse_failed("[ws] Failed to parse ACCOUNT_METRICS body: {}", read.error(), std::move(type), std::move(body));
  // The body read well but holds no metrics, so it is passed on as Unhandled without the
  // parse-failure line.
  if (!read->all_metrics) return unhandled(std::move(type), std::move(body));
  return {Msg::AccountMetrics{std::move(account), std::move(*read->all_metrics)}};
}

// What the server leaves out of an order, derived from what it sent.
void fill_in(Order& order, const std::string& account) {
  // Each step fills only a field the server left empty, so a sent value is never overwritten; an
  // empty envelope account is not copied in.
  if (!order.account && !account.empty()) order.account = account;
  // With several members the key that sorts first wins, since a json object keeps its keys sorted.
  if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty())
    order.instrument = order.instruments->begin().key();
  // The sign of the quantity gives the side: -100 becomes SELL, 100 becomes BUY, and 0 also counts
  // as BUY.
  if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
  if (!order.tif && order.time_in_force) order.tif = order.time_in_force;
  if (!order.issue_time && order.created_time) order.issue_time = epoch_ms_to_iso(*order.created_time);
  // The last fill is preferred to the last change; with neither time the field stays empty.
  if (!order.transaction_time) {
    if (order.last_fill_time) {
      order.transaction_time = epoch_ms_to_iso(*order.last_fill_time);
    } else if (order.modified_time) {
      order.transaction_time = epoch_ms_to_iso(*order.modified_time);
    }
  }
}

Msg decode_orders(std::string type, json body, std::string account) {
  // The body is turned into text only inside the debug check, so a normal run does not pay for it.
  if (types::debug_enabled()) diag_line(strfmt("[ws] ORDERS raw body: {}", to_json_text(body)));
  auto orders = read_orders(body);
  if (!orders) return parse_failed("[ws] Failed to parse ORDERS body: {}", orders.error(), std::move(type), std::move(body));
  // Must run before the return, which moves the account text out.
  for (Order& order : *orders) fill_in(order, account);
  return {Msg::Orders{std::move(account), std::move(*orders)}};
}

Msg decode_positions(std::string type, json body, std::string account) {
  if (types::debug_enabled()) diag_line(strfmt("[ws] POSITIONS raw body: {}", to_json_text(body)));
  auto positions = read_positions(body);
  if (!positions)
    return parse_failed("[ws] Failed to parse POSITIONS body: {}", positions.error(), std::move(type), std::move(body));
  return {Msg::Positions{std::move(account), std::move(*positions)}};
}

Msg decode_instruments(std::string type, json body) {
  auto instruments = read_instruments(body);
  if (!instruments)
    return parse_failed("[ws] Failed to parse INSTRUMENTS body: {}", instruments.error(), std::move(type),
                        std::move(body));
  return {Msg::Instruments{std::move(*instruments)}};
}

// The envelope's account as text; a string id is moved, not copied.
std::string account_text(json& account_id) {
  if (account_id.is_string()) return std::move(account_id.get_ref<std::string&>());
  return value_to_string(account_id);
}

}  // namespace

Msg unhandled(std::string type, json body) { return {Msg::Unhandled{std::move(type), std::move(body)}}; }

// Decoders whose log line is fixed end here on a failed read; they must pass the body they read
// from, still unmoved, since it becomes the content of Unhandled.
Msg parse_failed(std::string_view line, const Error& error, std::string type, json body) {
  if (types::debug_enabled()) diag_line(strfmt(line, error.message()));
  return unhandled(std::move(type), std::move(body));
}

DxTradeMessage WsEnvelope::into_message(UtcClock now) && {
  // This may move the id out of the envelope, as the returns below move type and body; the && on
  // the method makes callers give the envelope up.
  std::string account = account_text(account_id);
  // A view into type, not a copy. It stays readable through the chain because type is moved only
  // in a branch that returns, so a new branch that moves type must return too.
  const std::string_view t = type;
  if (t == "ACCOUNTS") return decode_accounts(std::move(type), std::move(body));
  if (t == "ACCOUNT_SWITCHED") return decode_account_switched(body);
  if (t == "ACCOUNT_METRICS") return decode_account_metrics(std::move(type), std::move(body), std::move(account));
  if (t == "ORDERS") return decode_orders(std::move(type), std::move(body), std::move(account));
  if (t == "POSITIONS") return decode_positions(std::move(type), std::move(body), std::move(account));
  if (t == "QUOTE") return decode_quotes(std::move(type), std::move(body));
  if (t == "TRADE") return decode_trades(std::move(type), std::move(body));
  if (t == "SUMMARY") return decode_summaries(std::move(type), std::move(body));
  if (t == "SHORT_LOCATE_DESTINATIONS")
    return decode_short_locate_destinations(std::move(type), std::move(body), std::move(account));
  // The account goes by reference here since one push may hold several offers, each needing its
  // own copy. The clock stamps requests that come without a creation time.
  if (t == "SHORT_LOCATE_ORDER") return decode_short_locate_orders(std::move(type), std::move(body), now, account);
  if (t == "SHORT_LOCATE_UPDATE" || t == "SHORT_LOCATE_QUOTE" || t == "SHORT_LOCATE_STATUS" ||
      t == "SHORT_LOCATE_REQUEST")
    return decode_short_locate_update(std::move(type), std::move(body), now, std::move(account));
  if (t == "INSTRUMENTS") return decode_instruments(std::move(type), std::move(body));
  if (t == "RAZA_DEFAULT_BROKERAGE_ROUTING") return decode_default_routes(std::move(type), std::move(body));
  if (t == "USER_SETTINGS") return decode_user_settings(std::move(type), std::move(body));
  if (t == "MESSAGE") return decode_server_message(std::move(type), std::move(body));
  // A type not listed keeps its text and body, so the receiver can still look at them.
  return unhandled(std::move(type), std::move(body));
}

}  // namespace larkspan_core::dxtrade
