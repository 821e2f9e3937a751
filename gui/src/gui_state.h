// The back end's shared state: one per process, created by the window's set-up hook and
// shared (std::shared_ptr) with every command task and the event pump. Six slots and the
// reason the configuration file did not load, each behind its own lock; there is no lock over
// the whole, only one that orders the changes of
// session. Take one slot at a time, copy what is needed and let go before calling the broker
// or emitting. The one nesting of slots allowed is app_state, then order_logger (the refresh
// logs the orders it applied); never the other way round.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "broker.h"
#include "config.h"
#include "credentials.h"
#include "kernel_key_store.h"
#include "key_store.h"
#include "order_log/order_log.h"
#include "state.h"
#include "switch_gate.h"

namespace larkspan_gui {

// One value behind its own lock.
template <class T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving the slot's initial (empty) value in its place.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs `f` on the value with the lock held; keep it short and call nothing outside.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};  // guarded by mutex_
};

// The life of one broker session: set once when it ends (a disconnect, a later connect, a
// lost connection), never cleared. Each connect makes a new one, so ending a session never
// reaches a later session's pump, refresh or events. Everything the session sends the page
// goes through send_if_live, so that once set() has returned nothing of the session is sent
// any more: the "Disconnected" that follows is the last the page hears of it. Thread-safe.
class StopFlag {
 public:
  // Waits for a send under way to finish.
  void set() {
    std::lock_guard lock(sending_);
    set_.store(true);
  }
  bool is_set() const { return set_.load(); }

  // Runs `send` unless the session has ended; false when it did not run. `send` only emits
  // (it never waits and takes no GuiState lock); serialize the payload before.
  template <class F>
  bool send_if_live(F&& send) {
    std::lock_guard lock(sending_);
    if (set_.load()) return false;
    std::forward<F>(send)();
    return true;
  }

 private:
  std::mutex sending_;  // held across one send, and by set()
  std::atomic<bool> set_{false};
};

struct GuiState {
  // `store` holds the broker credentials; none means the kernel's key store.
  explicit GuiState(std::optional<larkspan_core::Config> loaded,
                    std::shared_ptr<larkspan_core::KeyStore> store = nullptr)
      : config(std::move(loaded)),
        credentials(store ? std::move(store)
                          : std::make_shared<larkspan_core::KernelKeyStore>(
                                std::string(larkspan_core::kCredentialService))) {}

  Slot<bool> connected{false};
  // The latest session's; set once it has ended, none before the first connect.
  Slot<std::shared_ptr<StopFlag>> stop_pump;
  Slot<std::optional<larkspan_core::AppState>> app_state;  // none before the first connect
  Slot<std::optional<larkspan_core::Config>> config;       // none when loading failed
  // Why the file did not load at start (see no_config_text), while no configuration is in
  // force; cleared when a save puts one in force.
  Slot<std::optional<std::string>> config_problem;
  Slot<std::shared_ptr<larkspan_core::BrokerHandle>> broker;  // empty while disconnected
  Slot<std::optional<OrderLogger>> order_logger;           // none while disconnected
  // What the trader should know about the current session's order log (it cannot write,
  // or it let orders go); none while it writes normally. Cleared by each connect.
  Slot<std::optional<std::string>> order_log_problem;
  // Said at start, when the key store refused the credentials found in the file: this run
  // uses them from memory (see KeptKeyStore).
  Slot<std::optional<std::string>> key_store_notice;

  // Not a slot: keeps order-path calls and account switches apart.
  SwitchGate switch_gate;

  // Not a slot: set once, and the store is safe to share between threads.
  const std::shared_ptr<larkspan_core::KeyStore> credentials;

  // Orders the changes of session (a connect installing one; a disconnect, a lost connection
  // or a failed start ending one; see session_change.h), so that each sees the slots of one
  // session together. Held across slot updates and the connection-status of an ending
  // only, never across a broker call; slot locks are taken inside it, never the other way.
  std::mutex session_change;
};

// Whether the configuration in force allows live accounts; without one, it does not.
inline bool live_allowed(GuiState& state) {
  return state.config.with(
      [](const std::optional<larkspan_core::Config>& config) { return config && config->account.allow_live; });
}

}  // namespace larkspan_gui
