// A minimal HTTP/1.1 server on 127.0.0.1 for the fuzz targets that read
// DXtrade replies through the real HTTP agent: it answers each request, one
// per connection, with the next reply it was given (an empty 200 once they run
// out) and records what was asked. Thread-safe; its thread runs until the
// process ends.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace larkspan_fuzz {

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SeenRequest {
  std::string method;
  std::string target;  // the request line's target
  std::string host;    // the Host header
};

class LoopbackHttp {
 public:
  // The one server of the process, started on first use.
  static LoopbackHttp& instance();

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces what is left of the script with `replies`, and forgets the requests.
  void script(std::vector<ScriptedReply> replies);
  std::vector<SeenRequest> seen();

 private:
  LoopbackHttp();
  void serve();
  void answer(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::deque<ScriptedReply> replies_;  // guarded by mu_
  std::vector<SeenRequest> seen_;      // guarded by mu_
};

}  // namespace larkspan_fuzz
