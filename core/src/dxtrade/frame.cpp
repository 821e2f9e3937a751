#include "dxtrade/frame.h"

#include <algorithm>
#include <optional>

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

// Atmosphere counts a message's length in UTF-16 code units (a JavaScript or
// Java string's length); a server that counts code points or bytes is taken
// too, whichever lands on the end of a message.
enum class Unit { Utf16, CodePoint, Byte };

// Where `count` units of text starting at `from` end, if within the frame.
std::optional<std::size_t> advance(std::string_view frame, std::size_t from, std::size_t count, Unit unit) {
  if (unit == Unit::Byte) {
    if (count > frame.size() - from) return std::nullopt;
    return from + count;
  }
  std::size_t at = from;
  while (count > 0) {
    if (at >= frame.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(frame[at]);
    std::size_t bytes = 1, units = 1;
    if (lead >= 0xF0 && lead < 0xF8) {
      bytes = 4;
      units = unit == Unit::Utf16 ? 2 : 1;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      bytes = 3;
    } else if (lead >= 0xC0 && lead < 0xE0) {
      bytes = 2;
    }  // an ASCII or stray byte counts as one
    if (units > count || bytes > frame.size() - at) return std::nullopt;
    at += bytes;
    count -= units;
  }
  return at;
}

struct Delimited {
  std::string_view message;
  std::size_t end;  // just past it: the frame's end or a "|"
};

// A message behind its length at `from`: "{length}|{that much text}", followed
// by "|" or the end of the frame. None when the text there is not one.
std::optional<Delimited> length_delimited(std::string_view frame, std::size_t from) {
  constexpr std::size_t kMaxDigits = 9;
  std::size_t digits_end = from;
  while (digits_end < frame.size() && digits_end - from <= kMaxDigits && frame[digits_end] >= '0' &&
         frame[digits_end] <= '9')
    ++digits_end;
  if (digits_end == from || digits_end - from > kMaxDigits || digits_end >= frame.size() || frame[digits_end] != '|')
    return std::nullopt;
  std::size_t count = 0;
  for (std::size_t i = from; i < digits_end; ++i) count = count * 10 + std::size_t(frame[i] - '0');
  const std::size_t start = digits_end + 1;
  for (Unit unit : {Unit::Utf16, Unit::CodePoint, Unit::Byte}) {
    auto end = advance(frame, start, count, unit);
    if (end && (*end == frame.size() || frame[*end] == '|')) return Delimited{frame.substr(start, *end - start), *end};
  }
  return std::nullopt;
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
    // One unreadable value costs its element, not the whole message; what is
    // dropped is always said, since it is lost to the trader.
    if (auto salvaged = salvage_envelope(piece)) {
      for (const auto& why : salvaged->dropped)
        diag_line(strfmt("[ws] {} message: dropped {}", salvaged->envelope.type, why));
      envelope = std::move(salvaged->envelope);
    } else if (piece.starts_with('{')) {
      diag_line(strfmt("[ws] Failed to parse envelope: {} | raw: {}", envelope.error(), cut_chars(piece, kEnvelopeCut)));
      return;
    } else {
      if (types::debug_enabled())
        diag_line(strfmt("[ws] Non-JSON frame part ({} chars): {}", piece.size(), cut_chars(piece, kNonJsonCut)));
      return;
    }
  }
  if (types::debug_enabled())
    diag_line(strfmt("[ws] Got message type={} accountId={}", envelope->type, to_json_text(envelope->account_id)));
  out.messages.push_back(std::move(*envelope).into_message(now));
}

void take_piece(std::string_view piece, AtmosphereFrame& out, PushedListCache* lists, UtcClock now) {
  if (piece.empty() || all_digits(piece)) {
    // Atmosphere message lengths and padding.
  } else if (!out.tracking_id && looks_like_tracking_id(piece)) {
    out.tracking_id.emplace(piece);
  } else {
    read_piece(piece, out, lists, now);
  }
}

bool looks_like_json(std::string_view message) {
  const auto first = message.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (message[first] == '{' || message[first] == '[');
}

AtmosphereFrame parse_frame(std::string_view frame, PushedListCache* lists, UtcClock now) {
  AtmosphereFrame out;
  std::size_t start = 0;
  while (true) {
    // A JSON message behind its length is taken whole, "|" inside it and all.
    // Anything else is split at "|": so is the protocol's own message (the
    // tracking id, the heartbeat interval and padding behind one length).
    auto message = length_delimited(frame, start);
    if (message && looks_like_json(message->message)) {
      take_piece(message->message, out, lists, now);
      if (message->end == frame.size()) break;
      start = message->end + 1;
      continue;
    }
    const std::size_t bar = frame.find('|', start);
    take_piece(frame.substr(start, bar == std::string_view::npos ? bar : bar - start), out, lists, now);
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
