/*
 * Exercises the queue that carries values from any number of Sender copies to one Receiver. A
 * receive answers Received, TimedOut or Closed, and Closed comes only when the last sender is gone
 * and the queue is empty. Tests therefore drop tx by moving it into a variable that dies at once;
 * while it lives, a receive without a time limit would wait for ever. In the other direction,
 * destroying the Receiver makes sends fail.
 */
#include "event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace larkspan_core {
namespace {

using namespace std::chrono_literals;

TEST(EventQueueTest, DrainsInOrderThenReportsClosed) {
  auto [tx, rx] = make_event_queue<std::unique_ptr<int>>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)).has_value());
  { auto gone = std::move(tx); }
  // The sender is already gone here, yet the three values must still come out before Closed is
  // reported. The unique_ptr shows that values are moved through and need not be copyable.
  for (int i = 0; i < 3; ++i) {
    auto r = rx.receive_for(1s);
    ASSERT_EQ(r.status, RecvStatus::Received);
    EXPECT_EQ(**r.value, i);
  }
  EXPECT_EQ(rx.receive_for(1s).status, RecvStatus::Closed);
  EXPECT_EQ(rx.receive().status, RecvStatus::Closed);
}

TEST(EventQueueTest, TimeOutConsumesNothing) {
  auto [tx, rx] = make_event_queue<int>();
  auto start = std::chrono::steady_clock::now();
  auto r = rx.receive_for(30ms);
  EXPECT_EQ(r.status, RecvStatus::TimedOut);
  EXPECT_FALSE(r.value.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(tx.send(7).has_value());
  r = rx.receive_for(30ms);
  ASSERT_EQ(r.status, RecvStatus::Received);
  EXPECT_EQ(*r.value, 7);
}

TEST(EventQueueTest, StaysOpenWhileAnyCopyOfTheSenderLives) {
  auto [tx, rx] = make_event_queue<int>();
  std::optional<Sender<int>> copy(tx);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.receive_for(10ms).status, RecvStatus::TimedOut);
  // Three handles have existed by now: tx, copy and assigned. The queue must close only when the
  // last of them goes, in whatever order they were made.
  Sender<int> assigned = *copy;
  copy.reset();
  EXPECT_EQ(rx.receive_for(10ms).status, RecvStatus::TimedOut);
  ASSERT_TRUE(assigned.send(1).has_value());
  { auto gone = std::move(assigned); }
  EXPECT_EQ(rx.receive_for(10ms).status, RecvStatus::Received);
  EXPECT_EQ(rx.receive_for(10ms).status, RecvStatus::Closed);
}

TEST(EventQueueTest, SeveralSendersKeepTheirOwnOrder) {
  constexpr int kThreads = 4, kEach = 2000;
  auto [tx, rx] = make_event_queue<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the sender, which dies with the thread. With tx dropped below,
    // the last thread to finish closes the queue and ends the receive loop.
    threads.emplace_back([t, sender = tx] mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send({t, i}).has_value());
    });
  }
  { auto gone = std::move(tx); }
  // Holds the next number due from each thread. The threads may interleave freely, but the values
  // of one sender must arrive without gaps or swaps.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (;;) {
    auto r = rx.receive();  // blocks until a value or the last sender is gone
    if (r.status == RecvStatus::Closed) break;
    ASSERT_EQ(r.status, RecvStatus::Received);
    auto [t, i] = *r.value;
    EXPECT_EQ(i, next[t]++);
    ++total;
  }
  EXPECT_EQ(total, kThreads * kEach);
  for (auto& th : threads) th.join();
}

TEST(EventQueueTest, SendsFailAndGiveTheValueBackOnceTheReceiverIsGone) {
  auto [tx, rx] = make_event_queue<std::unique_ptr<int>>();
  // On the heap, so that reset() can destroy the receiver at a chosen moment while the threads are
  // still sending.
  auto receiver = std::make_unique<Receiver<std::unique_ptr<int>>>(std::move(rx));
  constexpr int kThreads = 3;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failed, t, sender = tx] mutable {
      for (int i = 0;; ++i) {
        // The number tells thread and turn apart: thread 2 at turn 5 sends 2000005, so a value
        // handed back to the wrong sender would be noticed.
        auto sent = sender.send(std::make_unique<int>(t * 1000000 + i));
        if (!sent) {
          // The very value that was refused comes back.
          EXPECT_EQ(*sent.error(), t * 1000000 + i);
          ++failed;
          return;  // an adapter thread ends at its first failed send
        }
        std::this_thread::yield();
      }
    });
  }
  ASSERT_EQ(receiver->receive_for(1s).status, RecvStatus::Received);
  receiver.reset();
  // Returns only because each thread ends at its first failed send.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), kThreads);
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)).has_value());
}

TEST(EventQueueTest, TakingWhatIsWaitingMovesUpToTheLimitInOrderAndNeverWaits) {
  auto [tx, rx] = make_event_queue<std::unique_ptr<int>>();
  std::vector<std::unique_ptr<int>> out;
  EXPECT_EQ(rx.take_waiting(out, 10), 0u);  // an open, empty queue: at once, nothing
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)).has_value());
  out.push_back(std::make_unique<int>(-1));  // what the caller holds already stays first
  // Of the five values three are taken, then none for a limit of 0, then the remaining two
  // although the limit is 10 and the sender is gone.
  EXPECT_EQ(rx.take_waiting(out, 3), 3u);
  EXPECT_EQ(rx.take_waiting(out, 0), 0u);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.take_waiting(out, 10), 2u);
  EXPECT_EQ(rx.take_waiting(out, 10), 0u);
  std::vector<int> values;
  for (const auto& v : out) values.push_back(*v);
  EXPECT_EQ(values, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
  EXPECT_EQ(rx.receive_for(1s).status, RecvStatus::Closed);
}

TEST(EventQueueTest, ReceiveWakesForAValueFromAnotherThread) {
  auto [tx, rx] = make_event_queue<int>();
  std::thread late([sender = std::move(tx)] mutable {
    std::this_thread::sleep_for(20ms);
    (void)sender.send(5);
  });
  auto r = rx.receive_for(10s);
  // Joined before the ASSERT: leaving the test with a joinable std::thread would terminate the
  // program.
  late.join();
  ASSERT_EQ(r.status, RecvStatus::Received);
  EXPECT_EQ(*r.value, 5);
}

}  // namespace
}  // namespace larkspan_core
