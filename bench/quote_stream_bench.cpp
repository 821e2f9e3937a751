// The real window under a stream of quotes, against the fake DXtrade server: a large account
// (1,000 instruments, 2,000 orders, 500 positions), the same with 5,000 orders against a server
// that pushes the changed order alone after each order and again against one that pushes the
// whole order list, and a small one for reference, each with quotes at a few rates; then a
// state of 5,000 orders hit by a burst of quotes. Per rate it prints how long a pushed quote
// takes to show on the page and to be painted (median and p99, in the first and the last part
// of the stream), the resident memory of the program and its web process at the start and the
// end, the CPU each used over the stream, and key press -> order request at the server during the stream next to the idle figure
// (with QSB_STAGES, stage by stage); then the goals as ratios with a mark. The bytes sent to
// the page for a quote and for a changed order, against their own JSON, are measured in
// process through the pump's writer and its delta. Not a test: run it by hand, under
// xvfb-run -a (see usage() for its settings).
//
// Every quote of a stream carries a bid of its own and the server logs when it sent each one
// (wall clock and monotonic); the page notes, with a MutationObserver on the order bar's quote
// line, when each bid of the order bar's symbol appears. Those notes are read back after each
// stream: nothing polls the page meanwhile but a probe a second (the last bid shown, against the
// lag cap) and the key presses.
//
// A run that goes wrong must not take the machine with it: a watchdog ends a phase ("exceeded")
// and the program with it when either process passes the memory cap, when the page shows a
// quote sent longer ago than the lag cap, or when the page leaves a call unanswered that long.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_run.h"
#include "bench_config.h"
#include "fake_dxtrade.h"
#include "pump_throughput.h"

namespace {

using namespace std::chrono_literals;
using larkspan_e2e::AppRun;
using larkspan_e2e::WebDriver;
using larkspan_testing::FakeDxtrade;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kBid = 100.0, kStep = 0.01;  // the k-th quote of a stream bids kBid + k * kStep
constexpr int kIdlePresses = 10;              // after one unmeasured

// ---------------------------------------------------------------------------------------------
// Settings

struct Settings {
  double seconds = 60;  // per rate
  double window = 10;   // the first and the last part of a stream (at most a third of it)
  std::vector<int> rates{20, 200, 1000};
  int burst = 2000;
  int burst_orders = 5000;
  double memory_cap_mb = 4096;
  double lag_cap_s = 30;
  int presses = 12;  // during each stream
  int key_orders = 5000;  // orders of the accounts whose server pushes changed orders or the whole list
  bool stages = false;    // key path stage stamps
  std::vector<std::string> accounts{"small", "large", "changed", "whole"};  // which to run
  std::optional<std::string> app;
};

void usage() {
  std::fprintf(
      stderr,
      "quote_stream_bench: run under xvfb-run -a. Settings (environment, or --name=value):\n"
      "  QSB_SECONDS / --seconds        seconds per rate (60)\n"
      "  QSB_WINDOW / --window          first and last part of a stream, s (10, at most a third)\n"
      "  QSB_RATES / --rates            quotes per second, comma-separated (20,200,1000; empty: none)\n"
      "  QSB_BURST / --burst            quotes of the burst (2000; 0: no burst)\n"
      "  QSB_BURST_ORDERS / --burst-orders  orders in the burst's state (5000)\n"
      "  QSB_MEMORY_CAP_MB / --memory-cap-mb  either process's resident memory cap (4096)\n"
      "  QSB_LAG_CAP_S / --lag-cap-s    lag and unanswered-page cap, s (30)\n"
      "  QSB_PRESSES / --presses        key presses during each stream (12)\n"
      "  QSB_KEY_ORDERS / --key-orders  orders of the two accounts whose server pushes the\n"
      "                                 changed order or the whole list (5000; 0: neither)\n"
      "  QSB_STAGES / --stages          1: the key path stage by stage (stage stamps on)\n"
      "  QSB_ACCOUNTS / --accounts      which accounts, comma-separated (small,large,changed,whole;\n"
      "                                 the others are held against small)\n"
      "  LARKSPAN_BENCH_APP / --app     the automation build to measure (this tree's)\n");
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::vector<int> parse_rates(const std::string& text) {
  std::vector<int> out;
  for (const std::string& item : split_list(text)) out.push_back(std::stoi(item));
  return out;
}

Settings read_settings(int argc, char** argv) {
  std::map<std::string, std::string> given;
  const std::pair<const char*, const char*> names[] = {{"QSB_SECONDS", "seconds"},
                                                       {"QSB_WINDOW", "window"},
                                                       {"QSB_RATES", "rates"},
                                                       {"QSB_BURST", "burst"},
                                                       {"QSB_BURST_ORDERS", "burst-orders"},
                                                       {"QSB_MEMORY_CAP_MB", "memory-cap-mb"},
                                                       {"QSB_LAG_CAP_S", "lag-cap-s"},
                                                       {"QSB_PRESSES", "presses"},
                                                       {"QSB_KEY_ORDERS", "key-orders"},
                                                       {"QSB_STAGES", "stages"},
                                                       {"QSB_ACCOUNTS", "accounts"},
                                                       {"LARKSPAN_BENCH_APP", "app"}};
  for (auto [env, flag] : names)
    if (const char* v = std::getenv(env)) given[flag] = v;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) throw std::invalid_argument("unknown argument " + arg);
    std::string name = arg.substr(2, eq - 2);
    if (std::none_of(std::begin(names), std::end(names), [&](auto n) { return name == n.second; }))
      throw std::invalid_argument("unknown setting " + name);
    given[name] = arg.substr(eq + 1);
  }
  Settings s;
  bool window_given = false;
  for (const auto& [name, value] : given) {
    if (name == "seconds")
      s.seconds = std::stod(value);
    else if (name == "window")
      s.window = std::stod(value), window_given = true;
    else if (name == "rates")
      s.rates = parse_rates(value);
    else if (name == "burst")
      s.burst = std::stoi(value);
    else if (name == "burst-orders")
      s.burst_orders = std::stoi(value);
    else if (name == "memory-cap-mb")
      s.memory_cap_mb = std::stod(value);
    else if (name == "lag-cap-s")
      s.lag_cap_s = std::stod(value);
    else if (name == "presses")
      s.presses = std::stoi(value);
    else if (name == "key-orders")
      s.key_orders = std::stoi(value);
    else if (name == "stages")
      s.stages = !value.empty() && value != "0";
    else if (name == "accounts")
      s.accounts = split_list(value);
    else if (name == "app" && !value.empty())
      s.app = value;
  }
  if (!window_given) s.window = std::min(s.window, s.seconds / 3);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Figures

struct Spread {
  double median = NAN, p99 = NAN;
  std::size_t n = 0;
};

// Nearest-rank percentiles.
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto rank = [&](double p) { return v[static_cast<std::size_t>(std::ceil(p * v.size())) - 1]; };
  return {rank(0.5), rank(0.99), v.size()};
}

