/*
 * Builds a large account and a stream of quotes, then times the event pump, its writer and the
 * shell's line document on them. One path runs a real pump twice, on a queue filled beforehand and
 * then one quote at a time, with a streamer feeding it and a callback counting what comes out. The
 * other path skips the pump and calls its steps by hand, so that each can be timed apart. There,
 * one state, one writer and one document live through the whole measurement, and every payload
 * must be applied in order, because each is a delta against the one before.
 */
#include "pump_throughput.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "gui_state.h"
#include "json.h"
#include "payloads.h"
#include "session/event_pump.h"
#include "shell/line_doc.h"
#include "strfmt.h"

namespace larkspan_bench {
namespace {

using larkspan_core::AppState;
using larkspan_core::BrokerEvent;
using larkspan_core::strfmt;
using Clock = std::chrono::steady_clock;
namespace event = larkspan_core::event;

// Positions must not outnumber instruments, since position i takes the symbol of instrument i;
// orders may, as they wrap round.
constexpr int kInstruments = 1000, kOrders = 2000, kPositions = 500;

std::string symbol(int i) { return strfmt("SYM{}", i); }

// The result depends on the order count alone, so measurements that each call this start from
// equal accounts.
AppState large_state(int orders = kOrders) {
  AppState s;
  s.current_account = larkspan_core::Account{.id = "PAPER1", .account_code = "PAPER1", .paper_money = true,
                                             .cash_type = "MARGIN", .trade_asset_types = {{"STOCK"}},
                                             .currency = "USD"};
  s.accounts = {*s.current_account};
  s.metrics = larkspan_core::AccountMetrics{.available_funds = 50000.0, .equity = 100000.0,
                                            .stock_buying_power = 200000.0};
  s.connected = true;
  s.status = "Connected";
  for (int i = 0; i < kInstruments; ++i) {
    larkspan_core::Instrument in;
    in.id = std::to_string(1000 + i);
    in.symbol = symbol(i);
    in.description = strfmt("Instrument number {} Inc.", i);
    in.instrument_type = "STOCK";
    in.currency = "USD";
    in.precision = 2;
    in.price_increment = 0.01;
    in.lot_size = 1.0;
    in.additional_fields = std::map<std::string, std::string>{{"easyToBorrow", i % 2 ? "true" : "false"}};
    s.instruments.push_back(std::move(in));
    // Instrument 250 gets bid 102.50, ask 102.52 and last 102.51. The timestamps end below those
    // of quote_stream, so a streamed quote is later than the price it replaces.
    s.prices[symbol(i)] = {.symbol = symbol(i), .bid = 100.0 + i * 0.01, .ask = 100.02 + i * 0.01,
                           .last = 100.01 + i * 0.01, .timestamp = 1700000000000LL + i};
  }
  for (int i = 0; i < orders; ++i) {
    larkspan_core::Order o;
    o.account = "PAPER1";
    // Ids start at 9000000, clear of the range from 8000000 that the new orders of
    // measure_update_costs take.
    o.order_id = std::to_string(9000000 + i);
    o.order_code = strfmt("OC{}", i);
    o.version = 1;
    o.order_type = "LIMIT";
    // With 2,000 orders each instrument has two: orders 0 and 1000 are both on SYM0.
    o.instrument = symbol(i % kInstruments);
    o.status = "WORKING";
    o.final_status = false;
    o.side = i % 2 ? "BUY" : "SELL";
    o.tif = "DAY";
    o.quantity = 100.0 + i % 50;
    o.limit_price = 100.0 + (i % 1000) * 0.01;
    o.filled_quantity = 0.0;
    o.remaining_quantity = o.quantity;
    o.created_time = 1700000000000LL + i;
    s.orders.push_back(std::move(o));
  }
  for (int i = 0; i < kPositions; ++i) {
    larkspan_core::Position p;
    p.uid = strfmt("pos-{}", i);
    p.account_id = "PAPER1";
    p.symbol = symbol(i);
    p.quantity = 10.0 + i;
    // Cost stays quantity times cost basis: position 5 holds 15 at 100, so 1500.
    p.cost = (10.0 + i) * 100.0;
    p.cost_basis = 100.0;
    s.positions.push_back(std::move(p));
  }
  return s;
}

// Symbols repeat every 1,000 quotes but prices every 997, so a symbol's next quote always brings a
// new price: SYM0 has bid 101.00 at k = 0 and 101.03 at k = 1000.
std::vector<BrokerEvent> quote_stream(int count) {
  std::vector<BrokerEvent> out;
  out.reserve(count);
  for (int k = 0; k < count; ++k)
    out.push_back(event::PriceUpdate{.quote = {.symbol = symbol(k % kInstruments), .bid = 101.0 + (k % 997) * 0.01,
                                               .ask = 101.02 + (k % 997) * 0.01, .timestamp = 1700000100000LL + k}});
  return out;
}

// Queues the given events at its start and lets go of its sending end: the queue closes
// after them, and the pump ends.
class QueuedStreamer : public larkspan_core::BrokerStreamer {
 public:
  explicit QueuedStreamer(std::vector<BrokerEvent> events) : events_(std::move(events)) {}

