#include "runtime.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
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
  bool stopping = false;            // guarded by mutex
};

namespace {

void run_thread(std::shared_ptr<ThreadPool::State> s) {
  std::string short_name = s->name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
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
  // Idle threads that are not yet promised to an earlier queued task.
  bool need_thread = state_->idle <= state_->queue.size() && state_->threads < state_->max_threads;
  state_->queue.push_back(std::move(task));
  if (need_thread) {
    try {
      std::thread(run_thread, state_).detach();
      ++state_->threads;
    } catch (const std::system_error&) {
      if (state_->threads == 0) {
        state_->queue.pop_back();
        return false;
      }
      // The running threads will get to it.
    }
  }
  state_->work.notify_one();
  return true;
}

std::string task_join_error(std::string_view description) {
  return "Task join error: " + std::string(description);
}

Runtime::Runtime(RuntimeOptions options)
    : workers_("cmd-worker", options.max_workers, options.idle_timeout),
      blocking_("blocking", options.max_blocking, options.idle_timeout) {}

}  // namespace larkspan_gui
