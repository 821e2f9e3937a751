#include "runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace larkspan_gui {

// Shared with the pool's threads, so that a thread ending never touches a destroyed pool.
struct ThreadPool::State {
  std::string name;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;

  std::mutex mutex;
  std::condition_variable work;     // a task was queued, or the pool is stopping
  std::condition_variable stopped;  // a thread ended
  std::deque<Task> queue;           // guarded by mutex
  std::size_t threads = 0;          // guarded by mutex
  std::size_t idle = 0;             // guarded by mutex: threads waiting for work
  std::size_t elsewhere = 0;        // guarded by mutex: threads inside a WaitingElsewhere
  bool stopping = false;            // guarded by mutex
};

namespace {

// The pool whose thread this is; empty on other threads.
thread_local std::weak_ptr<ThreadPool::State> current_pool;

void run_thread(std::shared_ptr<ThreadPool::State> s);

// With the lock held: starts one more thread when a queued task has no idle thread to take
// it and the limit allows. False when the system refused the thread.
bool grow_locked(const std::shared_ptr<ThreadPool::State>& s, std::size_t unserved) {
  if (s->idle >= unserved || s->threads - s->elsewhere >= s->max_threads) return true;
  try {
    std::thread(run_thread, s).detach();
    ++s->threads;
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void run_thread(std::shared_ptr<ThreadPool::State> s) {
  std::string short_name = s->name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  current_pool = s;
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      // One back from waiting elsewhere while another ran in its stead: the pool is past its
      // limit, so this one goes rather than idle.
      if (s->threads - s->elsewhere > s->max_threads) break;
      ++s->idle;
      bool woke = s->work.wait_for(lock, s->idle_timeout, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;  // idle for too long
      continue;
    }
    Task task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task must not end its thread; its own caller hears of the failure.
    }
    task = nullptr;  // what the task owned goes before the next wait
    lock.lock();
  }
  --s->threads;
  s->stopped.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  state_->stopped.wait(lock, [&] { return state_->threads == 0; });
}

bool ThreadPool::submit(Task task) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(task));
  // Idle threads are promised to the tasks queued before this one.
  if (!grow_locked(state_, state_->queue.size()) && state_->threads == 0) {
    state_->queue.pop_back();
    return false;
  }
  // Otherwise a running thread gets to it.
  state_->work.notify_one();
  return true;
}

WaitingElsewhere::WaitingElsewhere() : pool_(current_pool.lock()) {
  if (!pool_) return;
  std::lock_guard lock(pool_->mutex);
  ++pool_->elsewhere;
  // A task queued while the limit was reached may now get a thread; if the system refuses
  // one, a running thread gets to it later.
  (void)grow_locked(pool_, pool_->queue.size());
}

WaitingElsewhere::~WaitingElsewhere() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mutex);
  --pool_->elsewhere;
}

std::string task_join_error(std::string_view description) {
  return "Task join error: " + std::string(description);
}

// One session's calls: those in flight, and the line of those waiting for their turn, first
// come first served. Thread-safe.
class CallGate {
 public:
  // `busy`: the answer of a call that finds the line full or whose turn does not come.
  CallGate(std::size_t in_flight, std::size_t waiting, std::string busy)
      : in_flight_limit_(in_flight), waiting_limit_(waiting), busy_(std::move(busy)) {}

