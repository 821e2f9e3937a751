// An unbounded first-in-first-out queue between threads: any number of
// sending ends (copyable, each usable from its own thread) and one receiving
// end. Sending never blocks; it fails only once the receiving end is gone, and
// then gives the value back. Receiving waits for a value, for a time-out, or
// until the queue is drained and every sending end is gone (closed).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace larkspan_core {

// How long the back end waits for one event at a time.
inline constexpr std::chrono::milliseconds kEventReceiveTimeout{5000};

enum class RecvStatus { Received, TimedOut, Closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set exactly when status is Received
};

namespace event_queue_detail {
template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;         // guarded by mutex
  std::size_t senders = 0;     // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};
}  // namespace event_queue_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_event_queue();

// A sending end. Copies are further sending ends of the same queue; the queue
// counts as closed for the receiver once every copy is destroyed. A moved-from
// sender may only be destroyed or assigned to.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { detach(); }

  // Whether the receiving end still exists (a send could still be taken).
  bool receiver_alive() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_alive;
  }
  // Whether both are sending ends of the same queue.
  bool same_queue(const Sender& other) const { return shared_ == other.shared_; }

  // Queues the value; when the receiving end is gone, gives it back unsent.
  [[nodiscard]] std::expected<void, T> send(T value) {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return std::unexpected<T>(std::move(value));
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return {};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_event_queue<T>();
  explicit Sender(std::shared_ptr<event_queue_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
  }
  std::shared_ptr<event_queue_detail::Shared<T>> shared_;
};

// The one receiving end. Destroying it makes every later send fail and drops
// what is still queued.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);  // destroyed after the lock is released
  }

  // The oldest value; TimedOut after `timeout` without one; Closed once the
  // queue is empty and every sending end is gone.
  Received<T> receive_for(std::chrono::milliseconds timeout = kEventReceiveTimeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait_for(lock, timeout, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take();
  }

  // Waits with no time limit.
  Received<T> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take();
  }

  // Moves up to `max` of the values already queued, oldest first, onto the end of `out`
  // without waiting; the number moved (0 when nothing is waiting, also once closed).
  std::size_t take_waiting(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(shared_->mutex);
    const std::size_t n = std::min(max, shared_->queue.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
    }
    return n;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_event_queue<T>();
  explicit Receiver(std::shared_ptr<event_queue_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  // With the lock held.
  Received<T> take() {
    if (!shared_->queue.empty()) {
      Received<T> r{RecvStatus::Received, std::move(shared_->queue.front())};
      shared_->queue.pop_front();
      return r;
    }
    return {shared_->senders == 0 ? RecvStatus::Closed : RecvStatus::TimedOut, std::nullopt};
  }
  std::shared_ptr<event_queue_detail::Shared<T>> shared_;
};

// A new queue: its first sending end and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_event_queue() {
  auto shared = std::make_shared<event_queue_detail::Shared<T>>();
  Sender<T> sender(shared);
  Receiver<T> receiver(std::move(shared));
  return {std::move(sender), std::move(receiver)};
}

}  // namespace larkspan_core
