// The DXtrade REST paths through a delay relay of our own on loopback, plain and TLS (the
// fake server's throw-away certificate trusted by this run's agent only), at RTT 0, 10, 40
// and 100 ms: a login, then 20 orders, 8 cancels and 4 lookups of a new symbol, and orders
// whose pre-check the server answers 3 s late. It drives DxTradeHandle directly: the window
// adds nothing to the network path (a hotkey's command calls place_order on a worker).
// Each path is timed from the call to the server's receipt of its last request (for a
// lookup, plus half an RTT for the pushed quote to come back), as a median and as a
// multiple of the RTT; then the TCP connections each operation opened, and ok / MISSED
// per goal. The connect mode times connect with its default waits against a server quiet
// after its snapshot and one that keeps pushing. Not a test: run it by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "credentials.h"
#include "dxtrade/auth.h"
#include "dxtrade/connect.h"
#include "dxtrade/handle.h"
#include "key_store.h"
#include "fake_dxtrade.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using larkspan_core::OrderRequest;
using nlohmann::json;
namespace dx = larkspan_core::dxtrade;

constexpr int kOrders = 20;
constexpr int kCancels = 8;
constexpr int kLookups = 4;
constexpr int kLateOrders = 5;
constexpr auto kLatePreCheck = 3000ms;
constexpr int kConnects = 3;
constexpr std::chrono::duration<double> kConnectGoal = 8s;

// One direction of a relayed connection: what was read, held until its time to go on (and
// nothing before `not_before`).
class DelayedPipe {
 public:
  DelayedPipe(int from, int to, Clock::duration delay, Clock::time_point not_before)
      : from_(from), to_(to), delay_(delay), not_before_(not_before) {
    reader_ = std::jthread([this] { read_loop(); });
    writer_ = std::jthread([this] { write_loop(); });
  }
  ~DelayedPipe() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(from_, SHUT_RDWR);
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the sender's end
  };

  void read_loop() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(from_, buf, sizeof buf, 0);
      std::lock_guard lock(mu_);
      queue_.push_back({std::max(Clock::now(), not_before_) + delay_,
                        n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string()});
      cv_.notify_all();
      if (n <= 0) return;
    }
  }

  void write_loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Chunk c = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(c.due);
      if (c.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      for (std::size_t sent = 0; sent < c.bytes.size();) {
        ssize_t n = ::send(to_, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  int from_, to_;
  Clock::duration delay_;
  Clock::time_point not_before_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  bool stop_ = false;
  std::jthread reader_, writer_;
};

// A TCP relay on 127.0.0.1 that holds every byte for half the RTT each way, and counts the
// connections it was asked to open. A new connection's first bytes wait one RTT more: the
// kernel completes the client's connect at once, where a real one costs a round trip.
class DelayRelay {
 public:
  DelayRelay(int target_port, Clock::duration rtt) : target_port_(target_port), rtt_(rtt), one_way_(rtt / 2) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this] { accept_loop(); });
  }
  ~DelayRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    links_.clear();  // pipes end, then the sockets close
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  int port() const { return port_; }
  int connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  void accept_loop() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      auto handshake_done = Clock::now() + rtt_;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(target_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      ++accepted_;
      fds_.push_back(client);
      fds_.push_back(server);
      links_.push_back(std::make_unique<DelayedPipe>(client, server, one_way_, handshake_done));
      links_.push_back(std::make_unique<DelayedPipe>(server, client, one_way_, Clock::time_point{}));
    }
  }

  int target_port_;
  Clock::duration rtt_, one_way_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  int accepted_ = 0;
  std::vector<int> fds_;
  std::vector<std::unique_ptr<DelayedPipe>> links_;
  std::jthread acceptor_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

double ms_between(Clock::time_point from, std::int64_t received_ns) {
  // The server stamps with the same monotonic clock.
  auto from_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
  return (static_cast<double>(received_ns) - static_cast<double>(from_ns)) / 1e6;
}

struct Figures {
  double order = 0, cancel = 0, lookup = 0, late = 0;  // medians, ms
  double order_conns = 0, cancel_conns = 0, lookup_conns = 0, late_conns = 0, login_conns = 0;
};

// When the server received each request to `path`, in order.
std::vector<std::int64_t> received(const larkspan_testing::FakeDxtrade& fake, const std::string& path) {
  std::vector<std::int64_t> out;
  for (const auto& r : fake.requests_to(path)) out.push_back(r.at("received_ns").get<std::int64_t>());
  return out;
}

