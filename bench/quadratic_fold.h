// The folds of AppState::apply as they were before the state kept indexes: a
// scan of the whole list for every incoming instrument, short-locate update and
// position without a symbol. Kept as the reference that the fold benchmark and
// the push-path fuzz target compare the state's results with.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "types.h"

namespace larkspan_reference {

using larkspan_core::Instrument;
using larkspan_core::Position;
using larkspan_core::ShortLocateRequest;

// Each incoming instrument replaces the first with its symbol (absent equals
// absent), or is appended.
inline void fold_instruments(std::vector<Instrument>& list, std::vector<Instrument> incoming) {
  for (Instrument& in : incoming) {
    auto found = std::find_if(list.begin(), list.end(), [&](const Instrument& i) { return i.symbol == in.symbol; });
    if (found != list.end()) {
      *found = std::move(in);
    } else {
      list.push_back(std::move(in));
    }
  }
}

// The request replaces the first with its id, or is appended.
inline void fold_short_locate(std::vector<ShortLocateRequest>& list, ShortLocateRequest request) {
  auto found =
      std::find_if(list.begin(), list.end(), [&](const ShortLocateRequest& r) { return r.id == request.id; });
  if (found != list.end()) {
    *found = std::move(request);
  } else {
    list.push_back(std::move(request));
  }
}

// A position without a symbol takes that of the first instrument whose id is
// its key's instrument id.
inline void fill_symbols(const std::vector<Instrument>& instruments, std::vector<Position>& positions) {
  for (Position& p : positions) {
    if (p.symbol || !p.position_key || !p.position_key->instrument_id) continue;
    const std::string& id = *p.position_key->instrument_id;
    auto found = std::find_if(instruments.begin(), instruments.end(),
                              [&](const Instrument& i) { return i.id && *i.id == id; });
    if (found != instruments.end()) p.symbol = found->symbol;
  }
}

}  // namespace larkspan_reference
