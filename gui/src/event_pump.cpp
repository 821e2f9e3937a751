/*
 * Carries one broker session's events into the shared state and on to the page. Pump::run starts
 * the streamer, then takes one event at a time and gives it to handle, which applies it to the
 * AppState and sends a full copy when apply reports a change. The stop flag is read after each
 * wait and again under the app_state lock, so an ended session's event cannot land in its
 * successor's state.
 */
#include "event_pump.h"

#include <optional>
#include <string_view>
#include <utility>

#include "payloads.h"
#include "session_events.h"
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
  // With the limit at 200, the 201st starting byte finds chars at 200 and the text is cut just
  // before it, so no character is split.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == kEventLabelChars)
      return text.substr(0, i);
  }
  return text;
}

namespace {

class Pump {
 public:
  explicit Pump(EventPump p) : p_(std::move(p)), hooks_(hooks_or_default(p_.hooks)), debug_(hooks_->debug_on()) {}

  void run() {
    auto stream = larkspan_core::BrokerStreamer::start(std::move(p_.streamer));
    if (!stream) return;
    for (;;) {
      // The wait is bounded so that a quiet queue still gets the stop flag looked at.
      auto next = stream->events.receive_for(hooks_->pump_wait);
      if (next.status == RecvStatus::Closed) return;
      if (p_.stop->is_set()) return;  // an event that came with the flag set is dropped
      if (next.status == RecvStatus::TimedOut) continue;
      if (!handle(std::move(*next.value))) return;
    }
  }

 private:
  // False when the stop flag turned out set before the event could be applied.
  bool handle(BrokerEvent ev) {
    GuiState& state = *p_.state;
    if (const auto* orders = std::get_if<event::Orders>(&ev)) {
      // This lock is released before app_state is taken below, which keeps to the allowed nesting
      // order.
      state.order_logger.with([&](const std::optional<OrderLogger>& logger) {
        if (logger) logger->log_orders(orders->account_id, orders->orders);
      });
    } else if (const auto* update = std::get_if<event::ShortLocateUpdate>(&ev)) {
      send_event(p_.emit, kShortLocateUpdateEvent, update->request);
    } else if (const auto* list = std::get_if<event::ShortLocateDestinations>(&ev)) {
      send_event(p_.emit, kShortLocateDestinationsEvent, list->destinations);
    }

    // Made before apply, which takes the event by move.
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
      std::optional<std::string> before = s->current_account_id();
      applied = s->apply(std::move(ev));
      if (debug_)
        line = strfmt("[gui-ws] event={} applied={} account_before={} account_after={}", label, applied,
                      to_diag(before), to_diag(s->current_account_id()));
    });
    // Printed only now, with the app_state lock released.
    if (!line.empty()) hooks_->print(line);
    if (stopped) return false;
    if (!applied) return true;

    // A copy, so that no lock is held while sending; the slot may have been emptied since the
    // apply, and then there is nothing to send.
    std::optional<AppState> copy = state.app_state.get();
    if (!copy) return true;
    if (debug_)
      hooks_->print(strfmt("[gui-ws] emitting state-update: account={} metrics={} positions={} orders={}",
                           to_diag(copy->current_account_id()), copy->metrics.has_value(), copy->positions.size(),
                           copy->orders.size()));
    send_event(p_.emit, kStateUpdateEvent, StateUpdatePayload{std::move(*copy)});
    return true;
  }

  // The order matters: hooks_ is initialised from p_, and debug_ from hooks_.
  EventPump p_;
  std::shared_ptr<const SessionHooks> hooks_;
  bool debug_;
};

}  // namespace

void run_event_pump(EventPump pump) {
  // Without a state or a stop flag the streamer is never started.
  if (!pump.state || !pump.stop) return;
  Pump(std::move(pump)).run();
}

bool spawn_event_pump(Runtime& runtime, EventPump pump) {
  // The closure is mutable because the pump, which owns its streamer, is moved out of it.
  return runtime.spawn_blocking([pump = std::move(pump)]() mutable { run_event_pump(std::move(pump)); });
}

}  // namespace larkspan_gui
