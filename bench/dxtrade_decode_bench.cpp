// Decoding speed of pushed DXtrade frames against the JSON library's own
// parser: frames/s of parse_atmosphere_frame plus the event mapping, next to
// frames/s of a bare nlohmann::json::parse of the same JSON bytes, and their
// ratio. Two mixes: a burst of QUOTE frames and one ORDERS frame of 1,000
// orders. Then a stream's whole order list of 5,000 orders pushed again with
// one order changed, inserted or removed, decoded with the lists the stream
// keeps, as a ratio to the full decode of the same frames. Not a test: run it
// by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/frame.h"
#include "dxtrade/list_cache.h"
#include "strfmt.h"

namespace {

using larkspan_core::strfmt;
using Clock = std::chrono::steady_clock;

struct Frame {
  std::string text;       // the whole frame, length prefix included
  std::string_view json;  // its JSON piece
};

Frame make_frame(std::string json) {
  Frame f;
  f.text = strfmt("{}|{}", json.size(), json);
  f.json = std::string_view(f.text).substr(f.text.size() - json.size());
  return f;
}

std::vector<Frame> quote_burst(int frames, int quotes_per_frame) {
  const char* symbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "TSLA", "META", "GOOGL", "AMD"};
  std::vector<Frame> out;
  for (int f = 0; f < frames; ++f) {
    std::string body;
    for (int q = 0; q < quotes_per_frame; ++q) {
      const int k = f * quotes_per_frame + q;
      const double bid = 100.0 + (k % 997) * 0.01;
      if (q) body += ',';
      body += strfmt(R"({"symbol":"{}","bid":{}.{},"ask":{}.{},"markPrice":{}.{},"date":{},"bidSize":{},"askSize":{}})",
                     symbols[k % 8], static_cast<int>(bid), k % 100, static_cast<int>(bid), (k + 2) % 100,
                     static_cast<int>(bid), (k + 1) % 100, 1700000000000LL + k, 100 + k % 900, 200 + k % 700);
    }
    out.push_back(make_frame(R"({"type":"QUOTE","accountId":null,"body":[)" + body + "]}"));
  }
  return out;
}

std::string order_json(int i, const char* status = "WORKING") {
  return strfmt(
      R"({"account":"default:dealer_1001","orderId":{},"orderCode":"OC{}","version":{},"clientOrderId":"web-{}",)"
      R"("actionCode":"NEW","legCount":1,"type":"LIMIT","status":"{}","finalStatus":false,"timeInForce":"DAY",)"
      R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":189.{},"legRatio":1,"quantity":{},)"
      R"("filledQuantity":0,"remainingQuantity":{},"averagePrice":0}],"orderChainId":{},"quantity":{},)"
      R"("limitPrice":189.{},"filledQuantity":0,"remainingQuantity":{},"instruments":{"AAPL":{"id":1}}}},)"
      R"("createdTime":{},"modifiedTime":{}})",
      9000000 + i, i, 1 + i % 5, i, status, i % 100, 100 + i % 50, 100 + i % 50, 9000000 + i, 100 + i % 50,
      i % 100, 100 + i % 50, 1700000000000LL + i, 1700000000500LL + i);
}

Frame orders_frame(const std::vector<std::string>& orders) {
  std::string body;
  for (const std::string& order : orders) {
    if (!body.empty()) body += ',';
    body += order;
  }
  return make_frame(R"({"type":"ORDERS","accountId":"default:dealer_1001","body":[)" + body + "]}");
}

std::vector<std::string> order_list(int orders) {
  std::vector<std::string> out;
  for (int i = 0; i < orders; ++i) out.push_back(order_json(i));
  return out;
}

Frame orders_frame(int orders) { return orders_frame(order_list(orders)); }

template <class F>
double frames_per_second(const std::vector<Frame>& frames, int rounds, F&& run) {
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const Frame& f : frames) run(f);
  const std::chrono::duration<double> took = Clock::now() - start;
  return static_cast<double>(frames.size()) * rounds / took.count();
}

std::size_t sink = 0;

// Maps every message of a parsed frame to its events.
void events(larkspan_core::dxtrade::AtmosphereFrame parsed) {
  for (auto& m : parsed.messages) sink += std::move(m).into_broker_events().size();
}

