// Test fixture for the npm `ws` peer (peer.mjs beside this file): starts it under node on
// an ephemeral loopback port and stops it. For tests only. A peer that cannot start (node
// or the tree's node_modules missing: `make node` installs them) throws
// std::runtime_error.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace larkspan_testing {

class WsPeer {
 public:
  WsPeer();
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // One peer per test process.
  static WsPeer& shared();

  int port() const { return port_; }
  std::string host() const;                   // "127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // "ws://127.0.0.1:<port>" + path

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace larkspan_testing
