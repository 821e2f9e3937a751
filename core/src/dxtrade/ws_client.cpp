// The one translation unit that includes Boost.Beast: it is slow to compile.
//
// It also builds Beast's own sources (separate compilation) with one part left out: the
// generator of handshake keys and masking keys. Beast's repeats itself (its ChaCha block
// counter moves once per sixteen blocks, so one process saw sixteen distinct keys in forty
// connections); ours, at the end of this file, draws every key from the kernel's CSPRNG.
#define BOOST_BEAST_SEPARATE_COMPILATION
#include "dxtrade/ws_client.h"

#include <sys/random.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#define BOOST_BEAST_WEBSOCKET_DETAIL_PRNG_IPP  // Beast's generator stays out (see above)
#include <boost/beast/src.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>

#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, never empty
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// Reads "ws://host[:port]/target" (http and https are taken as ws and wss,
// for redirect targets). Fails with the reason.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(strfmt("URL has no scheme: {}", url));
  std::string scheme = lower(url.substr(0, sep));
  WsUrl out;
  if (scheme == "ws" || scheme == "http") {
    out.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    out.tls = true;
  } else {
    return std::unexpected(strfmt("URL scheme {} is not supported", scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (has_control(url) || url.find(' ') != std::string_view::npos) {
    return std::unexpected("URL holds a blank or a control character");
  }
  if (authority.find('@') != std::string_view::npos) return std::unexpected("URL carries user information");
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("URL has an unclosed IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("URL has a malformed port");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected("URL has an empty host");
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0) {
      return std::unexpected(strfmt("URL has an invalid port {}", port));
    }
    out.port = std::string(port);
  }
  out.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  return out;
}

std::string describe(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return "Connection closed normally";
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
    return "TLS error: " + ec.message();
  }
  if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big) {
    return "Space limit exceeded: " + ec.message();
  }
  if (ec == websocket::error::bad_frame_payload) return "UTF-8 encoding error";
  if (ec.category() == make_error_code(websocket::error::closed).category() || ec == websocket::condition::protocol_violation) {
    return "WebSocket protocol error: " + ec.message();
  }
  return "IO error: " + ec.message();
}

// Where a redirect leads, or why it may not be followed.
std::expected<WsUrl, std::string> redirect_target(const WsUrl& from, std::string_view location) {
  WsUrl to;
  if (location.find("://") != std::string_view::npos) {
    auto parsed = parse_ws_url(location);
    if (!parsed) return std::unexpected(parsed.error());
    to = *parsed;
  } else {
    to = from;
    if (location.starts_with("/")) {
      to.target = std::string(location);
    } else {
      std::string dir = from.target.substr(0, from.target.find('?'));
      dir = dir.substr(0, dir.rfind('/') + 1);
      to.target = dir + std::string(location);
    }
    if (has_control(to.target) || to.target.find(' ') != std::string::npos) {
      return std::unexpected("Location holds a blank or a control character");
    }
  }
  bool same_host = lower(to.host) == lower(from.host);
  bool same = same_host && ((to.tls == from.tls && to.port == from.port) || (!from.tls && to.tls));
  if (!same) return std::unexpected(strfmt("redirect to {} refused: another host", location));
  return to;
}

}  // namespace

struct WsClient::Impl {
  asio::io_context io;  // first: destroyed last, after every stream
  WsOptions options;
  std::unique_ptr<ssl::context> tls_ctx;
  // No permessage-deflate: it is never offered, and a compressed frame is a protocol error.
  using PlainStream = websocket::stream<beast::tcp_stream, false>;
  using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<SecureStream> secure;
  beast::flat_buffer buffer;
  std::string write_buf;  // kept: a timed-out write is still in flight
  std::chrono::milliseconds read_timeout{15000};

  bool read_pending = false, read_done = false;
  beast::error_code read_ec;
  bool write_pending = false, write_done = false;
  beast::error_code write_ec;
  bool close_done = false;
  bool ping_seen = false, pong_seen = false, close_seen = false;
  websocket::close_reason close_reason;  // the peer's, once close_seen
  std::string control_payload;
  bool dead = false;

  ~Impl() { drop(); }

  bool has_stream() const { return plain || secure; }

  template <class F>
  decltype(auto) with(F&& f) {
    return secure ? f(*secure) : f(*plain);
  }

  // False once Beast has begun to close: the peer's close answered, or the connection
  // failed (an over-limit or malformed frame) and its close frame sent.
  bool open_for_messages() {
    return has_stream() && (secure ? secure->is_open() : plain->is_open());
  }

