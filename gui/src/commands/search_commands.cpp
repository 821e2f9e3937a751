// The order bar's symbol lookup and quote subscription. search_symbol answers from the
// instruments already in the state when it can (exact symbol, then prefix), else asks the
// broker's symbol search, then its instrument details; subscribe_quotes forwards a list.
#include <map>

#include "commands/broker_call.h"
#include "commands/command_bodies.h"
#include "commands/text_case.h"
#include "debug.h"
#include "json.h"
#include "strfmt.h"
#include "types.h"

namespace larkspan_gui::cmd {

namespace core = larkspan_core;
using core::BrokerHandle;
using core::strfmt;

namespace {

// The answer of search_symbol; no borrow status leaves its key out.
struct SymbolInfo {
  std::string symbol;
  std::string description;
  std::optional<std::string> borrow_status;  // "ETB" or "HTB"
};

std::string to_json(const SymbolInfo& info) {
  std::string out;
  core::JsonObjectWriter w(out);
  w.field("symbol", info.symbol).field("description", info.description);
  if (info.borrow_status) w.field("borrow_status", *info.borrow_status);
  w.close();
  return out;
}

// "ETB"/"HTB" from the first field (in key order) whose key holds "EASY_TO_BORROW":
// easy only for the exact value "true".
std::optional<std::string> borrow_status_from(const std::optional<std::map<std::string, std::string>>& fields) {
  if (!fields) return std::nullopt;
  for (const auto& [key, value] : *fields)
    if (key.find("EASY_TO_BORROW") != std::string::npos) return value == "true" ? "ETB" : "HTB";
  return std::nullopt;
}

SymbolInfo info_of(const core::Instrument& i) {
  return {i.symbol.value_or(""), i.description.value_or(""), borrow_status_from(i.additional_fields)};
}

// The local stage: the first instrument with exactly `query` as symbol, else the first
// whose symbol upper-cased begins with it. None when there is no state or no match.
std::optional<SymbolInfo> find_locally(const std::optional<core::AppState>& state, const std::string& query) {
  if (!state) return std::nullopt;
  const auto& instruments = state->instruments;
  if (debug_enabled())
    core::diag_line(strfmt("[search] looking for '{}' in {} local instruments", query, instruments.size()));
  const core::Instrument* found = nullptr;
  for (const core::Instrument& i : instruments) {
    if (i.symbol == query) {
      found = &i;
      break;
    }
  }
  if (!found) {
    for (const core::Instrument& i : instruments) {
      if (i.symbol && to_upper(*i.symbol).starts_with(query)) {
        found = &i;
        break;
      }
    }
  }
  if (!found) {
    if (debug_enabled()) core::diag_line("[search] not found locally, falling back to REST");
    return std::nullopt;
  }
  if (debug_enabled())
    core::diag_line(strfmt("[search] found locally: {} additionalFields={}", core::to_diag(found->symbol),
                           core::to_diag(found->additional_fields)));
  return info_of(*found);
}

}  // namespace

CommandResult search_symbol(CommandContext& c, std::string query) {
  std::string normalised = to_upper(query);
  auto local = c.state->app_state.with(
      [&](const std::optional<core::AppState>& state) { return find_locally(state, normalised); });
  if (local) return to_json(*local);

  auto handle = session_handle(c);
  if (!handle) return std::unexpected(handle.error());

  auto hits = on_pool(
      c, *handle, [normalised](BrokerHandle& broker) { return broker.search_symbol(normalised); },
      CallKind::SymbolLookup);
  if (!hits) return std::unexpected(hits.error());
  if (!*hits) {
    if (debug_enabled())
      core::diag_line(strfmt("[search] /api/suggest failed: {}, trying /api/instruments/info", hits->error().text()));
  } else if ((*hits)->empty()) {
    if (debug_enabled()) core::diag_line(strfmt("[search] /api/suggest returned empty for '{}'", normalised));
  } else {
    const auto& list = **hits;
    const core::SymbolSuggest* chosen = &list.front();
    for (const core::SymbolSuggest& hit : list) {
      if (hit.symbol == normalised) {
        chosen = &hit;
        break;
      }
    }
    if (debug_enabled()) core::diag_line(strfmt("[search] /api/suggest found: {}", core::to_diag(chosen->symbol)));
    return to_json(SymbolInfo{chosen->symbol.value_or(""), chosen->description.value_or(""), std::nullopt});
  }

  auto details = on_pool(
      c, std::move(*handle),
      [normalised](BrokerHandle& broker) { return broker.get_instrument_info(normalised); },
      CallKind::SymbolLookup);
  if (!details) return std::unexpected(details.error());
  if (!*details) {
    if (debug_enabled())
      core::diag_line(strfmt("[search] REST get_instrument_info failed: {}", details->error().text()));
    return null_result();
  }
  const core::Instrument& instrument = **details;
  if (debug_enabled())
    core::diag_line(strfmt("[search] REST instruments/info found: {} additionalFields={}",
                           core::to_diag(instrument.symbol), core::to_diag(instrument.additional_fields)));
  return to_json(info_of(instrument));
}

CommandResult subscribe_quotes(CommandContext& c, std::vector<std::string> symbols) {
  auto handle = session_handle(c);
  if (!handle) return std::unexpected(handle.error());
  auto done = on_pool(
      c, std::move(*handle),
      [symbols = std::move(symbols)](BrokerHandle& broker) { return broker.subscribe_quotes(symbols); },
      CallKind::Quotes);
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(strfmt("Subscribe failed: {}", done->error().text()));
  return null_result();
}

}  // namespace larkspan_gui::cmd
