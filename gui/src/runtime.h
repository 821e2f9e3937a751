// The back end's task runtime: a pool of workers for command bodies and a separate pool
// for blocking work (every broker call and the event pump). Both pools grow a thread
// whenever no idle thread can take a task, so a long task (a connect that takes seconds)
// never holds up another command; idle threads end after a while. The workers' limit
// counts only workers that run a body: one that waits for a blocking call does not hold
// a place, so no number of hung broker calls keeps another command from running. The
// blocking pool has no limit of its own: what bounds it, and the workers waiting on it, is
// the limit of broker calls in flight per session, with a bounded line of calls waiting
// their turn beside it (BrokerCallLimits). Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// However many broker calls hang, the threads and descriptors they hold stay bounded: at most
// `in_flight` calls of one session run at a time, and at most `waiting` more wait for their
// turn, each for up to `turn_timeout` (as long as a request's server may stay silent). A call
// that finds the line full, or whose turn does not come in time, is not sent.
struct BrokerCallLimits {
  std::size_t in_flight = 64;
  std::size_t waiting = 64;
  std::chrono::milliseconds turn_timeout{30000};
};

// The order path's own line (place, close, cancel, a locate's answer), beside the other
// calls and never behind them: at most `in_flight` of one session's order calls run at a time
// and `waiting` more wait, and one that cannot reach the broker within `deadline` of its
// command is not sent.
struct OrderCallLimits {
  std::size_t in_flight = 16;
  std::size_t waiting = 16;
  std::chrono::milliseconds deadline{2000};
};

// The answer of an order call that had no turn within its deadline.
std::string order_not_sent(std::chrono::milliseconds deadline);

// The answer of a broker call that was not sent for want of a turn.
inline constexpr std::string_view kBrokerBusy =
    "Broker busy: too many requests are waiting for its answer; this one was not sent";
// The answer of a lookup or quote request that a newer one of its kind replaced in the line.
inline constexpr std::string_view kReplacedByNewer = "Not sent: a newer request of its kind replaced it";

// What a broker call is to its place in the line. A symbol lookup or a quote request waiting
// for its turn gives way to a newer one of its kind (the page wants only the latest for its
// one symbol field); any other call keeps its place. `sequence` orders the requests by
// their arrival (CommandContext::sequence).
enum class CallKind { Other, SymbolLookup, Quotes };
struct CallTurn {
  CallKind kind = CallKind::Other;
  std::uint64_t sequence = 0;
};

struct RuntimeOptions {
  std::size_t max_workers = 64;  // running command bodies, not counting those that wait
  std::chrono::milliseconds idle_timeout{10000};
  BrokerCallLimits broker_calls{};
  OrderCallLimits order_calls{};
};

// "Task join error: {}" when a blocking call ended without a result.
std::string task_join_error(std::string_view description);

class CallGate;

// A place among a session's calls in flight, given back when it goes.
class CallPlace {
 public:
  explicit CallPlace(std::shared_ptr<CallGate> gate) : gate_(std::move(gate)) {}
  CallPlace(CallPlace&&) noexcept = default;
  CallPlace& operator=(CallPlace&&) = delete;
  ~CallPlace();

 private:
  std::shared_ptr<CallGate> gate_;
};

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

  // The same for a call to the broker of the session `session` (its handle), once the call
  // has its turn among that session's calls; kBrokerBusy or kReplacedByNewer when it did not.
  template <class F>
  std::expected<std::invoke_result_t<F>, std::string> run_broker_call(
      const std::shared_ptr<const void>& session, CallTurn turn, F call);

  // The same for an order-path call of `session`, in the order line: sent only if it has its
  // turn by `deadline` (order_not_sent otherwise).
  template <class F>
  std::expected<std::invoke_result_t<F>, std::string> run_order_call(
      const std::shared_ptr<const void>& session, std::chrono::steady_clock::time_point deadline, F call);

  // Waits for a turn among the calls of `session`, not counted as a running worker meanwhile.
  std::expected<CallPlace, std::string> take_turn(const std::shared_ptr<const void>& session, CallTurn turn);
  std::expected<CallPlace, std::string> take_order_turn(const std::shared_ptr<const void>& session,
                                                        std::chrono::steady_clock::time_point deadline);

  // How long after its command an order call may still be sent.
  std::chrono::milliseconds order_deadline() const { return order_limits_.deadline; }

 private:
  struct Gates {
    std::shared_ptr<CallGate> calls;
    std::shared_ptr<CallGate> orders;
  };
  // The lines of `session`, made on first use.
  Gates gates_of(const std::shared_ptr<const void>& session);

  BrokerCallLimits limits_;
  OrderCallLimits order_limits_;
  std::mutex gates_mutex_;
  // One per session still held somewhere: its handle, and its lines. Guarded by gates_mutex_.
  std::vector<std::pair<std::weak_ptr<const void>, Gates>> gates_;
  // Last: their threads, which take turns, have ended before the members above go.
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

template <class F>
std::expected<std::invoke_result_t<F>, std::string> Runtime::run_broker_call(
    const std::shared_ptr<const void>& session, CallTurn turn, F call) {
  auto place = take_turn(session, turn);
  if (!place) return std::unexpected(std::move(place.error()));
  return run_blocking(std::move(call));
}

template <class F>
std::expected<std::invoke_result_t<F>, std::string> Runtime::run_order_call(
    const std::shared_ptr<const void>& session, std::chrono::steady_clock::time_point deadline, F call) {
  auto place = take_order_turn(session, deadline);
  if (!place) return std::unexpected(std::move(place.error()));
  return run_blocking(std::move(call));
}

}  // namespace larkspan_gui
