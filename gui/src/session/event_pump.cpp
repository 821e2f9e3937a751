#include "session/event_pump.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "payloads.h"
#include "session/session_change.h"
#include "session/session_events.h"
#include "stage_stamp.h"
#include "strfmt.h"
#include "types.h"

namespace larkspan_gui {

using larkspan_core::AppState;
using larkspan_core::BrokerEvent;
using larkspan_core::RecvStatus;
using larkspan_core::strfmt;
using larkspan_core::to_diag;
namespace event = larkspan_core::event;

std::string event_label(const BrokerEvent& ev) {
  const std::string text = to_diag(ev);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == kEventLabelChars)
      return text.substr(0, i);
  }
  return text;
}

namespace {

// How many waiting events the pump takes from the queue at a time, between looks at the clock.
constexpr std::size_t kTakeAtOnce = 64;

enum class Handled { Applied, NotApplied, Stopped };

// Events the page is sent on their own; the state it has seen by then is the one before them.
bool forwarded(const BrokerEvent& ev) {
  return std::holds_alternative<event::ShortLocateUpdate>(ev) || std::holds_alternative<event::ShortLocateDestinations>(ev);
}

class Pump {
 public:
  explicit Pump(EventPump p) : p_(std::move(p)), hooks_(hooks_or_default(p_.hooks)), debug_(hooks_->debug_on()) {}

  void run(larkspan_core::EventStream stream) {
    std::vector<BrokerEvent> batch;
    for (;;) {
      auto next = stream.events.receive_for(hooks_->pump_wait);
      if (next.status == RecvStatus::Closed) return lost(std::string(kStreamEndedReason));
      if (p_.stop->is_set()) return;  // an event that came with the flag set is dropped
      if (next.status == RecvStatus::TimedOut) continue;
      larkspan_core::stamp_stage("pump-receive");
      batch.clear();
      batch.push_back(std::move(*next.value));
      if (!run_batch(stream.events, batch)) return;
    }
  }

