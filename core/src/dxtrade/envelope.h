// One pushed DXtrade message before decoding: its type, and its account and
// body as parsed JSON values. Read straight from the text of one frame piece.
// A plain value that owns its contents; reading is pure and thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkspan_core::dxtrade {

struct DxTradeMessage;

// The clock the decoders ask for the current time (short-locate requests the
// server sent without a creation time). Tests pass a fixed one.
using UtcClock = std::chrono::system_clock::time_point (*)();
inline std::chrono::system_clock::time_point system_utc_now() { return std::chrono::system_clock::now(); }

struct WsEnvelope {
  std::string type;
  nlohmann::json account_id;  // "accountId"; null when absent
  nlohmann::json body;        // "body"; null when absent

  // Decodes the message; never fails (an unreadable body gives Unhandled).
  DxTradeMessage into_message(UtcClock now = system_utc_now) &&;
};

// Reads an envelope from one JSON document: an object (keys "type",
// "accountId", "body"; other keys skipped; a key given twice refuses the
// envelope) or an array of one to three elements in that order. Values inside
// the account and body keep the last of repeated keys. Documents nested more
// than 127 levels deep are refused. The error is the JSON reader's description.
std::expected<WsEnvelope, std::string> read_envelope(std::string_view text);

inline constexpr int kMaxJsonDepth = 127;

}  // namespace larkspan_core::dxtrade