  // Runs handlers on this thread until `done` holds or the deadline passes.
  template <class Pred>
  bool drive(Pred done, Clock::time_point deadline) {
    while (!done()) {
      if (io.stopped()) io.restart();
      if (Clock::now() >= deadline) {
        io.poll();  // a 0 ms wait still runs what is ready
        return done();
      }
      if (io.run_one_until(deadline) == 0 && io.stopped() && !done()) return false;  // nothing left to wait for
    }
    return true;
  }

  void drop() {
    if (!has_stream()) return;
    beast::error_code ec;
    with([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
    io.restart();
    io.poll();
    dead = true;
  }

  // An upgrade answered with a redirect: its status line and Location.
  struct Redirected {
    std::string status;
    std::string location;  // empty when the answer had none
  };
  // One connect-and-upgrade attempt on a fresh stream.
  Result<std::optional<Redirected>> open(const WsUrl& url, std::string_view host_header, const HeaderList& headers);
  // With a read pending on a stream that has begun to close: lets the closing run for
  // the read time-out, then ends it, so the read is done (with the cause Beast had, when
  // it can still tell it). Afterwards the channel is dead.
  void finish_closing();
  // Whether the closing had to be cut short.
  bool cut_short = false;
};

void WsClient::Impl::finish_closing() {
  // Beast waits for the peer to end the TCP connection; a peer that ignores our close
  // never does.
  if (drive([&] { return read_done; }, Clock::now() + read_timeout)) return;
  cut_short = true;
  // Our receiving side shut, the wait sees the end and the read finishes with its cause.
  beast::error_code ignored;
  with([&](auto& ws) { beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_receive, ignored); });
  if (drive([&] { return read_done; }, Clock::now() + options.close_timeout)) return;
  drop();  // the pending read ends aborted
  if (!read_done) {
    read_done = true;
    read_ec = asio::error::operation_aborted;
  }
}

Result<std::optional<WsClient::Impl::Redirected>> WsClient::Impl::open(const WsUrl& url, std::string_view host_header,
                                                                       const HeaderList& headers) {
  drop();
  plain.reset();
  secure.reset();
  buffer.clear();
  dead = false;
  read_pending = write_pending = false;
  close_seen = cut_short = false;
  ping_seen = pong_seen = false;
  auto step_deadline = [&] { return Clock::now() + options.connect_timeout; };
  auto timed_out = Error::websocket("IO error: Connection timed out");

  struct Step {
    bool done = false;
    beast::error_code ec;
  };

  struct Resolved {
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type endpoints;
  };
  tcp::resolver resolver(io);
  auto resolved = std::make_shared<Resolved>();
  resolver.async_resolve(url.host, url.port, [resolved](beast::error_code ec, tcp::resolver::results_type r) {
    resolved->done = true;
    resolved->ec = ec;
    resolved->endpoints = std::move(r);
  });
  if (!drive([&] { return resolved->done; }, step_deadline())) {
    resolver.cancel();
    drive([&] { return resolved->done; }, Clock::now() + std::chrono::seconds(1));
    return fail(timed_out);
  }
  if (resolved->ec) return fail(Error::websocket(describe(resolved->ec)));
  const auto& endpoints = resolved->endpoints;

  if (url.tls) {
    if (!tls_ctx) {
      tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls_ctx->set_default_verify_paths();  // the system certificate store
      tls_ctx->set_verify_mode(ssl::verify_peer);
    }
    secure = std::make_unique<SecureStream>(io, *tls_ctx);
  } else {
    plain = std::make_unique<PlainStream>(io);
  }

  auto connected = std::make_shared<Step>();
  with([&](auto& ws) {
    beast::get_lowest_layer(ws).async_connect(endpoints, [connected](beast::error_code ec, const tcp::endpoint&) {
      connected->done = true;
      connected->ec = ec;
    });
  });
  if (!drive([&] { return connected->done; }, step_deadline())) {
    drop();
    return fail(timed_out);
  }
  if (connected->ec) return fail(Error::websocket(describe(connected->ec)));
  with([&](auto& ws) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
  });

