// The command bridge under load in the real window: hundreds of commands answered at once
// and up to more than twenty seconds later, from another thread, in random order, while
// events stream to the page and the page's script heap churns all along.
// Some requests come from a page that is reloaded before they are answered, and some are
// answered only after the window closed. Every call of the page must settle exactly once
// with its own answer, every event must arrive in order, and the process must live through
// it.
//
// Requests, answers and events come in three spells of two seconds with quiet stretches of
// over eleven seconds between them. WebKit lets go of the script context it makes incoming
// messages in after ten seconds in which nothing crossed the bridge either way, and makes
// another for the next request: the answers of the later spells are for requests whose
// context is gone, and they come while a new one is in use. That is the case that used to
// crash the process; any traffic in between (an event, an answer) would keep the context.
//
// Each run prints its seed; LARKSPAN_STRESS_SEED=<seed> repeats it.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "window_fixture.h"

namespace larkspan_test_pages {
const larkspan_shell::AssetTable& pages();
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using larkspan_shell::Request;
using larkspan_shell::Responder;
using nlohmann::json;

// The spells, in milliseconds after the start.
struct Spell {
  int from, to;
};
constexpr Spell kSpells[] = {{0, 2000}, {13500, 15500}, {27000, 29000}};
// The page's calls go out at the start; each answered in the second spell makes it send one
// more, answered in the last.
constexpr int kCalls = 400;
// Calls of the page before it is reloaded, and calls answered after the window closed.
constexpr int kReloadedCalls = 20, kReloadedBase = 1000;
constexpr int kAfterCloseCalls = 20, kAfterCloseBase = 2000;

// The answer the page must get for call n: every fifth is refused.
bool refused(int n) { return n % 5 == 0; }
std::string answer_text(int n) {
  return refused(n) ? "refused " + std::to_string(n)
                    : json{{"n", n}, {"text", "answer " + std::to_string(n) + " " + std::string(n % 97, 'x')}}
                          .dump();
}
void answer(int n, Responder& r) {
  if (refused(n)) {
    r.reject(answer_text(n));
  } else {
    r.resolve(answer_text(n));
  }
}

unsigned stress_seed() {
  if (const char* given = std::getenv("LARKSPAN_STRESS_SEED"))
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

// Answers responders from its own thread, each at its time.
class AnswerClock {
 public:
  explicit AnswerClock(Clock::time_point start) : start_(start), thread_([this] { run(); }) {}
  ~AnswerClock() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void at(int ms, int n, Responder responder) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(start_ + std::chrono::milliseconds(ms), Due{n, std::move(responder)});
    }
    cv_.notify_all();
  }
  int answered() const { return answered_; }
  void sleep_until(int ms) const { std::this_thread::sleep_until(start_ + std::chrono::milliseconds(ms)); }
  int now_ms() const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }

 private:
  struct Due {
    int n;
    Responder responder;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      Due due = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      answer(due.n, due.responder);
      ++answered_;
      lock.lock();
    }
  }

  const Clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Due> due_;  // guarded by mu_
  bool stop_ = false;                          // guarded by mu_
  std::atomic<int> answered_{0};
  std::thread thread_;  // last: it uses everything above
};

class BridgeStressTest : public larkspan_test::WindowFixture {
 protected:
  void SetUp() override {
    larkspan_shell::ShellOptions options =
        test_window("larkspan-bridge-stress", larkspan_test_pages::pages());
    options.latest_only_events = {"state-update"};
    // "hold" {n, at}: answered at once on the main thread when `at` is 0, from the clock's
    // thread `at` ms after the start when it is later (the clock starts after the reload),
    // and kept until the window is gone when it is negative.
    options.handler = [this](Request request, Responder& responder) {
      if (request.command != "hold") return false;
      json args = json::parse(request.args_json);
      const int n = args["n"], at = args["at"];
      ++requests_[n];
      if (at < 0) {
        held_.emplace_back(n, std::move(responder));
      } else if (at == 0) {
        answer(n, responder);
        ++answered_at_once_;
      } else if (!clock_) {
        before_start_.push_back({at, n, std::move(responder)});
      } else {
        clock_->at(at, n, std::move(responder));
      }
      return true;
    };
    open(std::move(options));
  }
  void TearDown() override {
    held_.clear();
    before_start_.clear();
    clock_.reset();
    WindowFixture::TearDown();
  }
  int answered() const { return clock_->answered() + answered_at_once_; }

