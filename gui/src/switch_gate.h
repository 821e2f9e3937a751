// Keeps order-path calls and account switches apart: an order judged for an account goes
// out while the server is still on it, and none is judged while the server may be moving.
// An order-path call holds the gate from its judgement until its broker call ends; a switch
// waits for the holds to end and keeps every new one out until it is done. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace larkspan_gui {

class SwitchGate {
 public:
  // An order-path call's hold, given back when it goes.
  class Hold {
   public:
    explicit Hold(SwitchGate& gate) : gate_(&gate) {}
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (gate_) gate_->release();
    }

   private:
    SwitchGate* gate_;
  };

  // A switch's turn, given back when it goes.
  class Switching {
   public:
    explicit Switching(SwitchGate& gate) : gate_(&gate) {}
    Switching(Switching&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Switching& operator=(Switching&&) = delete;
    ~Switching() {
      if (gate_) gate_->end_switch();
    }

   private:
    SwitchGate* gate_;
  };

  // A hold at once, or none while a switch runs or waits for its turn.
  std::optional<Hold> try_hold() {
    std::lock_guard lock(mutex_);
    if (switches_ > 0) return std::nullopt;
    ++holds_;
    return std::optional<Hold>(std::in_place, *this);
  }

  // Waits for the calls that hold the gate to end (and for a switch before it), then keeps
  // new holds out until the result goes.
  Switching begin_switch() {
    std::unique_lock lock(mutex_);
    ++switches_;  // from now on no new hold
    changed_.wait(lock, [&] { return holds_ == 0 && !running_; });
    running_ = true;
    return Switching(*this);
  }

 private:
  void release() {
    std::lock_guard lock(mutex_);
    --holds_;
    changed_.notify_all();
  }
  void end_switch() {
    std::lock_guard lock(mutex_);
    --switches_;
    running_ = false;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t holds_ = 0;     // guarded by mutex_
  std::size_t switches_ = 0;  // guarded by mutex_: running or waiting
  bool running_ = false;      // guarded by mutex_
};

}  // namespace larkspan_gui
