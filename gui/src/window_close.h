// What the back end does once the window has closed, just before the process ends: the
// order log is told to stop and given a bounded time to write what is still queued. The
// broker is left as it is (no disconnect).
#pragma once

#include <chrono>

#include "gui_state.h"

namespace larkspan_gui {

inline constexpr std::chrono::milliseconds kOrderLogDrain{2000};

// Shuts the current order logger down and waits, at most `drain`, until every order-logger
// thread (earlier sessions' ones still draining included) has ended. True when all have.
bool drain_order_log(GuiState& state, std::chrono::milliseconds drain = kOrderLogDrain);

}  // namespace larkspan_gui
