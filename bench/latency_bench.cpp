// End-to-end latency of the real window, the automation build driven through WebKitWebDriver
// against the fake DXtrade server, as in the end-to-end tests: key press -> the order request
// at the server, and pushed frame -> the page showing it (from the server's write of the frame,
// and stage by stage on the way), as median and 99th percentile next to a bare loopback HTTP
// round trip and WebSocket frame (the floor) and the ratio to it. Then the event pump's
// sustained rate with a large account and a stream of quotes, and the bytes it sends the page
// per event. Not a test: run it by hand, under xvfb-run -a.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_run.h"
#include "bench_config.h"
#include "fake_dxtrade.h"
#include "loopback_floor.h"
#include "pump_throughput.h"

namespace {

using namespace std::chrono_literals;
using larkspan_e2e::AppRun;
using larkspan_e2e::WebDriver;
using nlohmann::json;

constexpr int kSamples = 100;  // of each end-to-end latency, after kWarmUp unmeasured ones
constexpr int kWarmUp = 3;
constexpr int kFloorSamples = 2000;
constexpr int kPumpQuotes = 100;  // a few seconds through the pump
constexpr int kFoldQuotes = 200000;

struct Spread {
  double median = 0, p99 = 0;
};

// Nearest-rank percentiles.
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto rank = [&](double p) { return v[static_cast<std::size_t>(std::ceil(p * v.size())) - 1]; };
  return {rank(0.5), rank(0.99)};
}

double now_us(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::micro>(t.time_since_epoch()).count();
}

using larkspan_bench::config_for;
using larkspan_bench::js_string;
using larkspan_bench::program_stamps;

void wait_text(WebDriver& page, std::string_view id, std::string_view text, std::chrono::milliseconds limit = 10s) {
  page.wait_for("document.getElementById(" + js_string(id) + ")?.textContent === " + js_string(text), limit);
}

// The stages of a pushed frame on its way to the page, in order. The program stamps its
// own (LARKSPAN_STAGE_STAMPS); the server says when it wrote the frame; the page's are
// noted by the bench's script; all on the wall clock, in microseconds.
constexpr const char* kStages[] = {
    "control-call",  // the bench, about to ask the fake server to push
    "server-write",  // the fake server, about to write the frame
    "ws-read",       // the adapter's read of the WebSocket returned it
    "queue-send",    // the adapter queues its event
    "pump-receive",  // the pump has it
    "pump-emit",     // the pump hands the state-update to the window
    "shell-post",    // the shell queues it for the main loop
    "main-loop",     // the main loop takes it
    "webkit-call",   // the shell calls into WebKit
    "page-enter",    // the page's dispatcher is called
    "page-drawn",    // the page's handler (drawState) has returned
    "page-seen",     // the MutationObserver sees the new text: the figure measured
    "page-frame",    // the next animation frame (the paint follows)
};
constexpr std::size_t kStageCount = std::size(kStages);
// The indexes of the stages the bench and the page stamp.
constexpr std::size_t kCall = 0, kWrite = 1, kEnter = 9, kDrawn = 10, kSeen = 11, kFrame = 12;
static_assert(kFrame + 1 == kStageCount);

struct EndToEnd {
  // From the driver's press call, and from the page's keydown.
  std::vector<double> key_to_order_us, keydown_to_order_us, press_call_us;
  // From the server's write of the frame to the page's text showing it, to the next animation
  // frame, and from the bench's own push call (its HTTP request to the server) to the text.
  std::vector<double> frame_to_page_us, frame_to_paint_us, call_to_page_us;
  int orders_shown = 0;  // rows in the page's order table while the frames are measured
  // Per sample, each stage's wall-clock time (us); NaN where it was not seen.
  std::vector<std::array<double, kStageCount>> stages;
  std::vector<double> page_minus_wall_us;  // the page's clock against Date.now(), per sample
  double page_clock_step_us = 0;
};