Figures run(larkspan_testing::FakeDxtrade& fake, bool tls, Clock::duration rtt, bool with_late) {
  fake.reset();
  DelayRelay relay(fake.port(), rtt);
  std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(relay.port());
  auto options = dx::browser_agent_options();
  options.ca_file = fake.cert_file();
  auto agent = std::make_shared<dx::HttpAgent>(options);
  dx::CookieJar jar;
  auto csrf = dx::login(*agent, base, "trader", "secret", jar);
  if (!csrf) throw std::runtime_error("login failed: " + csrf.error().text());
  Figures f;
  f.login_conns = relay.connections();

  dx::DxTradeHandleFields fields;
  fields.base_url = base;
  fields.csrf = *csrf;
  fields.tracking_id = "bench-tracking";
  fields.agent = agent;
  fields.cookies = jar;
  fields.account_id = "PAPER1";
  dx::DxTradeHandle handle(std::move(fields));

  OrderRequest order{.symbol = "AAPL",
                     .side = larkspan_core::OrderSide::Buy,
                     .order_type = larkspan_core::OrderType::Limit,
                     .quantity = 10,
                     .limit_price = 1.0,
                     .tif = larkspan_core::TimeInForce::Day};
  std::vector<Clock::time_point> started;
  std::vector<std::string> chains;
  int before = relay.connections();
  for (int i = 0; i < kOrders; ++i) {
    started.push_back(Clock::now());
    auto reply = handle.place_order(order);
    if (!reply) throw std::runtime_error("order failed: " + reply.error().text());
    chains.push_back(std::to_string(json::parse(*reply).at("orderId").get<long>()));
  }
  f.order_conns = double(relay.connections() - before) / kOrders;
  std::vector<double> took;
  auto at_server = received(fake, "/api/orders/single");
  for (int i = 0; i < kOrders; ++i) took.push_back(ms_between(started[i], at_server.at(i)));
  f.order = median(took);

  started.clear();
  before = relay.connections();
  for (int i = 0; i < kCancels; ++i) {
    started.push_back(Clock::now());
    if (!handle.cancel_order("PAPER1", chains.at(i))) throw std::runtime_error("cancel failed");
  }
  f.cancel_conns = double(relay.connections() - before) / kCancels;
  took.clear();
  at_server = received(fake, "/api/orders/cancel");
  for (int i = 0; i < kCancels; ++i) took.push_back(ms_between(started[i], at_server.at(i)));
  f.cancel = median(took);

  // A lookup of a new symbol: the search, then the quote subscription (instruments, market
  // data); the quote is pushed back on the open channel half an RTT after the last of them.
  static const char* symbols[kLookups] = {"AAPL", "MSFT", "SPY", "TSLA"};
  started.clear();
  before = relay.connections();
  for (const char* symbol : symbols) {
    started.push_back(Clock::now());
    if (!handle.search_symbol(symbol)) throw std::runtime_error("search failed");
    (void)handle.subscribe_quotes({symbol});
  }
  f.lookup_conns = double(relay.connections() - before) / kLookups;
  took.clear();
  at_server = received(fake, "/api/marketdata");
  double push_ms = std::chrono::duration<double, std::milli>(rtt).count() / 2;
  for (int i = 0; i < kLookups; ++i) took.push_back(ms_between(started[i], at_server.at(i)) + push_ms);
  f.lookup = median(took);

  if (with_late) {
    fake.rule({{"path", "/api/prospectiveMetrics/orders/single"},
               {"delay_ms", kLatePreCheck.count()},
               {"status", 200},
               {"body", R"({"resultingBP":1})"}});
    std::size_t skip = fake.requests_to("/api/orders/single").size();
    started.clear();
    before = relay.connections();
    for (int i = 0; i < kLateOrders; ++i) {
      started.push_back(Clock::now());
      if (!handle.place_order(order)) throw std::runtime_error("late order failed");
    }
    f.late_conns = double(relay.connections() - before) / kLateOrders;
    took.clear();
    at_server = received(fake, "/api/orders/single");
    for (int i = 0; i < kLateOrders; ++i) took.push_back(ms_between(started[i], at_server.at(skip + i)));
    f.late = median(took);
    std::this_thread::sleep_for(kLatePreCheck + rtt + 200ms);  // a late answer comes in; the rest end with the session
  }
  return f;
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// Seconds from the call to connect's return, with the default timings, to the configured
// account (the server's current one): once per run, each against a fresh server state.
struct ConnectRuns {
  std::vector<double> seconds;
  long pushed = 0;  // quotes the server pushed while connect ran, at least
};

ConnectRuns connect_seconds(larkspan_testing::FakeDxtrade& fake, bool pushing) {
  ConnectRuns out;
  for (int i = 0; i < kConnects; ++i) {
    fake.reset();
    if (pushing) {
      // Quotes all along, from right after the snapshot.
      fake.script(json::array({{{"tracking", true}},
                               {{"snapshot", true}},
                               {{"stream", {{"symbols", {"AAPL", "MSFT"}}, {"rate", 50}, {"seconds", 60}}}}}));
    }
    larkspan_core::MemoryKeyStore store;
    if (!larkspan_core::save_credentials(store, "trader", "secret")) throw std::runtime_error("cannot store credentials");
    larkspan_core::Config config;
    config.broker.base_url = fake.base_url();
    config.account.id = "PAPER1";
    auto start = Clock::now();
    auto session = dx::connect(config, store);
    out.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!session) throw std::runtime_error("connect failed: " + session.error().text());
    if (pushing) {
      auto status = fake.stream_status(0, 0);
      out.pushed = std::min(out.pushed == 0 ? LONG_MAX : out.pushed, status.at("sent").get<long>());
      fake.stop_stream();
    }
  }
  return out;
}

