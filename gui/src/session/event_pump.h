// The event pump of one broker session: the one long-lived task that drains the adapter's
// event queue. For each event it logs orders, forwards short-locate updates and
// destination lists to the page and folds the event into the shared AppState. It takes
// every event already waiting along with the one it woke for (within the batch bounds of
// SessionHooks) and then sends one "state-update" if they changed what the page shows, so
// that the page never falls behind a busy stream; a lone event gets its update at once. It
// runs on a thread of the blocking pool and ends when its session's stop flag is set, or
// when its stream ends: then, unless the session was stopped, it closes the session and
// tells the page the connection was lost.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "broker.h"
#include "events.h"
#include "gui_state.h"
#include "runtime.h"
#include "session/session_hooks.h"

namespace larkspan_gui {

// How much of an event's debug text the "[gui-ws] " lines show, in characters.
inline constexpr std::size_t kEventLabelChars = 200;

struct EventPump {
  std::shared_ptr<GuiState> state;
  Emitter emit;
  std::unique_ptr<larkspan_core::BrokerStreamer> streamer;  // started by the pump
  std::shared_ptr<StopFlag> stop;                           // this session's
  std::shared_ptr<const SessionHooks> hooks;                // null: the defaults
};

// The pump's one way in, for the program and its tests alike. Starts the streamer on the
// calling thread, so that the caller hears of a failure, then runs the pump where its hooks
// say (the runtime's blocking pool by default); nobody waits for it there. The pump handles
// events until the stop flag or the queue's end. The error says which of the two could not
// be started (a stream started for a pump that could not be is let go).
std::expected<void, std::string> spawn_event_pump(Runtime& runtime, EventPump pump);

// The reason given when the queue closes without the adapter saying why.
inline constexpr std::string_view kStreamEndedReason = "the broker's event stream ended";

// The first kEventLabelChars characters (code points) of the event's debug text.
std::string event_label(const larkspan_core::BrokerEvent& event);

}  // namespace larkspan_gui
