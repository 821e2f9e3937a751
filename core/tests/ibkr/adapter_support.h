// Shared pieces of the IBKR adapter tests: a fake TWS scripted with empty
// snapshots, a configuration pointing at it, short timings, and a capture of
// standard error that can wait for a line written by another thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "config.h"
#include "fake_tws.h"
#include "ibkr/connect.h"
#include "ibkr/timings.h"

namespace larkspan_core::ibkr::test_support {

using namespace std::chrono_literals;
// The fake's scripts and reply layouts, for every test that includes this.
using namespace larkspan_testing;

// Only the waits a test expects to run out are shortened further by that test.
inline Timings fast_timings() {
  Timings t;
  t.connect_timeout = 3000ms;
  t.request_timeout = 3000ms;
  t.poll_step = 10ms;
  t.poll_steps = 5;
  t.order_idle = 2ms;
  t.pnl_account_check = 10ms;
  t.cancel_confirm = 3000ms;
  t.symbol_search_spacing = 0ms;  // the spacing has its own test
  return t;
}

// Everything written to standard error while it lives, from any thread.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);  // closes the last write end: the reader sees the end
    ::close(saved_);
    reader_.join();
    ::close(read_fd_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The whole lines written so far (a marker written now and waited for
  // makes sure everything before it has been read).
  std::vector<std::string> lines() {
    const std::string marker = "\x01mark " + std::to_string(++marks_) + "\n";
    (void)!::write(STDERR_FILENO, marker.data(), marker.size());
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return text_.find(marker) != std::string::npos; });
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1)
      if (text_[start] != '\x01') out.push_back(text_.substr(start, nl - start));
    return out;
  }
  // Waits until a whole line equal to `line` has been written.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return text_.starts_with(line + "\n") || text_.find("\n" + line + "\n") != std::string::npos;
    });
  }

 private:
  int read_fd_ = -1;
  int saved_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // guarded by mu_
  int marks_ = 0;
  std::thread reader_;
};

// A fake TWS at a chosen server version that answers the connect's requests:
// managed accounts DU111 and DU222, and no positions, open orders or figures.
class AdapterTest : public ::testing::Test {
 protected:
  explicit AdapterTest(int sv = 200) : fake(sv) { script_empty_snapshot(); }
  // The replies above, again.
  void script_empty_snapshot() {
    fake.on("17", Script{Fields{"15", "1", "DU111,DU222,"}});
    fake.on("61", Script{Fields{"62", "1"}});
    fake.on("16", Script{Fields{"53", "1"}});
    fake.on("62", [](const Fields& r) { return Script{Fields{"64", "1", r[2]}}; });
  }
  int sv() const { return fake.server_version(); }

  Config config() const {
    Config c;
    c.broker.broker_type = BrokerType::ibkr;
    c.broker.gateway_address = fake.address();
    c.broker.client_id = 31;
    return c;
  }
  Result<BrokerSession> connect(const Config& c) { return ibkr::connect(c, timings); }
  Result<BrokerSession> connect() { return connect(config()); }
  // A session that must come up.
  BrokerSession session(const Config& c) {
    auto s = connect(c);
    if (!s) throw std::runtime_error("connect failed: " + s.error().text());
    return std::move(*s);
  }
  BrokerSession session() { return session(config()); }

  // The last request of a kind, waiting for it to arrive.
  Fields last(const std::string& msg_id, std::size_t count = 1) {
    EXPECT_TRUE(fake.wait_for(msg_id, count)) << "no request " << msg_id;
    auto all = fake.requests(msg_id);
    return all.empty() ? Fields{} : all.back();
  }

  FakeTws fake;
  Timings timings = fast_timings();
};

}  // namespace larkspan_core::ibkr::test_support
