// The TWS API client's error value: a category that callers branch on, the
// error code TWS gave (API errors only) and our own text. A plain value, safe to
// copy between threads. Callers never need to look inside the text.
#pragma once

#include <expected>
#include <string>

namespace larkspan_core::ibkr::tws {

enum class TwsErrorCode {
  InvalidAddress,     // the address is not host:port, or the host does not resolve
  ConnectionRefused,  // nothing listens at the address
  ConnectTimedOut,    // connecting or the start-up exchange took longer than allowed
  ClosedByPeer,       // TWS closed the socket (during start-up: it rejected us)
  ConnectionReset,    // TWS reset the socket
  NetworkError,       // any other socket failure
  HandshakeFailed,    // TWS answered the handshake with something we cannot use
  TimedOut,           // no reply to a request within the request time-out
  ApiError,           // TWS answered a request with an error message
  ProtocolError,      // a message from TWS that cannot be decoded
  Unsupported,        // the server version is too old for the request
  InvalidArgument,    // a value we refuse to send
  Closed,             // the client was released or closed on our side
};

class TwsError {
 public:
  TwsError(TwsErrorCode code, std::string message, int api_code = 0)
      : code_(code), api_code_(api_code), message_(std::move(message)) {}

  // An error message TWS sent about a request: "TWS error {code}: {text}".
  static TwsError api(int api_code, std::string_view tws_text);

  TwsErrorCode code() const { return code_; }
  // TWS's own error code for ApiError (e.g. 200 "no security definition"); else 0.
  int api_code() const { return api_code_; }
  const std::string& text() const { return message_; }

  // True for the categories that mean the connection itself is gone.
  bool is_connection_lost() const;

  bool operator==(const TwsError&) const = default;

 private:
  TwsErrorCode code_;
  int api_code_;
  std::string message_;
};

template <class T>
using TwsResult = std::expected<T, TwsError>;

inline std::unexpected<TwsError> tws_fail(TwsErrorCode code, std::string message) {
  return std::unexpected<TwsError>(TwsError(code, std::move(message)));
}
inline std::unexpected<TwsError> tws_fail(TwsError e) { return std::unexpected<TwsError>(std::move(e)); }

}  // namespace larkspan_core::ibkr::tws
