// Sending one event to the page from the session code: the payload record is written as
// JSON once, and a failed delivery is ignored, as every emitter of the back end does.
#pragma once

#include <string_view>

#include "events.h"
#include "json.h"

namespace larkspan_gui {

template <class T>
void send_event(const Emitter& emit, std::string_view event, const T& payload) {
  if (emit) (void)emit(event, larkspan_core::to_json_text(payload));
}

}  // namespace larkspan_gui