std::string printf_text(const char* f, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, f, args...);
  return text;
}

double max_of(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}
double mono_ms(Clock::time_point t = Clock::now()) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

std::string load_average() {
  std::string text = larkspan_e2e::read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---------------------------------------------------------------------------------------------
// The processes: the program among this one's descendants, its web processes among its own.

struct ProcInfo {
  pid_t pid = 0, ppid = 0;
  std::string comm;
};

std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = larkspan_e2e::read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    ProcInfo p;
    p.pid = std::stoi(name);
    p.comm = stat.substr(open + 1, close - open - 1);
    rest >> state >> p.ppid;
    out.push_back(p);
  }
  return out;
}

std::vector<pid_t> descendants(const std::vector<ProcInfo>& procs, pid_t root) {
  std::vector<pid_t> out, frontier{root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const ProcInfo& p : procs)
      if (p.ppid == parent) {
        out.push_back(p.pid);
        frontier.push_back(p.pid);
      }
  }
  return out;
}

struct Processes {
  pid_t program = 0;
  std::vector<pid_t> web;  // WebKitWebProcess (the page's); usually one
};

Processes find_processes(const std::string& program_path) {
  const std::string program_name = std::filesystem::path(program_path).filename().string();
  const std::vector<ProcInfo> procs = all_processes();
  Processes found;
  for (pid_t pid : descendants(procs, getpid())) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename().string() == program_name) {
      found.program = pid;
      break;
    }
  }
  if (found.program == 0) return found;
  for (pid_t pid : descendants(procs, found.program))
    for (const ProcInfo& p : procs)
      if (p.pid == pid && p.comm.starts_with("WebKitWebProces")) found.web.push_back(pid);
  return found;
}

