// Decoders of the market-data, short-locate, routing, settings and server
// messages. Quotes are the hottest path of the program: each element is read
// once into a small wire record and moved into its PriceQuote.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dxtrade/decode.h"
#include "json_read.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using Msg = DxTradeMessage;

template <class T>
using Opt = std::optional<T>;
// Readers named once for the field tables, which take them as template arguments; being constexpr
// is what allows that.
constexpr auto opt_text = read_optional<read_string>;
constexpr auto opt_number = read_optional<read_double>;
constexpr auto opt_integer = read_optional<read_int64>;

// Reads every element of a list body as wire record W and hands it to `take`.
template <class W, class Take>
Result<void> read_wire_list(const json& body, std::string_view name, std::span<const FieldSpec<W>> fields,
                            Take&& take) {
  // The first element that does not read ends the loop with its error. Those before it have
  // already gone through `take`, so a caller must drop what it collected on failure, as the
  // decoders below do by returning Unhandled. An empty list succeeds without a call.
  JsonIn in(body);
  if (!body.is_array()) return fail(in.invalid_type("a sequence"));
  const auto& array = body.get_ref<const json::array_t&>();
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto wire = read_record<W>(in.element(i, array[i]), name, fields);
    if (!wire) return fail(std::move(wire.error()));
    take(std::move(*wire));
  }
  return {};
}

// ---- QUOTE, TRADE, SUMMARY --------------------------------------------------

struct QuoteWire {
  // Optional so that an element without a symbol can be passed over by decode_quotes instead of
  // failing the whole list.
  Opt<std::string> symbol;
  Opt<double> bid, ask, mark_price;
  Opt<std::int64_t> date;
};
constexpr FieldSpec<QuoteWire> kQuoteWire[] = {
    field<&QuoteWire::symbol, opt_text>("symbol"),         field<&QuoteWire::bid, opt_number>("bid"),
    field<&QuoteWire::ask, opt_number>("ask"),             field<&QuoteWire::mark_price, opt_number>("markPrice"),
    field<&QuoteWire::date, opt_integer>("date"),
};

struct TradeWire {
  Opt<std::string> symbol;
  Opt<double> last;
  Opt<std::int64_t> volume, quantity, time, last_direction;
};
constexpr FieldSpec<TradeWire> kTradeWire[] = {
    field<&TradeWire::symbol, opt_text>("symbol"),      field<&TradeWire::last, opt_number>("last"),
    field<&TradeWire::volume, opt_integer>("volume"),   field<&TradeWire::quantity, opt_integer>("quantity"),
    field<&TradeWire::time, opt_integer>("time"),       field<&TradeWire::last_direction, opt_integer>("lastDirection"),
};

struct SummaryWire {
  Opt<std::string> symbol;
  Opt<double> day_high, day_low, day_open, day_close_price, prev_day_close;
  Opt<std::int64_t> open_interest, quantity;
};
constexpr FieldSpec<SummaryWire> kSummaryWire[] = {
    field<&SummaryWire::symbol, opt_text>("symbol"),
    field<&SummaryWire::day_high, opt_number>("dayHigh"),
    field<&SummaryWire::day_low, opt_number>("dayLow"),
    field<&SummaryWire::day_open, opt_number>("dayOpen"),
    field<&SummaryWire::day_close_price, opt_number>("dayClosePrice"),
    field<&SummaryWire::prev_day_close, opt_number>("prevDayClose"),
    field<&SummaryWire::open_interest, opt_integer>("openInterest"),
    field<&SummaryWire::quantity, opt_integer>("quantity"),
};

// ---- Short locates ----------------------------------------------------------

struct DestinationsBody {
  std::vector<std::string> destination_codes;
};
constexpr FieldSpec<DestinationsBody> kDestinationsBody[] = {
    field<&DestinationsBody::destination_codes, read_list<read_string>>("destinationCodes"),
};

