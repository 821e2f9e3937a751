// The worker and blocking pools.
#include "runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>

namespace larkspan_gui {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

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
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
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
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long past the idle time-out
  }
}

}  // namespace
}  // namespace larkspan_gui