 protected:
  larkspan_core::Result<larkspan_core::AdapterThread> launch(larkspan_core::EventSender sender) override {
    // The events are moved out, so a streamer serves a single launch. The sender is a by-value
    // parameter and goes away only after the last send.
    for (BrokerEvent& e : events_) (void)sender.send(std::move(e));
    return larkspan_core::AdapterThread{};
  }

 private:
  std::vector<BrokerEvent> events_;
};

// Hands its sending end to the bench, which sends one quote at a time.
class HandedStreamer : public larkspan_core::BrokerStreamer {
 public:
  explicit HandedStreamer(std::promise<larkspan_core::EventSender>& out) : out_(out) {}

 protected:
  larkspan_core::Result<larkspan_core::AdapterThread> launch(larkspan_core::EventSender sender) override {
    // A promise can be fulfilled once, so a second launch would throw.
    out_.set_value(std::move(sender));
    return larkspan_core::AdapterThread{};
  }

 private:
  // Not owned: the promise must still exist when launch runs.
  std::promise<larkspan_core::EventSender>& out_;
};

// Counts the state-updates the pump sends; the bench waits for each.
class UpdateCount {
 public:
  void bump() {
    {
      // The count changes under the mutex so that a waiter cannot miss it between testing the
      // condition and going to sleep.
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  // Takes the running total since construction, not a further number, and returns at once if it is
  // already reached. There is no timeout, so the caller must first have sent what produces the
  // update.
  void wait_for(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t n_ = 0;  // guarded by mu_
};

std::shared_ptr<larkspan_gui::SessionHooks> quiet_hooks() {
  auto hooks = std::make_shared<larkspan_gui::SessionHooks>();
  hooks->debug = false;
  hooks->lines = [](std::string_view) {};
  // Running the task in place keeps the caller inside the hook until the pump ends. The burst's
  // clock relies on this, and the paced run needs a thread of its own for it.
  hooks->run_pump = [](larkspan_gui::Runtime&, larkspan_gui::Task task) {  // on the starting thread
    task();
    return true;
  };
  return hooks;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One quote after the page event of the one before, so that each quote is one update.
void measure_paced(int quotes, const AllocCounter& allocated, PumpFigures& f) {
  auto state = std::make_shared<larkspan_gui::GuiState>(std::nullopt);
  state->app_state.set(large_state());
  UpdateCount updates;
  std::promise<larkspan_core::EventSender> handed;
  std::future<larkspan_core::EventSender> sender_future = handed.get_future();
  larkspan_gui::EventPump pump{state,
                               [&](std::string_view event, std::string) {
                                 // Other page events are let through uncounted; counting them
                                 // would release the bench before the quote's own update.
                                 if (event == larkspan_gui::kStateUpdateEvent) updates.bump();
                                 return true;
                               },
                               std::make_unique<HandedStreamer>(handed),
                               std::make_shared<larkspan_gui::StopFlag>(), quiet_hooks()};
  // The pump occupies this thread until its queue closes, leaving the calling thread free to send.
  // It borrows locals of this function, which therefore joins it before returning.
  std::thread runner([&pump] {
    larkspan_gui::Runtime runtime;
    (void)larkspan_gui::spawn_event_pump(runtime, std::move(pump));
  });
  // Blocks until the pump has launched the streamer. The optional lets the sending end be dropped
  // before the end of the scope.
  std::optional<larkspan_core::EventSender> sender(sender_future.get());

  // One quote more than is measured: index 0 is the warm-up, 1 to `quotes` are timed.
  std::vector<BrokerEvent> stream = quote_stream(quotes + 1);
  (void)sender->send(std::move(stream[0]));  // warms the pump's buffers
  updates.wait_for(1);
  const AllocCount before = allocated ? allocated() : AllocCount{};
  const auto start = Clock::now();
  for (int k = 1; k <= quotes; ++k) {
    (void)sender->send(std::move(stream[k]));
    // The warm-up was update 1, so quote 1 waits for a total of 2. Sending the next quote sooner
    // could let the pump fold two into one update.
    updates.wait_for(k + 1);
  }
  f.paced_updates_per_s = quotes / seconds_since(start);
  if (allocated) {
    const AllocCount after = allocated();
    // The counter covers the whole process, so the bench's own allocations while sending and
    // waiting are included.
    f.paced_alloc_bytes = static_cast<double>(after.bytes - before.bytes) / quotes;
    f.paced_allocs = static_cast<double>(after.calls - before.calls) / quotes;
  }
  // Must come before the join: while this sender lives the queue stays open and the pump goes on
  // waiting.
  sender.reset();  // the queue closes; the pump ends
  runner.join();
}

// Sorts its own copy. An even count gives the upper of the two middle values: of 200 samples, the
// one at index 100.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The pump's steps and the shell's taking of the delta for each event `make(k)` gives, with
// the size of the element it changes (`own(k)`).
template <class Make, class Own>
UpdateFigures measure_updates(AppState& state, larkspan_gui::StateUpdateWriter& writer, larkspan_shell::LineDoc& doc,
                              int samples, Make make, Own own) {
  std::vector<double> apply, take, write, delta;
  double own_bytes = 0, sent = 0;
  for (int k = 0; k < samples; ++k) {
    // Made before the clock starts, so copying a whole order list into the event is not charged to
    // apply.
    BrokerEvent event = make(k);
    auto start = Clock::now();
    (void)state.apply(std::move(event), nullptr);
    apply.push_back(us_since(start));
    start = Clock::now();
    writer.take(state);
    take.push_back(us_since(start));
    start = Clock::now();
    std::string payload = writer.payload();
    write.push_back(us_since(start));
    start = Clock::now();
    const std::optional<larkspan_shell::LineEdit> edit = larkspan_shell::read_line_delta(payload);
    // Applying is part of the timed work and also keeps `doc` level with the writer; a skipped
    // delta would leave the next one without its base.
    if (!edit || !doc.apply(*edit)) throw std::runtime_error("the writer's delta does not fit the payload before it");
    delta.push_back(us_since(start));
    sent += static_cast<double>(payload.size());
    // Asked only after make(k), because for orders it reads the element that make(k) has just
    // changed or appended.
    own_bytes += static_cast<double>(own(k));
  }
  // The values follow the field order of UpdateFigures. `samples` must be above zero for the
  // means.
  return {own_bytes / samples, sent / samples, median(apply), median(take), median(write), median(delta)};
}

}  // namespace

// The three kinds run in turn on the same state. New orders come last because they lengthen the
// list, so the changed orders are measured at the requested size.
UpdateCosts measure_update_costs(int orders, int samples) {
  AppState state = large_state(orders);
  larkspan_gui::StateUpdateWriter writer;
  writer.take(state);
  larkspan_shell::LineDoc last;
  if (auto first = larkspan_shell::read_line_delta(writer.payload()); !first || !last.apply(*first))
    throw std::runtime_error("the writer's first payload is no delta against nothing");
  UpdateCosts c;
  const std::vector<BrokerEvent> quotes = quote_stream(samples);
  c.quote = measure_updates(
      state, writer, last, samples, [&](int k) { return quotes[k]; },
      [&](int k) {
        return larkspan_core::to_json_text(std::get<event::PriceUpdate>(quotes[k]).quote).size();
      });
  // The server's whole list each time, as it pushes it after an order changed or came; the
  // first, unmeasured, fills the session's history with the orders the state was made with.
  std::vector<larkspan_core::Order> list = state.orders;
  (void)state.apply(event::Orders{.account_id = "PAPER1", .orders = list}, nullptr);
  // Unmeasured, but the payload still has to reach `last`, or the first measured delta would not
  // fit.
  writer.take(state);
  if (auto edit = larkspan_shell::read_line_delta(writer.payload()); !edit || !last.apply(*edit))
    throw std::runtime_error("the writer's delta does not fit the payload before it");
  // Strides through the list by a prime, so the changes are scattered: of 2,000 orders, k = 0, 1,
  // 2 pick 0, 1919 and 1838, and no order repeats within 2,000 samples.
  const auto changed = [&](int k) -> larkspan_core::Order& { return list[(k * 7919) % list.size()]; };
  c.changed_order = measure_updates(
      state, writer, last, samples,
      [&](int k) {
        larkspan_core::Order& o = changed(k);
        // The change stays in `list`, so each list sent differs from the one before in a single
        // order.
        o.status = o.status == "WORKING" ? "FILLED" : "WORKING";
        o.version = o.version.value_or(1) + 1;
        return BrokerEvent(event::Orders{.account_id = "PAPER1", .orders = list});
      },
      [&](int k) { return larkspan_core::to_json_text(changed(k)).size(); });
  c.new_order = measure_updates(
      state, writer, last, samples,
      [&](int k) {
        // A copy of the last order under an unused id. The list keeps it, so 200 samples on 2,000
        // orders end at 2,200.
        larkspan_core::Order o = list.back();
        o.order_id = std::to_string(8000000 + k);
        o.order_chain_id = o.order_id;
        list.push_back(std::move(o));
        return BrokerEvent(event::Orders{.account_id = "PAPER1", .orders = list});
      },
      [&](int) { return larkspan_core::to_json_text(list.back()).size(); });
  return c;
}

PumpFigures measure_pump(int pump_quotes, int fold_quotes, const AllocCounter& allocated) {
  PumpFigures f;

  // Folding has a state of its own, so the burst below starts from an untouched account.
  AppState folded = large_state();
  std::vector<BrokerEvent> stream = quote_stream(fold_quotes);
  auto start = Clock::now();
  for (BrokerEvent& e : stream) (void)folded.apply(std::move(e), nullptr);
  f.fold_events_per_s = fold_quotes / seconds_since(start);

  auto state = std::make_shared<larkspan_gui::GuiState>(std::nullopt);
  state->app_state.set(large_state());
  std::size_t bytes = 0;  // written by the pump, which runs on this thread
  auto hooks = quiet_hooks();
  larkspan_gui::EventPump pump{state,
                               [&](std::string_view, std::string payload) {
                                 // Adds up the payloads of all page events, not of state-updates
                                 // alone.
                                 bytes += payload.size();
                                 return true;
                               },
                               std::make_unique<QueuedStreamer>(quote_stream(pump_quotes)),
                               std::make_shared<larkspan_gui::StopFlag>(), hooks};
  // The quotes are already built and queued in the streamer here, so making them is not timed.
  start = Clock::now();
  larkspan_gui::Runtime runtime;
  (void)larkspan_gui::spawn_event_pump(runtime, std::move(pump));
  // The spawn returns once the pump has run to its end on this thread, so the time covers the
  // whole burst and `bytes` is final without a lock.
  f.pump_events_per_s = pump_quotes / seconds_since(start);
  f.bytes_per_event = static_cast<double>(bytes) / pump_quotes;
  f.quote_bytes = static_cast<double>(
      larkspan_core::to_json_text(std::get<event::PriceUpdate>(quote_stream(1)[0]).quote).size());
  measure_paced(pump_quotes, allocated, f);
  return f;
}

}  // namespace larkspan_bench
