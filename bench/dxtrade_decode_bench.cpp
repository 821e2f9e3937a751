// Decoding speed of pushed DXtrade frames against the JSON library's own
// parser: frames/s of parse_atmosphere_frame plus the event mapping, next to
// frames/s of a bare nlohmann::json::parse of the same JSON bytes, and their
// ratio. Two mixes: a burst of QUOTE frames and one ORDERS frame of 1,000
// orders. Not a test: run it by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/frame.h"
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

Frame orders_frame(int orders) {
  std::string body;
  for (int i = 0; i < orders; ++i) {
    if (i) body += ',';
    body += strfmt(
        R"({"account":"default:dealer_1001","orderId":{},"orderCode":"OC{}","version":{},"clientOrderId":"web-{}",)"
        R"("actionCode":"NEW","legCount":1,"type":"LIMIT","status":"WORKING","finalStatus":false,"timeInForce":"DAY",)"
        R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":189.{},"legRatio":1,"quantity":{},)"
        R"("filledQuantity":0,"remainingQuantity":{},"averagePrice":0}],"orderChainId":{},"quantity":{},)"
        R"("limitPrice":189.{},"filledQuantity":0,"remainingQuantity":{},"instruments":{"AAPL":{"id":1}}}},)"
        R"("createdTime":{},"modifiedTime":{}})",
        9000000 + i, i, 1 + i % 5, i, i % 100, 100 + i % 50, 100 + i % 50, 9000000 + i, 100 + i % 50, i % 100,
        100 + i % 50, 1700000000000LL + i, 1700000000500LL + i);
  }
  return make_frame(R"({"type":"ORDERS","accountId":"default:dealer_1001","body":[)" + body + "]}");
}

template <class F>
double frames_per_second(const std::vector<Frame>& frames, int rounds, F&& run) {
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const Frame& f : frames) run(f);
  const std::chrono::duration<double> took = Clock::now() - start;
  return static_cast<double>(frames.size()) * rounds / took.count();
}

std::size_t sink = 0;

void compare(const char* name, const std::vector<Frame>& frames, int rounds) {
  auto ours = [](const Frame& f) {
    auto parsed = larkspan_core::dxtrade::parse_atmosphere_frame(f.text);
    for (auto& m : parsed.messages) sink += std::move(m).into_broker_events().size();
  };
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

}  // namespace

int main() {
  ::unsetenv("LARKSPAN_DEBUG");  // debug lines would dominate the figures
  compare("QUOTE burst (5 quotes/frame)", quote_burst(2000, 5), 20);
  compare("QUOTE burst (1 quote/frame)", quote_burst(5000, 1), 20);
  compare("ORDERS frame, 1000 orders", {orders_frame(1000)}, 30);
  return sink == 0 ? 1 : 0;
}