double wall_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fills in each sample's program stages: the first stamp of each stage at or after the
// stage before it, before the next sample's push.
void match_program_stamps(EndToEnd& out, const std::vector<std::pair<std::string, double>>& stamps) {
  for (std::size_t i = 0; i < out.stages.size(); ++i) {
    auto& row = out.stages[i];
    const double end = i + 1 < out.stages.size() ? out.stages[i + 1][kCall] : INFINITY;
    double after = row[kWrite];
    for (std::size_t k = kWrite + 1; k < kStageCount; ++k) {
      if (!std::isnan(row[k])) {  // stamped by the page
        after = row[k];
        continue;
      }
      for (const auto& [name, us] : stamps) {
        if (name == kStages[k] && us >= after && us < end) {
          row[k] = us;
          after = us;
          break;
        }
      }
    }
  }
}

// Hotkey 1 (a limit buy) pressed again and again; the time from the press to the fake
// server's reading of the order request, both on this machine's monotonic clock, and from
// the page's keydown (on the wall clock, the only one the page shares with this process).
void measure_key_presses(WebDriver& page, const larkspan_testing::FakeDxtrade& server, EndToEnd& out) {
  page.execute(R"(window.addEventListener('keydown', () => {
      window.benchKeydown = performance.timeOrigin + performance.now(); }, true);)");
  // The wall clock's reading minus the monotonic one's, in microseconds.
  const double wall_minus_mono_us =
      std::chrono::duration<double, std::micro>(std::chrono::system_clock::now().time_since_epoch()).count() -
      now_us(std::chrono::steady_clock::now());
  for (int i = 0; i < kWarmUp + kSamples; ++i) {
    const std::size_t before = server.requests_to("/api/orders/single").size();
    page.execute("document.getElementById('ob-status').textContent = ''; window.benchKeydown = null;");
    const auto pressed = std::chrono::steady_clock::now();
    page.press("1");
    const auto returned = std::chrono::steady_clock::now();
    std::vector<json> placed;
    if (!larkspan_testing::wait_until([&] { return (placed = server.requests_to("/api/orders/single")).size() > before; }))
      throw std::runtime_error("hotkey 1 placed no order");
    // The order's answer back on the page before the next press.
    wait_text(page, "ob-status", "Bought 10 AAPL @ 189.95");
    if (i < kWarmUp) continue;
    const double received_us = placed.back().at("received_ns").get<double>() / 1000.0;
    out.key_to_order_us.push_back(received_us - now_us(pressed));
    const json keydown_ms = page.execute("return window.benchKeydown;");
    if (!keydown_ms.is_number()) throw std::runtime_error("the page saw no keydown of hotkey 1");
    out.keydown_to_order_us.push_back(received_us + wall_minus_mono_us - keydown_ms.get<double>() * 1000.0);
    out.press_call_us.push_back(std::chrono::duration<double, std::micro>(returned - pressed).count());
  }
}