 private:
  // Handles `batch` and what else is already waiting, within the batch bounds, in order;
  // then sends the state once if they changed it. False when the pump is to end.
  bool run_batch(larkspan_core::EventReceiver& events, std::vector<BrokerEvent>& batch) {
    const std::size_t most = std::max<std::size_t>(hooks_->pump_batch_max, 1);
    const auto until = std::chrono::steady_clock::now() + hooks_->pump_batch_time;
    bool changed = false;  // since the state last sent
    // ... by an event the page is not sent on its own. Only then does a forwarded event wait
    // for the state before it: a run of short-locate updates would otherwise cost a whole
    // state each, and each carries the whole growing list.
    bool changed_else = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i > 0 && p_.stop->is_set()) return false;
      if (auto* gone = std::get_if<event::ConnectionLost>(&batch[i])) {
        if (changed) send_state();
        lost(std::move(gone->reason));
        return false;
      }
      const bool on_its_own = forwarded(batch[i]);
      if (changed_else && on_its_own) {
        send_state();
        changed = changed_else = false;
      }
      switch (handle(std::move(batch[i]))) {
        case Handled::Stopped:
          return false;
        case Handled::Applied:
          changed = true;
          changed_else = changed_else || !on_its_own;
          break;
        case Handled::NotApplied:
          break;
      }
      if (i + 1 == batch.size() && batch.size() < most && std::chrono::steady_clock::now() < until)
        events.take_waiting(batch, std::min(kTakeAtOnce, most - batch.size()));
    }
    if (changed) send_state();
    return true;
  }

  Handled handle(BrokerEvent ev) {
    GuiState& state = *p_.state;
    if (const auto* orders = std::get_if<event::Orders>(&ev)) {
      state.order_logger.with([&](const std::optional<OrderLogger>& logger) {
        if (logger) logger->log_orders(orders->account_id, orders->orders);
      });
    }
    // A short-locate push reaches the page only when it is the current account's: another
    // account's offer must never show, or be answered, as this one's. It is judged on the state
    // it is folded into (without one, only a push that names no account passes), and sent once
    // the lock is let go.
    std::optional<larkspan_core::ShortLocateRequest> locate;
    std::optional<std::vector<std::string>> destinations;
    bool forward = false;
    if (const auto* update = std::get_if<event::ShortLocateUpdate>(&ev)) {
      locate = update->request;
      forward = update->account_id.empty();
    } else if (const auto* list = std::get_if<event::ShortLocateDestinations>(&ev)) {
      destinations = list->destinations;
      forward = list->account_id.empty();
    }

    const std::string label = debug_ ? event_label(ev) : std::string();
    bool stopped = false;
    bool applied = false;
    std::string line;
    state.app_state.with([&](std::optional<AppState>& s) {
      if (!s) {
        if (debug_) line = strfmt("[gui-ws] event={} \u2014 no state to apply to", label);
        return;
      }
      // Looked at again under the lock: once a connect has replaced this session (it sets
      // the flag before it installs its own state), nothing of this one reaches the state.
      if (p_.stop->is_set()) {
        stopped = true;
        return;
      }
      if (const auto* update = std::get_if<event::ShortLocateUpdate>(&ev)) forward = s->shows_short_locate(*update);
      if (const auto* list = std::get_if<event::ShortLocateDestinations>(&ev)) forward = s->shows_short_locate(*list);
      std::optional<std::string> before = s->current_account_id();
      applied = s->apply(std::move(ev));
      if (debug_)
        line = strfmt("[gui-ws] event={} applied={} account_before={} account_after={}", label, applied,
                      to_diag(before), to_diag(s->current_account_id()));
    });
    if (!line.empty()) hooks_->print(line);
    if (stopped) return Handled::Stopped;
    if (forward && locate) send_event(session(), p_.emit, kShortLocateUpdateEvent, *locate);
    if (forward && destinations) send_event(session(), p_.emit, kShortLocateDestinationsEvent, *destinations);
    return applied ? Handled::Applied : Handled::NotApplied;
  }

  // Sends the page the state as it is now. The writer copies, under the lock, only the members
  // that changed since the last update and writes only those again: a quote into a large
  // account costs its prices, not a copy and a text of every order.
  void send_state() {
    std::optional<std::string> account;
    bool metrics = false;
    std::size_t positions = 0, orders = 0;
    const bool have = p_.state->app_state.with([&](const std::optional<AppState>& s) {
      if (!s) return false;
      writer_.take(*s);
      account = s->current_account_id();
      metrics = s->metrics.has_value();
      positions = s->positions.size();
      orders = s->orders.size();
      return true;
    });
    if (!have) return;
    if (debug_)
      hooks_->print(strfmt("[gui-ws] emitting state-update: account={} metrics={} positions={} orders={}",
                           to_diag(account), metrics, positions, orders));
    const std::string& payload = writer_.payload();
    larkspan_core::stamp_stage("pump-emit");
    send_text(session(), p_.emit, kStateUpdateEvent, payload);
  }

  SessionRef session() const { return SessionRef{p_.stop, nullptr}; }

  // The stream ended without the back end asking: unless the session was stopped (or is no
  // longer the current one), it is closed as a disconnect would, and the page told why.
  void lost(std::string reason) {
    auto ending = SessionEnding::begin(*p_.state, *p_.stop);
    if (!ending) return;
    hooks_->print("[gui-ws] connection lost: " + reason);
    if (const auto& handle = ending->handle()) {
      try {
        handle->disconnect();
      } catch (...) {
        // The session is closed all the same.
      }
    }
    ending->finish(p_.emit, std::string(kLostStatusPrefix) + reason);
  }

  EventPump p_;
  std::shared_ptr<const SessionHooks> hooks_;
  bool debug_;
  StateUpdateWriter writer_;  // keeps the state last sent and its text
};

}  // namespace

std::expected<void, std::string> spawn_event_pump(Runtime& runtime, EventPump pump) {
  const auto hooks = hooks_or_default(pump.hooks);
  // Started here rather than on the pump's thread, so that the caller hears of a failure.
  auto stream = larkspan_core::BrokerStreamer::start(std::move(pump.streamer));
  if (!stream) return std::unexpected(strfmt("Failed to start the broker's event stream: {}", stream.error().text()));
  const bool started = hooks->start_pump(runtime, [pump = std::move(pump), stream = std::move(*stream)]() mutable {
    if (pump.state && pump.stop) Pump(std::move(pump)).run(std::move(stream));
  });
  // The pool refuses a task only when no thread at all can be started.
  if (!started) return std::unexpected(std::string("Failed to start event pump: no thread could be started for it"));
  return {};
}

}  // namespace larkspan_gui
