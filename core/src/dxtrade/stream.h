// The DXtrade BrokerStreamer: holds the push-channel socket until the back
// end starts it; the stream thread then owns the socket and a sending end of
// the event queue, turns every pushed message into events in arrival order
// and sends a Heartbeat per period of silence. Nothing joins the thread: it
// ends when the channel ends (a server close, a failed read, a ping left
// unanswered), then with a "[ws] " line and ConnectionLost as its last event,
// or, silently, when it finds the receiver gone (at the latest one heartbeat
// period later).
#pragma once

#include <chrono>
#include <memory>

#include "broker.h"
#include "dxtrade/ws_client.h"

namespace larkspan_core::dxtrade {

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{5000};

// Silence is not health: a channel that has carried nothing for `after` is
// pinged, and one whose server then sends nothing for `timeout` is lost. Both
// are looked at once per heartbeat period, so a dead path is found within
// after + timeout + one period of its last traffic.
struct ProbeTimings {
  std::chrono::milliseconds after{10000};
  std::chrono::milliseconds timeout{10000};
};
// Rounding up to whole periods costs at most one period at each step.
static_assert(ProbeTimings{}.after + ProbeTimings{}.timeout + 2 * kHeartbeatPeriod <= std::chrono::seconds(30),
              "a dead push channel must be found within 30 s");
class DxTradeStreamer final : public BrokerStreamer {
 public:
  // `heartbeat` is the silence after which a Heartbeat goes out.
  explicit DxTradeStreamer(std::unique_ptr<WsClient> socket, std::chrono::milliseconds heartbeat = kHeartbeatPeriod,
                           ProbeTimings probe = {});
  // A streamer never started closes its socket.
  ~DxTradeStreamer() override;

 protected:
  Result<AdapterThread> launch(EventSender events) override;

 private:
  std::unique_ptr<WsClient> socket_;
  std::chrono::milliseconds heartbeat_;
  ProbeTimings probe_;
};

// The stream thread's loop, on the calling thread: returns once the channel
// has ended (it is then closed).
void run_stream(WsClient& socket, EventSender& events, ProbeTimings probe = {});

}  // namespace larkspan_core::dxtrade
