// The network library stays in this one file: it is slow to compile.
#include "loopback_floor.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace larkspan_bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A listener on an ephemeral loopback port and the one connection it accepts, served on a
// thread of its own by `serve`. The thread's failure is thrown again by join().
class OneConnectionServer {
 public:
  // The acceptor is bound and listening before the thread starts, so port() is valid once the
  // constructor returns and a client may connect before accept() runs.
  template <class Serve>
  explicit OneConnectionServer(Serve serve) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, serve = std::move(serve)]() mutable {
      try {
        tcp::socket socket = acceptor_.accept();
        // Sends small writes at once instead of holding them back for an acknowledgement, which
        // would add to the measured time.
        socket.set_option(tcp::no_delay(true));
        serve(socket);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept for
        // join().
        failure_ = std::current_exception();
      }
    });
  }
  ~OneConnectionServer() {
    if (!thread_.joinable()) return;
    // The client failed: wake an accept that waits for it (a read sees the client's socket close).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Joining first makes failure_ readable without a lock. Call it at most once; afterwards the
  // destructor finds nothing to join. A failure is lost if only the destructor runs.
  void join() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::exception_ptr failure_;
};

tcp::socket connect_to(asio::io_context& io, unsigned short port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  return socket;
}

}  // namespace

// One request at a time over a single kept-open connection, so connecting is not part of a sample.
std::vector<double> loopback_http_round_trips_us(int count) {
  OneConnectionServer server([count](tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
      http::request<http::string_body> request;
      http::read(socket, buffer, request);
      http::response<http::string_body> response(http::status::ok, request.version());
      response.set(http::field::content_type, "application/json");
      response.body() = R"({"ok":true})";
      // Sets Content-Length, so the client knows where the body ends while the connection stays
      // open.
      response.prepare_payload();
      http::write(socket, response);
    }
  });
  asio::io_context io;
  // Declared after the server, so an exception closes this socket first and ends the server's
  // pending read before its destructor joins.
  tcp::socket socket = connect_to(io, server.port());
  beast::flat_buffer buffer;
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    http::request<http::empty_body> request(http::verb::get, "/api/ping", 11);
    request.set(http::field::host, "127.0.0.1");
    const auto start = Clock::now();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    out.push_back(micros(Clock::now() - start));
  }
  server.join();
  return out;
}

// Each sample is one way, server to client, and includes the server's formatting of the frame
// after it reads the clock.
std::vector<double> loopback_websocket_frames_us(int count) {
  // The server puts its clock reading in each frame; both ends share this process's clock.
  OneConnectionServer server([count](tcp::socket& socket) {
    websocket::stream<tcp::socket&> ws(socket);
    ws.accept();
    ws.text(true);
    beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
      ws.read(buffer);
      buffer.consume(buffer.size());
      const std::string frame = R"({"type":"ACCOUNT_METRICS","sent":)" +
                                std::to_string(Clock::now().time_since_epoch().count()) + "}";
      ws.write(asio::buffer(frame));
    }
    ws.close(websocket::close_code::normal);
  });
  asio::io_context io;
  tcp::socket socket = connect_to(io, server.port());
  websocket::stream<tcp::socket&> ws(socket);
  ws.handshake("127.0.0.1", "/client/connector");
  ws.text(true);
  beast::flat_buffer buffer;
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    // Asks for the next frame, so only one is in flight and none queues behind another.
    ws.write(asio::buffer(std::string("next")));
    ws.read(buffer);
    const auto arrived = Clock::now();
    const std::string frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const std::size_t at = frame.find("\"sent\":");
    if (at == std::string::npos) throw std::runtime_error("loopback frame without its time: " + frame);
    // The 7 skips the characters of "sent": and stoll stops at the closing brace. With nanosecond
    // ticks, sent 5000000 and arrived 5042000 give 42 us.
    const Clock::time_point sent{Clock::duration{std::stoll(frame.substr(at + 7))}};
    out.push_back(micros(arrived - sent));
  }
  // The server's close; read until it arrives.
  try {
    // Reading also answers the server's close frame, which its close() waits for; without this,
    // join() could hang.
    for (;;) ws.read(buffer);
  } catch (const boost::system::system_error& e) {
    if (e.code() != websocket::error::closed) throw;
  }
  server.join();
  return out;
}

}  // namespace larkspan_bench
