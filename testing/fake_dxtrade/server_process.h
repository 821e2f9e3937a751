// A test server run as a child process: started with its arguments, it must print
// "PORT <n>" as its first line on standard output within 45 s; it is stopped by closing
// its standard input (servers here exit at its end) and SIGTERM. For tests only. A server
// that does not report its port throws std::runtime_error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace larkspan_testing {

class ServerProcess {
 public:
  // `hint` ends the error text of a server that did not start.
  ServerProcess(std::vector<std::string> argv, const std::string& hint);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }

 private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace larkspan_testing
