// Test fixture for the npm `ws` peer (peer.mjs beside this file): starts it under the
// system's node on an ephemeral loopback port and stops it. For tests only. A peer that
// cannot start (node, or the tree's node_modules that `make node` installs, missing)
// throws std::runtime_error.
#pragma once

#include <string>
#include <string_view>

#include "server_process.h"

namespace larkspan_testing {

class WsPeer {
 public:
  WsPeer();

  // One peer per test process.
  static WsPeer& shared();

  int port() const { return process_.port(); }
  std::string host() const;                      // "127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // "ws://127.0.0.1:<port>" + path

 private:
  ServerProcess process_;
};

}  // namespace larkspan_testing