// Every field but "orderId" defaults when absent; a null fails all but
// "rejectReason".
struct ShortLocateOrderWire {
  // Numbers left out stay 0 and texts empty, and from_order_wire reads those defaults as "not
  // given": no offer quantity means no quote, no created time means the current time.
  std::int64_t order_id = 0;
  std::string account_id, account_code;
  std::int64_t created_time = 0;
  std::string state, symbol;
  std::int64_t requested_quantity = 0, offer_quantity = 0, filled_quantity = 0;
  double offer_price = 0, fill_price = 0, total_price = 0;
  std::string provider;
  std::int64_t expires_in = 0;
  Opt<std::string> reject_reason;
};
using SLO = ShortLocateOrderWire;
constexpr FieldSpec<SLO> kShortLocateOrderWire[] = {
    field<&SLO::order_id, read_int64>("orderId", Missing::Fails),
    field<&SLO::account_id, read_string>("accountId"),
    field<&SLO::account_code, read_string>("accountCode"),
    field<&SLO::created_time, read_int64>("createdTime"),
    field<&SLO::state, read_string>("state"),
    field<&SLO::symbol, read_string>("symbol"),
    field<&SLO::requested_quantity, read_int64>("requestedQuantity"),
    field<&SLO::offer_quantity, read_int64>("offerQuantity"),
    field<&SLO::filled_quantity, read_int64>("filledQuantity"),
    field<&SLO::offer_price, read_double>("offerPrice"),
    field<&SLO::fill_price, read_double>("fillPrice"),
    field<&SLO::total_price, read_double>("totalPrice"),
    field<&SLO::provider, read_string>("provider"),
    field<&SLO::expires_in, read_int64>("expiresIn"),
    field<&SLO::reject_reason, opt_text>("rejectReason"),
};

struct ShortLocateUpdateBody {
  // All optional: four message types share this record, and from_update_body decides what stands
  // in for a missing field.
  Opt<std::string> id, request_id, symbol;
  Opt<std::int64_t> requested_quantity, quantity;
  Opt<std::string> destination, status;
  Opt<std::int64_t> available_quantity;
  Opt<double> rate, rate_per_share, total_cost;
  Opt<std::string> expires_at;
  Opt<std::int64_t> expiration_time, created_time;
  Opt<std::string> message;
};
using SLU = ShortLocateUpdateBody;
constexpr FieldSpec<SLU> kShortLocateUpdateBody[] = {
    field<&SLU::id, opt_text>("id"),
    field<&SLU::request_id, opt_text>("requestId"),
    field<&SLU::symbol, opt_text>("symbol"),
    field<&SLU::requested_quantity, opt_integer>("requestedQuantity"),
    field<&SLU::quantity, opt_integer>("quantity"),
    field<&SLU::destination, opt_text>("destination"),
    field<&SLU::status, opt_text>("status"),
    field<&SLU::available_quantity, opt_integer>("availableQuantity"),
    field<&SLU::rate, opt_number>("rate"),
    field<&SLU::rate_per_share, opt_number>("ratePerShare"),
    field<&SLU::total_cost, opt_number>("totalCost"),
    field<&SLU::expires_at, opt_text>("expiresAt"),
    field<&SLU::expiration_time, opt_integer>("expirationTime"),
    field<&SLU::created_time, opt_integer>("createdTime"),
    field<&SLU::message, opt_text>("message"),
};

// Maps the state of an order push. REJECTED becomes Failed, not Declined, which this mapping never
// gives; the compare is exact, so a state in other case or spelling falls to Pending.
ShortLocateStatus order_state_status(std::string_view state) {
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;  // "PRICE_INQUIRED" and anything unknown
}

ShortLocateStatus update_status(const Opt<std::string>& status) {
  if (!status) return ShortLocateStatus::Pending;
  const std::string_view s = *status;
  if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
  if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
  if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;  // "PENDING", "SUBMITTED", "PROCESSING" and anything unknown
}

std::string now_text(UtcClock now) {
  // The cast drops what is below a millisecond: 1999.6 ms since the epoch becomes 1999.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  return epoch_ms_to_iso(static_cast<std::int64_t>(ms));
}

