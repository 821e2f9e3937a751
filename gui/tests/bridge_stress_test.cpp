// The command bridge under load in the real window: hundreds of commands answered from
// another thread at once, seconds later and more than twenty seconds later, in random
// order, while events stream to the page and the page's script heap churns. Every call
// must settle exactly once with its own answer, every event must arrive in order, and the
// process must live through it.
//
// The answers come in three bursts with quiet stretches of over ten seconds between them,
// the page sending nothing meanwhile: WebKit lets go of the script context it makes
// incoming messages in after ten idle seconds and starts another, so the late answers are
// for requests whose context is gone. That is the case that used to crash the process.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// When answers are given and events flow, in milliseconds after the start. The stretches
// between the bursts are longer than WebKit's ten idle seconds.
struct Burst {
  int from, to;
};
constexpr Burst kBursts[] = {{0, 1000}, {13000, 14500}, {27000, 28500}};
constexpr int kCallsPerBurst = 100;

// The answer the page must get for call n: every fifth is refused.
bool refused(int n) { return n % 5 == 0; }
std::string answer_text(int n) {
  return refused(n) ? "refused " + std::to_string(n)
                    : json{{"n", n}, {"text", "answer " + std::to_string(n) + " " + std::string(n % 97, 'x')}}
                          .dump();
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

  static void answer(int n, Responder& r) {
    if (refused(n)) {
      r.reject(answer_text(n));
    } else {
      r.resolve(answer_text(n));
    }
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
    larkspan_shell::ShellOptions options = test_window("larkspan-bridge-stress", larkspan_test_pages::pages());
    options.latest_only_events = {"state-update"};
    options.handler = [this](Request request, Responder& responder) {
      if (request.command != "hold") return false;
      json args = json::parse(request.args_json);
      const int n = args["n"], ms = args["at"];
      ++requests_[n];
      if (ms <= 0) {
        AnswerClock::answer(n, responder);  // at once, on the main thread
        ++answered_at_once_;
      } else {
        clock_->at(ms, n, std::move(responder));
      }
      return true;
    };
    open(std::move(options));
  }
  void TearDown() override {
    clock_.reset();
    WindowFixture::TearDown();
  }

  std::unique_ptr<AnswerClock> clock_;
  std::map<int, int> requests_;  // main thread
  int answered_at_once_ = 0;
};

TEST_F(BridgeStressTest, EveryCallSettlesOnceWithItsOwnAnswerWhateverItsDelay) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto within = [&](const Burst& b) { return std::uniform_int_distribution<int>(b.from, b.to)(random); };

  // Calls 0..299 go out at the start: a third answered in the first burst (some at once),
  // a third in the second, a third at the start of the last. Each call answered in the
  // second burst makes the page send one more (300..399), answered at the end of the last.
  const Burst early{kBursts[2].from, (kBursts[2].from + kBursts[2].to) / 2};
  const Burst late{early.to + 1, kBursts[2].to};
  json plan = json::array();
  for (int n = 0; n < 3 * kCallsPerBurst; ++n) {
    const int burst = n % 3;
    json call = {n, within(burst == 2 ? early : kBursts[burst]), nullptr, nullptr};
    if (burst == 0 && n % 15 == 0) call[1] = 0;
    if (burst == 1) call = {n, call[1], 3 * kCallsPerBurst + n / 3, within(late)};
    plan.push_back(call);
  }
  std::shuffle(plan.begin(), plan.end(), random);
  const int total = 4 * kCallsPerBurst;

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
    return null;)";

  const Clock::time_point start = Clock::now();
  clock_ = std::make_unique<AnswerClock>(start);
  eval(page);

  // Events stream steadily through each burst and stop between them.
  std::atomic<int> ticks{0}, states{0};
  std::thread stream([&, window = shell().handle()] {
    const std::string pad(20000, 'p');
    for (const Burst& b : kBursts) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(b.from));
      for (int i = 0; Clock::now() < start + std::chrono::milliseconds(b.to + 300); ++i) {
        (void)window.emit("tick", json{{"seq", ticks++}}.dump());
        if (i % 4 == 0) (void)window.emit("state-update", json{{"seq", states++}, {"pad", pad}}.dump());
        std::this_thread::sleep_for(2ms);
      }
    }
  });
  // No script runs in the page meanwhile (that would keep WebKit's context in use).
  const bool all_answered =
      run_loop_until([&] { return clock_->answered() + answered_at_once_ == total; }, 90s);
  stream.join();
  ASSERT_TRUE(all_answered) << clock_->answered() + answered_at_once_ << " of " << total << " answered";

  wait_for("Object.keys(window.stress.settled).length === " + std::to_string(total) +
           " && window.stress.lastTick === " + std::to_string(ticks - 1) +
           " && window.stress.lastState === " + std::to_string(states - 1));
  json got = json::parse(eval(R"(
    clearInterval(window.stress.churn);
    const s = window.stress;
    return { twice: Object.entries(s.settled).filter(([, c]) => c !== 1).map(([n]) => n),
             settled: Object.keys(s.settled).length, wrong: s.wrong.slice(0, 5),
             ticks: s.ticks, tickGaps: s.tickGaps, stateBackwards: s.stateBackwards };)"));
  EXPECT_EQ(got["settled"], total);
  EXPECT_EQ(got["twice"], json::array());
  EXPECT_EQ(got["wrong"], json::array());
  EXPECT_EQ(got["ticks"], ticks.load());
  EXPECT_EQ(got["tickGaps"], 0);
  EXPECT_EQ(got["stateBackwards"], 0);
  EXPECT_EQ(requests_.size(), static_cast<std::size_t>(total));
  for (const auto& [n, count] : requests_) EXPECT_EQ(count, 1) << "call " << n;
}

}  // namespace