  if (secure) {
    auto& tls = secure->next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      return fail(Error::websocket("TLS error: cannot set the server name"));
    }
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    auto shaken = std::make_shared<Step>();
    tls.async_handshake(ssl::stream_base::client, [shaken](beast::error_code ec) {
      shaken->done = true;
      shaken->ec = ec;
    });
    if (!drive([&] { return shaken->done; }, step_deadline())) {
      drop();
      return fail(timed_out);
    }
    if (shaken->ec) return fail(Error::websocket("TLS error: " + shaken->ec.message()));
  }

  auto upgraded = std::make_shared<Step>();
  auto response = std::make_shared<websocket::response_type>();
  with([&](auto& ws) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& h : headers) req.insert(h.name, h.value);
    }));
    ws.auto_fragment(false);
    ws.read_message_max(options.max_message_bytes);
    ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
      control_payload.assign(payload.data(), payload.size());
      if (kind == websocket::frame_type::ping) ping_seen = true;
      if (kind == websocket::frame_type::pong) pong_seen = true;
      if (kind == websocket::frame_type::close) {
        close_seen = true;
        close_reason = ws.reason();
      }
    });
    ws.async_handshake(*response, beast::string_view(host_header.data(), host_header.size()), url.target, [upgraded](beast::error_code ec) {
      upgraded->done = true;
      upgraded->ec = ec;
    });
  });
  if (!drive([&] { return upgraded->done; }, step_deadline())) {
    drop();
    return fail(timed_out);
  }
  if (upgraded->ec == websocket::error::upgrade_declined) {
    unsigned status = response->result_int();
    std::string status_text = strfmt("{} {}", status, std::string(response->reason()));
    drop();
    if (status >= 300 && status <= 399) {
      auto loc = response->find(beast::http::field::location);
      return Redirected{status_text, loc == response->end() ? std::string() : std::string(loc->value())};
    }
    return fail(Error::websocket("HTTP error: " + status_text).in(ErrorCategory::Refused));
  }
  if (upgraded->ec) {
    drop();
    return fail(Error::websocket(describe(upgraded->ec)));
  }
  // We offer no extension, so the answer may name none.
  if (auto ext = response->find(beast::http::field::sec_websocket_extensions); ext != response->end()) {
    std::string named(ext->value());
    drop();
    return fail(Error::websocket("WebSocket protocol error: unrequested extension in the upgrade answer: " + named));
  }
  return std::nullopt;
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::connect(std::string_view url, std::string_view host,
                                                    const HeaderList& headers, const WsOptions& options) {
  for (const auto& h : headers) {
    if (has_control(h.value) || has_control(h.name) || h.name.empty()) {
      return fail(Error::websocket(strfmt("Failed to build WS request: invalid value for header {}", h.name)));
    }
  }
  if (has_control(host)) return fail(Error::websocket("Failed to build WS request: invalid Host value"));
  auto target = parse_ws_url(url);
  if (!target) return fail(Error::websocket("Failed to build WS request: " + target.error()));

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  WsUrl current = *target;
  for (int hop = 0;; ++hop) {
    auto opened = impl->open(current, host, headers);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened) break;
    const auto& [status, location] = **opened;
    if (location.empty() || hop >= options.max_redirects) return fail(Error::websocket("HTTP error: " + status));
    auto next = redirect_target(current, location);
    if (!next) return fail(Error::websocket(strfmt("HTTP error: {}: {}", status, next.error())));
    current = std::move(*next);
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

void WsClient::set_read_timeout(std::chrono::milliseconds timeout) { impl_->read_timeout = timeout; }
std::chrono::milliseconds WsClient::read_timeout() const { return impl_->read_timeout; }

bool WsClient::is_open() const {
  return impl_->has_stream() && !impl_->dead && impl_->with([](auto& ws) { return ws.is_open(); });
}

WsClient::Message WsClient::read() { return read(impl_->read_timeout); }

WsClient::Message WsClient::read(std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  if (s.dead || !s.has_stream()) return {Kind::Failed, "Trying to work with closed connection"};
  if (!s.read_pending) {
    s.read_pending = true;
    s.read_done = false;
    s.buffer.consume(s.buffer.size());
    s.with([&](auto& ws) {
      ws.async_read(s.buffer, [&s](beast::error_code ec, std::size_t) {
        s.read_ec = ec;
        s.read_done = true;
      });
    });
  }
  // A ping or pong seen since the last read is told now: the pong to our own ping may
  // come while that ping goes out.
  s.drive([&] { return s.read_done || s.ping_seen || s.pong_seen || !s.open_for_messages(); },
          Clock::now() + wait);
  if (!s.read_done && !s.open_for_messages()) s.finish_closing();
  if (s.read_done) {
    s.read_pending = false;
    if (!s.read_ec) {
      bool text = s.with([](auto& ws) { return ws.got_text(); });
      std::string data = beast::buffers_to_string(s.buffer.data());
      s.buffer.consume(s.buffer.size());
      return {text ? Kind::Text : Kind::Binary, std::move(data)};
    }
    s.drop();
    // A close frame seen is a clean close, whatever the TCP teardown reported.
    if (s.read_ec == websocket::error::closed || s.close_seen) {
      auto reason = s.close_reason;
      return {Kind::Close, std::string(reason.reason.c_str()), static_cast<std::uint16_t>(reason.code)};
    }
    bool cause_lost = s.cut_short && (s.read_ec == asio::error::operation_aborted || s.read_ec == asio::error::eof ||
                                      s.read_ec == asio::ssl::error::stream_truncated);
    if (cause_lost) return {Kind::Failed, "WebSocket protocol error: the connection failed and its close went unanswered"};
    return {Kind::Failed, describe(s.read_ec)};
  }
  if (s.ping_seen) {
    s.ping_seen = false;
    return {Kind::Ping, s.control_payload};
  }
  if (s.pong_seen) {
    s.pong_seen = false;
    return {Kind::Pong, s.control_payload};
  }
  return {Kind::TimedOut, ""};
}

Result<void> WsClient::write_text(std::string_view text) {
  Impl& s = *impl_;
  if (s.dead || !s.has_stream() || !is_open()) {
    return fail(Error::websocket("Trying to work with closed connection"));
  }
  if (s.write_pending) return fail(Error::websocket("Write buffer is full"));
  s.write_buf.assign(text);
  s.write_pending = true;
  s.write_done = false;
  s.with([&](auto& ws) {
    ws.text(true);
    ws.async_write(asio::buffer(s.write_buf), [&s](beast::error_code ec, std::size_t) {
      s.write_ec = ec;
      s.write_done = true;
      s.write_pending = false;
    });
  });
  if (!s.drive([&] { return s.write_done; }, Clock::now() + s.options.write_timeout)) {
    return fail(Error::websocket("IO error: write timed out"));
  }
  if (s.write_ec) {
    s.dead = true;
    return fail(Error::websocket(describe(s.write_ec)));
  }
  return {};
}

Result<void> WsClient::ping() {
  Impl& s = *impl_;
  if (s.dead || !s.has_stream() || !is_open()) {
    return fail(Error::websocket("Trying to work with closed connection"));
  }
  if (s.write_pending) return fail(Error::websocket("Write buffer is full"));
  s.write_pending = true;
  s.write_done = false;
  // Goes out while later calls drive the stream; a peer that reads nothing
  // more may leave it in flight, which its missing pong then shows.
  s.with([&](auto& ws) {
    ws.async_ping({}, [&s](beast::error_code ec) {
      s.write_ec = ec;
      s.write_done = true;
      s.write_pending = false;
    });
  });
  if (s.io.stopped()) s.io.restart();
  s.io.poll();
  return {};
}

void WsClient::close() {
  Impl& s = *impl_;
  if (!s.has_stream()) return;
  if (!s.dead && !s.write_pending && s.with([](auto& ws) { return ws.is_open(); })) {
    s.close_done = false;
    s.with([&](auto& ws) {
      ws.async_close(websocket::close_reason{}, [&s](beast::error_code) { s.close_done = true; });
    });
    s.drive([&] { return s.close_done; }, Clock::now() + s.options.close_timeout);
  }
  s.drop();
}

}  // namespace larkspan_core::dxtrade

// Beast's key and mask generator (declared by Beast, defined by us; see the top of the file).
namespace boost::beast::websocket::detail {
namespace {

// Straight from the kernel: no library state, so a stream thread that still closes its
// channel while the process exits is safe too.
std::uint32_t random_word() {
  std::uint32_t word = 0;
  for (;;) {
    ssize_t got = getrandom(&word, sizeof word, 0);
    if (got == static_cast<ssize_t>(sizeof word)) return word;
    if (got < 0 && errno != EINTR) break;
  }
  std::random_device system_source;  // a kernel without getrandom(2)
  return system_source();
}

}  // namespace

std::uint32_t const* prng_seed(std::seed_seq*) {
  static const std::uint32_t unused[8] = {};  // our source takes no seed
  return unused;
}

generator make_prng(bool) { return &random_word; }

}  // namespace boost::beast::websocket::detail