// The account id is not carried into the request: decode_short_locate_orders takes it out first
// and keeps it beside the request. The numeric order id becomes text, 4711 giving "4711".
ShortLocateRequest from_order_wire(SLO&& w, UtcClock now) {
  ShortLocateRequest r;
  r.id = strfmt("{}", w.order_id);
  r.symbol = std::move(w.symbol);
  r.requested_quantity = w.requested_quantity;
  r.destination = std::move(w.provider);
  r.status = order_state_status(w.state);
  // A quantity of 0, also the default for an absent field, leaves the request without a quote.
  // With an offer, expires_in goes through the same epoch-millisecond conversion as created_time,
  // so it is taken as a point in time; 0 or less gives an empty expiry.
  if (w.offer_quantity > 0)
    r.quote = ShortLocateQuote{w.offer_quantity, w.offer_price, w.total_price,
                               w.expires_in > 0 ? epoch_ms_to_iso(w.expires_in) : std::string()};
  // Zero and negative times count as missing, and the clock stands in.
  r.created_at = w.created_time > 0 ? epoch_ms_to_iso(w.created_time) : now_text(now);
  return r;
}

// The id comes in separately because the caller has already chosen between id and requestId and
// turned away a body with neither.
ShortLocateRequest from_update_body(SLU&& b, std::string id, UtcClock now) {
  ShortLocateRequest r;
  r.id = std::move(id);
  r.symbol = std::move(b.symbol).value_or("");
  r.destination = std::move(b.destination).value_or("");
  // requestedQuantity wins over quantity, and 0 stands for neither. Set before the quote below,
  // which falls back on it.
  r.requested_quantity = b.requested_quantity.value_or(b.quantity.value_or(0));
  r.status = update_status(b.status);
  // One of these three is enough for a quote; a total cost or an expiry alone is not.
  if (b.available_quantity || b.rate || b.rate_per_share) {
    ShortLocateQuote q;
    q.available_quantity = b.available_quantity.value_or(r.requested_quantity);
    q.rate_per_share = b.rate_per_share.value_or(b.rate.value_or(0.0));
    // A sent total is kept as it is, otherwise it is worked out. A body with only
    // requestedQuantity 300 and ratePerShare 0.05 gives 300 available shares at 0.05, so 300 *
    // 0.05 = 15.
    q.total_cost = b.total_cost.value_or(static_cast<double>(q.available_quantity) * q.rate_per_share);
    // The text form goes through unchanged and is preferred; the millisecond form is converted
    // only when the text is absent.
    if (b.expires_at) {
      q.expires_at = std::move(*b.expires_at);
    } else if (b.expiration_time) {
      q.expires_at = epoch_ms_to_iso(*b.expiration_time);
    }
    r.quote = std::move(q);
  }
  // Presence decides here, not size as in from_order_wire: a sent createdTime of 0 is converted as
  // the epoch, and only an absent one takes the clock's time.
  r.created_at = b.created_time ? epoch_ms_to_iso(*b.created_time) : now_text(now);
  return r;
}

// ---- Routes and settings ----------------------------------------------------

Result<RouteMap> read_route_map(const JsonIn& in) {
  if (!in.value().is_object()) return fail(in.invalid_type("a map"));
  RouteMap out;
  for (const auto& [key, member] : in.value().get_ref<const json::object_t&>()) {
    auto inner = read_string_map(in.member(key, member));
    // An inner map that fails to read fails the whole message, so routes are never taken in part.
    if (!inner) return fail(std::move(inner.error()));
    // Json members come in sorted key order, so in a map sorted the same way each belongs at the
    // end, and the hint spares the search.
    out.emplace_hint(out.end(), key, std::move(*inner));
  }
  return out;
}

struct DefaultRoutesBody {
  // Marked as required in the table below: a body without it becomes Unhandled, so an empty map in
  // the message means the server sent an empty one.
  RouteMap default_routes;
};
constexpr FieldSpec<DefaultRoutesBody> kDefaultRoutesBody[] = {
    field<&DefaultRoutesBody::default_routes, read_route_map>("defaultRoutes", Missing::Fails),
};

