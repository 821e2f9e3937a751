#include "runtime.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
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

Runtime::Runtime(RuntimeOptions options)
    : workers_("cmd-worker", options.max_workers, options.idle_timeout),
      blocking_("blocking", std::numeric_limits<std::size_t>::max(), options.idle_timeout) {}

}  // namespace larkspan_gui
