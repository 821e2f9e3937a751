// One pushed DXtrade message before decoding: its type, and its account and
// body as parsed JSON values. Read straight from the text of one frame piece.
// A plain value that owns its contents; reading is pure and thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// An envelope read after all, without the elements that could not be read.
struct SalvagedEnvelope {
  WsEnvelope envelope;
  // Why each dropped element could not be read, naming where it was
  // ("element 2 of 3 of the body: number out of range").
  std::vector<std::string> dropped;
};

// For a text that read_envelope refuses: when its outline (found by strings
// and brackets alone) still shows the envelope's type, account and body, the
// envelope without the elements of the body's arrays (the body itself, or one
// of its members) that do not read on their own. None when that does not
// make it readable, or would change what its readable parts mean.
std::optional<SalvagedEnvelope> salvage_envelope(std::string_view text);

}  // namespace larkspan_core::dxtrade
