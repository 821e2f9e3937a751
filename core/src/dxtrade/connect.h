// Connecting to a DXtrade server the way its web page does: login, the push
// channel's initial snapshot, the switch to the configured account (with a
// new channel when the account changed), the live-account guard and the
// default stock route. The guard and the session's account go by the account
// the server reports as current once the switch is through, whatever the
// switch was asked for. Blocking for several seconds on the caller's thread;
// it prints "[connect] " lines on standard error.
#pragma once

#include <chrono>

#include "broker.h"
#include "config.h"
#include "dxtrade/channel.h"
#include "error.h"
#include "key_store.h"

namespace larkspan_core::dxtrade {

// The fixed waits of connect (about 7 s in all); tests shorten them.
struct ConnectTimings {
  SnapshotTimings snapshot{};
  std::chrono::milliseconds switch_pause{2000};      // after the account switch request
  std::chrono::milliseconds drain_read_timeout{500};
  std::chrono::milliseconds drain_window{2000};      // reading what the switch pushed
  std::chrono::milliseconds settings_pause{500};     // after the route settings message
  std::chrono::milliseconds heartbeat{5000};         // the stream thread's silence period
  std::chrono::milliseconds http_connect_timeout{30000};
  std::chrono::milliseconds http_stall_timeout{30000};  // a request's server silent this long: failed
  std::chrono::milliseconds http_request_timeout{30000};  // a request not whole by then: failed
};

// With the credentials of the kernel key store.
Result<BrokerSession> connect(const Config& config);
// With the credentials of `credentials` (service "larkspan" entries).
Result<BrokerSession> connect(const Config& config, KeyStore& credentials, const ConnectTimings& timings = {});

}  // namespace larkspan_core::dxtrade
