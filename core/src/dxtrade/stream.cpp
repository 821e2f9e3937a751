#include "dxtrade/stream.h"

#include "dxtrade/frame.h"

namespace larkspan_core::dxtrade {

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<WsClient> socket, std::chrono::milliseconds heartbeat)
    : socket_(std::move(socket)), heartbeat_(heartbeat) {}

DxTradeStreamer::~DxTradeStreamer() {
  if (socket_) socket_->close();
}

Result<AdapterThread> DxTradeStreamer::launch(EventSender events) {
  socket_->set_read_timeout(heartbeat_);
  // The thread owns the socket and its sending end from here on.
  return spawn_adapter_thread([socket = std::move(socket_), events = std::move(events)]() mutable {
    run_stream(*socket, events);
  });
}

void run_stream(WsClient& socket, EventSender& events) {
  using Kind = WsClient::Kind;
  for (;;) {
    auto m = socket.read();
    switch (m.kind) {
      case Kind::Text:
        for (auto& message : parse_atmosphere_frame(m.data).messages) {
          for (auto& event : std::move(message).into_broker_events()) {
            if (!events.send(std::move(event))) {
              socket.close();
              return;
            }
          }
        }
        break;
      case Kind::TimedOut:
        if (!events.send(BrokerEvent{event::Heartbeat{}})) {
          socket.close();
          return;
        }
        break;
      case Kind::Close:
      case Kind::Failed:
        socket.close();
        return;
      case Kind::Binary:
      case Kind::Ping:
      case Kind::Pong:
        break;
    }
  }
}

}  // namespace larkspan_core::dxtrade
