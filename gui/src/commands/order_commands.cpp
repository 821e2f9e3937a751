// The order commands: place_order (instrument id and closing effect looked up in the
// state), close_symbol_position (a closing order for all or part of a position),
// close_position and cancel_order. Each takes the slot locks one at a time and calls the
// broker on the blocking pool with no lock held. None reaches the broker unless the account
// the broker reports as current passes the live-account guard, and each names that account.
#include <charconv>
#include <cmath>

#include "commands/broker_call.h"
#include "commands/command_bodies.h"
#include "commands/text_case.h"
#include "debug.h"
#include "json.h"
#include "live_guard.h"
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

// The shortest decimal text, never in exponent form: 100 for 100.0, 0.5 for 0.5.
std::string plain_number(double value) {
  char buf[400];  // enough for the longest fixed-form double
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc{}) return core::format_json_number(value);
  return std::string(buf, r.ptr);
}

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

// Where an order may go: the account the broker reports as current (none without a state),
// or, when live accounts are not allowed and that account is not a paper one, the guard's
// text. Asked right before the broker is, and the order then names the account judged.
std::expected<std::optional<std::string>, std::string> judged_account(const StateSlotValue& state,
                                                                       bool allow_live) {
  static const AppState kNoState;
  const AppState& view = state ? *state : kNoState;
  if (auto refused = core::live_account_guard(view, allow_live)) return std::unexpected(refused->text());
  return view.current_account_id();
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
  if (debug_enabled())
    core::diag_line(strfmt("[order] place_order: symbol={} side={} type={} qty={} price={} stop={} tif={}", symbol,
                           side, order_type, plain_number(quantity), core::to_diag(price),
                           core::to_diag(stop_price), tif));

  OrderRequest order{.symbol = std::move(symbol),
                     .side = std::move(side),
                     .order_type = std::move(order_type),
                     .quantity = quantity,
                     .limit_price = price,
                     .stop_price = stop_price,
                     .tif = std::move(tif)};
  std::string normalised = to_upper(order.symbol);
  const bool allow_live = live_allowed(*c.state);
  auto account = c.state->app_state.with([&](const StateSlotValue& state) {
    if (state) {
      order.instrument_id = instrument_id_of(*state, normalised);
      order.position_effect = position_effect_of(*state, normalised, order.side);
    }
    return judged_account(state, allow_live);
  });
  if (debug_enabled())
    core::diag_line(strfmt("[order] instrument_id={} position_effect={}", core::to_diag(order.instrument_id),
                           core::to_diag(order.position_effect)));

  auto handle = session_handle(c);
  if (!handle) return std::unexpected(handle.error());
  if (!account) return std::unexpected(std::move(account.error()));
  order.account_id = std::move(*account);
  auto sent = on_pool(c, std::move(*handle), [order = std::move(order)](BrokerHandle& broker) {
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
  std::string normalised = to_upper(symbol);
  struct Found {
    bool state = false;
    std::optional<double> held;  // the first matching position's quantity (absent: 0)
    bool position = false;
  };
  Found found = c.state->app_state.with([&](const StateSlotValue& state) {
    Found f;
    if (!state) return f;
    f.state = true;
    for (const core::Position& p : state->positions) {
      bool by_code = p.position_key && p.position_key->position_code == normalised;
      if (p.symbol == normalised || by_code) {
        f.position = true;
        f.held = p.quantity;
        break;
      }
    }
    return f;
  });
  if (!found.state) return std::unexpected(std::string(kNotConnected));
  if (!found.position) return std::unexpected(strfmt("No position found for {}", symbol));
  double held = found.held.value_or(0);
  if (held == 0) return std::unexpected(strfmt("Position for {} has zero quantity", symbol));

  auto handle = session_handle(c);
  if (!handle) return std::unexpected(handle.error());
  const bool allow_live = live_allowed(*c.state);
  std::optional<std::string> instrument_id;
  auto account = c.state->app_state.with([&](const StateSlotValue& state) {
    if (state) instrument_id = instrument_id_of(*state, normalised);
    return judged_account(state, allow_live);
  });
  if (!account) return std::unexpected(std::move(account.error()));

  OrderRequest order{.symbol = std::move(normalised),
                     .side = held > 0 ? "SELL" : "BUY",
                     .order_type = price ? "LIMIT" : "MARKET",
                     .quantity = closing_quantity(held, fraction),
                     .limit_price = price,
                     .stop_price = std::nullopt,
                     .tif = "DAY",
                     .position_effect = "CLOSING",
                     .instrument_id = std::move(instrument_id),
                     .account_id = std::move(*account)};
  return text_answer(on_pool(c, std::move(*handle), [order = std::move(order)](BrokerHandle& broker) {
    return broker.place_order(order);
  }));
}

CommandResult close_position(CommandContext& c, std::string position_code, std::string symbol) {
  auto handle = session_handle(c);
  if (!handle) return std::unexpected(handle.error());
  const bool allow_live = live_allowed(*c.state);
  auto judged = c.state->app_state.with([&](const StateSlotValue& state) { return judged_account(state, allow_live); });
  if (!judged) return std::unexpected(std::move(judged.error()));
  return text_answer(
      on_pool(c, std::move(*handle),
              [code = std::move(position_code), symbol = std::move(symbol), account = std::move(*judged)](
                  BrokerHandle& broker) { return broker.close_position(code, symbol, account); }));
}

CommandResult cancel_order(CommandContext& c, std::string order_chain_id) {
  auto handle = session_handle(c);
  if (!handle) return std::unexpected(handle.error());
  const bool allow_live = live_allowed(*c.state);
  std::optional<std::string> account;
  auto judged = c.state->app_state.with([&](const StateSlotValue& state) {
    if (state) account = state->current_account_id();
    return judged_account(state, allow_live);
  });
  if (!account) return std::unexpected(std::string("No account ID available"));
  if (!judged) return std::unexpected(std::move(judged.error()));
  return text_answer(on_pool(c, std::move(*handle),
                             [account = std::move(*account), chain = std::move(order_chain_id)](BrokerHandle& broker) {
                               return broker.cancel_order(account, chain);
                             }));
}

}  // namespace larkspan_gui::cmd
