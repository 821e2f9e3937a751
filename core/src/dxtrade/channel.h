// The push channel of a DXtrade session: its URL and upgrade headers, opening
// it, and collecting the initial account view from what the server pushes in
// its first seconds. Blocking, on the caller's thread; no state of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "dxtrade/messages.h"
#include "dxtrade/ws_client.h"
#include "error.h"
#include "state.h"

namespace larkspan_core::dxtrade {

// The fixed waits of the snapshot; tests shorten them.
struct SnapshotTimings {
  std::chrono::milliseconds read_timeout{15000};   // the socket's, left in force
  std::chrono::milliseconds main_deadline{12000};  // no read waits past this
  std::chrono::milliseconds tail{3000};            // after the first account list
  WsOptions socket{};
};

// "{ws base}/client/connector?X-Atmosphere-tracking-id=0&...": the base URL
// with https:// made wss:// and http:// made ws://.
std::string push_url(std::string_view base_url);
// The base URL's authority: after the first "://" up to the next "/".
std::string push_host(std::string_view base_url);

struct Handshake {
  AppState state;  // status "Connected", connected
  std::unique_ptr<WsClient> socket;  // open (or closed, if the server closed it), 15 s read time-out
  std::string tracking_id;           // empty when none came
};

// Opens the channel with the session's cookie text and folds everything
// pushed until the deadlines into a fresh AppState. Fails only when the
// channel cannot be opened (WebSocketError).
Result<Handshake> handshake(std::string_view base_url, std::string_view cookie_header,
                            const SnapshotTimings& timings = {});

// How long a read may wait: its time-out, cut to what is left until the
// deadline (at least 1 ms, so that what is already there is still read).
std::chrono::milliseconds read_wait(std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds read_timeout);

// Turns the message into broker events and applies each, in order.
void apply_message(AppState& state, DxTradeMessage message);

}  // namespace larkspan_core::dxtrade
