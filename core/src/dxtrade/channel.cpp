/*
 * Opens the push channel and turns what arrives on it into account state. The handshake reads in
 * two phases, a main one until the first account list or its deadline, then a short tail for what
 * follows that list. Each text frame is parsed into messages, each message into broker events, and
 * these are applied to one AppState in the order they came. The state, the socket and the tracking
 * id are then handed over together.
 */
#include "dxtrade/channel.h"

#include <algorithm>
#include <variant>

#include "dxtrade/frame.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = WsClient::Kind;

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

enum class Phase { Main, Tail };

// Applies one text frame. True when it carried an account list.
bool take_frame(Handshake& h, std::string_view text, Phase phase) {
  AtmosphereFrame frame = parse_atmosphere_frame(text);
  // The main phase keeps the latest id; the tail only fills a missing one.
  if (frame.tracking_id && (phase == Phase::Main || h.tracking_id.empty())) h.tracking_id = *frame.tracking_id;
  bool accounts = false;
  for (auto& message : frame.messages) {
    // The message's kind is looked at before the next line moves the message away.
    accounts = accounts || std::holds_alternative<DxTradeMessage::Accounts>(message.value);
    apply_message(h.state, std::move(message));
  }
  return accounts;
}

}  // namespace

std::string push_url(std::string_view base_url) {
  std::string ws_base = replace_all(replace_all(std::string(base_url), "https://", "wss://"), "http://", "ws://");
  return strfmt(
      "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
      "&guest-mode=false",
      ws_base, "0");
}

std::string push_host(std::string_view base_url) {
  std::string_view rest = base_url;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
  // Without a slash, find returns npos and the whole rest is taken; a port stays part of the
  // result.
  return std::string(rest.substr(0, rest.find('/')));
}

// With a time-out of 15000 ms, 20000 ms left gives 15000, 2300 ms left gives 2300, and a deadline
// already past gives 1. Rounding up keeps a fraction of a millisecond from becoming zero, and the
// max keeps the upper bound from falling below the lower one, which std::clamp does not allow.
std::chrono::milliseconds read_wait(Clock::time_point deadline, std::chrono::milliseconds read_timeout) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), std::max(read_timeout, std::chrono::milliseconds(1)));
}

void apply_message(AppState& state, DxTradeMessage message) {
  for (auto& event : std::move(message).into_broker_events()) state.apply(std::move(event));
}

Result<Handshake> handshake(std::string_view base_url, std::string_view cookie_header,
                            const SnapshotTimings& timings) {
  HeaderList headers = {{"Cookie", std::string(cookie_header)}, {"Origin", std::string(base_url)}};
  auto socket = WsClient::connect(push_url(base_url), push_host(base_url), headers, timings.socket);
  if (!socket) return fail(std::move(socket.error()));

  Handshake h{AppState{}, std::move(*socket), {}};
  h.socket->set_read_timeout(timings.read_timeout);
  // Each phase ends at its deadline: a read waits no longer, and a message
  // that comes later stays on the socket for the next reader.
  bool ended = false;
  bool tail = false;
  // Ends on the first frame with an account list, on a closed or failed socket, or at the
  // deadline.
  for (auto deadline = Clock::now() + timings.main_deadline; !ended && !tail && Clock::now() < deadline;) {
    auto m = h.socket->read(read_wait(deadline, timings.read_timeout));
    switch (m.kind) {
      case Kind::Text: tail = take_frame(h, m.data, Phase::Main); break;
      case Kind::Close:
      case Kind::Failed: ended = true; break;
      default: break;  // binary, ping, pong, time-out
    }
  }
  // Skipped when the main phase ended without an account list.
  if (tail) {
    for (auto deadline = Clock::now() + timings.tail; !ended && Clock::now() < deadline;) {
      auto m = h.socket->read(read_wait(deadline, timings.read_timeout));
      switch (m.kind) {
        // The result is ignored: a further account list does not extend the tail, whose deadline
        // was fixed when it began.
        case Kind::Text: take_frame(h, m.data, Phase::Tail); break;
        case Kind::Close:
        case Kind::Failed: ended = true; break;
        default: break;
      }
    }
  }
  // Set after the last message, so these two values stand whatever the applied events left there.
  h.state.status = "Connected";
  h.state.connected = true;
  return h;
}

}  // namespace larkspan_core::dxtrade
