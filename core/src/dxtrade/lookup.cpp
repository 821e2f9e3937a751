// The lookup, quote and history operations of DxTradeHandle.
#include <array>

#include "dxtrade/diag.h"
#include "dxtrade/handle.h"
#include "dxtrade/messages.h"
#include "json.h"
#include "json_read.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

// The symbol-search reply, read by the record rules.
struct DxTradeSuggest {
  std::optional<nlohmann::json> id;
  std::optional<std::string> name, description, type, exchange;
  std::optional<double> tick_size;
};
struct MultiAssetRoot {
  std::vector<DxTradeSuggest> suggests;
};
struct MultiAssetSuggestResponse {
  MultiAssetRoot root;
};

Result<DxTradeSuggest> read_suggest(const JsonIn& in) {
  static constexpr std::array<FieldSpec<DxTradeSuggest>, 6> fields = {
      field<&DxTradeSuggest::id, read_optional<read_json_value>>("id"),
      field<&DxTradeSuggest::name, read_optional<read_string>>("name"),
      field<&DxTradeSuggest::description, read_optional<read_string>>("description"),
      field<&DxTradeSuggest::type, read_optional<read_string>>("type"),
      field<&DxTradeSuggest::exchange, read_optional<read_string>>("exchange"),
      field<&DxTradeSuggest::tick_size, read_optional<read_double>>("tickSize"),
  };
  return read_record<DxTradeSuggest>(in, "DxTradeSuggest", fields);
}

Result<MultiAssetRoot> read_root(const JsonIn& in) {
  static constexpr std::array<FieldSpec<MultiAssetRoot>, 1> fields = {
      field<&MultiAssetRoot::suggests, read_list<read_suggest>>("suggests"),
  };
  return read_record<MultiAssetRoot>(in, "MultiAssetRoot", fields);
}

Result<MultiAssetSuggestResponse> read_response(const JsonIn& in) {
  static constexpr std::array<FieldSpec<MultiAssetSuggestResponse>, 1> fields = {
      field<&MultiAssetSuggestResponse::root, read_root>("root"),
  };
  return read_record<MultiAssetSuggestResponse>(in, "MultiAssetSuggestResponse", fields);
}

// A JSON reply read whole (within the reply limit): the HTTP failures as they are, a
// body too big or broken off as its own IoError.
Result<HttpResponse> json_reply(std::expected<HttpResponse, TransportError> reply) {
  auto ok = accepted(std::move(reply));
  if (!ok) return fail(std::move(ok.error()));
  if (auto body = json_body(*ok); !body) return fail(std::move(body.error()));
  return ok;
}

Error unreadable(const Error& e) {
  return Error::io(strfmt("Failed to read JSON: {}", e.message())).in(ErrorCategory::BadInput);
}

std::string json_strings(std::string_view key, const std::vector<std::string>& list) {
  std::string out;
  JsonObjectWriter(out).field(key, list).close();
  return out;
}

// One subscription PUT; its outcome is only shown in debug lines.
struct Subscription {
  std::string_view tag;   // "[{tag}] " lines
  std::string_view what;  // "{what}subscribe response", "{what}subscribe failed"
  std::string url;
  std::string body;

  HttpRequest request(const HeaderList& headers) const {
    HttpRequest req;
    req.method = Method::Put;
    req.url = url;
    req.headers = headers;
    req.body = body;
    return req;
  }
  void announce() const {
    if (debug_enabled()) diag_line(strfmt("[{}] PUT {} body={}", tag, url, body));
  }
  void outcome(const std::expected<HttpResponse, TransportError>& reply) const {
    if (auto failed = failure_description(reply)) {
      if (debug_enabled()) diag_line(strfmt("[{}] {}subscribe failed: {}", tag, what, *failed));
      return;
    }
    std::string text = body_text(*reply).value_or(std::string());
    if (debug_enabled()) diag_line(strfmt("[{}] {}subscribe response: {}", tag, what, text));
  }
};

}  // namespace

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& query) {
  std::string url = strfmt("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                           base_url_, query_escape(query));
  auto reply = json_reply(send(Method::Get, url, auth_headers()));
  if (!reply) return fail(std::move(reply.error()));
  auto doc = JsonText::parse(reply->body);
  if (!doc) return fail(unreadable(doc.error()));
  auto response = read_response(doc->root());
  if (!response) return fail(unreadable(response.error()));
  std::vector<SymbolSuggest> out;
  out.reserve(response->root.suggests.size());
  for (auto& hit : response->root.suggests) {
    SymbolSuggest s;
    if (hit.id && !hit.id->is_null()) s.id = value_to_string(*hit.id);
    s.symbol = std::move(hit.name);
    s.description = std::move(hit.description);
    s.instrument_type = std::move(hit.type);
    s.exchange = std::move(hit.exchange);
    s.tick_size = hit.tick_size;
    out.push_back(std::move(s));
  }
  return out;
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
  std::string url = strfmt("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true", base_url_,
                           query_escape(symbol));
  auto reply = json_reply(send(Method::Get, url, auth_headers()));
  if (!reply) return fail(std::move(reply.error()));
  auto instrument = read_instrument_text(reply->body);
  if (!instrument) return fail(unreadable(instrument.error()));
  return instrument;
}

Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  Subscription instruments{"instruments", "", base_url_ + "/api/instruments/subscribeInstrumentSymbols",
                           json_strings("instruments", symbols)};
  Subscription market{"quotes", "marketdata ", base_url_ + "/api/marketdata", {}};
  JsonObjectWriter(market.body)
      .field("symbolsToAdd", symbols)
      .field("symbolsToRemove", std::vector<std::string>{})
      .close();
  HeaderList headers = auth_headers();
  instruments.announce();
  market.announce();
  // Both at once: the quote shows a round trip sooner than with one after the other. The
  // market data, which brings the quote, is handed to the agent first and so takes the kept
  // connection that is free. Their outcomes are shown once both are in, in this order.
  auto market_reply = agent_->start(market.request(headers));
  auto instruments_reply = agent_->start(instruments.request(headers));
  instruments.outcome(instruments_reply.get());
  market.outcome(market_reply.get());
  return {};
}

Result<void> DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  std::string url = strfmt("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms);
  if (debug_enabled()) diag_line(strfmt("[orders] POST {}", url));
  // The reply carries nothing used here: its body is never read, however large.
  auto reply = send(Method::Post, url, auth_headers(), std::string(), false);
  if (auto failed = failure_description(reply)) {
    if (debug_enabled()) diag_line(strfmt("[orders] historyToOrders failed: {}", *failed));
  } else if (debug_enabled()) {
    diag_line("[orders] historyToOrders request accepted");
  }
  return {};
}

}  // namespace larkspan_core::dxtrade
