// The event pump's figures alone, without the window: a burst and a paced stream of quotes
// with a large account, and what each paced update allocates (counted by the operator new
// below); then what one update of each kind costs the pump and the shell, and what it sends
// the page against its own JSON. Not a test: run it by hand.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "pump_throughput.h"

namespace {

std::atomic<std::uint64_t> g_bytes{0}, g_calls{0};

void* counted(std::size_t size) {
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  g_calls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const int quotes = argc > 1 ? std::atoi(argv[1]) : 200;
  const larkspan_bench::PumpFigures f = larkspan_bench::measure_pump(quotes, 200000, [] {
    return larkspan_bench::AllocCount{g_bytes.load(), g_calls.load()};
  });
  std::printf("event pump, 1,000 instruments, 2,000 orders, 500 positions, %d quotes\n", quotes);
  std::printf("  burst:  %10.0f events/s   folding alone %12.0f events/s   ratio 1:%.0f\n", f.pump_events_per_s,
              f.fold_events_per_s, f.fold_events_per_s / f.pump_events_per_s);
  std::printf(
      "          %10.0f bytes written per event, the whole state (one quote's own JSON: %.0f bytes;\n"
      "                     what the shell sends the page of it is below)\n",
      f.bytes_per_event, f.quote_bytes);
  std::printf("  paced:  %10.1f updates/s  %12.0f bytes in %8.0f allocations per update\n", f.paced_updates_per_s,
              f.paced_alloc_bytes, f.paced_allocs);
  for (int orders : {2000, 5000}) {
    const larkspan_bench::UpdateCosts c = larkspan_bench::measure_update_costs(orders, 200);
    std::printf("one update, 1,000 instruments, %d orders, 500 positions (medians, us; sent: mean bytes)\n",
                orders);
    std::printf("  %-34s %8s %8s %8s %8s %8s %8s %7s\n", "", "apply", "take", "write", "delta", "own", "sent",
                "ratio");
    const std::pair<const char*, const larkspan_bench::UpdateFigures*> rows[] = {
        {"a quote", &c.quote},
        {"an order changed in a whole list", &c.changed_order},
        {"an order new in a whole list", &c.new_order}};
    for (const auto& [name, u] : rows)
      std::printf("  %-34s %8.1f %8.1f %8.1f %8.1f %8.0f %8.0f %6.2fx\n", name, u->apply_us, u->take_us,
                  u->write_us, u->delta_us, u->own_bytes, u->sent_bytes, u->sent_bytes / u->own_bytes);
  }
  return 0;
}