  std::unique_ptr<AnswerClock> clock_;
  std::map<int, int> requests_;                  // main thread
  std::vector<std::pair<int, Responder>> held_;  // main thread
  struct Due {
    int at, n;
    Responder responder;
  };
  std::vector<Due> before_start_;  // main thread
  int answered_at_once_ = 0;
};

TEST_F(BridgeStressTest, EveryCallSettlesOnceWithItsOwnAnswerWhateverItsDelay) {
  const unsigned seed = stress_seed();
  std::printf("bridge stress seed %u (LARKSPAN_STRESS_SEED=%u repeats this run)\n", seed, seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto between = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
  auto in_spell = [&](int spell) { return between(std::max(kSpells[spell].from, 1), kSpells[spell].to); };
  auto any_time = [&] { return in_spell(between(0, 2)); };

  // The first page asks, and is reloaded before any of its calls is answered.
  json reloaded = json::array();
  for (int i = 0; i < kReloadedCalls; ++i) reloaded.push_back({kReloadedBase + i, any_time()});
  eval("for (const [n, at] of " + reloaded.dump() +
       ") window.larkspan.invoke('hold', {n, at}); return null;");
  ASSERT_TRUE(run_loop_until([&] { return requests_.size() == kReloadedCalls; }, 30s));
  eval("window.before = true; return null;");
  shell().reload();
  wait_for("window.before === undefined && document.readyState === 'complete'");
  clock_ = std::make_unique<AnswerClock>(Clock::now());
  for (Due& d : before_start_) clock_->at(d.at, d.n, std::move(d.responder));
  before_start_.clear();

  // The new page's calls, answered in any spell (some at once); each answered in the second
  // makes the page send one more. At the second spell the page also sends calls that are
  // answered only after the window closed.
  json plan = json::array();
  int follow_ups = 0;
  for (int n = 0; n < kCalls; ++n) {
    const int at = n % 15 == 0 ? 0 : any_time();
    if (at >= kSpells[1].from && at <= kSpells[1].to) {
      plan.push_back({n, at, kCalls + follow_ups++, in_spell(2)});
    } else {
      plan.push_back({n, at, nullptr, nullptr});
    }
  }
  std::shuffle(plan.begin(), plan.end(), random);
  json after_close = json::array();
  for (int i = 0; i < kAfterCloseCalls; ++i) after_close.push_back(kAfterCloseBase + i);
  const int settling = kCalls + follow_ups;

  const std::string page = R"(
    const s = window.stress = { settled: {}, wrong: [], ticks: 0, tickGaps: 0, lastTick: -1,
                                states: 0, stateBackwards: 0, lastState: -1 };
    await window.larkspan.listen('tick', (e) => {
      if (e.payload.seq !== s.lastTick + 1) s.tickGaps++;
      s.lastTick = e.payload.seq;
      s.ticks++;
    });
    await window.larkspan.listen('state-update', (e) => {
      if (e.payload.seq <= s.lastState) s.stateBackwards++;
      s.lastState = e.payload.seq;
      s.states++;
    });
    const expected = (n) => n % 5 === 0 ? { err: 'refused ' + n }
                                         : { ok: { n, text: 'answer ' + n + ' ' + 'x'.repeat(n % 97) } };
    function call(n, at, next, nextAt) {
      window.larkspan.invoke('hold', { n, at }).then((v) => settle(n, { ok: v }), (e) => settle(n, { err: e }))
        .then(() => { if (next !== null) call(next, nextAt, null, null); });
    }
    function settle(n, got) {
      s.settled[n] = (s.settled[n] || 0) + 1;
      if (JSON.stringify(got) !== JSON.stringify(expected(n))) s.wrong.push([n, got]);
    }
    // The page's heap under pressure all along: garbage made and dropped every few ms.
    const keep = [];
    s.churn = setInterval(() => {
      keep.push(Array.from({ length: 5000 }, (_, i) => ({ i, t: 'garbage ' + i })));
      if (keep.length > 40) keep.shift();
    }, 4);
    for (const [n, at, next, nextAt] of )" +
                           plan.dump() + R"() call(n, at, next, nextAt);
    setTimeout(() => { for (const n of )" +
                           after_close.dump() + R"() call(n, -1, null, null); }, )" +
                           std::to_string(kSpells[1].from) + R"();
    return null;)";
  eval(page);

  // Events stream through each spell.
  std::atomic<int> ticks{0}, states{0};
  std::thread stream([&, window = shell().handle()] {
    const std::string pad(20000, 'p');
    for (const Spell& spell : kSpells) {
      clock_->sleep_until(spell.from);
      for (int i = 0; clock_->now_ms() < spell.to + 300; ++i) {
        (void)window.emit("tick", json{{"seq", ticks++}}.dump());
        if (i % 4 == 0) (void)window.emit("state-update", json{{"seq", states++}, {"pad", pad}}.dump());
        std::this_thread::sleep_for(3ms);
      }
    }
  });
  // No script runs in the page meanwhile (that would keep WebKit's context in use).
  const int total = kReloadedCalls + settling;
  const bool all_answered = run_loop_until([&] { return answered() == total; }, 120s);
  stream.join();
  ASSERT_TRUE(all_answered) << answered() << " of " << total << " answered";

  wait_for("Object.keys(window.stress.settled).length === " + std::to_string(settling) +
           " && window.stress.lastTick === " + std::to_string(ticks - 1) +
           " && window.stress.lastState === " + std::to_string(states - 1));
  json got = json::parse(eval(R"(
    clearInterval(window.stress.churn);
    const s = window.stress;
    const ns = Object.keys(s.settled).map(Number);
    return { twice: ns.filter((n) => s.settled[n] !== 1), strangers: ns.filter((n) => n >= )" +
                              std::to_string(settling) + R"(), wrong: s.wrong.slice(0, 5),
             ticks: s.ticks, tickGaps: s.tickGaps, stateBackwards: s.stateBackwards };)"));
  EXPECT_EQ(got["twice"], json::array());
  EXPECT_EQ(got["strangers"], json::array())
      << "answers for the reloaded page, or the held calls, settled here";
  EXPECT_EQ(got["wrong"], json::array());
  EXPECT_EQ(got["ticks"], ticks.load());
  EXPECT_EQ(got["tickGaps"], 0);
  EXPECT_EQ(got["stateBackwards"], 0);
  EXPECT_EQ(requests_.size(), static_cast<std::size_t>(total + kAfterCloseCalls));
  for (const auto& [n, count] : requests_) EXPECT_EQ(count, 1) << "call " << n;

  // The window closes with calls still open; they are answered later from the clock's
  // thread, refused on the main thread, or dropped unanswered.
  ASSERT_EQ(held_.size(), static_cast<std::size_t>(kAfterCloseCalls));
  ASSERT_TRUE(shell().handle().close().has_value());
  run_until_closed();
  const int due = clock_->now_ms() + 100;
  int later = 0;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    auto& [n, responder] = held_[i];
    if (i % 3 == 0) {
      clock_->at(due, n, std::move(responder));
      ++later;
    } else if (i % 3 == 1) {
      answer(n, responder);
    }
  }
  held_.clear();  // the rest go unanswered
  EXPECT_TRUE(run_loop_until([&] { return clock_->answered() == total - answered_at_once_ + later; }, 10s));
  (void)run_loop_until([] { return false; }, 300ms);  // whatever they queued runs
  EXPECT_FALSE(shell().window_open());
  EXPECT_FALSE(shell().handle().emit("tick", "1").has_value());
}

}  // namespace
