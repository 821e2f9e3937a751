#include "ws_peer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace larkspan_testing {

WsPeer::WsPeer() {
  int to_peer[2], from_peer[2];
  if (pipe(to_peer) != 0) throw std::runtime_error("ws peer: pipe failed");
  if (pipe(from_peer) != 0) {
    close(to_peer[0]);
    close(to_peer[1]);
    throw std::runtime_error("ws peer: pipe failed");
  }
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_adddup2(&io, to_peer[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&io, from_peer[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&io, to_peer[1]);
  posix_spawn_file_actions_addclose(&io, from_peer[0]);
  std::string node = LARKSPAN_NODE;
  std::string script = WS_PEER_SCRIPT;
  char* argv[] = {node.data(), script.data(), nullptr};
  int spawned = posix_spawn(&pid_, node.c_str(), &io, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&io);
  close(to_peer[0]);
  close(from_peer[1]);
  stdin_fd_ = to_peer[1];
  std::string said;
  if (spawned == 0) {
    // Its first line: "PORT <n>".
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (said.find('\n') == std::string::npos) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd readable{from_peer[0], POLLIN, 0};
      if (ms.count() <= 0 || poll(&readable, 1, static_cast<int>(ms.count())) <= 0) break;
      char chunk[128];
      ssize_t got = read(from_peer[0], chunk, sizeof chunk);
      if (got <= 0) break;
      said.append(chunk, static_cast<size_t>(got));
    }
  }
  close(from_peer[0]);
  if (!said.starts_with("PORT ")) {
    throw std::runtime_error("the ws peer (" + node + " " + script +
                             ") did not start; are the tree's node modules installed (make node)?");
  }
  port_ = std::stoi(said.substr(5));
}

WsPeer::~WsPeer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

WsPeer& WsPeer::shared() {
  static WsPeer peer;
  return peer;
}

std::string WsPeer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string WsPeer::url(std::string_view path) const { return "ws://" + host() + std::string(path); }

}  // namespace larkspan_testing
