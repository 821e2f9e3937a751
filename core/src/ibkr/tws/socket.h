// The TCP side of the client: parsing "host:port", connecting with a deadline,
// writing whole buffers and reading with a deadline. Each maps the operating
// system's failures onto the client's error categories. Thread-safe (no state).
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ibkr/tws/tws_error.h"

namespace larkspan_core::ibkr::tws {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;  // without brackets for IPv6
  std::string port;
};

// "host:port", "[v6]:port"; the port is 1 to 65535.
TwsResult<HostPort> parse_address(std::string_view address);

// An owned socket descriptor, closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Looks `host` up for `port` as getaddrinfo does (and answers as it does);
// the stand-in a test gives for the system's lookup.
using Resolver = std::function<int(const std::string& host, const std::string& port, const addrinfo& hints,
                                   addrinfo** found)>;
using AddressList = std::shared_ptr<const addrinfo>;

// The addresses of `where`, looked up with `resolver` (none: the system's) on
// a thread of its own, so that a lookup that hangs ends after `timeout`; the
// thread then finishes unheld and frees what it found.
TwsResult<AddressList> resolve(const HostPort& where, std::chrono::milliseconds timeout,
                               const Resolver& resolver = {});

// Tries each address in turn, until one accepts or the deadline passes. The
// socket is left blocking, with TCP_NODELAY.
TwsResult<Socket> connect_tcp(const AddressList& addresses, Clock::time_point deadline);

// A write that cannot make progress for `timeout` fails (a TWS that stopped
// reading must not block senders for ever).
void set_send_timeout(int fd, std::chrono::milliseconds timeout);

// Writes all of `bytes`.
TwsResult<void> send_all(int fd, std::string_view bytes);

// Waits until the socket is readable or the deadline passes, then reads what is
// there into `buffer`. 0 bytes read is the peer's close, reported as an error.
TwsResult<void> read_some(int fd, std::string& buffer, Clock::time_point deadline);

// The category and text of a failed socket call for errno `err`.
TwsError socket_error(int err, std::string_view doing);

}  // namespace larkspan_core::ibkr::tws