void compare(const char* name, const std::vector<Frame>& frames, int rounds) {
  auto ours = [](const Frame& f) { events(larkspan_core::dxtrade::parse_atmosphere_frame(f.text)); };
  auto bare = [](const Frame& f) { sink += nlohmann::json::parse(f.json).size(); };
  // Warm up both, then measure each twice and keep the better run.
  frames_per_second(frames, 1, ours);
  frames_per_second(frames, 1, bare);
  double a = 0, b = 0;
  for (int i = 0; i < 2; ++i) {
    a = std::max(a, frames_per_second(frames, rounds, ours));
    b = std::max(b, frames_per_second(frames, rounds, bare));
  }
  std::printf("%-28s ours %12.0f frames/s   nlohmann::json::parse %12.0f frames/s   ratio %.2f\n", name, a, b, a / b);
}

// The events of one frame, read with `lists` when given.
std::vector<larkspan_core::BrokerEvent> decode(const Frame& frame,
                                               larkspan_core::dxtrade::PushedListCache* lists = nullptr) {
  namespace dx = larkspan_core::dxtrade;
  std::vector<larkspan_core::BrokerEvent> out;
  auto parsed =
      lists ? dx::parse_atmosphere_frame(frame.text, *lists) : dx::parse_atmosphere_frame(frame.text);
  for (auto& m : parsed.messages)
    for (auto& e : std::move(m).into_broker_events()) out.push_back(std::move(e));
  return out;
}

// How long `run` takes to give its events; they are let go of once the clock
// has stopped, as the pump takes them on from there.
template <class F>
std::chrono::duration<double> timed(F&& run) {
  const auto start = Clock::now();
  const auto out = run();
  const auto took = Clock::now() - start;
  sink += out.size();
  return took;
}

// `full` and `kept` each decode once and give the time it took: both over
// `rounds` after one round of warm-up, and the ratio of kept to full.
template <class Full, class Kept>
void against_full(const char* name, const char* kept_label, int rounds, Full full, Kept kept) {
  std::chrono::duration<double> full_total{0}, kept_total{0};
  for (int r = 0; r <= rounds; ++r) {
    const auto full_one = full();
    const auto kept_one = kept();
    if (r == 0) continue;
    full_total += full_one;
    kept_total += kept_one;
  }
  std::printf("%-30s full decode %7.2f ms   %-18s %7.2f ms   ratio %.3f\n", name,
              full_total.count() * 1e3 / rounds, kept_label, kept_total.count() * 1e3 / rounds,
              kept_total / full_total);
}

// The stream's decode of `second` right after `first` (decoded untimed before
// each round), against the full decode of `second`.
void pushed_again(const char* name, const Frame& first, const Frame& second, int rounds) {
  larkspan_core::dxtrade::PushedListCache lists;
  against_full(
      name, "with the kept list", rounds, [&] { return timed([&] { return decode(second); }); },
      [&] {
        sink += decode(first, &lists).size();
        return timed([&] { return decode(second, &lists); });
      });
}

// A first push, with nothing kept yet: what finding the elements adds.
void first_push(const char* name, const Frame& frame, int rounds) {
  against_full(
      name, "with nothing kept", rounds, [&] { return timed([&] { return decode(frame); }); },
      [&] {
        larkspan_core::dxtrade::PushedListCache lists;
        return timed([&] { return decode(frame, &lists); });
      });
}

}  // namespace

int main() {
  ::unsetenv("LARKSPAN_DEBUG");  // debug lines would dominate the figures
  compare("QUOTE burst (5 quotes/frame)", quote_burst(2000, 5), 20);
  compare("QUOTE burst (1 quote/frame)", quote_burst(5000, 1), 20);
  compare("ORDERS frame, 1000 orders", {orders_frame(1000)}, 30);

  const std::vector<std::string> list = order_list(5000);
  const Frame whole = orders_frame(list);
  std::vector<std::string> changed = list, inserted = list, removed = list;
  changed[2500] = order_json(2500, "FILLED");
  inserted.insert(inserted.begin() + 2500, order_json(5000));
  removed.erase(removed.begin() + 2500);
  std::printf("\nWhole list of 5000 orders (%zu bytes) pushed again:\n", whole.text.size());
  pushed_again("  one order changed", whole, orders_frame(changed), 20);
  pushed_again("  one order inserted", whole, orders_frame(inserted), 20);
  pushed_again("  one order removed", whole, orders_frame(removed), 20);
  pushed_again("  nothing changed", whole, whole, 20);
  first_push("  first push (nothing kept)", whole, 20);
  return sink == 0 ? 1 : 0;
}
