// End-to-end latency of the real window, the automation build driven through WebKitWebDriver
// against the fake DXtrade server, as in the end-to-end tests: key press -> the order request
// at the server, and pushed frame -> the page showing it, as median and 99th percentile next
// to a bare loopback HTTP round trip and WebSocket frame (the floor) and the ratio to it. Then
// the event pump's sustained rate with a large account and a stream of quotes, and the bytes
// it sends the page per event. Not a test: run it by hand, under xvfb-run -a.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_run.h"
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

std::string config_for(const std::string& base_url) {
  return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url +
         "\"\nusername = \"trader\"\npassword = \"secret\"\n\n"
         "[account]\nallow_live = false\n\n"
         "[[hotkeys]]\nkey = \"1\"\naction = \"limit_buy\"\nquantity = 10.0\nprice_offset = 0.05\n";
}

std::string js_string(std::string_view text) { return json(text).dump(); }

void wait_text(WebDriver& page, std::string_view id, std::string_view text, std::chrono::milliseconds limit = 10s) {
  page.wait_for("document.getElementById(" + js_string(id) + ")?.textContent === " + js_string(text), limit);
}

struct EndToEnd {
  // From the driver's press call, and from the page's keydown.
  std::vector<double> key_to_order_us, keydown_to_order_us, press_call_us, frame_to_page_us;
  double page_clock_step_us = 0;
};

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
// text showing it, on the wall clock (the page has no other clock in common with this process).
void measure_frames(WebDriver& page, const larkspan_testing::FakeDxtrade& server, EndToEnd& out) {
  json metrics = server.model()["metrics"]["PAPER1"];
  for (int i = 0; i < kWarmUp + kSamples; ++i) {
    const std::string equity = std::to_string(100001 + i) + ".25";
    // The page notes the moment it shows the value; awaited, not polled, so that no
    // driver call keeps the page busy meanwhile.
    page.execute(R"(
      const target = document.getElementById('m-equity'), want = arguments[0];
      window.benchObserver?.disconnect();
      window.benchSeen = new Promise((resolve) => {
        window.benchObserver = new MutationObserver(() => {
          if (target.textContent === want) resolve(performance.timeOrigin + performance.now());
        });
      });
      window.benchObserver.observe(target, {childList: true, characterData: true, subtree: true});)",
                 json::array({equity}));
    metrics["equity"] = std::stod(equity);
    const double pushed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (server.push(json::array({{{"message", larkspan_testing::envelope("ACCOUNT_METRICS", {{"allMetrics", metrics}},
                                                                        "PAPER1")}}})) != 1)
      throw std::runtime_error("no open push channel");
    const double seen_ms = page.execute_async("window.benchSeen.then(arguments[arguments.length - 1]);").get<double>();
    if (i >= kWarmUp) out.frame_to_page_us.push_back((seen_ms - pushed_ms) * 1000.0);
  }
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
  AppRun app({.config_toml = config_for(server.base_url())});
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
  return out;
}

void print_row(const char* name, Spread s, const char* unit = "ms", double scale = 1000.0) {
  std::printf("  %-46s median %9.3f %s   p99 %9.3f %s\n", name, s.median / scale, unit, s.p99 / scale, unit);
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
  try {
    const Spread http = spread(larkspan_bench::loopback_http_round_trips_us(kFloorSamples));
    const Spread ws = spread(larkspan_bench::loopback_websocket_frames_us(kFloorSamples));
    const EndToEnd e2e = measure_end_to_end();
    const Spread key = spread(e2e.key_to_order_us), keydown = spread(e2e.keydown_to_order_us),
                 frame = spread(e2e.frame_to_page_us);

    std::printf("end to end, the real window against the fake DXtrade server (%d samples each)\n", kSamples);
    print_row("key press -> order request at the server", key);
    print_row("  the same from the page's keydown", keydown);
    print_row("pushed frame -> the page showing it", frame);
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
    std::printf("  sent to the page %12.0f bytes/event  one quote's own JSON %6.0f bytes   ratio %.0fx\n",
                pump.bytes_per_event, pump.quote_bytes, pump.bytes_per_event / pump.quote_bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "latency_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
