// The Atmosphere frame parser: one WebSocket text frame of the push channel,
// split at "|" into lengths, the connection's tracking id and JSON envelopes,
// gives the tracking id it carries and the decoded messages in frame order.
// A pure function of the frame text (debug lines aside); thread-safe. A
// stream may pass the lists it kept, which then change, but not the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/messages.h"

namespace larkspan_core::dxtrade {

class PushedListCache;

struct AtmosphereFrame {
  std::optional<std::string> tracking_id;  // 36 bytes when present
  std::vector<DxTradeMessage> messages;
};

// Never fails: a piece that is not an envelope costs only itself (and a debug
// line). `now` is the decoders' clock.
AtmosphereFrame parse_atmosphere_frame(std::string_view frame, UtcClock now = system_utc_now);
// The same, with the lists of the stream's last ORDERS and POSITIONS pushes at
// hand, so that a large list pushed again costs what changed in it. The
// result is the same as without them; they are left out while debugging.
AtmosphereFrame parse_atmosphere_frame(std::string_view frame, PushedListCache& lists,
                                       UtcClock now = system_utc_now);

}  // namespace larkspan_core::dxtrade
