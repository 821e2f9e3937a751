/*
 * Carries the client's TCP traffic, from an address text to bytes sent and received. parse_address
 * splits the text, resolve turns it into an address list, and connect_tcp makes a connected socket
 * from that list; send_all and read_some then work on its descriptor. Connecting and reading wait
 * through poll against an absolute deadline, while sending relies on the time-out that
 * set_send_timeout puts on the socket. Failed socket calls pass through socket_error, so callers
 * see categories instead of errno values.
 */
#include "ibkr/tws/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "strfmt.h"

namespace larkspan_core::ibkr::tws {

namespace {

// Gives poll a wait that is never negative, since a negative one would block for ever. Long waits
// are capped at 1,000,000 ms to fit an int, and wait_for simply polls again.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline: true when ready, false on time-out.
TwsResult<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) {
      // A zero from poll need not mean the deadline has passed, because remaining_ms caps long
      // waits and drops fractions of a millisecond. Only the clock decides.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // A signal interrupted the wait; the next round works out the time left afresh, so signals do
    // not extend the deadline.
    if (errno == EINTR) continue;
    return std::unexpected(socket_error(errno, "waiting on the socket"));
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far, which would otherwise leak. The self-assignment test
    // above keeps this from closing the one being moved.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

TwsError socket_error(int err, std::string_view doing) {
  switch (err) {
    case ECONNREFUSED:
      return TwsError(TwsErrorCode::ConnectionRefused, "connection refused");
    case ECONNRESET:
      return TwsError(TwsErrorCode::ConnectionReset, "TWS reset the connection");
    case EPIPE:
      return TwsError(TwsErrorCode::ClosedByPeer, "TWS closed the connection");
    // A blocking send that runs into SO_SNDTIMEO fails with EAGAIN, so it counts as a time-out.
    case EAGAIN:
    case ETIMEDOUT:
      return TwsError(TwsErrorCode::TimedOut, strfmt("timed out {}", doing));
    default:
      return TwsError(TwsErrorCode::NetworkError, strfmt("{} failed: {}", doing, std::strerror(err)));
  }
}

TwsResult<HostPort> parse_address(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return tws_fail(TwsErrorCode::InvalidAddress, strfmt("invalid address '{}': {}", address, why));
  };
  // The last colon separates the port, so "[::1]:80" gives the host "[::1]", stored as "::1", and
  // the port "80". A bare "::1:80" leaves "::1" as host and is refused.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("expected host:port");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return bad("an IPv6 host must be in brackets");
  if (host.empty()) return bad("no host");
  unsigned value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end pointer test refuses trailing characters such as "80x", and the error code catches
  // numbers too large for unsigned.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value == 0 ||
      value > 65535)
    return bad("the port must be a number from 1 to 65535");
  return HostPort{std::string(host), std::string(port)};
}

TwsResult<AddressList> resolve(const HostPort& where, std::chrono::milliseconds timeout,
                               const Resolver& resolver) {
  // Shared with the lookup's thread, which may outlive the wait.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;        // guarded by mu
    int rc = 0;               // guarded by mu
    addrinfo* found = nullptr;  // guarded by mu; freed here unless taken
    // Runs when the last holder lets go. After a time-out that is normally the lookup's thread,
    // which thereby frees a late answer.
    ~Lookup() {
      if (found) ::freeaddrinfo(found);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  // The std::thread constructor throws when no thread can be started; that becomes an ordinary
  // error.
  try {
    std::thread([lookup, host = where.host, port = where.port, resolver] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      // Runs without holding mu, because the waiter must take mu again before it can return from a
      // time-out.
      const int rc = resolver ? resolver(host, port, hints, &found)
                              : ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->found = found;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return tws_fail(TwsErrorCode::NetworkError, strfmt("cannot look '{}' up: {}", where.host, e.what()));
  }
  // Declared after lookup, so it unlocks before this function's reference to the mutex goes away.
  std::unique_lock lock(lookup->mu);
  // The predicate covers an answer that arrived before the wait began, as well as spurious
  // wake-ups.
  if (!lookup->cv.wait_for(lock, timeout, [&] { return lookup->done; }))
    return tws_fail(TwsErrorCode::NetworkError,
                    strfmt("the lookup of host name '{}' took longer than {} ms", where.host, timeout.count()));
  if (lookup->rc != 0)
    return tws_fail(TwsErrorCode::InvalidAddress,
                    strfmt("cannot resolve '{}': {}", where.host, ::gai_strerror(lookup->rc)));
  if (!lookup->found)
    return tws_fail(TwsErrorCode::InvalidAddress, "the host has no address");
  // Clearing found hands the list over, so ~Lookup does not free it a second time.
  return AddressList(std::exchange(lookup->found, nullptr), ::freeaddrinfo);
}

TwsResult<Socket> connect_tcp(const AddressList& list, Clock::time_point deadline) {
  // Keeps the latest failure, which is what the caller sees if no address accepts.
  std::optional<TwsError> last;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the deadline can be applied by poll. Each
    // continue below closes this socket through its destructor.
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (s.fd() < 0) {
      last = socket_error(errno, "creating a socket");
      continue;
    }
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = socket_error(errno, "connecting");
        continue;
      }
      auto ready = wait_for(s.fd(), POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      // The deadline covers the whole list, so running out of time ends the search instead of
      // moving to the next address.
      if (!*ready) return tws_fail(TwsErrorCode::ConnectTimedOut, "timed out connecting");
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = socket_error(err, "connecting");
        continue;
      }
    }
    // Back to blocking, which send_all needs: SO_SNDTIMEO has no effect on a non-blocking socket.
    int flags = ::fcntl(s.fd(), F_GETFL);
    ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
  // The fallback text applies only to an empty list, as every failed attempt sets last.
  return std::unexpected(last.value_or(TwsError(TwsErrorCode::InvalidAddress, "the host has no address")));
}

void set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder goes in as microseconds: 2500 ms becomes 2 s and 500,000 us. A timeout of 0
  // means no limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

TwsResult<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which would by
    // default end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(socket_error(errno, "sending to TWS"));
    }
    // send may take only part: after 4 of 10 bytes, the loop goes on with the other 6. If a later
    // round fails, the caller is not told how many went out.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends to what buffer already holds, at most 16384 bytes per call, so a message may need
// several calls.
TwsResult<void> read_some(int fd, std::string& buffer, Clock::time_point deadline) {
  auto ready = wait_for(fd, POLLIN, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return tws_fail(TwsErrorCode::TimedOut, "timed out waiting for TWS");
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) return tws_fail(TwsErrorCode::ClosedByPeer, "TWS closed the connection");
    if (errno == EINTR) continue;
    return std::unexpected(socket_error(errno, "reading from TWS"));
  }
}

}  // namespace larkspan_core::ibkr::tws
