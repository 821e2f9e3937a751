// Opens a broker session with TWS or IB Gateway over the TWS API socket: the
// `ibkr` broker type's connect. Blocks its caller until TWS has answered every
// start-up request. The header the back end includes; the adapter's inner
// parts stay behind it.
#pragma once

#include <atomic>
#include <cstdint>

#include "broker.h"
#include "config.h"
#include "ibkr/timings.h"

namespace larkspan_core::ibkr {

// What a connect uses when the configuration names no gateway address or client id.
inline constexpr const char* kDefaultGateway = "127.0.0.1:4002";
inline constexpr std::int32_t kDefaultClientId = 2001;

// Added to the configured client id and moved on by every connect of the
// process, failed ones included, so that a reconnect never collides with a
// session TWS still holds for the previous id.
extern std::atomic<std::int32_t> CLIENT_ID_OFFSET;

// Reads broker.gateway_address (default "127.0.0.1:4002"), broker.client_id
// (default 2001), account.id (default: the first managed account; an id that
// is not managed fails) and account.allow_live. The session's state holds the
// accounts, the current account's positions and open orders and its figures;
// a snapshot fetch that fails fails the connect with its error.
Result<BrokerSession> connect(const Config& config, const Timings& timings = {});

}  // namespace larkspan_core::ibkr
