// The back end's task runtime: a pool of workers for command bodies and a separate pool
// for blocking work (every broker call and the event pump). Both pools grow a thread
// whenever no idle thread can take a task, so a long task (a connect that takes seconds)
// never holds up another command; idle threads end after a while. The workers' limit
// counts only workers that run a body: one that waits for a blocking call does not hold
// a place, so no number of hung broker calls keeps another command from running. The
// blocking pool has no limit of its own (every broker wait is bounded by the adapters'
// time-outs). Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace larkspan_gui {

using Task = std::move_only_function<void()>;

class ThreadPool {
 public:
  // `name` names the threads (at most 15 characters show). At most `max_threads` run tasks
  // at once, threads inside a WaitingElsewhere not counted.
  ThreadPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  // Stops taking tasks, lets the queued ones run, and waits for every thread to end.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the task; false when the pool is stopping or no thread can be started.
  // A task should not throw; an exception that escapes one is dropped.
  bool submit(Task task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// While it lives on a pool's thread, that thread waits for work done elsewhere and does
// not count towards its pool's limit: a queued task may get a thread of its own meanwhile.
// On any other thread it does nothing.
class WaitingElsewhere {
 public:
  WaitingElsewhere();
  ~WaitingElsewhere();
  WaitingElsewhere(const WaitingElsewhere&) = delete;
  WaitingElsewhere& operator=(const WaitingElsewhere&) = delete;

 private:
  std::shared_ptr<ThreadPool::State> pool_;  // the calling thread's pool, or null
};

struct RuntimeOptions {
  std::size_t max_workers = 64;  // running command bodies, not counting those that wait
  std::chrono::milliseconds idle_timeout{10000};
};

// "Task join error: {}" when a blocking call ended without a result.
std::string task_join_error(std::string_view description);

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});

  // Runs a command body on a worker.
  bool spawn(Task task) { return workers_.submit(std::move(task)); }
  // Runs long-lived blocking work (the event pump) on the blocking pool; nobody waits.
  bool spawn_blocking(Task task) { return blocking_.submit(std::move(task)); }

  // Runs `call` on the blocking pool and waits for its value. An exception escaping the
  // call, or a pool that cannot take it, gives the "Task join error: {}" text instead.
  template <class F>
  std::expected<std::invoke_result_t<F>, std::string> run_blocking(F call);

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

template <class F>
std::expected<std::invoke_result_t<F>, std::string> Runtime::run_blocking(F call) {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  bool queued = blocking_.submit([promise, call = std::move(call)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        call();
        promise->set_value();
      } else {
        promise->set_value(call());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!queued) return std::unexpected(task_join_error("the blocking pool cannot take the task"));
  WaitingElsewhere waiting;
  try {
    if constexpr (std::is_void_v<R>) {
      result.get();
      return {};
    } else {
      return result.get();
    }
  } catch (const std::exception& e) {
    return std::unexpected(task_join_error(e.what()));
  } catch (...) {
    return std::unexpected(task_join_error("the task failed"));
  }
}

}  // namespace larkspan_gui