struct UserSettingsBody {
  // Required like defaultRoutes, so a missing settings object is not mistaken for an empty one.
  SettingsMap settings;
};
constexpr FieldSpec<UserSettingsBody> kUserSettingsBody[] = {
    field<&UserSettingsBody::settings, read_string_map>("settings", Missing::Fails),
};

// A member of an object that is a JSON string, else null.
const std::string* string_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  // The pointer leads into `object` and holds only while that value lives unchanged. A member of
  // another type counts as absent.
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string string_member_or_empty(const json& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s ? *s : std::string();
}

}  // namespace

Msg decode_quotes(std::string type, json body) {
  std::vector<PriceQuote> quotes;
  // size() also counts the members of an object, so only a list sizes the vector; another kind of
  // body is refused by the read that follows.
  if (body.is_array()) quotes.reserve(body.size());
  auto read = read_wire_list<QuoteWire>(body, "QuoteWire", kQuoteWire, [&](QuoteWire&& w) {
    if (w.symbol) quotes.push_back(PriceQuote{std::move(*w.symbol), w.bid, w.ask, w.mark_price, w.date});
  });
  if (!read) return parse_failed("[ws] Failed to parse QUOTE body: {}", read.error(), std::move(type), std::move(body));
  return {Msg::Quotes{std::move(quotes)}};
}

Msg decode_trades(std::string type, json body) {
  std::vector<PriceQuote> quotes;
  auto read = read_wire_list<TradeWire>(body, "TradeWire", kTradeWire, [&](TradeWire&& w) {
    // A trade has no bid or ask. Its last price and time fill the places that markPrice and date
    // fill for a quote.
    if (w.symbol) quotes.push_back(PriceQuote{std::move(*w.symbol), std::nullopt, std::nullopt, w.last, w.time});
  });
  if (!read) return parse_failed("[ws] Failed to parse TRADE body: {}", read.error(), std::move(type), std::move(body));
  return {Msg::Trades{std::move(quotes)}};
}

Msg decode_summaries(std::string type, json body) {
  // Summary elements carry day figures but no bid, ask or last: no quote is
  // made from them, so a readable body gives an empty list.
  auto read = read_wire_list<SummaryWire>(body, "SummaryWire", kSummaryWire, [](SummaryWire&&) {});
  // A body that does not read still becomes Unhandled, so the check has an effect even though the
  // elements are dropped.
  if (!read)
    return parse_failed("[ws] Failed to parse SUMMARY body: {}", read.error(), std::move(type), std::move(body));
  return {Msg::Summaries{}};
}

Msg decode_short_locate_destinations(std::string type, json body, std::string account) {
  auto read = read_record<DestinationsBody>(JsonIn(body), "ShortLocateDestinationsBody", kDestinationsBody);
  if (!read)
    return parse_failed("[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: {}", read.error(), std::move(type),
                        std::move(body));
  return {Msg::ShortLocateDestinations{std::move(read->destination_codes), std::move(account)}};
}

Msg decode_short_locate_orders(std::string type, json body, UtcClock now, const std::string& account) {
  if (types::debug_enabled()) diag_line(strfmt("[ws] SHORT_LOCATE_ORDER raw body: {}", to_json_text(body)));
  std::vector<Msg::ShortLocateUpdate> requests;
  auto read = read_wire_list<SLO>(body, "ShortLocateOrderWire", kShortLocateOrderWire, [&](SLO&& w) {
    // Each offer names its account; one that does not is the envelope's.
    std::string owner = w.account_id.empty() ? account : std::move(w.account_id);
    // The owner has to be taken from w above, before w is given up here.
    requests.push_back({from_order_wire(std::move(w), now), std::move(owner)});
  });
  if (!read)
    return parse_failed("[ws] Failed to parse SHORT_LOCATE_ORDER body: {}", read.error(), std::move(type),
                        std::move(body));
  return {Msg::ShortLocateOrders{std::move(requests)}};
}

