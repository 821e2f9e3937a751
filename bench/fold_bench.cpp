// How long AppState::apply takes for the three folds that used to scan a list
// per element, at 80,000 elements: one INSTRUMENTS push of 80,000 symbols,
// 80,000 short-locate updates, and 40,000 positions without a symbol over
// 40,000 instruments. Each is timed with the state's fold and with the old
// quadratic fold (bench/quadratic_fold.h), their results are compared, and the
// ratio printed. Not a test: run it by hand (the old folds take seconds).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "quadratic_fold.h"
#include "state.h"
#include "strfmt.h"

namespace {

namespace core = larkspan_core;
namespace ref = larkspan_reference;
using core::strfmt;
using Clock = std::chrono::steady_clock;

constexpr int kElements = 80000;

core::Instrument instrument(int i) {
  core::Instrument in;
  in.id = std::to_string(100000 + i);
  in.symbol = strfmt("S{}", i);
  in.description = strfmt("Stock number {}", i);
  in.instrument_type = "STOCK";
  in.currency = "USD";
  in.precision = 2;
  return in;
}

std::vector<core::Instrument> instruments(int count) {
  std::vector<core::Instrument> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(instrument(i));
  return out;
}

core::ShortLocateRequest locate(int i) {
  return {strfmt("L{}", i), strfmt("S{}", i % 500), 100, "LOC", core::ShortLocateStatus::Pending, std::nullopt,
          "2025-01-02T14:30:00Z"};
}

std::vector<core::Position> positions(int count) {
  std::vector<core::Position> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    core::Position p;
    p.uid = strfmt("P{}", i);
    p.account_id = "A";
    // The last instrument ids first, so that the old scan walks far for each.
    p.position_key = core::PositionKey{std::to_string(100000 + count - 1 - i), "PC"};
    p.quantity = 10;
    out.push_back(std::move(p));
  }
  return out;
}

template <class F>
double seconds(F&& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* name, double now, double before, bool same) {
  std::printf("%-58s %10.4f s %12.4f s %10.0fx  %s\n", name, now, before, before / now,
              same ? "same result" : "RESULTS DIFFER");
}

bool instruments_case() {
  core::AppState state;
  auto event_list = instruments(kElements);
  std::vector<core::Instrument> reference;
  const double now = seconds([&] { state.apply(core::event::Instruments{event_list}, nullptr); });
  const double before = seconds([&] { ref::fold_instruments(reference, event_list); });
  const bool same = state.instruments == reference;
  report("INSTRUMENTS, 80,000 symbols in one push", now, before, same);
  return same;
}

bool locates_case() {
  core::AppState state;
  std::vector<core::ShortLocateRequest> reference;
  std::vector<core::ShortLocateRequest> updates;
  for (int i = 0; i < kElements; ++i) updates.push_back(locate(i));
  const double now = seconds([&] {
    for (const auto& u : updates) state.apply(core::event::ShortLocateUpdate{u}, nullptr);
  });
  const double before = seconds([&] {
    for (const auto& u : updates) ref::fold_short_locate(reference, u);
  });
  const bool same = state.short_locate_requests == reference;
  report("SHORT_LOCATE_ORDER, 80,000 updates", now, before, same);
  return same;
}

bool positions_case() {
  const int half = kElements / 2;
  core::AppState state;
  state.instruments = instruments(half);
  auto list = positions(half);
  std::vector<core::Position> reference = list;
  const double now = seconds([&] { state.apply(core::event::Positions{"", list}, nullptr); });
  const double before = seconds([&] { ref::fill_symbols(state.instruments, reference); });
  const bool same = state.positions == reference;
  report("POSITIONS, 40,000 without symbol over 40,000 instruments", now, before, same);
  return same;
}

}  // namespace

int main() {
  std::printf("%-58s %12s %14s %11s\n", "fold", "now", "quadratic", "ratio");
  bool same = instruments_case();
  same = locates_case() && same;
  same = positions_case() && same;
  return same ? EXIT_SUCCESS : EXIT_FAILURE;
}
