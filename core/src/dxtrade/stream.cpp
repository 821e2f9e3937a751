#include "dxtrade/stream.h"

#include "dxtrade/diag.h"
#include "dxtrade/frame.h"
#include "dxtrade/list_cache.h"
#include "stage_stamp.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

using Kind = WsClient::Kind;
using Clock = std::chrono::steady_clock;

std::string ping_wait_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return strfmt("{} s", d.count() / 1000);
  return strfmt("{} ms", d.count());
}

// Why a channel ended that we did not close, for the "[ws] " line and ConnectionLost.
std::string lost_reason(const WsClient::Message& m) {
  if (m.kind != Kind::Close) return "the push channel failed: " + m.data;
  if (m.code == 0) return "the server closed the push channel";
  if (m.data.empty()) return strfmt("the server closed the push channel (code {})", m.code);
  return strfmt("the server closed the push channel (code {}: {})", m.code, m.data);
}

}  // namespace

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<WsClient> socket, std::chrono::milliseconds heartbeat,
                                 ProbeTimings probe)
    : socket_(std::move(socket)), heartbeat_(heartbeat), probe_(probe) {}

DxTradeStreamer::~DxTradeStreamer() {
  if (socket_) socket_->close();
}

Result<AdapterThread> DxTradeStreamer::launch(EventSender events) {
  socket_->set_read_timeout(heartbeat_);
  // The thread owns the socket and its sending end from here on.
  return spawn_adapter_thread([socket = std::move(socket_), events = std::move(events), probe = probe_]() mutable {
    run_stream(*socket, events, probe);
  });
}

void run_stream(WsClient& socket, EventSender& events, ProbeTimings probe) {
  // The channel ended on its own: say why, as the last event. (A receiver that is gone
  // hears nothing either way.)
  auto lost = [&](std::string reason) {
    diag_line("[ws] Push channel lost: " + reason);
    (void)events.send(BrokerEvent{event::ConnectionLost{std::move(reason)}});
    socket.close();
  };
  if (!socket.is_open()) return lost("the push channel was closed during connect");
  // A server may push the whole order list after every order: what it pushed
  // last, so that only what changed in it is read again.
  PushedListCache lists;
  // A path that died without FIN or RST reads as silence: what the server
  // last sent, and when our ping went out (none in flight: the epoch).
  auto heard = Clock::now();
  Clock::time_point pinged{};
  for (;;) {
    auto m = socket.read();
    if (m.kind != Kind::TimedOut) {
      heard = Clock::now();
      pinged = {};
    }
    switch (m.kind) {
      case Kind::Text:
        stamp_stage("ws-read");
        for (auto& message : parse_atmosphere_frame(m.data, lists).messages) {
          for (auto& event : std::move(message).into_broker_events()) {
            stamp_stage("queue-send");
            if (!events.send(std::move(event))) {
              socket.close();
              return;
            }
          }
        }
        break;
      case Kind::TimedOut: {
        if (!events.send(BrokerEvent{event::Heartbeat{}})) {
          socket.close();
          return;
        }
        const auto now = Clock::now();
        if (pinged != Clock::time_point{} && now - pinged >= probe.timeout) {
          return lost(strfmt("the server did not answer a ping within {}", ping_wait_text(probe.timeout)));
        }
        if (pinged == Clock::time_point{} && now - heard >= probe.after) {
          if (auto sent = socket.ping(); !sent) return lost("the push channel failed: " + sent.error().message());
          pinged = now;
        }
        break;
      }
      case Kind::Close:
      case Kind::Failed:
        return lost(lost_reason(m));
      case Kind::Binary:
      case Kind::Ping:
      case Kind::Pong:
        break;
    }
    // Traffic that makes no event (pings, frames of nothing) would otherwise keep the
    // thread reading for a receiver that is long gone.
    if (!events.receiver_alive()) {
      socket.close();
      return;
    }
  }
}

}  // namespace larkspan_core::dxtrade
