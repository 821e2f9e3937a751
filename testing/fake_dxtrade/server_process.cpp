/*
 * Runs a test server as a child process with pipes on its stdin and stdout. The constructor blocks
 * until the child prints a line starting with "PORT ", or throws. The stdin pipe is then held open
 * for the object's lifetime, since closing it is what tells the child to exit. stop() ends and
 * reaps the child, both for the destructor and for a failed start.
 */
#include "server_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace larkspan_testing {

ServerProcess::ServerProcess(std::vector<std::string> argv, const std::string& hint) {
  int in[2], out[2];
  if (pipe(in) != 0) throw std::runtime_error("test server: pipe failed");
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("test server: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // If the child kept this write end of its own stdin, it would never see end of input.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With the parent's copy closed, a child that dies early ends the read below at once instead of
  // at the deadline.
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  if (rc == 0) {
    // Only a server that never starts waits this out: on a loaded machine a Python server's
    // start alone has taken over 20 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    // The line may arrive in pieces, so each round waits only for the time left.
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
  }
  close(out[0]);
  if (!line.starts_with("PORT ")) {
    std::string what = argv.at(0) + (argv.size() > 1 ? " " + argv[1] : std::string());
    // A throwing constructor runs no destructor, so the child is ended here.
    stop();
    throw std::runtime_error(what + " did not report its port (" + line + ")" + hint);
  }
  // "PORT 8123\n" gives 8123: stoi stops at the newline.
  port_ = std::stoi(line.substr(5));
}

ServerProcess::~ServerProcess() { stop(); }

// Both members are reset to -1 as they are used, so a second call does nothing.
void ServerProcess::stop() {
  if (stdin_fd_ >= 0) close(std::exchange(stdin_fd_, -1));  // the server exits at end of input
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(std::exchange(pid_, -1), &status, 0);
  }
}

}  // namespace larkspan_testing
