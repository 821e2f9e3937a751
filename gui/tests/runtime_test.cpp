// The worker and blocking pools.
#include "runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace larkspan_gui {
namespace {

constexpr auto kLimit = std::chrono::seconds(10);

TEST(RuntimeTest, BlockingCallsGiveTheirValueOrTheJoinError) {
  Runtime runtime;
  EXPECT_EQ(runtime.run_blocking([] { return 42; }), 42);
  EXPECT_TRUE(runtime.run_blocking([] {}).has_value());
  EXPECT_EQ(runtime.run_blocking([]() -> int { throw std::runtime_error("socket vanished"); }),
            std::unexpected(std::string("Task join error: socket vanished")));
  EXPECT_EQ(runtime.run_blocking([] { throw 7; }), std::unexpected(std::string("Task join error: the task failed")));
}

TEST(RuntimeTest, TasksWaitingOnLongBlockingCallsHoldUpNoOtherTask) {
  // Two workers allowed, four times as many tasks waiting on long calls: a worker that
  // waits does not count, so the quick task still finds one.
  std::latch release(1);
  std::atomic<int> finished{0};
  std::promise<bool> quick;
  Runtime runtime(RuntimeOptions{.max_workers = 2});  // after what its tasks use
  struct Release {
    std::latch& latch;
    ~Release() { latch.count_down(); }  // before `runtime` waits for its tasks, even on a failed assertion
  } guard{release};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(runtime.spawn([&] {
      (void)runtime.run_blocking([&] { release.wait(); });
      ++finished;
    }));
  }
  ASSERT_TRUE(runtime.spawn([&] { quick.set_value(runtime.run_blocking([] { return true; }).value_or(false)); }));
  auto answer = quick.get_future();
  ASSERT_EQ(answer.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(finished.load(), 0);
}

TEST(RuntimeTest, StoppingPoolRunsWhatIsQueuedAndRefusesMore) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool("test-pool", 2, std::chrono::milliseconds(50));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("escaped"); }));  // must not end the process
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(RuntimeTest, IdleThreadsEndAndThePoolStillServes) {
  ThreadPool pool("test-pool", 4, std::chrono::milliseconds(1));
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    ASSERT_TRUE(pool.submit([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(kLimit), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long past the idle time-out
  }
}

// A broker call on a thread of its own, as a command's worker makes it: its answer, and
// how long it took.
struct Launched {
  std::future<std::expected<std::string, std::string>> answer;
  std::shared_ptr<std::chrono::steady_clock::duration> took =
      std::make_shared<std::chrono::steady_clock::duration>();
};

class BrokerCallsTest : public ::testing::Test {
 protected:
  // `name` is recorded when the call runs; it waits for `release` first, when given one.
  Launched launch(Runtime& runtime, const std::shared_ptr<const void>& session, CallTurn turn,
                  std::string name, std::latch* release = nullptr) {
    Launched l;
    l.answer = std::async(std::launch::async, [&runtime, session, turn, name, release, took = l.took, this] {
      const auto start = std::chrono::steady_clock::now();
      auto answer = runtime.run_broker_call(session, turn, [&, name] {
        {
          std::lock_guard lock(mu_);
          ran_.push_back(name);
        }
        if (release) release->wait();
        return name;
      });
      *took = std::chrono::steady_clock::now() - start;
      return answer;
    });
    return l;
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  bool eventually_ran(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (ran().size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ran().size() >= count;
  }

  std::mutex mu_;
  std::vector<std::string> ran_;  // guarded by mu_
};

TEST_F(BrokerCallsTest, CallsBeyondTheLimitWaitTheirTurnInABoundedLineOrAreNotSent) {
  constexpr auto kTurn = std::chrono::milliseconds(300);
  Runtime runtime(RuntimeOptions{.broker_calls = {.in_flight = 2, .waiting = 2, .turn_timeout = kTurn}});
  auto session = std::make_shared<int>(1);
  std::latch first(1), second(1);
  Launched hung[] = {launch(runtime, session, {}, "hung 1", &first),
                     launch(runtime, session, {}, "hung 2", &second)};
  struct Release {
    std::latch &a, &b;
    ~Release() {  // before the calls are waited for, even on a failed assertion
      a.count_down();
      b.count_down();
    }
  } guard{first, second};
  ASSERT_TRUE(eventually_ran(2));

  // Two wait their turn until it is plainly not coming; the rest find the line full.
  std::vector<Launched> beyond;
  for (int i = 0; i < 5; ++i) beyond.push_back(launch(runtime, session, {}, "beyond"));
  int at_once = 0, after_waiting = 0;
  for (Launched& l : beyond) {
    EXPECT_EQ(l.answer.get(), std::unexpected(std::string(kBrokerBusy)));
    (*l.took < kTurn / 2 ? at_once : after_waiting)++;
  }
  EXPECT_EQ(at_once, 3);
  EXPECT_EQ(after_waiting, 2);

  // Another session has places of its own.
  auto other = std::make_shared<int>(2);
  EXPECT_EQ(launch(runtime, other, {}, "other session").answer.get(), "other session");

  // A call in line takes the place of the first that ends.
  Launched next = launch(runtime, session, {}, "next");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first.count_down();
  EXPECT_EQ(next.answer.get(), "next");
  EXPECT_EQ(hung[0].answer.get(), "hung 1");
  EXPECT_THAT(ran(), ::testing::UnorderedElementsAre("hung 1", "hung 2", "other session", "next"));
}

TEST_F(BrokerCallsTest, ALookupOrQuoteRequestWaitingGivesWayToANewerOneOfItsKind) {
  Runtime runtime(RuntimeOptions{.broker_calls = {.in_flight = 1, .waiting = 8, .turn_timeout = kLimit}});
  auto session = std::make_shared<int>(1);
  std::latch release(1);
  Launched hung = launch(runtime, session, {}, "hung", &release);
  struct Release {
    std::latch& latch;
    ~Release() { latch.count_down(); }  // before the calls are waited for, even on a failed assertion
  } guard{release};
  ASSERT_TRUE(eventually_ran(1));

  // Whichever of two lookups comes first, the older one is not sent; so is one older still.
  Launched older = launch(runtime, session, {CallKind::SymbolLookup, 10}, "lookup 10");
  Launched newer = launch(runtime, session, {CallKind::SymbolLookup, 11}, "lookup 11");
  EXPECT_EQ(older.answer.get(), std::unexpected(std::string(kReplacedByNewer)));
  EXPECT_EQ(launch(runtime, session, {CallKind::SymbolLookup, 9}, "lookup 9").answer.get(),
            std::unexpected(std::string(kReplacedByNewer)));
  // Other kinds keep their places.
  Launched quotes = launch(runtime, session, {CallKind::Quotes, 5}, "quotes 5");
  Launched order = launch(runtime, session, {CallKind::Other, 1}, "order");
  Launched order_too = launch(runtime, session, {CallKind::Other, 2}, "order too");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  release.count_down();
  EXPECT_EQ(hung.answer.get(), "hung");
  EXPECT_EQ(newer.answer.get(), "lookup 11");
  EXPECT_EQ(quotes.answer.get(), "quotes 5");
  EXPECT_EQ(order.answer.get(), "order");
  EXPECT_EQ(order_too.answer.get(), "order too");
  EXPECT_THAT(ran(), ::testing::UnorderedElementsAre("hung", "lookup 11", "quotes 5", "order", "order too"));
}

}  // namespace
}  // namespace larkspan_gui
