// The decoders behind WsEnvelope::into_message, one per pushed message type.
// Each takes the type text and the body and never fails: a body that cannot be
// read gives Unhandled with both unchanged (and the type's debug line).
// Internal to the push-message code; pure and thread-safe (debug lines aside).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dxtrade/messages.h"
#include "error.h"

namespace larkspan_core::dxtrade {

DxTradeMessage unhandled(std::string type, nlohmann::json body);
// Prints `line` (one "{}" for the reader's description) when debugging, then
// gives Unhandled.
DxTradeMessage parse_failed(std::string_view line, const Error& error, std::string type, nlohmann::json body);

DxTradeMessage decode_quotes(std::string type, nlohmann::json body);
DxTradeMessage decode_trades(std::string type, nlohmann::json body);
DxTradeMessage decode_summaries(std::string type, nlohmann::json body);
// The short-locate pushes carry `account`, the envelope's account id (empty for none); an
// offer that names its own account carries that one instead.
DxTradeMessage decode_short_locate_destinations(std::string type, nlohmann::json body, std::string account);
DxTradeMessage decode_short_locate_orders(std::string type, nlohmann::json body, UtcClock now,
                                          const std::string& account);
// The four update types ("SHORT_LOCATE_UPDATE", "_QUOTE", "_STATUS", "_REQUEST").
DxTradeMessage decode_short_locate_update(std::string type, nlohmann::json body, UtcClock now, std::string account);
DxTradeMessage decode_default_routes(std::string type, nlohmann::json body);
DxTradeMessage decode_user_settings(std::string type, nlohmann::json body);
// "MESSAGE": picks out the first order rejection.
DxTradeMessage decode_server_message(std::string type, nlohmann::json body);

}  // namespace larkspan_core::dxtrade