Msg decode_short_locate_update(std::string type, json body, UtcClock now, std::string account) {
  if (types::debug_enabled()) diag_line(strfmt("[ws] {} raw body: {}", type, to_json_text(body)));
  auto read = read_record<SLU>(JsonIn(body), "ShortLocateUpdateBody", kShortLocateUpdateBody);
  if (!read) {
    // Written out instead of calling parse_failed because this line also names the type, which
    // must be printed before it is moved.
    if (types::debug_enabled()) diag_line(strfmt("[ws] Failed to parse {} body: {}", type, read.error().message()));
    return unhandled(std::move(type), std::move(body));
  }
  // id is preferred and requestId stands in; an empty text still counts as present. Only the
  // chosen one is moved out, and from_update_body reads neither, so *read can be handed on whole
  // below.
  Opt<std::string> id = read->id ? std::move(read->id) : std::move(read->request_id);
  if (!id) {
    if (types::debug_enabled()) diag_line(strfmt("[ws] Failed to convert {} body to ShortLocateRequest", type));
    return unhandled(std::move(type), std::move(body));
  }
  return {Msg::ShortLocateUpdate{from_update_body(std::move(*read), std::move(*id), now), std::move(account)}};
}

Msg decode_default_routes(std::string type, json body) {
  auto read = read_record<DefaultRoutesBody>(JsonIn(body), "DefaultRoutesBody", kDefaultRoutesBody);
  if (!read)
    return parse_failed("[ws] Failed to parse RAZA_DEFAULT_BROKERAGE_ROUTING: {}", read.error(), std::move(type),
                        std::move(body));
  if (types::debug_enabled()) diag_line(strfmt("[ws] DEFAULT_ROUTES: {}", to_diag(read->default_routes)));
  return {Msg::DefaultRoutes{std::move(read->default_routes)}};
}

Msg decode_user_settings(std::string type, json body) {
  auto read = read_record<UserSettingsBody>(JsonIn(body), "UserSettingsBody", kUserSettingsBody);
  if (!read)
    return parse_failed("[ws] Failed to parse USER_SETTINGS: {}", read.error(), std::move(type), std::move(body));
  if (types::debug_enabled()) diag_line(strfmt("[ws] USER_SETTINGS: {} keys", read->settings.size()));
  return {Msg::UserSettings{std::move(read->settings)}};
}

Msg decode_server_message(std::string type, json body) {
  // Only the first element that passes all the tests is reported, even when the list holds more
  // rejections; an element that fails one is skipped, not treated as an error.
  if (!body.is_array()) return unhandled(std::move(type), std::move(body));
  for (const json& element : body) {
    if (!element.is_object()) continue;
    const std::string* category = string_member(element, "messageCategory");
    if (!category || *category != "TRADE_LOG") continue;
    auto params = element.find("parametersTO");
    if (params == element.end() || !params->is_object()) continue;
    const std::string* status = string_member(*params, "orderStatus");
    if (!status || *status != "REJECTED") continue;
    std::string reason = string_member_or_empty(*params, "rejectReason");
    // A rejection without a readable reason is passed over and the search goes on; if nothing else
    // matches, the whole body ends as Unhandled.
    if (reason.empty()) continue;
    std::string symbol = string_member_or_empty(*params, "symbol");
    const std::string* code = string_member(*params, "orderKey");
    // orderKey first, then orderCode, else an empty code. With orderKey 12 as a number and
    // orderCode "A7" the result is "A7", since string_member sees only strings.
    if (!code) code = string_member(*params, "orderCode");
    // Printed whether or not debugging is on, and before symbol and reason are moved into the
    // message.
    diag_line(strfmt("[ws] ORDER REJECTED: symbol={} reason={}", symbol, reason));
    return {Msg::OrderRejection{code ? *code : std::string(), std::move(symbol), std::move(reason)}};
  }
  return unhandled(std::move(type), std::move(body));
}

}  // namespace larkspan_core::dxtrade
