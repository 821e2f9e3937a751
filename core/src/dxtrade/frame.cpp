#include "dxtrade/frame.h"

#include <algorithm>

#include "dxtrade/debug_text.h"
#include "dxtrade/list_cache.h"
#include "error.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

constexpr std::size_t kTrackingIdLength = 36;
constexpr std::size_t kEnvelopeCut = 300;
constexpr std::size_t kNonJsonCut = 200;

bool all_digits(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A UUID-like text: hexadecimal digits (either case) and hyphens anywhere.
bool looks_like_tracking_id(std::string_view piece) {
  return piece.size() == kTrackingIdLength && std::all_of(piece.begin(), piece.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void read_piece(std::string_view piece, AtmosphereFrame& out, PushedListCache* lists, UtcClock now) {
  if (lists != nullptr && !types::debug_enabled()) {
    if (auto message = lists->decode(piece, now)) {
      out.messages.push_back(std::move(*message));
      return;
    }
  }
  auto envelope = read_envelope(piece);
  if (!envelope) {
    if (!types::debug_enabled()) return;
    if (piece.starts_with('{')) {
      diag_line(strfmt("[ws] Failed to parse envelope: {} | raw: {}", envelope.error(), cut_chars(piece, kEnvelopeCut)));
    } else {
      diag_line(strfmt("[ws] Non-JSON frame part ({} chars): {}", piece.size(), cut_chars(piece, kNonJsonCut)));
    }
    return;
  }
  if (types::debug_enabled())
    diag_line(strfmt("[ws] Got message type={} accountId={}", envelope->type, to_json_text(envelope->account_id)));
  out.messages.push_back(std::move(*envelope).into_message(now));
}

AtmosphereFrame parse_frame(std::string_view frame, PushedListCache* lists, UtcClock now) {
  AtmosphereFrame out;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = frame.find('|', start);
    const std::string_view piece = frame.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (piece.empty() || all_digits(piece)) {
      // Atmosphere message lengths and padding.
    } else if (!out.tracking_id && looks_like_tracking_id(piece)) {
      out.tracking_id.emplace(piece);
    } else {
      read_piece(piece, out, lists, now);
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace

AtmosphereFrame parse_atmosphere_frame(std::string_view frame, UtcClock now) {
  return parse_frame(frame, nullptr, now);
}

AtmosphereFrame parse_atmosphere_frame(std::string_view frame, PushedListCache& lists, UtcClock now) {
  return parse_frame(frame, &lists, now);
}

}  // namespace larkspan_core::dxtrade
