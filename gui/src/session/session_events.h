// Sending one event to the page from the session code: the payload record is written as
// JSON once, and a failed delivery is ignored, as every emitter of the back end does. The
// forms with a session send nothing once that session has ended.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "events.h"
#include "json.h"
#include "session/session_change.h"

namespace larkspan_gui {

template <class T>
void send_event(const Emitter& emit, std::string_view event, const T& payload) {
  if (emit) (void)emit(event, larkspan_core::to_json_text(payload));
}

// `payload` is the JSON text, written before: nothing is written while a send holds up the
// session's end.
inline void send_text(const SessionRef& session, const Emitter& emit, std::string_view event, std::string payload) {
  session.send([&] {
    if (emit) (void)emit(event, std::move(payload));
  });
}

template <class T>
void send_event(const SessionRef& session, const Emitter& emit, std::string_view event, const T& payload) {
  send_text(session, emit, event, larkspan_core::to_json_text(payload));
}

}  // namespace larkspan_gui