  // A place in flight, at once or after waiting until `until` (the calling worker then counts
  // as waiting elsewhere, in `waiting`); the reason when none came.
  std::expected<void, std::string> enter(CallTurn turn, std::chrono::steady_clock::time_point until,
                                         std::optional<WaitingElsewhere>& waiting) {
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(busy_);  // too late to send
    if (line_.empty() && in_flight_ < in_flight_limit_) {
      ++in_flight_;
      return {};
    }
    if (turn.kind != CallKind::Other) {
      // At most one of each such kind waits: the newest.
      auto same = std::ranges::find(line_, turn.kind, [](const Waiter* w) { return w->turn.kind; });
      if (same != line_.end()) {
        if ((*same)->turn.sequence > turn.sequence) return std::unexpected(std::string(kReplacedByNewer));
        (*same)->state = Waiter::Replaced;
        line_.erase(same);
        changed_.notify_all();
      }
    }
    if (line_.size() >= waiting_limit_) return std::unexpected(busy_);
    Waiter me{turn};
    line_.push_back(&me);
    waiting.emplace();
    changed_.wait_until(lock, until, [&] { return me.state != Waiter::Waiting; });
    switch (me.state) {
      case Waiter::Granted:
        return {};
      case Waiter::Replaced:
        return std::unexpected(std::string(kReplacedByNewer));
      case Waiter::Waiting:
        break;
    }
    line_.erase(std::ranges::find(line_, &me));
    return std::unexpected(busy_);
  }

  // A call in flight has ended: its place goes to the first in line.
  void leave() {
    std::lock_guard lock(mutex_);
    if (line_.empty()) {
      --in_flight_;
      return;
    }
    line_.front()->state = Waiter::Granted;
    line_.pop_front();
    changed_.notify_all();
  }

 private:
  struct Waiter {
    CallTurn turn;
    enum State { Waiting, Granted, Replaced } state = Waiting;  // guarded by mutex_
  };

  const std::size_t in_flight_limit_;
  const std::size_t waiting_limit_;
  const std::string busy_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a waiter's state changed
  std::size_t in_flight_ = 0;        // guarded by mutex_
  std::deque<Waiter*> line_;         // guarded by mutex_: each waits on its own thread's stack
};

CallPlace::~CallPlace() {
  if (gate_) gate_->leave();
}

std::string order_not_sent(std::chrono::milliseconds deadline) {
  return "Not sent: the broker could not take it within " + std::to_string(deadline.count()) + " ms";
}

Runtime::Runtime(RuntimeOptions options)
    : limits_(options.broker_calls),
      order_limits_(options.order_calls),
      workers_("cmd-worker", options.max_workers, options.idle_timeout),
      blocking_("blocking", std::numeric_limits<std::size_t>::max(), options.idle_timeout) {}

Runtime::Gates Runtime::gates_of(const std::shared_ptr<const void>& session) {
  std::lock_guard lock(gates_mutex_);
  // A session nobody holds any more has no calls left: its entry goes.
  std::erase_if(gates_, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [owner, its_gates] : gates_)
    if (!owner.owner_before(session) && !session.owner_before(owner)) return its_gates;
  Gates made{std::make_shared<CallGate>(limits_.in_flight, limits_.waiting, std::string(kBrokerBusy)),
             std::make_shared<CallGate>(order_limits_.in_flight, order_limits_.waiting,
                                        order_not_sent(order_limits_.deadline))};
  return gates_.emplace_back(session, std::move(made)).second;
}

std::expected<CallPlace, std::string> Runtime::take_turn(const std::shared_ptr<const void>& session,
                                                         CallTurn turn) {
  std::shared_ptr<CallGate> gate = gates_of(session).calls;
  std::optional<WaitingElsewhere> waiting;
  const auto until = std::chrono::steady_clock::now() + limits_.turn_timeout;
  if (auto entered = gate->enter(turn, until, waiting); !entered) return std::unexpected(std::move(entered.error()));
  return CallPlace(std::move(gate));
}

std::expected<CallPlace, std::string> Runtime::take_order_turn(const std::shared_ptr<const void>& session,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<CallGate> gate = gates_of(session).orders;
  std::optional<WaitingElsewhere> waiting;
  if (auto entered = gate->enter(CallTurn{}, deadline, waiting); !entered)
    return std::unexpected(std::move(entered.error()));
  return CallPlace(std::move(gate));
}

}  // namespace larkspan_gui