// Pushed ACCOUNT_METRICS frames, each with a new equity; the time from the push to the page's
// text showing it, on the wall clock (the page has no other clock in common with this process),
// with the stages on the way.
void measure_frames(WebDriver& page, const larkspan_testing::FakeDxtrade& server, EndToEnd& out) {
  json metrics = server.model()["metrics"]["PAPER1"];
  // The page's stamps: the dispatcher's entry (the shell calls the hook first), the end of
  // the page's own handler (a listener added after it runs after it), the next frame.
  page.execute(R"(
      const now = () => performance.timeOrigin + performance.now();
      window.benchStages = {};
      window.__larkspanStageStamp = (stage, event) => {
        if (event === 'state-update' && !window.benchStages.drawn) window.benchStages.enter = now();
      };
      window.larkspan.listen('state-update', () => {
        const s = window.benchStages;
        if (s.drawn || document.getElementById('m-equity').textContent !== s.want) return;
        s.drawn = now();
        requestAnimationFrame(() => { s.frame = now(); s.done?.(); });
      });)");
  for (int i = 0; i < kWarmUp + kSamples; ++i) {
    const std::string equity = std::to_string(100001 + i) + ".25";
    // The page notes the moment it shows the value; awaited, not polled, so that no
    // driver call keeps the page busy meanwhile.
    page.execute(R"(
      const target = document.getElementById('m-equity'), want = arguments[0];
      const s = window.benchStages = {want};
      window.benchObserver?.disconnect();
      window.benchSeen = new Promise((resolve) => {
        s.done = () => { if (s.seen && s.frame) resolve(s); };
        window.benchObserver = new MutationObserver(() => {
          if (target.textContent === want && !s.seen) { s.seen = performance.timeOrigin + performance.now(); s.done(); }
        });
      });
      window.benchObserver.observe(target, {childList: true, characterData: true, subtree: true});)",
                 json::array({equity}));
    metrics["equity"] = std::stod(equity);
    const double pushed_us = wall_us();
    const json reply = server.post(
        "push", {{"steps", json::array({{{"message", larkspan_testing::envelope("ACCOUNT_METRICS",
                                                                                 {{"allMetrics", metrics}}, "PAPER1")}}})},
                 {"channel", "all"}});
    if (reply.at("channels").get<int>() != 1) throw std::runtime_error("no open push channel");
    const json seen = page.execute_async(R"(
      window.benchSeen.then((s) => arguments[arguments.length - 1](
          {enter: s.enter ?? null, drawn: s.drawn ?? null, seen: s.seen, frame: s.frame,
           skew: Date.now() - (performance.timeOrigin + performance.now())}));)");
    if (i < kWarmUp) continue;
    auto page_us = [&](const char* key) { return seen[key].is_number() ? seen[key].get<double>() * 1000.0 : NAN; };
    std::array<double, kStageCount> row;
    row.fill(NAN);
    if (!reply["written_ns"].is_number()) throw std::runtime_error("the server did not say when it wrote the frame");
    row[kCall] = pushed_us;
    row[kWrite] = reply["written_ns"].get<double>() / 1000.0;
    row[kEnter] = page_us("enter");
    row[kDrawn] = page_us("drawn");
    row[kSeen] = page_us("seen");
    row[kFrame] = page_us("frame");
    out.stages.push_back(row);
    out.frame_to_page_us.push_back(row[kSeen] - row[kWrite]);
    out.frame_to_paint_us.push_back(row[kFrame] - row[kWrite]);
    out.call_to_page_us.push_back(row[kSeen] - pushed_us);
    out.page_minus_wall_us.push_back(-seen["skew"].get<double>() * 1000.0);
  }
  out.orders_shown = page.execute("return document.querySelectorAll('#orders-body tr').length;").get<int>();
  // The smallest step of the page's clock: what is timed in the page is no finer.
  out.page_clock_step_us = page.execute(R"(
      let step = Infinity, last = performance.now();
      for (let n = 0; n < 2000000 && step === Infinity || n < 20000; ++n) {
        const t = performance.now();
        if (t > last) { step = Math.min(step, t - last); last = t; }
      }
      return step * 1000;)").get<double>();
}

EndToEnd measure_end_to_end() {
  EndToEnd out;
  larkspan_testing::FakeDxtrade server;  // outlives the program, whose push channel it serves
  // A line on its log per stage costs the program microseconds.
  AppRun app({.config_toml = config_for(server.base_url()), .env = {"LARKSPAN_STAGE_STAMPS=1"}});
  app.wait_until_started();
  WebDriver& page = app.page();
  page.press("c");
  wait_text(page, "status-text", "dxTrade", 40s);
  wait_text(page, "m-equity", "100000.00");
  page.type(page.find("#ob-symbol"), "aapl");
  page.wait_for("document.querySelector('#ob-quote .ask')?.textContent === '190.10'");
  page.press(larkspan_e2e::kTab);  // out of the symbol field: keys are hotkeys again
  measure_key_presses(page, server, out);
  measure_frames(page, server, out);
  match_program_stamps(out, program_stamps(app.log()));
  return out;
}

void print_row(const char* name, Spread s, const char* unit = "ms", double scale = 1000.0) {
  std::printf("  %-46s median %9.3f %s   p99 %9.3f %s\n", name, s.median / scale, unit, s.p99 / scale, unit);
}

// Each stage's time from the one before it, and the spans that matter, over the samples
// in which both ends were seen.
void print_stages(const EndToEnd& e2e) {
  auto span = [&](std::size_t from, std::size_t to) {
    std::vector<double> v;
    for (const auto& row : e2e.stages)
      if (!std::isnan(row[from]) && !std::isnan(row[to])) v.push_back(row[to] - row[from]);
    return std::pair{spread(v), v.size()};
  };
  auto row = [&](const std::string& name, std::size_t from, std::size_t to) {
    const auto [s, n] = span(from, to);
    std::printf("  %-46s median %9.3f ms   p99 %9.3f ms   (%zu)\n", name.c_str(), s.median / 1000.0, s.p99 / 1000.0, n);
  };
  std::printf("pushed frame -> page, stage by stage (wall clock; from the stage before)\n");
  for (std::size_t k = 1; k < kStageCount; ++k) row(kStages[k], k - 1, k);
  const Spread skew = spread(e2e.page_minus_wall_us);
  std::printf("  (the page's clock minus the wall clock: median %.3f ms, p99 %.3f ms)\n", skew.median / 1000.0,
              skew.p99 / 1000.0);
}

