// The events the back end sends to the page, and the one way they leave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace larkspan_gui {

inline constexpr std::string_view kStateUpdateEvent = "state-update";
inline constexpr std::string_view kConnectionStatusEvent = "connection-status";
inline constexpr std::string_view kHotkeysUpdatedEvent = "hotkeys-updated";
inline constexpr std::string_view kShortLocateDestinationsEvent = "short-locate-destinations";
inline constexpr std::string_view kShortLocateUpdateEvent = "short-locate-update";
// {"problem": text or null}: the session's order log cannot write, or writes again.
inline constexpr std::string_view kOrderLogStatusEvent = "order-log-status";

// Delivers event `event` with the JSON text `payload` to every page; callable from any
// thread, never waits. The result says whether it could be queued; every caller ignores it.
using Emitter = std::function<bool(std::string_view event, std::string payload)>;

}  // namespace larkspan_gui
