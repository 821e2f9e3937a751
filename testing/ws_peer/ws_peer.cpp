/*
 * Runs the Node peer as a child process and builds its loopback addresses; shared() starts one on
 * first use and keeps it.
 */
#include "ws_peer.h"

namespace larkspan_testing {

WsPeer::WsPeer() : process_({LARKSPAN_NODE, WS_PEER_SCRIPT}, "; are the tree's node modules installed (make node)?") {}

WsPeer& WsPeer::shared() {
  static WsPeer peer;
  return peer;
}

std::string WsPeer::host() const { return "127.0.0.1:" + std::to_string(port()); }

std::string WsPeer::url(std::string_view path) const { return "ws://" + host() + std::string(path); }

}  // namespace larkspan_testing
