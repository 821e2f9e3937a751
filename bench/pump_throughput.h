// The event pump's sustained rate with a large account (1,000 instruments, 2,000 orders, 500
// positions) under a stream of quotes, and what it sends the page for each quote: once with
// the whole stream already waiting (a burst), once paced, one quote after the page event of
// the one before (every quote its own update).
#pragma once

#include <cstdint>
#include <functional>

namespace larkspan_bench {

struct PumpFigures {
  double pump_events_per_s = 0;   // a burst through the pump: fold, copy, page event
  double fold_events_per_s = 0;   // the same quotes folded into the same state, nothing else
  double bytes_per_event = 0;     // bytes of page-event payload per quote of the burst
  double quote_bytes = 0;         // one quote's own JSON, for scale
  double paced_updates_per_s = 0;  // paced: one state-update per quote
  double paced_alloc_bytes = -1;   // bytes allocated per paced update (-1: not counted)
  double paced_allocs = -1;        // allocations per paced update (-1: not counted)
};

// What the process has allocated so far: bytes and calls (a replaced operator new counts).
struct AllocCount {
  std::uint64_t bytes = 0, calls = 0;
};
using AllocCounter = std::function<AllocCount()>;

// One kind of update into a large account: what it costs the pump under the state's lock and
// after it, what it costs the shell, and what the shell sends the page for it against the
// changed element's own JSON. Times are medians, in microseconds.
struct UpdateFigures {
  double own_bytes = 0;   // the element that changed, as its own JSON
  double sent_bytes = 0;  // the delta sent to the page for it, mean
  double apply_us = 0;    // AppState::apply of the event, under the lock
  double take_us = 0;     // the writer's comparison and copy, under the lock
  double write_us = 0;    // the writer's payload, after the lock
  double delta_us = 0;    // the shell taking the delta into its copy, on the main loop
};

struct UpdateCosts {
  UpdateFigures quote;          // one quote
  UpdateFigures changed_order;  // the server's whole order list with one order changed
  UpdateFigures new_order;      // the server's whole order list with one order more at its end
};

// With 1,000 instruments, `orders` orders and 500 positions, `samples` updates of each kind.
UpdateCosts measure_update_costs(int orders, int samples);

// `pump_quotes` through the pump as a burst and again paced, `fold_quotes` folded alone (it
// is far faster). With `allocated`, the paced run also counts what each update allocates.
PumpFigures measure_pump(int pump_quotes, int fold_quotes, const AllocCounter& allocated = nullptr);

}  // namespace larkspan_bench
