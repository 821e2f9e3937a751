// The event pump of one broker session: the one long-lived task that drains the adapter's
// event queue. For each event it logs orders, forwards short-locate updates and
// destination lists to the page, folds the event into the shared AppState and, when that
// changed what the page shows, sends "state-update". It runs on a thread of the blocking
// pool and ends when its session's stop flag is set or its queue closes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "broker.h"
#include "events.h"
#include "gui_state.h"
#include "runtime.h"
#include "session_hooks.h"

namespace larkspan_gui {

// How much of an event's debug text the "[gui-ws] " lines show, in characters.
inline constexpr std::size_t kEventLabelChars = 200;

struct EventPump {
  std::shared_ptr<GuiState> state;
  Emitter emit;
  std::unique_ptr<larkspan_core::BrokerStreamer> streamer;  // started by the pump
  std::shared_ptr<const StopFlag> stop;                     // this session's
  std::shared_ptr<const SessionHooks> hooks;                // null: the defaults
};

// Starts the streamer and handles its events until the stop flag or the queue's end.
// A streamer that cannot be started ends the pump at once, silently.
void run_event_pump(EventPump pump);

// Runs the pump on `runtime`'s blocking pool; nobody waits for it. False when the pool
// cannot take it (the streamer is then released unstarted).
bool spawn_event_pump(Runtime& runtime, EventPump pump);

// The first kEventLabelChars characters (code points) of the event's debug text.
std::string event_label(const larkspan_core::BrokerEvent& event);

}  // namespace larkspan_gui
