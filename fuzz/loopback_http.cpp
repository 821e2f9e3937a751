/*
 * One detached thread takes connections in turn. For each it reads a whole request, records it and
 * takes the next reply under a single lock, then sends that reply and closes. Other threads share
 * the script and the record with it through `mu_`. A request is recorded before its reply goes
 * out, so a client that has its answer finds the request in `seen` until the next `script`.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace larkspan_fuzz {

LoopbackHttp& LoopbackHttp::instance() {
  static LoopbackHttp* server = new LoopbackHttp();  // never destroyed: its thread outlives main
  return *server;
}

LoopbackHttp::LoopbackHttp() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so bind picks a free one and getsockname writes it back for
  // `port_`.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port_ = ntohs(addr.sin_port);
  // Started last, because `serve` reads `listener_` without the lock and needs it listening.
  std::thread([this] { serve(); }).detach();
}

void LoopbackHttp::script(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mu_);
  replies_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
  seen_.clear();
}

std::vector<SeenRequest> LoopbackHttp::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void LoopbackHttp::serve() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Long enough for a client on a loaded machine; a TLS hello is let go at once (answer).
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    answer(fd);
    ::close(fd);
  }
}

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a client that hung
    // up into an error instead of a SIGPIPE that ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The search starts after the first line break, which skips the request line. The first match
// wins, whatever its case; a missing header gives an empty string.
std::string header_value(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return {};
}

}  // namespace

void LoopbackHttp::answer(int fd) {
  std::string in;
  char buf[4096];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
    if (in.front() == '\x16') return;  // a TLS handshake record (a redirect to https): no HTTP to answer
  }
  const std::string head = in.substr(0, end);
  const std::size_t want = std::strtoul(header_value(head, "Content-Length").c_str(), nullptr, 10);
  // With `end` at 50 and a Content-Length of 10 this waits for 64 bytes; without the header `want`
  // is 0. The body is read though not kept, since closing with unread input can reset the
  // connection and lose the reply.
  while (in.size() < end + 4 + want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }

  SeenRequest request;
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  request.method = std::string(line.substr(0, line.find(' ')));
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  const std::size_t target = line.find(' ') + 1;
  request.target = std::string(line.substr(target, line.rfind(' ') - target));
  request.host = header_value(head, "Host");
  ScriptedReply reply;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(request));
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // The length is always written here, so a scripted Content-Length would go out as a second one.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += reply.body;
  write_all(fd, out);
}

}  // namespace larkspan_fuzz
