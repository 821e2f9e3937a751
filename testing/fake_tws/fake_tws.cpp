/*
 * Runs a scripted TCP peer on one server thread, which takes a connection, reads the hello, sends
 * the hello reply, answers the first framed message with the welcome, and then picks answers by
 * the first field of later messages. Scripts run on that thread, pushed ones too: push() queues a
 * script and signals an eventfd, and read_exact() runs the queue while it waits for client bytes.
 * State shared with the test's thread sits behind mu_, and cv_ announces connections, arrivals,
 * closes and finished pushes. Replies are copied or built before they run, so mu_ is free while
 * bytes go out.
 */
#include "fake_tws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace larkspan_testing {

namespace {

// The fake's own framing: 4-byte big-endian length, each field NUL-ended.
std::string frame(const Fields& fields) {
  // The length counts the payload with its NULs but not itself: {"49", "1"} makes 5 payload bytes,
  // sent after 00 00 00 05.
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  std::string out;
  auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + payload;
}

// send() may take part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL turns a write
// to a closed peer into an error, where SIGPIPE would by default end the test process.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Fields fields_of(const std::string& payload) {
  Fields out;
  std::string cur;
  for (char c : payload) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Only a non-empty tail is marked: "a\0\0" gives {"a", ""}, while "a\0b" gives {"a",
  // "b<unterminated>"}.
  if (!cur.empty()) out.push_back(cur + "<unterminated>");
  return out;
}

FakeTws::FakeTws(int server_version) : server_version_(server_version) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() reads back after the bind.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0)
    throw std::runtime_error(std::string("fake TWS cannot listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  push_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  hello_reply_ = {Fields{std::to_string(server_version), "20250101 12:00:00 EST"}};
  welcome_ = {err_msg(server_version, -1, 2104, "Market data farm connection is OK:usfarm"),
              Fields{"15", "1", "DU111,DU222,"}, Fields{"9", "1", "1"}};
  // A live TWS tells the time whenever it is asked (CURRENT_TIME: version, epoch seconds).
  script_["49"] = [](const Fields&) { return Script{Fields{"49", "1", "1735732800"}}; };
  // Started last, because serve() at once uses the descriptors and scripts set above.
  thread_ = std::thread([this] { serve(); });
}

FakeTws::~FakeTws() {
  // Nothing reads wake_fd_, so this one write keeps it readable and ends whichever poll comes
  // next, in read_exact() or serve(). The join must come before the closes, since the thread still
  // polls these descriptors; it also waits out a script that is running.
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(push_fd_);
  ::close(listen_fd_);
}

std::string FakeTws::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeTws::set_hello_reply(Script s) {
  std::lock_guard lock(mu_);
  hello_reply_ = std::move(s);
}

void FakeTws::set_welcome(Script s) {
  std::lock_guard lock(mu_);
  welcome_ = std::move(s);
}

void FakeTws::on(const std::string& msg_id, Responder r) {
  std::lock_guard lock(mu_);
  script_[msg_id] = std::move(r);
}

void FakeTws::on(const std::string& msg_id, Script fixed) {
  on(msg_id, Responder([fixed](const Fields&) { return fixed; }));
}

void FakeTws::push(Script s) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(2), [&] { return conn_fd_ >= 0; });
  pushes_.push_back(std::move(s));
  // The ticket is this push's place among all pushes: the third waits until pushes_done_ reaches
  // 3, or 5 s pass.
  std::uint64_t ticket = ++pushes_queued_;
  std::uint64_t one = 1;
  (void)!::write(push_fd_, &one, sizeof one);
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return pushes_done_ >= ticket; });
}

bool FakeTws::run_pushes(int fd) {
  // Reading resets the eventfd's counter, and must come before the queue is emptied: a push that
  // arrives later is then either found by the loop or leaves the descriptor readable for the next
  // poll.
  std::uint64_t count = 0;
  (void)!::read(push_fd_, &count, sizeof count);
  for (;;) {
    Script s;
    {
      std::lock_guard lock(mu_);
      if (pushes_.empty()) return true;
      s = std::move(pushes_.front());
      pushes_.erase(pushes_.begin());
    }
    // Runs without mu_, which a Reset step locks itself.
    bool alive = run(fd, s);
    {
      std::lock_guard lock(mu_);
      ++pushes_done_;
      // Scripts left for a dead connection are dropped but counted as done, so that their callers
      // wake: with two left, pushes_done_ rises by 3 in all.
      if (!alive) {
        pushes_done_ += pushes_.size();
        pushes_.clear();
      }
    }
    cv_.notify_all();
    if (!alive) return false;
  }
}

std::string FakeTws::hello() const {
  std::lock_guard lock(mu_);
  return hello_;
}

std::vector<Fields> FakeTws::requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<Fields> FakeTws::requests(const std::string& msg_id) const {
  std::lock_guard lock(mu_);
  std::vector<Fields> out;
  for (const auto& f : received_)
    if (!f.empty() && f[0] == msg_id) out.push_back(f);
  return out;
}