void connect_mode() {
  larkspan_testing::FakeDxtrade fake;
  for (bool pushing : {false, true}) {
    auto runs = connect_seconds(fake, pushing);
    double slowest = *std::max_element(runs.seconds.begin(), runs.seconds.end());
    std::printf("connect, server %-26s median %5.2f s, slowest %5.2f s of %d", 
                pushing ? "pushing all along:" : "quiet after its snapshot:", median(runs.seconds), slowest, kConnects);
    if (pushing) std::printf(" (%ld quotes pushed meanwhile)", runs.pushed);
    std::printf("\n");
    std::printf("  goal: key c -> connected <= %.0f s: %s\n", kConnectGoal.count(),
                verdict(slowest <= kConnectGoal.count()));
  }
}

void rest_mode() {
  const Clock::duration rtts[] = {0ms, 10ms, 40ms, 100ms};
  for (bool tls : {false, true}) {
    larkspan_testing::FakeDxtrade fake(tls);
    const char* scheme = tls ? "https" : "http";
    Figures zero;
    for (auto rtt : rtts) {
      double r = std::chrono::duration<double, std::milli>(rtt).count();
      bool late = r == 40;
      Figures f = run(fake, tls, rtt, late);
      if (r == 0) zero = f;
      auto in_rtt = [&](double ms) { return r > 0 ? ms / r : 0.0; };
      std::printf("%s RTT %3.0f ms: login opened %.0f connections\n", scheme, r, f.login_conns);
      std::printf("  order  key -> order at server %8.1f ms = %5.2f RTT   connections/order  %.2f (%d for %d)\n",
                  f.order, in_rtt(f.order), f.order_conns, int(f.order_conns * kOrders + 0.5), kOrders);
      std::printf("  cancel                        %8.1f ms = %5.2f RTT   connections/cancel %.2f\n", f.cancel,
                  in_rtt(f.cancel), f.cancel_conns);
      std::printf("  lookup key -> quote shown     %8.1f ms = %5.2f RTT   connections/lookup %.2f\n", f.lookup,
                  in_rtt(f.lookup), f.lookup_conns);
      if (late) {
        std::printf("  order, pre-check 3 s late     %8.1f ms = %5.2f RTT   connections/order  %.2f\n", f.late,
                    in_rtt(f.late), f.late_conns);
      }
      std::printf("  goal: 20 orders open <= 2 connections: %s\n", verdict(f.order_conns * kOrders <= 2.5));
      if (r == 40 || r == 100) {
        std::printf("  goal: order <= 0.6 RTT + RTT-0 time (%.1f ms): %s\n", 0.6 * r + zero.order,
                    verdict(f.order <= 0.6 * r + zero.order));
      }
      if (late) {
        std::printf("  goal: order with a 3 s late pre-check <= 0.6 RTT + RTT-0 time (%.1f ms): %s\n",
                    0.6 * r + zero.order, verdict(f.late <= 0.6 * r + zero.order));
      }
      if (r > 0) {
        std::printf("  goal: cancel <= 0.6 RTT + RTT-0 time (%.1f ms): %s\n", 0.6 * r + zero.cancel,
                    verdict(f.cancel <= 0.6 * r + zero.cancel));
        std::printf("  goal: lookup <= 2.5 RTT + RTT-0 time (%.1f ms): %s\n", 2.5 * r + zero.lookup,
                    verdict(f.lookup <= 2.5 * r + zero.lookup));
      }
    }
    static double http_zero_order = 0;
    if (!tls) {
      http_zero_order = zero.order;
    } else {
      std::printf("goal: https order at RTT 0 (%.2f ms) within 1.2x http (%.2f ms): %s\n", zero.order,
                  http_zero_order, verdict(zero.order <= 1.2 * http_zero_order));
    }
  }
}

}  // namespace

// No argument: both modes; "rest" or "connect": that one alone.
int main(int argc, char** argv) try {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!mode.empty() && mode != "rest" && mode != "connect") {
    std::printf("usage: rest_latency_bench [rest|connect]\n");
    return 2;
  }
  // The pre-check lines and the like are not the figures.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  if (mode != "connect") rest_mode();
  if (mode != "rest") connect_mode();
  return 0;
} catch (const std::exception& e) {
  std::printf("failed: %s\n", e.what());
  return 1;
}
