// The order operations of DxTradeHandle: place (pre-check, and the order right
// behind it), cancel and close.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>

#include "broker_number.h"
#include "dxtrade/handle.h"
#include "json.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

// "+7", "-3", "12345": an optional sign, digits, nothing else, in range.
std::optional<std::int64_t> read_instrument_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The signed quantity: negative for a sell; a whole number as an integer, anything else in
// the number text form. The quantity was checked: finite, above 0 and within the cap.
void write_quantity(std::string& out, OrderSide side, double quantity) {
  double q = side == OrderSide::Sell ? -quantity : quantity;
  if (q == std::floor(q)) {
    write_json(out, static_cast<std::int64_t>(q));
  } else {
    append_json_number(out, q);
  }
}

std::string order_body(const OrderRequest& o, const std::string& account, const std::optional<std::string>& route,
                       const std::string& request_id) {
  std::string leg;
  JsonObjectWriter lw(leg);
  if (o.instrument_id) {
    if (auto id = read_instrument_id(*o.instrument_id)) lw.field("instrumentId", *id);
  }
  lw.field("positionEffect", o.position_effect.value_or("OPENING"));
  lw.field("ratioQuantity", std::int64_t{1});
  lw.field("symbol", o.symbol);
  lw.close();

  bool limit = needs_limit_price(o.order_type);
  bool stop = needs_stop_price(o.order_type);
  std::string body;
  JsonObjectWriter w(body);
  w.field("accountId", account);
  if (route) {
    std::string params;
    JsonObjectWriter(params).field("DXBRO_ROUTING", *route).close();
    w.raw_field("additionalParameters").append(params);
  }
  w.raw_field("legs").append("[" + leg + "]");
  if (limit && o.limit_price) w.field("limitPrice", *o.limit_price);
  w.field("orderSide", order_side_text(o.side));
  w.field("orderType", order_type_text(o.order_type));
  write_quantity(w.raw_field("quantity"), o.side, o.quantity);
  w.field("requestId", request_id);
  if (stop && o.stop_price) w.field("stopPrice", *o.stop_price);
  w.field("timeInForce", tif_text(o.tif));
  w.close();
  return body;
}

void log_pre_check(std::expected<HttpResponse, TransportError> reply) {
  if (auto failed = failure_description(reply)) {
    diag_line(strfmt("[order] pre-check failed (continuing): {}", *failed));
    return;
  }
  std::string raw = body_text(*reply).value_or(std::string());
  auto parsed = parse_json(raw);
  if (parsed && parsed->is_object()) {
    const auto& j = *parsed;
    auto bp = j.find("resultingBP");
    if (bp != j.end() && bp->is_number()) {
      auto effect = j.find("estimatedBPEffect");
      double estimated = effect != j.end() && effect->is_number() ? effect->get<double>() : 0.0;
      bool pdt = false;
      if (auto metrics = j.find("metrics"); metrics != j.end() && metrics->is_object()) {
        auto flag = metrics->find("potentialDayTrader");
        pdt = flag != metrics->end() && flag->is_boolean() && flag->get<bool>();
      }
      diag_line(strfmt("[order] pre-check: resultingBP={}, estimatedBPEffect={}, PDT={}",
                       broker_number(bp->get<double>()), broker_number(estimated), pdt));
      return;
    }
  }
  diag_line(strfmt("[order] pre-check response: {}", raw));
}

}  // namespace

// The pre-checks go out one at a time: the pre-check of an order placed while an earlier one is
// unanswered waits for it. However slowly the server answers them, they hold one connection,
// never one per order, and never the one the next order needs.
struct PreCheckLane {
  std::mutex mu;
  bool busy = false;                // a pre-check is out; guarded by mu
  std::deque<HttpRequest> waiting;  // guarded by mu
};

std::shared_ptr<PreCheckLane> new_pre_check_lane() { return std::make_shared<PreCheckLane>(); }

namespace {

// Sends a pre-check of the lane, and when it is answered the next one waiting. The completion
// runs on the agent's thread, so the agent is there while it does.
void send_pre_check(const HttpAgent& agent, std::shared_ptr<PreCheckLane> lane, HttpRequest request) {
  agent.send(std::move(request), [&agent, lane](std::expected<HttpResponse, TransportError> reply) {
    log_pre_check(std::move(reply));
    std::optional<HttpRequest> next;
    {
      std::lock_guard lock(lane->mu);
      if (lane->waiting.empty()) {
        lane->busy = false;
      } else {
        next = std::move(lane->waiting.front());
        lane->waiting.pop_front();
      }
    }
    if (next) send_pre_check(agent, std::move(lane), std::move(*next));
  });
}

// The reply body of an operation that returns it; failures per the contract.
Result<std::string> reply_text(std::expected<HttpResponse, TransportError> reply) {
  auto ok = accepted(std::move(reply));
  if (!ok) return fail(std::move(ok.error()));
  return body_text(*ok);
}

}  // namespace

Result<std::string> DxTradeHandle::place_order(const OrderRequest& order) {
  const std::string account = account_for(order.account_id);
  // The route the server gave the order's account; the one taken at connect is that account's only.
  const std::optional<std::string>& route =
      order.route ? order.route : (account == route_account_ ? default_route_ : std::nullopt);
  std::string body = order_body(order, account, route, request_id(tracking_id_));
  HeaderList headers = auth_headers();
  diag_line(strfmt("[order] payload: {}", body));

  HttpRequest pre_check;
  pre_check.method = Method::Post;
  pre_check.url = base_url_ + "/api/prospectiveMetrics/orders/single";
  pre_check.headers = headers;
  pre_check.body = body;
  HttpRequest placed;
  placed.method = Method::Post;
  placed.url = base_url_ + "/api/orders/single";
  placed.headers = std::move(headers);
  placed.body = std::move(body);
  diag_line(strfmt("[order] POST {} (pre-check)", pre_check.url));
  diag_line(strfmt("[order] POST {} (order)", placed.url));

  // The order waits for nothing but its own answer; the pre-check's outcome is logged when it
  // comes, by its deadline at the latest. With no pre-check out, this one goes first and both
  // go at once (requests handed to the agent one after the other take the free kept
  // connections in that order). Else it waits its turn in the lane and the order goes alone.
  bool now;
  {
    std::lock_guard lock(pre_checks_->mu);
    now = !pre_checks_->busy;
    pre_checks_->busy = true;
    if (!now) {
      pre_check.asked_at = std::chrono::steady_clock::now();
      pre_checks_->waiting.push_back(std::move(pre_check));
    }
  }
  if (now) send_pre_check(*agent_, pre_checks_, std::move(pre_check));
  return reply_text(agent_->send(placed));
}

Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id, const std::string& order_chain_id) {
  std::string url = strfmt("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url_, query_escape(account_id),
                           query_escape(order_chain_id));
  return reply_text(send(Method::Delete, url, auth_headers()));
}

Result<std::string> DxTradeHandle::close_position(const std::string& position_code, const std::string& symbol,
                                                  const std::optional<std::string>& account_id) {
  auto account = account_id ? account_id : this->account_id();  // absent stays absent here
  std::string key;
  JsonObjectWriter kw(key);
  if (account) kw.field("accountId", *account);
  kw.field("positionCode", position_code);
  kw.field("symbol", symbol);
  kw.close();
  std::string body;
  JsonObjectWriter w(body);
  w.raw_field("positionKey").append(key);
  w.field("requestId", request_id(fresh_uuid()));
  w.close();
  return reply_text(send(Method::Post, base_url_ + "/api/positions/close", auth_headers(), body));
}

}  // namespace larkspan_core::dxtrade