std::vector<std::chrono::steady_clock::time_point> FakeTws::arrivals(const std::string& msg_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::steady_clock::time_point> out;
  for (std::size_t i = 0; i < received_.size(); ++i)
    if (!received_[i].empty() && received_[i][0] == msg_id) out.push_back(arrived_[i]);
  return out;
}

bool FakeTws::wait_for(const std::string& msg_id, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Counts from the start of the records, over all connections, so waiting for a second request
    // takes a count of 2.
    std::size_t n = 0;
    for (const auto& f : received_)
      if (!f.empty() && f[0] == msg_id) ++n;
    return n >= count;
  });
}

bool FakeTws::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_by_client_; });
}

bool FakeTws::read_exact(int fd, std::string& out, std::size_t n) {
  out.clear();
  while (out.size() < n) {
    pollfd p[3] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {push_fd_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked first, so a stop wins over queued pushes and client data.
    if (p[1].revents) return false;
    if (p[2].revents) {
      if (!run_pushes(fd)) return false;
      // Client bytes stay in the socket meanwhile; polling again finds them.
      continue;
    }
    char buf[4096];
    // Asks for no more than is still missing, so the start of the next message stays in the socket
    // for the next call.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) {
        std::lock_guard lock(mu_);
        closed_by_client_ = true;
        cv_.notify_all();
      }
      return false;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

bool FakeTws::run(int fd, const Script& s) {
  for (const auto& step : s) {
    if (auto* f = std::get_if<Fields>(&step)) {
      if (!write_all(fd, frame(*f))) return false;
    } else if (auto* r = std::get_if<Raw>(&step)) {
      if (!write_all(fd, r->bytes)) return false;
    } else if (auto* d = std::get_if<Delay>(&step)) {
      std::this_thread::sleep_for(d->time);
    } else if (std::holds_alternative<Drop>(step)) {
      ::shutdown(fd, SHUT_RDWR);
      // conn_fd_ is left alone here, so serve() still closes the descriptor.
      return false;
    } else if (std::holds_alternative<Reset>(step)) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::shutdown(fd, SHUT_RD);
      {
        // Clearing conn_fd_ before the close tells serve() that the descriptor is gone; a second
        // close could hit a new one with the same number.
        std::lock_guard lock(mu_);
        conn_fd_ = -1;
      }
      ::close(fd);  // with a zero linger: the peer gets a reset
      return false;
    }
  }
  return true;
}

void FakeTws::session(int fd) {
  // Hello: "API\0", then a framed version range.
  std::string prefix, len, text;
  if (!read_exact(fd, prefix, 4) || !read_exact(fd, len, 4)) return;
  // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended.
  std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(len[0])} << 24) |
                    (std::uint32_t{static_cast<unsigned char>(len[1])} << 16) |
                    (std::uint32_t{static_cast<unsigned char>(len[2])} << 8) |
                    static_cast<unsigned char>(len[3]);
  if (n > 64 || !read_exact(fd, text, n)) return;
  Script hello_reply, welcome;
  {
    // Both replies are taken here, so a welcome set later holds for the next connection.
    std::lock_guard lock(mu_);
    hello_ = prefix + len + text;
    hello_reply = hello_reply_;
    welcome = welcome_;
  }
  if (!run(fd, hello_reply)) return;
  bool started = false;
  for (;;) {
    std::string head, payload;
    if (!read_exact(fd, head, 4)) return;
    std::uint32_t size = (std::uint32_t{static_cast<unsigned char>(head[0])} << 24) |
                         (std::uint32_t{static_cast<unsigned char>(head[1])} << 16) |
                         (std::uint32_t{static_cast<unsigned char>(head[2])} << 8) |
                         static_cast<unsigned char>(head[3]);
    // A length above 16,777,216 ends the session before any of its payload is read.
    if (size > (1u << 24) || !read_exact(fd, payload, size)) return;
    Fields req = fields_of(payload);
    Responder responder;
    {
      std::lock_guard lock(mu_);
      // Both lists grow under one lock, which keeps arrived_[i] the time of received_[i].
      received_.push_back(req);
      arrived_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
      // The first message is recorded but not looked up in script_; the welcome answers it.
      if (started && !req.empty()) {
        auto it = script_.find(req[0]);
        // Copied, because on() may replace the entry once the lock is released.
        if (it != script_.end()) responder = it->second;
      }
    }
    if (!started) {
      started = true;
      if (!run(fd, welcome)) return;
      continue;
    }
    if (responder && !run(fd, responder(req))) return;
  }
}

void FakeTws::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each reply goes out at once
    {
      std::lock_guard lock(mu_);
      conn_fd_ = fd;
      closed_by_client_ = false;
      cv_.notify_all();
    }
    session(fd);
    bool still_open;
    {
      std::lock_guard lock(mu_);
      // False after a Reset step, which has closed the descriptor already.
      still_open = conn_fd_ == fd;
      if (still_open) conn_fd_ = -1;
    }
    if (still_open) ::close(fd);
  }
}

}  // namespace larkspan_testing