void print_ratio(const char* name, Spread s, Spread floor) {
  std::printf("  %-46s median %8.0fx      p99 %8.0fx\n", name, s.median / floor.median, s.p99 / floor.p99);
}

}  // namespace

int main() {
  // Before any thread: the program writes its real key-store entries, so it gets a throwaway
  // key store of its own.
  if (std::string why = larkspan_e2e::isolate_key_store(); !why.empty()) {
    std::fprintf(stderr, "refusing to run the program: %s\n", why.c_str());
    return 1;
  }
  ::unsetenv("LARKSPAN_DEBUG");  // debug lines would slow what is measured
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[128] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("load average (1, 5, 15 min): %s", load);
    std::fclose(f);
  }
  try {
    const Spread http = spread(larkspan_bench::loopback_http_round_trips_us(kFloorSamples));
    const Spread ws = spread(larkspan_bench::loopback_websocket_frames_us(kFloorSamples));
    const EndToEnd e2e = measure_end_to_end();
    const Spread key = spread(e2e.key_to_order_us), keydown = spread(e2e.keydown_to_order_us),
                 frame = spread(e2e.frame_to_page_us), paint = spread(e2e.frame_to_paint_us),
                 call = spread(e2e.call_to_page_us);

    std::printf("end to end, the real window against the fake DXtrade server (%d samples each)\n", kSamples);
    print_row("key press -> order request at the server", key);
    print_row("  the same from the page's keydown", keydown);
    print_row("pushed frame -> the page showing it", frame);
    print_row("  the same to the next animation frame", paint);
    print_row("  the same from the bench's push call", call);
    std::printf("  (from the fake server's write of the frame; the push call adds the bench's own HTTP request\n"
                "   to the server. The state holds the %d orders the key presses placed.)\n",
                e2e.orders_shown);
    print_stages(e2e);
    std::printf("floor, bare loopback on this machine (%d samples each)\n", kFloorSamples);
    print_row("HTTP round trip", http);
    print_row("WebSocket frame", ws);
    std::printf("ratio to the floor\n");
    print_ratio("key press -> order / HTTP round trip", key, http);
    print_ratio("  from the page's keydown", keydown, http);
    print_ratio("pushed frame -> page / WebSocket frame", frame, ws);
    std::printf("  (of the key press: the WebDriver press call itself takes median %.3f ms; the page's clock\n"
                "   steps by %.0f us: the figures timed in the page are no finer)\n",
                spread(e2e.press_call_us).median / 1000.0, e2e.page_clock_step_us);

    const larkspan_bench::PumpFigures pump = larkspan_bench::measure_pump(kPumpQuotes, kFoldQuotes);
    std::printf("event pump, 1,000 instruments, 2,000 orders, 500 positions, a stream of quotes\n");
    std::printf("  through the pump %12.0f events/s   folding alone %12.0f events/s   ratio 1:%.0f\n",
                pump.pump_events_per_s, pump.fold_events_per_s, pump.fold_events_per_s / pump.pump_events_per_s);
    std::printf("  state written    %12.0f bytes/event  one quote's own JSON %6.0f bytes   ratio %.0fx\n",
                pump.bytes_per_event, pump.quote_bytes, pump.bytes_per_event / pump.quote_bytes);
    const larkspan_bench::UpdateCosts costs = larkspan_bench::measure_update_costs(2000, 200);
    std::printf(
        "  sent to the page, the shell's delta: a quote %.0f bytes (%.2fx its own JSON), an order changed\n"
        "  in the whole list %.0f bytes (%.2fx the order's JSON)\n",
        costs.quote.sent_bytes, costs.quote.sent_bytes / costs.quote.own_bytes,
        costs.changed_order.sent_bytes, costs.changed_order.sent_bytes / costs.changed_order.own_bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "latency_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
