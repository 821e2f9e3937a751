// The event pump's sustained rate with a large account (1,000 instruments, 2,000 orders, 500
// positions) under a stream of quotes, and what it sends the page for each quote.
#pragma once

namespace larkspan_bench {

struct PumpFigures {
  double pump_events_per_s = 0;   // through the pump: fold, copy, page event
  double fold_events_per_s = 0;   // the same quotes folded into the same state, nothing else
  double bytes_per_event = 0;     // bytes of page-event payload per quote
  double quote_bytes = 0;         // one quote's own JSON, for scale
};

// `pump_quotes` through the pump, `fold_quotes` folded alone (it is far faster).
PumpFigures measure_pump(int pump_quotes, int fold_quotes);

}  // namespace larkspan_bench
