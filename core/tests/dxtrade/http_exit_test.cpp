// A process whose first HTTP agent is made on a worker thread that ends only while the process
// exits, as a broker call left hanging does: nothing the HTTP library set up may be lost then.
// The sanitizer build's leak check reads the exit, so the case is a binary of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "closed_port.h"
#include "dxtrade/http.h"

namespace larkspan_core::dxtrade {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> asked{false};
std::atomic<bool> exiting{false};
std::thread worker;

using larkspan_test::closed_port;  // the request fails at once, as when the program ends mid-session

TEST(HttpExitTest, AnAgentFirstMadeOnAThreadThatEndsDuringExitLeavesNothingBehind) {
  // Registered before any library's own exit handler, so it runs after them: the worker ends
  // once they have cleaned up.
  std::atexit([] {
    exiting = true;
    worker.join();
  });
  const int port = closed_port();
  worker = std::thread([port] {
    {
      HttpAgentOptions options;
      options.connect_timeout = 2000ms;
      HttpAgent agent(options);
      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      EXPECT_FALSE(agent.send(request).has_value());
    }
    asked = true;
    while (!exiting) std::this_thread::sleep_for(1ms);
  });
  while (!asked) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace larkspan_core::dxtrade
