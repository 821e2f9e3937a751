// A blocking WebSocket client over TCP or TLS. A read that times out leaves
// the stream usable and a half-received message pending, so the next read
// completes it whole; pings are answered while any call is in progress.
// Upgrade redirects are followed only while they keep scheme, host and port
// (ws -> wss on the same host is allowed). Used by one thread at a time; it
// cannot be copied or moved: hand it over in a unique_ptr. (Boost.Beast stays
// inside ws_client.cpp.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dxtrade/http.h"
#include "error.h"

namespace larkspan_core::dxtrade {

struct WsOptions {
  std::chrono::milliseconds connect_timeout{30000};  // for each step: resolve, connect, TLS, upgrade
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds close_timeout{1000};
  int max_redirects = 3;
  std::size_t max_message_bytes = 8 * 1024 * 1024;
};

class WsClient {
 public:
  enum class Kind {
    Text,
    Binary,
    Ping,
    Pong,
    Close,     // the peer closed the channel (data: its reason)
    TimedOut,  // nothing whole arrived within the read time-out
    Failed,    // the channel is unusable (data: why)
  };
  struct Message {
    Kind kind;
    std::string data;
    std::uint16_t code = 0;  // Close: the peer's status code; 0 when it gave none
  };

  // Opens `url` (ws:// or wss://): `host` is sent as the Host header and
  // `headers` after the upgrade request's own. A URL that cannot be read or
  // a header value holding a control character fails with "Failed to build
  // WS request: {}"; other failures carry the client's description
  // ("IO error: ...", "TLS error: ...", "HTTP error: 403 Forbidden", ...).
  static Result<std::unique_ptr<WsClient>> connect(std::string_view url, std::string_view host,
                                                   const HeaderList& headers, const WsOptions& options = {});

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void set_read_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds read_timeout() const;

  // Waits at most the read time-out for the next message. Once the channel has begun to
  // close (the peer's close answered, or the connection failed on a bad or over-limit
  // frame), the read waits at most one more read time-out for the peer to end the
  // connection and then answers Close or Failed: a peer that ignores our close cannot
  // keep the channel looking alive.
  Message read();
  // The same, waiting at most `wait` this once (the read time-out stays): a
  // message that comes later is kept for the next read.
  Message read(std::chrono::milliseconds wait);
  // Sends one text frame. Fails with a WebSocketError when the channel is
  // closed or the write fails or times out.
  Result<void> write_text(std::string_view text);
  // Sends a ping and returns without waiting for it to go out; its pong comes
  // back from a later read. Fails when the channel is closed, or while a write
  // is still in flight.
  Result<void> ping();
  // A close frame without status code, then the TCP connection; failures are
  // ignored. Later reads fail.
  void close();
  bool is_open() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspan_core::dxtrade
