// The order commands: place_order (instrument id and closing effect looked up in the
// state), close_symbol_position (a closing order for all or part of a position),
// close_position and cancel_order. Each is judged on the order path (order_path.h), names the
// account judged, and calls the broker in the order line with no lock held. The page's order
// fields are checked before anything else.
#include <cmath>

#include "broker_number.h"
#include "commands/broker_call.h"
#include "commands/command_bodies.h"
#include "commands/text_case.h"
#include "debug.h"
#include "json.h"
#include "commands/order_path.h"
#include "strfmt.h"
#include "types.h"

namespace larkspan_gui::cmd {

namespace core = larkspan_core;
using core::AppState;
using core::BrokerHandle;
using core::OrderRequest;
using core::Result;
using core::strfmt;

namespace {

using StateSlotValue = std::optional<AppState>;

// The id of the first instrument whose symbol is `symbol`, when it has one.
std::optional<std::string> instrument_id_of(const AppState& state, const std::string& symbol) {
  for (const core::Instrument& i : state.instruments)
    if (i.symbol == symbol) return i.id;
  return std::nullopt;
}

// "CLOSING" when the order reduces the first position held in `symbol`.
std::optional<std::string> position_effect_of(const AppState& state, const std::string& symbol,
                                              const std::string& side) {
  for (const core::Position& p : state.positions) {
    if (p.symbol != symbol) continue;
    if (!p.quantity) return std::nullopt;
    bool closing = (*p.quantity > 0 && side == "SELL") || (*p.quantity < 0 && side == "BUY");
    return closing ? std::optional<std::string>("CLOSING") : std::nullopt;
  }
  return std::nullopt;
}

// How much of a position of `held` (not 0) a close of `fraction` sends: all of it from a
// fraction of 1 up, else the fraction rounded up to a whole number, at least 1, at most
// the position.
double closing_quantity(double held, double fraction) {
  double whole = std::fabs(held);
  if (fraction >= 1) return whole;
  double part = std::ceil(fraction * whole);
  if (!(part >= 1)) part = 1;
  return part >= whole ? whole : part;
}

// A broker answer of text as the command's result.
CommandResult text_answer(std::expected<Result<std::string>, std::string> answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::unexpected(answer->error().text());
  return core::to_json_text(**answer);
}

}  // namespace

CommandResult place_order(CommandContext& c, std::string symbol, std::string side, std::string order_type,
                          double quantity, std::optional<double> price, std::optional<double> stop_price,
                          std::string tif) {
  const auto started = std::chrono::steady_clock::now();
  if (debug_enabled())
    core::diag_line(strfmt("[order] place_order: symbol={} side={} type={} qty={} price={} stop={} tif={}", symbol,
                           side, order_type, core::broker_number(quantity), core::to_diag(price),
                           core::to_diag(stop_price), tif));

  auto checked = core::check_order({.side = side,
                                    .order_type = order_type,
                                    .quantity = quantity,
                                    .limit_price = price,
                                    .stop_price = stop_price,
                                    .tif = tif});
  if (!checked) return std::unexpected(std::move(checked.error()));
  OrderRequest order = std::move(*checked);
  order.symbol = std::move(symbol);
  std::string normalised = to_upper(order.symbol);
  auto pass = judge_order_path(c, started, [&](const StateSlotValue& state) {
    if (!state) return;
    order.instrument_id = instrument_id_of(*state, normalised);
    order.position_effect = position_effect_of(*state, normalised, side);
  });
  if (debug_enabled())
    core::diag_line(strfmt("[order] instrument_id={} position_effect={}", core::to_diag(order.instrument_id),
                           core::to_diag(order.position_effect)));
  if (!pass) return std::unexpected(std::move(pass.error()));

  order.account_id = pass->account;
  order.route = pass->route;
  auto sent = on_order_line(c, *pass, [order = std::move(order)](BrokerHandle& broker) {
    return broker.place_order(order);
  });
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) {
    std::string text = sent->error().text();
    core::diag_line(strfmt("[order] FAILED: {}", text));  // whatever the debug switch says
    return std::unexpected(std::move(text));
  }
  if (debug_enabled()) core::diag_line(strfmt("[order] success: {}", **sent));
  return core::to_json_text(**sent);
}

CommandResult close_symbol_position(CommandContext& c, std::string symbol, double fraction,
                                    std::optional<double> price) {
  const auto started = std::chrono::steady_clock::now();
  std::string normalised = to_upper(symbol);
  struct Found {
    bool looked = false;  // the judgement got as far as the state
    bool state = false;
    std::optional<double> held;  // the first matching position's quantity (absent: 0)
    bool position = false;
    std::optional<std::string> instrument_id;
  };
  Found found;
  auto pass = judge_order_path(c, started, [&](const StateSlotValue& state) {
    found.looked = true;
    if (!state) return;
    found.state = true;
    for (const core::Position& p : state->positions) {
      bool by_code = p.position_key && p.position_key->position_code == normalised;
      if (p.symbol == normalised || by_code) {
        found.position = true;
        found.held = p.quantity;
        break;
      }
    }
    found.instrument_id = instrument_id_of(*state, normalised);
  });
  if (!found.looked) return std::unexpected(std::move(pass.error()));
  if (!found.state) return std::unexpected(std::string(kNotConnected));
  if (!found.position) return std::unexpected(strfmt("No position found for {}", symbol));
  double held = found.held.value_or(0);
  if (held == 0) return std::unexpected(strfmt("Position for {} has zero quantity", symbol));
  if (!pass) return std::unexpected(std::move(pass.error()));

  auto checked = core::check_order({.side = held > 0 ? "SELL" : "BUY",
                                    .order_type = price ? "LIMIT" : "MARKET",
                                    .quantity = closing_quantity(held, fraction),
                                    .limit_price = price,
                                    .stop_price = std::nullopt,
                                    .tif = "DAY"});
  if (!checked) return std::unexpected(std::move(checked.error()));
  OrderRequest order = std::move(*checked);
  order.symbol = std::move(normalised);
  order.position_effect = "CLOSING";
  order.instrument_id = std::move(found.instrument_id);
  order.account_id = pass->account;
  order.route = pass->route;
  return text_answer(on_order_line(c, *pass, [order = std::move(order)](BrokerHandle& broker) {
    return broker.place_order(order);
  }));
}

CommandResult close_position(CommandContext& c, std::string position_code, std::string symbol) {
  auto pass = judge_order_path(c, std::chrono::steady_clock::now());
  if (!pass) return std::unexpected(std::move(pass.error()));
  return text_answer(
      on_order_line(c, *pass,
                    [code = std::move(position_code), symbol = std::move(symbol), account = pass->account](
                        BrokerHandle& broker) { return broker.close_position(code, symbol, account); }));
}

CommandResult cancel_order(CommandContext& c, std::string order_chain_id) {
  auto pass = judge_order_path(c, std::chrono::steady_clock::now());
  if (!pass) return std::unexpected(std::move(pass.error()));
  if (!pass->account) return std::unexpected(std::string("No account ID available"));
  return text_answer(on_order_line(c, *pass,
                                   [account = *pass->account, chain = std::move(order_chain_id)](BrokerHandle& broker) {
                                     return broker.cancel_order(account, chain);
                                   }));
}

}  // namespace larkspan_gui::cmd