// VmRSS in MB; 0 for a process that is gone.
double rss_mb(pid_t pid) {
  std::istringstream status(larkspan_e2e::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Memory {
  double program = 0, web = 0;
};

// The CPU time a process has used so far (user and system), seconds; 0 once it is gone.
double cpu_seconds(pid_t pid) {
  const std::string stat = larkspan_e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15, in clock ticks
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time used by the program and by its web processes, and when it was read.
struct CpuMark {
  double program = 0, web = 0;
  Clock::time_point at = Clock::now();
};

Memory memory_of(const Processes& p) {
  Memory m;
  if (p.program) m.program = rss_mb(p.program);
  for (pid_t w : p.web) m.web += rss_mb(w);
  return m;
}

CpuMark cpu_of(const Processes& p) {
  CpuMark c;
  if (p.program) c.program = cpu_seconds(p.program);
  for (pid_t w : p.web) c.web += cpu_seconds(w);
  c.at = Clock::now();
  return c;
}

// CPU seconds per second between two marks: the program's and its web process's.
Memory cpu_per_second(const CpuMark& from, const CpuMark& to) {
  const double seconds = std::chrono::duration<double>(to.at - from.at).count();
  if (seconds <= 0) return {NAN, NAN};
  return {(to.program - from.program) / seconds, (to.web - from.web) / seconds};
}

// ---------------------------------------------------------------------------------------------
// The watchdog: samples the memory, watches the page's calls, and ends the run past a cap.

class Watchdog {
 public:
  Watchdog(const Settings& settings, const FakeDxtrade& server, Processes procs)
      : settings_(settings), server_(server), procs_(std::move(procs)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

  // The memory now; the peak and the trip's time count from here.
  Memory mark_start() {
    const Memory now = memory_of(procs_);
    std::lock_guard lock(mu_);
    peak_ = now;
    started_at_ = Clock::now();
    return now;
  }
  Memory peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  bool tripped() const { return tripped_; }
  // Why it tripped, the memory then, and how long after mark_start.
  std::string why() const {
    std::lock_guard lock(mu_);
    return why_;
  }
  Memory at_trip() const {
    std::lock_guard lock(mu_);
    return at_trip_;
  }
  double tripped_after_s() const {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(tripped_at_ - started_at_).count();
  }

  // Stops the stream and ends the program and its web processes.
  void trip(const std::string& why) {
    const Memory now = memory_of(procs_);
    {
      std::lock_guard lock(mu_);
      if (tripped_) return;
      why_ = why;
      at_trip_ = now;
      tripped_at_ = Clock::now();
      tripped_ = true;
    }
    try {
      server_.stop_stream();
    } catch (const std::exception&) {
    }
    for (pid_t w : procs_.web) ::kill(w, SIGKILL);
    if (procs_.program) ::kill(procs_.program, SIGKILL);
  }

  // One call into the page, timed against the lag cap.
  template <class F>
  auto page_call(F&& f) {
    if (tripped_) throw std::runtime_error("exceeded: " + why());
    call_since_ = mono_ms();
    struct Done {
      std::atomic<double>& since;
      ~Done() { since = 0; }
    } done{call_since_};
    return f();
  }

 private:
  void run() {
    while (!done_) {
      const Memory m = memory_of(procs_);
      {
        std::lock_guard lock(mu_);
        peak_.program = std::max(peak_.program, m.program);
        peak_.web = std::max(peak_.web, m.web);
      }
      if (m.program > settings_.memory_cap_mb || m.web > settings_.memory_cap_mb)
        trip(printf_text("memory past the cap (program %.0f MB, web process %.0f MB, cap %.0f MB)", m.program, m.web,
                         settings_.memory_cap_mb));
      const double since = call_since_;
      if (since > 0 && mono_ms() - since > settings_.lag_cap_s * 1000)
        trip(printf_text("the page left a call unanswered for %.0f s", settings_.lag_cap_s));
      std::this_thread::sleep_for(200ms);
    }
  }

  const Settings& settings_;
  const FakeDxtrade& server_;
  const Processes procs_;
  mutable std::mutex mu_;
  Memory peak_, at_trip_;                                     // guarded by mu_
  Clock::time_point started_at_ = Clock::now(), tripped_at_;  // guarded by mu_
  std::string why_;                                           // guarded by mu_
  std::atomic<bool> tripped_{false}, done_{false};
  std::atomic<double> call_since_{0};  // mono ms of the page call under way, 0 for none
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The accounts, as the fake server's model

struct AccountSpec {
  std::string name;                 // its column
  json model;                       // keys for set_model
  std::string symbol;               // in the order bar; every other quote of a stream
  std::vector<std::string> others;  // the rest of the stream, in turn
  std::string first_ask;            // the symbol's quote before any stream
  int orders = 0, positions = 0;
};

std::string sym(int i) { return "SYM" + std::to_string(i); }

// `order_pushes` is the server's (see the fake server's model): null for its own habit (a
// placed order pushes the whole list), "changed" or "all".
AccountSpec large_account(int instruments, int orders, int positions, const json& order_pushes = nullptr) {
  AccountSpec a;
  a.name = order_pushes.is_null()
               ? "large"
               : printf_text("%d orders, %s", orders, order_pushes == "all" ? "whole lists" : "changed only");
  a.symbol = sym(0);
  a.first_ask = "99.52";
  a.orders = orders;
  a.positions = positions;
  json ins = json::array(), ords = json::array(), pos = json::array(), quotes = json::object();
  for (int i = 0; i < instruments; ++i)
    ins.push_back({{"id", 1000 + i},
                   {"symbol", sym(i)},
                   {"description", "Instrument number " + std::to_string(i) + " Inc."},
                   {"type", "STOCK"},
                   {"currency", "USD"},
                   {"precision", 2},
                   {"priceIncrement", 0.01},
                   {"lotSize", 1.0},
                   {"additionalFields", {{"VELOCITY_EASY_TO_BORROW", i % 2 ? "true" : "false"}}}});
  for (int i = 0; i < orders; ++i) {
    const std::string instrument = sym(i % instruments);
    const double quantity = 100.0 + i % 50;
    ords.push_back({{"orderId", 9000000 + i},
                    {"orderChainId", 9000000 + i},
                    {"orderCode", "OC" + std::to_string(i)},
                    {"account", "PAPER1"},
                    {"version", 1},
                    {"type", "LIMIT"},
                    {"instrument", instrument},
                    {"status", "WORKING"},
                    {"finalStatus", false},
                    {"side", i % 2 ? "BUY" : "SELL"},
                    {"timeInForce", "DAY"},
                    {"quantity", quantity},
                    {"filledQuantity", 0.0},
                    {"remainingQuantity", quantity},
                    {"limitPrice", 100.0 + (i % 1000) * 0.01},
                    {"legs", json::array({{{"instrument", instrument},
                                           {"positionEffect", "OPENING"},
                                           {"quantity", quantity},
                                           {"legRatio", 1.0}}})},
                    {"createdTime", 1700000000000LL + i}});
  }
  for (int i = 0; i < positions; ++i)
    pos.push_back({{"uid", "pos-" + std::to_string(i)},
                   {"accountId", "PAPER1"},
                   {"symbol", sym(i)},
                   {"quantity", 10.0 + i},
                   {"cost", (10.0 + i) * 100.0},
                   {"costBasis", 100.0},
                   {"positionKey", {{"instrumentId", 1000 + i}, {"positionCode", sym(i) + "-1"}}}});
  quotes[a.symbol] = {{"bid", 99.5}, {"ask", 99.52}, {"markPrice", 99.51}};
  a.model = {{"instruments", ins},
             {"orders", {{"PAPER1", ords}}},
             {"positions", {{"PAPER1", pos}}},
             {"quotes", quotes},
             {"order_pushes", order_pushes}};
  // Quotes across the positions and the orders' symbols too, not only the one shown.
  for (int i = 1; i <= 100; ++i) a.others.push_back(sym(i * 7 % instruments));
  return a;
}

// The fake's own default account: two instruments, one position, no orders.
AccountSpec small_account() {
  AccountSpec a;
  a.name = "small";
  a.symbol = "AAPL";
  a.first_ask = "190.10";
  a.others = {"MSFT"};
  a.orders = 0;
  a.positions = 1;
  a.model = json::object();
  return a;
}

json stream_symbols(const AccountSpec& a) {
  json out = json::array();
  for (const std::string& other : a.others) {
    out.push_back(a.symbol);
    out.push_back(other);
  }
  return out;
}

using larkspan_bench::config_for;
using larkspan_bench::js_string;

// ---------------------------------------------------------------------------------------------
// One run of the program with an account on screen and its symbol in the order bar

// The page notes each new bid of the order bar's quote line: [text, when it appeared, the
// start of the frame that painted it], both on the page's clock.
constexpr const char* kObserveQuotes = R"(
  const line = document.getElementById('ob-quote');
  window.qsbObserver?.disconnect();
  window.qsbSeen = [];
  window.qsbLast = null;
  let shown = line.querySelector('.bid')?.textContent ?? null, unpainted = [];
  window.qsbObserver = new MutationObserver(() => {
    const bid = line.querySelector('.bid')?.textContent ?? null;
    if (bid === null || bid === shown) return;
    shown = bid;
    const entry = [bid, performance.timeOrigin + performance.now(), null];
    window.qsbSeen.push(entry);
    window.qsbLast = entry;
    if (unpainted.push(entry) === 1)
      requestAnimationFrame(() => {
        const at = performance.timeOrigin + performance.now();
        for (const e of unpainted) e[2] = at;
        unpainted = [];
      });
  });
  window.qsbObserver.observe(line, {childList: true, characterData: true, subtree: true});)";

// The page notes, for each press of hotkey 1, its keydown and its invoke of place_order (the
// bridge's stage stamp), on the page's clock.
constexpr const char* kObserveKeys = R"(
  const now = () => performance.timeOrigin + performance.now();
  window.qsbKeys = [];
  if (!window.qsbKeysHooked) {
    window.qsbKeysHooked = true;
    window.addEventListener('keydown', (e) => {
      if (e.key === '1' && !e.repeat) window.qsbKeys.push({down: now(), invoke: null});
    }, true);
    window.__larkspanStageStamp = (stage, name) => {
      const k = window.qsbKeys.at(-1);
      if (stage === 'page-invoke' && name === 'place_order' && k && k.invoke === null) k.invoke = now();
    };
  })";

// The key path, stage by stage: when a press call began, what the page and the program stamped
// on its way, and when its order request reached the server; all on the wall clock, in ms.
constexpr const char* kKeyStages[] = {
    "press",          // the bench's press call through WebKitWebDriver
    "page-keydown",   // the page's keydown listener (capture, on the window)
    "page-invoke",    // the page invokes place_order (the bridge)
    "shell-request",  // the shell takes the request from WebKit
    "command-start",  // the command's task starts on a worker
    "broker-call",    // the broker call has its turn on the blocking pool
    "pre-check",      // the pre-check request is written to the server
    "order-write",    // the order request is written to the server
    "server-read",    // the server has read the order request
};
constexpr std::size_t kKeyStageCount = std::size(kKeyStages);
using KeyStages = std::array<double, kKeyStageCount>;

struct Session {
  FakeDxtrade server;
  std::unique_ptr<AppRun> app;
  Processes procs;
  double page_minus_wall_ms = 0, clock_rtt_ms = 0;
  std::unique_ptr<Watchdog> dog;              // over the program from its start; ends first
  std::string step = "starting the program";  // what it was doing, for an error

  WebDriver& page() { return app->page(); }
};

// The program on the account, its symbol in the order bar and its quote shown, watched by the
// watchdog from the program's start.
void open_session(Session& session, const Settings& s, const AccountSpec& a) {
  FakeDxtrade& server = session.server;
  if (!a.model.empty()) server.set_model(a.model);
  larkspan_e2e::AppRunOptions options{.config_toml = config_for(server.base_url()), .binary = s.app};
  if (s.stages) options.env.push_back("LARKSPAN_STAGE_STAMPS=1");
  session.app = std::make_unique<AppRun>(std::move(options));
  session.procs = find_processes(s.app.value_or(LARKSPAN_GUI_AUTOMATION));
  if (session.procs.program == 0 || session.procs.web.empty())
    throw std::runtime_error("cannot find the program and its web process among this one's descendants");
  session.dog = std::make_unique<Watchdog>(s, server, session.procs);
  session.app->wait_until_started();
  WebDriver& page = session.page();
  session.step = "connecting";
  page.press("c");
  page.wait_for("document.getElementById('status-text')?.textContent === 'dxTrade'", 60s);
  session.step = "loading the account";
  page.wait_for(
      "document.getElementById('ord-count')?.textContent === " + js_string(std::to_string(a.orders)) +
          " && document.getElementById('pos-count')?.textContent === " + js_string(std::to_string(a.positions)),
      60s);
  session.step = "showing the symbol's quote";
  page.type(page.find("#ob-symbol"), a.symbol);
  page.wait_for("document.querySelector('#ob-quote .ask')?.textContent === " + js_string(a.first_ask), 30s);
  page.press(larkspan_e2e::kTab);  // out of the symbol field: keys are hotkeys again
}

// The page's clock (performance.timeOrigin + now) against this process's wall clock, from the
// quickest of a few round trips.
void measure_page_clock(Session& s) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 9; ++i) {
    const double before = wall_ms();
    const double page = s.app->page().execute("return performance.timeOrigin + performance.now();").get<double>();
    const double after = wall_ms();
    if (after - before < best) {
      best = after - before;
      s.page_minus_wall_ms = page - (before + after) / 2;
    }
  }
  s.clock_rtt_ms = best;
}

std::size_t orders_placed(const FakeDxtrade& server) { return server.requests_to("/api/orders/single").size(); }

// Hotkey 1 (a limit buy of the order bar's symbol): when the press call began and when its
// order request reached the server (monotonic ms; NAN when none came within `limit`).
struct Press {
  double pressed_ms = NAN, received_ms = NAN;
  double ms() const { return received_ms - pressed_ms; }
};

Press press_hotkey(Session& s, std::chrono::milliseconds limit) {
  const std::size_t before = orders_placed(s.server);
  Press p;
  p.pressed_ms = mono_ms();
  s.dog->page_call([&] { s.page().press("1"); });
  std::vector<json> placed;
  const bool came = larkspan_testing::wait_until(
      [&] { return s.dog->tripped() || (placed = s.server.requests_to("/api/orders/single")).size() > before; }, limit);
  if (came && placed.size() > before) p.received_ms = placed.back().at("received_ns").get<double>() / 1e6;
  return p;
}

// `count` presses after one unmeasured, each once the one before was answered on the page; the
// measured ones are noted in `presses` when given.
std::vector<double> idle_presses(Session& s, int count, std::vector<Press>* presses = nullptr) {
  std::vector<double> out;
  WebDriver& page = s.page();
  for (int i = 0; i <= count; ++i) {
    page.execute("document.getElementById('ob-status').textContent = '';");
    const Press press = press_hotkey(s, 20s);
    if (std::isnan(press.ms())) throw std::runtime_error("hotkey 1 placed no order while idle");
    // Its answer on the page before the next press.
    page.wait_for("(t => t !== '' && !t.startsWith('Buying'))(document.getElementById('ob-status').textContent)", 30s);
    if (i > 0) {
      out.push_back(press.ms());
      if (presses) presses->push_back(press);
    }
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

// The quote a bid of a stream came from.
long quote_index(const std::string& bid_text) { return std::lround((std::stod(bid_text) - kBid) / kStep); }

struct Seen {
  double shown_ms = NAN, painted_ms = NAN;  // after the send (wall clock)
  double sent_mono_ms = 0;
};

// The page's notes, matched with the server's send log of the symbol.
std::map<long, Seen> read_seen(Session& s, const std::string& symbol) {
  const json notes = s.dog->page_call([&] { return s.page().execute("return window.qsbSeen;"); });
  const json log = s.server.stream_status(0, -1, symbol).at("log");
  std::map<long, std::pair<double, double>> sent;  // k -> wall ms, mono ms
  for (const json& e : log) sent[e.at(0).get<long>()] = {e.at(4).get<double>() / 1e6, e.at(3).get<double>() / 1e6};
  std::map<long, Seen> out;
  for (const json& n : notes) {
    const long k = quote_index(n.at(0).get<std::string>());
    const auto it = sent.find(k);
    if (it == sent.end()) continue;  // not a quote of the stream
    Seen seen;
    // The page's clock, brought onto this process's wall clock (the server's too).
    seen.shown_ms = n.at(1).get<double>() - s.page_minus_wall_ms - it->second.first;
    if (n.at(2).is_number()) seen.painted_ms = n.at(2).get<double>() - s.page_minus_wall_ms - it->second.first;
    seen.sent_mono_ms = it->second.second;
    out.emplace(k, seen);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// A stream at one rate

struct StreamResult {
  std::string account;
  int rate = 0;
  std::string error, exceeded;
  int sent = 0, tracked_sent = 0, tracked_shown = 0;
  double sent_seconds = 0;
  Spread first, last, first_painted, last_painted, painted;  // painted: the whole stream
  double drain_ms = NAN;  // from the stream's last send to the page showing its last bid
  Memory start, end, peak;
  Memory cpu{NAN, NAN};  // CPU seconds per second over the stream: program, web process
  std::vector<double> idle_keys, stream_keys;
  int presses_unanswered = 0;
  std::vector<KeyStages> idle_stages, key_stages;  // per press idle and in the stream, with QSB_STAGES
  std::vector<double> shell_work;  // with QSB_STAGES: main-loop -> webkit-call per delivery, ms
  std::string orders_end;          // the page's count of orders after the stream
  double page_minus_wall_ms = 0, clock_rtt_ms = 0;
  std::string load_start, load_end;
};

// What the server sent of the stream, and for how long.
void read_sent(StreamResult& r, const json& status) {
  r.sent = status.at("sent").get<int>();
  if (status.contains("started_ns") && !status.at("started_ns").is_null()) {
    const double end = status.at("ended_ns").is_null() ? mono_ms() * 1e6 : status.at("ended_ns").get<double>();
    r.sent_seconds = (end - status.at("started_ns").get<double>()) / 1e9;
  }
}

// The send log's entry of quote k: [k, symbol, bid, sent_ns, sent_wall_ns].
json sent_entry(const FakeDxtrade& server, long k) { return server.stream_status(k, 1).at("log").at(0); }

std::string bid_text(const json& entry) { return printf_text("%.2f", entry.at(2).get<double>()); }

// The last bid of the stream's symbol shown on the page, its send time against the lag cap.
void probe_lag(Session& s, const Settings& settings, double stream_start_wall, const std::string& symbol) {
  const json last = s.dog->page_call([&] { return s.page().execute("return window.qsbLast;"); });
  double sent_wall = stream_start_wall;  // nothing shown yet: as old as the stream
  if (last.is_array()) {
    const json entry = sent_entry(s.server, quote_index(last.at(0).get<std::string>()));
    if (entry.at(1).get<std::string>() == symbol) sent_wall = entry.at(4).get<double>() / 1e6;
  }
  if (const double lag = wall_ms() - sent_wall; lag > settings.lag_cap_s * 1000)
    s.dog->trip(
        printf_text("the page showed a quote sent %.1f s before (lag cap %.0f s)", lag / 1000, settings.lag_cap_s));
}

// Waits for the page to show the quote of the send log's `entry`; past the lag cap from its
// send, trips the watchdog.
void wait_shown(Session& s, const Settings& settings, const json& entry) {
  const std::string bid = bid_text(entry);
  const double sent_wall = entry.at(4).get<double>() / 1e6;
  for (;;) {
    const json shown = s.dog->page_call([&] { return s.page().execute("return window.qsbLast?.[0] ?? null;"); });
    if (shown == bid) return;
    if (wall_ms() - sent_wall > settings.lag_cap_s * 1000) {
      s.dog->trip(printf_text("the page had not shown the last quote %.0f s after it was sent", settings.lag_cap_s));
      throw std::runtime_error("exceeded");
    }
    std::this_thread::sleep_for(25ms);
  }
}

// The last lines of the program's log, for an error.
std::string log_tail(const Session& s, int lines = 6) {
  if (!s.app) return "";
  const std::string log = s.app->log();
  std::size_t at = log.size();
  for (int n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = log.rfind('\n', at - 1);
  return "\n    the program's log ends:\n" + log.substr(at == std::string::npos ? 0 : at + 1);
}

// Marks the page's notes and its clock; the memory then is the start.
Memory prepare_stream(Session& s) {
  s.step = "observing the quote line";
  s.page().execute(kObserveQuotes);
  s.page().execute(kObserveKeys);
  measure_page_clock(s);
  std::this_thread::sleep_for(500ms);  // the idle presses' updates settle
  return s.dog->mark_start();
}

// The program's stage stamps, as (name, wall ms).
std::vector<std::pair<std::string, double>> program_stamps_ms(Session& s) {
  auto stamps = larkspan_bench::program_stamps(s.app->log());
  for (auto& stamp : stamps) stamp.second /= 1000;
  return stamps;
}

// Each press's stages: the page's notes and the program's stamps, each the first at or after
// the stage before it and before the next press; NAN where none was seen.
std::vector<KeyStages> key_stages(Session& s, const std::vector<Press>& presses) {
  const double wall_minus_mono = wall_ms() - mono_ms();
  const json keys = s.dog->page_call([&] { return s.page().execute("return window.qsbKeys;"); });
  const auto stamps = program_stamps_ms(s);
  const std::pair<std::size_t, const char*> program[] = {{3, "shell-request"},
                                                         {4, "command-start"},
                                                         {5, "broker-call"},
                                                         {6, "request-write"},
                                                         {7, "request-write"}};
  std::vector<KeyStages> out;
  for (std::size_t i = 0; i < presses.size(); ++i) {
    KeyStages row;
    row.fill(NAN);
    row[0] = presses[i].pressed_ms + wall_minus_mono;
    row[8] = presses[i].received_ms + wall_minus_mono;
    const double end = i + 1 < presses.size() ? presses[i + 1].pressed_ms + wall_minus_mono : INFINITY;
    for (const json& k : keys) {  // the page's clock, a little off the wall clock
      const double down = k.at("down").get<double>() - s.page_minus_wall_ms;
      if (down < row[0] - 5 || down >= end) continue;
      row[1] = down;
      if (k.at("invoke").is_number()) row[2] = k.at("invoke").get<double>() - s.page_minus_wall_ms;
      break;
    }
    double after = std::isnan(row[2]) ? row[0] : row[2];
    std::size_t from = 0;
    for (const auto& [stage, name] : program) {
      for (std::size_t k = from; k < stamps.size(); ++k) {
        if (stamps[k].first != name || stamps[k].second < after - 1 || stamps[k].second >= end) continue;
        row[stage] = after = stamps[k].second;
        from = k + 1;
        break;
      }
    }
    out.push_back(row);
  }
  return out;
}

StreamResult run_stream(const Settings& settings, const AccountSpec& account, int rate) {
  StreamResult r;
  r.account = account.name;
  r.rate = rate;
  r.load_start = load_average();
  Session s;
  const auto cap = std::chrono::milliseconds(static_cast<long>(settings.lag_cap_s * 1000));
  try {
    open_session(s, settings, account);
    s.step = "idle key presses";
    std::vector<Press> idle;
    if (settings.stages) s.page().execute(kObserveKeys);
    r.idle_keys = idle_presses(s, kIdlePresses, &idle);
    if (settings.stages) r.idle_stages = key_stages(s, idle);
    r.start = prepare_stream(s);
    r.page_minus_wall_ms = s.page_minus_wall_ms;
    r.clock_rtt_ms = s.clock_rtt_ms;

    s.step = "the stream";
    const CpuMark cpu_start = cpu_of(s.procs);
    const auto start = Clock::now();
    const double start_wall = wall_ms();
    s.server.stream({{"symbols", stream_symbols(account)},
                     {"rate", rate},
                     {"seconds", settings.seconds},
                     {"bid", kBid},
                     {"step", kStep}});
    int pressed = 0;
    std::vector<Press> presses;
    auto next_probe = start + 1s;
    while (!s.dog->tripped() && s.server.stream_status(0, 0).at("running").get<bool>()) {
      const auto now = Clock::now();
      const auto press_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                        settings.seconds * (pressed + 0.5) / std::max(settings.presses, 1)));
      if (pressed < settings.presses && now >= press_at) {
        const Press press = press_hotkey(s, cap);
        presses.push_back(press);
        const double ms = press.ms();
        ++pressed;
        if (!std::isnan(ms))
          r.stream_keys.push_back(ms);
        else if (!s.dog->tripped())
          ++r.presses_unanswered;
      } else if (now >= next_probe) {
        probe_lag(s, settings, start_wall, account.symbol);
        next_probe = Clock::now() + 1s;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    r.cpu = cpu_per_second(cpu_start, cpu_of(s.procs));
    r.end = memory_of(s.procs);
    const json status = s.server.stream_status(0, 0);
    read_sent(r, status);
    if (s.dog->tripped()) throw std::runtime_error("exceeded");
    if (!status.at("stopped").is_null())
      throw std::runtime_error("the stream stopped: " + status.at("stopped").get<std::string>());

    // The symbol's last quote on the page, then the page's notes.
    s.step = "showing the last quote";
    const json tracked = s.server.stream_status(0, -1, account.symbol).at("log");
    wait_shown(s, settings, tracked.back());
    s.step = "reading the page's notes";
    const std::map<long, Seen> seen = read_seen(s, account.symbol);
    r.peak = s.dog->peak();
    const double first_sent = tracked.front().at(3).get<double>() / 1e6;
    const double last_sent = tracked.back().at(3).get<double>() / 1e6;
    r.tracked_sent = static_cast<int>(tracked.size());
    r.tracked_shown = static_cast<int>(seen.size());
    std::vector<double> first, last, first_painted, last_painted;
    for (const auto& [k, v] : seen) {
      if (v.sent_mono_ms < first_sent + settings.window * 1000) {
        first.push_back(v.shown_ms);
        if (!std::isnan(v.painted_ms)) first_painted.push_back(v.painted_ms);
      }
      if (v.sent_mono_ms >= last_sent - settings.window * 1000) {
        last.push_back(v.shown_ms);
        if (!std::isnan(v.painted_ms)) last_painted.push_back(v.painted_ms);
      }
    }
    r.first = spread(first);
    r.last = spread(last);
    r.first_painted = spread(first_painted);
    r.last_painted = spread(last_painted);
    std::vector<double> painted;
    for (const auto& [k, v] : seen)
      if (!std::isnan(v.painted_ms)) painted.push_back(v.painted_ms);
    r.painted = spread(painted);
    r.orders_end = s.dog->page_call(
        [&] { return s.page().execute("return document.getElementById('ord-count')?.textContent ?? '';"); });
    if (settings.stages) {
      r.key_stages = key_stages(s, presses);
      // The shell's own time on the main loop for each thing it hands the page.
      const auto stamps = program_stamps_ms(s);
      for (std::size_t k = 0; k + 1 < stamps.size(); ++k)
        if (stamps[k].first == "main-loop" && stamps[k + 1].first == "webkit-call")
          r.shell_work.push_back(stamps[k + 1].second - stamps[k].second);
    }
    if (auto it = seen.find(tracked.back().at(0).get<long>()); it != seen.end()) r.drain_ms = it->second.shown_ms;
  } catch (const std::exception& e) {
    if (s.dog && s.dog->tripped()) {
      r.exceeded = s.dog->why() +
                   printf_text(" (%.1f s after the stream began, in: %s)", s.dog->tripped_after_s(), s.step.c_str());
      r.end = s.dog->at_trip();
      r.peak = s.dog->peak();
      try {
        read_sent(r, s.server.stream_status(0, 0));
      } catch (const std::exception&) {
      }
    } else {
      r.error = s.step + ": " + e.what() + log_tail(s);
    }
  }
  s.dog.reset();
  s.app.reset();
  r.load_end = load_average();
  return r;
}

// ---------------------------------------------------------------------------------------------
// The burst

struct BurstResult {
  std::string error, exceeded;
  double send_ms = NAN;        // the burst's first to last frame
  double last_shown_ms = NAN;  // the last frame sent -> the page shows the symbol's last quote
  double key_ms = NAN;         // the last frame sent -> the order request of a key pressed then
  double press_ms = NAN;       // the press -> that order request
  std::vector<double> idle_keys;
  Memory start, end, peak;
  std::string load_start, load_end;
};

BurstResult run_burst(const Settings& settings) {
  BurstResult r;
  r.load_start = load_average();
  const AccountSpec account = large_account(1000, settings.burst_orders, 500);
  Session s;
  const auto cap = std::chrono::milliseconds(static_cast<long>(settings.lag_cap_s * 1000));
  try {
    open_session(s, settings, account);
    s.step = "idle key presses";
    r.idle_keys = idle_presses(s, 5);
    r.start = prepare_stream(s);

    s.step = "the burst";
    s.server.burst({{"symbols", stream_symbols(account)}, {"count", settings.burst}, {"bid", kBid}, {"step", kStep}});
    json status;
    larkspan_testing::wait_until(
        [&] { return s.dog->tripped() || !(status = s.server.stream_status(0, 0)).at("running").get<bool>(); }, cap);
    if (s.dog->tripped()) throw std::runtime_error("exceeded");
    if (status.at("running").get<bool>()) throw std::runtime_error("the burst was not sent within the lag cap");
    if (!status.at("stopped").is_null())
      throw std::runtime_error("the burst stopped: " + status.at("stopped").get<std::string>());
    const json all = s.server.stream_status(0, -1).at("log");
    const double last_sent = all.back().at(3).get<double>() / 1e6;
    r.send_ms = last_sent - all.front().at(3).get<double>() / 1e6;

    // A key right away, then the symbol's last quote on the page.
    s.step = "a key press after the burst";
    const Press press = press_hotkey(s, cap);
    if (s.dog->tripped()) throw std::runtime_error("exceeded");
    r.press_ms = press.ms();
    r.key_ms = press.received_ms - last_sent;
    s.step = "showing the last quote";
    const json last = s.server.stream_status(0, -1, account.symbol).at("log").back();
    wait_shown(s, settings, last);
    r.end = memory_of(s.procs);
    r.peak = s.dog->peak();
    s.step = "reading the page's notes";
    const std::map<long, Seen> seen = read_seen(s, account.symbol);
    // The notes count from the symbol's last quote; the figure from the burst's last frame.
    if (auto it = seen.find(last.at(0).get<long>()); it != seen.end())
      r.last_shown_ms = it->second.shown_ms + (last.at(3).get<double>() / 1e6 - last_sent);
  } catch (const std::exception& e) {
    if (s.dog && s.dog->tripped()) {
      r.exceeded = s.dog->why() +
                   printf_text(" (%.1f s after the burst began, in: %s)", s.dog->tripped_after_s(), s.step.c_str());
      r.end = s.dog->at_trip();
      r.peak = s.dog->peak();
    } else {
      r.error = s.step + ": " + e.what() + log_tail(s);
    }
  }
  s.dog.reset();
  s.app.reset();
  r.load_end = load_average();
  return r;
}

// ---------------------------------------------------------------------------------------------
// Printing

std::string ms_pair(Spread sp) { return sp.n ? printf_text("%.1f / %.1f", sp.median, sp.p99) : "-"; }
std::string ms_pair(const std::vector<double>& v) {
  return v.empty() ? "-" : printf_text("%.1f / %.1f", spread(v).median, max_of(v));
}

std::string mark(bool ok) { return ok ? "ok" : "MISSED"; }

// `ratio` against its goal, with the mark; "n/a" without figures.
std::string goal(double ratio, double bound) {
  if (!std::isfinite(ratio)) return "n/a";
  return printf_text("%.2f %s", ratio, mark(ratio <= bound).c_str());
}

constexpr int kColumn = 26;

void row(const std::string& label, const std::vector<std::string>& columns) {
  std::printf("  %-58s", label.c_str());
  for (const std::string& c : columns) std::printf(" %-*s", kColumn, c.c_str());
  std::printf("\n");
}

std::string memory_text(double start, double end, double peak) {
  return printf_text("%.0f -> %.0f (%+.0f, peak %.0f)", start, end, end - start, peak);
}

// A column's figures, or why there are none.
std::string or_why(const StreamResult& r, const std::string& text) {
  if (!r.error.empty()) return "error";
  if (!r.exceeded.empty()) return "exceeded";
  return text;
}

bool ran(const StreamResult& r) { return r.error.empty() && r.exceeded.empty(); }

// One display frame, for the paint goals.
constexpr double kFrameMs = 1000.0 / 60;

// The key path's stages, from the one before, median ms over the presses both ends were seen in.
void print_key_stages(const std::vector<StreamResult>& results, bool idle) {
  std::printf("  key press %s -> order request, stage by stage (from the stage before; median ms, presses)\n",
              idle ? "idle" : "in the stream");
  for (std::size_t k = 1; k < kKeyStageCount; ++k) {
    std::vector<std::string> columns;
    for (const StreamResult& r : results) {
      std::vector<double> gaps;
      for (const KeyStages& s : idle ? r.idle_stages : r.key_stages) {
        // From the last stage seen before this one.
        std::size_t from = k;
        while (from > 0 && std::isnan(s[from - 1])) --from;
        if (from > 0 && !std::isnan(s[k])) gaps.push_back(s[k] - s[from - 1]);
      }
      const Spread sp = spread(gaps);
      columns.push_back(sp.n ? printf_text("%.1f (%zu)", sp.median, sp.n) : "-");
    }
    row(std::string("    ") + kKeyStages[k], columns);
  }
  if (idle) return;
  std::vector<std::string> columns;
  for (const StreamResult& r : results) {
    const Spread sp = spread(r.shell_work);
    columns.push_back(sp.n ? printf_text("%.2f / %.2f / %.2f", sp.median, sp.p99, max_of(r.shell_work))
                           : "-");
  }
  row("  the shell's main-loop work per delivery, median / p99 / max ms", columns);
}

// The stream at one rate, every account side by side; the first is the small one, which the
// others are held against.
void print_streams(const Settings& settings, int rate, const std::vector<StreamResult>& results) {
  std::printf("\nquotes at %d/s for %.0f s (first and last %.0f s)\n", rate, settings.seconds,
              settings.window);
  std::vector<std::string> names;
  for (const StreamResult& r : results) names.push_back(r.account);
  row("", names);
  for (const StreamResult& r : results) {
    if (!r.error.empty()) std::printf("  %s: error: %s\n", r.account.c_str(), r.error.c_str());
    if (!r.exceeded.empty()) std::printf("  %s: exceeded: %s\n", r.account.c_str(), r.exceeded.c_str());
  }
  auto each = [&](const std::string& label, const std::function<std::string(const StreamResult&)>& f,
                  bool always = false) {
    std::vector<std::string> columns;
    for (const StreamResult& r : results) columns.push_back(always ? f(r) : or_why(r, f(r)));
    row(label, columns);
  };
  const StreamResult& small = results.front();
  const bool have_small = small.account == "small";
  // The others against the small account, blank in its own column.
  auto against_small = [&](const std::string& label,
                           const std::function<std::string(const StreamResult&)>& f) {
    std::vector<std::string> columns;
    for (const StreamResult& r : results)
      columns.push_back(&r == &small && have_small           ? ""
                        : have_small && ran(small) && ran(r) ? f(r)
                                                             : std::string("n/a"));
    row(label, columns);
  };
  each(
      "quotes sent",
      [](const StreamResult& r) { return printf_text("%d in %.1f s", r.sent, r.sent_seconds); }, true);
  each("order-bar symbol's quotes shown / sent",
       [](const StreamResult& r) { return printf_text("%d / %d", r.tracked_shown, r.tracked_sent); });
  each("frame -> page shows it, first part, median / p99 ms",
       [](const StreamResult& r) { return ms_pair(r.first); });
  each("frame -> page shows it, last part, median / p99 ms",
       [](const StreamResult& r) { return ms_pair(r.last); });
  each("  to the frame painting it, last part, median / p99 ms",
       [](const StreamResult& r) { return ms_pair(r.last_painted); });
  each("  to the frame painting it, whole stream, median / p99 ms",
       [](const StreamResult& r) { return ms_pair(r.painted); });
  each("last quote sent -> page shows it, ms",
       [](const StreamResult& r) { return printf_text("%.1f", r.drain_ms); });
  each(
      "program RSS start -> end (at the trip if exceeded), MB",
      [](const StreamResult& r) { return memory_text(r.start.program, r.end.program, r.peak.program); },
      true);
  each(
      "web process RSS start -> end, MB",
      [](const StreamResult& r) { return memory_text(r.start.web, r.end.web, r.peak.web); }, true);
  each(
      "CPU over the stream, cores: program / web process",
      [](const StreamResult& r) { return printf_text("%.3f / %.3f", r.cpu.program, r.cpu.web); });
  each(
      "key press -> order request idle, median / max ms",
      [](const StreamResult& r) { return ms_pair(r.idle_keys); }, true);
  each(
      "key press -> order request in the stream, median / max ms",
      [](const StreamResult& r) {
        std::string text = ms_pair(r.stream_keys);
        if (r.presses_unanswered) text += printf_text(" (%d unanswered)", r.presses_unanswered);
        return text;
      },
      true);
  each("orders on the page after the stream", [](const StreamResult& r) { return r.orders_end; });
  each(
      "load average at start, at end",
      [](const StreamResult& r) {
        return r.load_start.substr(0, r.load_start.find(' ')) + ", " + r.load_end.substr(0, r.load_end.find(' '));
      },
      true);
  each(
      "page clock - wall clock, ms (round trip)",
      [](const StreamResult& r) { return printf_text("%.2f (%.2f)", r.page_minus_wall_ms, r.clock_rtt_ms); },
      true);
  if (settings.stages) {
    print_key_stages(results, true);
    print_key_stages(results, false);
  }

  std::printf("  goals\n");
  each("  lag does not grow: last p99 / first p99 <= 1.5",
       [](const StreamResult& r) { return goal(r.last.p99 / r.first.p99, 1.5); });
  auto memory_goal = [](const StreamResult& r) {
    const double program = r.end.program - r.start.program, web = r.end.web - r.start.web;
    if (r.end.program == 0) return std::string("n/a");
    return printf_text("%+.0f / %+.0f %s", program, web, mark(program <= 100 && web <= 100).c_str());
  };
  each("  memory end - start <= 100 MB: program / web, MB", memory_goal);
  each(
      "  key press in the stream / idle, median <= 2",
      [](const StreamResult& r) {
        if (r.presses_unanswered) return std::string("MISSED (unanswered)");
        return goal(spread(r.stream_keys).median / spread(r.idle_keys).median, 2);
      },
      true);
  against_small("  p99 / small p99 <= 3: first part, last part", [&](const StreamResult& r) {
    return goal(r.first.p99 / small.first.p99, 3) + ", " + goal(r.last.p99 / small.last.p99, 3);
  });
  against_small("  painted, last part: median / frame <= 1, p99 / frame <= 2", [&](const StreamResult& r) {
    return goal(r.last_painted.median / kFrameMs, 1) + ", " + goal(r.last_painted.p99 / kFrameMs, 2);
  });
  // The CPU goals are set at 200 quotes/s; at the other rates the ratios are for reading only.
  const bool cpu_goal = rate == 200;
  auto cpu_ratio = [&](double ratio, double bound) {
    return cpu_goal ? goal(ratio, bound) : std::isfinite(ratio) ? printf_text("%.2f", ratio) : "n/a";
  };
  each(cpu_goal ? "  CPU / goal <= 1: program / 0.15, web / 0.35" : "  CPU / goal (goal at 200/s): program / 0.15, web / 0.35",
       [&](const StreamResult& r) {
         return cpu_ratio(r.cpu.program / 0.15, 1) + ", " + cpu_ratio(r.cpu.web / 0.35, 1);
       });
  against_small(cpu_goal ? "  program CPU / small's <= 1.3" : "  program CPU / small's (goal <= 1.3 at 200/s)",
                [&](const StreamResult& r) { return cpu_ratio(r.cpu.program / small.cpu.program, 1.3); });
  against_small("  key press median / small's <= 1.5: idle, in the stream", [&](const StreamResult& r) {
    if (r.presses_unanswered) return std::string("MISSED (unanswered)");
    return goal(spread(r.idle_keys).median / spread(small.idle_keys).median, 1.5) + ", " +
           goal(spread(r.stream_keys).median / spread(small.stream_keys).median, 1.5);
  });
  std::fflush(stdout);
}

// What the page is sent for one quote and for one changed order, against their own JSON,
// measured in this process through the pump's writer and its delta.
void print_bytes(const Settings& settings) {
  std::printf(
      "\nbytes sent to the page for one update, against the changed element's own JSON (in process:\n"
      "the pump's writer's delta, which the shell sends as it is), 1,000 instruments, 500 positions\n");
  std::vector<int> order_counts{2000};
  if (settings.key_orders > 0 && settings.key_orders != 2000) order_counts.push_back(settings.key_orders);
  for (int orders : order_counts) {
    const larkspan_bench::UpdateCosts c = larkspan_bench::measure_update_costs(orders, 200);
    const std::pair<const char*, const larkspan_bench::UpdateFigures*> rows[] = {
        {"one quote", &c.quote},
        {"one order changed in the server's whole list", &c.changed_order},
        {"one order new at the end of the server's whole list", &c.new_order}};
    for (const auto& [what, u] : rows)
      std::printf("  %d orders, %-52s %5.0f / %4.0f bytes   goal <= 4: %s   (under the lock %.0f us)\n",
                  orders, what, u->sent_bytes, u->own_bytes, goal(u->sent_bytes / u->own_bytes, 4).c_str(),
                  u->apply_us + u->take_us);
  }
  std::fflush(stdout);
}

void print_burst(const Settings& settings, const BurstResult& r) {
  std::printf("\nburst of %d quotes (one frame each, unpaced), 1,000 instruments, %d orders, 500 positions\n",
              settings.burst, settings.burst_orders);
  if (!r.error.empty()) std::printf("  error: %s\n", r.error.c_str());
  if (!r.exceeded.empty()) std::printf("  exceeded: %s\n", r.exceeded.c_str());
  const bool ran = r.error.empty() && r.exceeded.empty();
  auto line = [](const std::string& label, const std::string& text) {
    std::printf("  %-58s %s\n", label.c_str(), text.c_str());
  };
  line("sent in, ms", printf_text("%.1f", r.send_ms));
  line("last frame sent -> page shows the symbol's last quote, ms",
       ran ? printf_text("%.1f   goal <= 1000: %s", r.last_shown_ms, mark(r.last_shown_ms <= 1000).c_str())
           : "exceeded");
  line("last frame sent -> order request of a key pressed then, ms",
       ran ? printf_text("%.1f   goal <= 1000: %s", r.key_ms, mark(r.key_ms <= 1000).c_str()) : "exceeded");
  line("  press -> that order request, ms", printf_text("%.1f", r.press_ms));
  line("key press -> order request idle, median / max ms", ms_pair(r.idle_keys));
  line("program RSS start -> end (at the trip if exceeded), MB",
       memory_text(r.start.program, r.end.program, r.peak.program));
  line("web process RSS start -> end, MB", memory_text(r.start.web, r.end.web, r.peak.web));
  line("load average at start, at end", r.load_start + ", " + r.load_end);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the program writes its real key-store entries, so it gets a throwaway
  // key store of its own.
  if (std::string why = larkspan_e2e::isolate_key_store(); !why.empty()) {
    std::fprintf(stderr, "refusing to run the program: %s\n", why.c_str());
    return 1;
  }
  ::unsetenv("LARKSPAN_DEBUG");  // debug lines would slow what is measured
  Settings settings;
  try {
    settings = read_settings(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quote_stream_bench: %s\n", e.what());
    usage();
    return 2;
  }
  std::printf("quote stream in the real window, the fake DXtrade server pushing\n");
  std::printf("  program %s\n", settings.app.value_or(LARKSPAN_GUI_AUTOMATION).c_str());
  std::printf(
      "  %.0f s per rate; caps: %.0f MB resident per process, %.0f s lag; %d key presses per stream; "
      "load average %s\n",
      settings.seconds, settings.memory_cap_mb, settings.lag_cap_s, settings.presses, load_average().c_str());
  const auto wanted = [&](const char* name) {
    return std::find(settings.accounts.begin(), settings.accounts.end(), name) != settings.accounts.end();
  };
  std::vector<AccountSpec> accounts;
  if (wanted("small")) accounts.push_back(small_account());
  if (wanted("large")) accounts.push_back(large_account(1000, 2000, 500));
  if (settings.key_orders > 0 && wanted("changed"))
    accounts.push_back(large_account(1000, settings.key_orders, 500, "changed"));
  if (settings.key_orders > 0 && wanted("whole"))
    accounts.push_back(large_account(1000, settings.key_orders, 500, "all"));
  std::printf(
      "  large account: 1,000 instruments, 2,000 orders, 500 positions; small: 2 instruments, 1 position.\n"
      "  Every other quote is the order bar's symbol's; the rest go round %zu others (large), 1 (small).\n",
      large_account(1000, 0, 0).others.size());
  if (settings.key_orders > 0)
    std::printf(
        "  Two more accounts as the large one with %d orders: after each order placed their server pushes "
        "the\n"
        "  changed order alone (the state then holds the pushed order alone, the page every order it saw),\n"
        "  or the whole order list.\n",
        settings.key_orders);
  std::fflush(stdout);
  print_bytes(settings);
  for (int rate : settings.rates) {
    std::vector<StreamResult> results;
    for (const AccountSpec& account : accounts) results.push_back(run_stream(settings, account, rate));
    print_streams(settings, rate, results);
  }
  if (settings.burst > 0) print_burst(settings, run_burst(settings));
  return 0;
}
