// The DXtrade adapter's HTTP agent on libcurl: a thread of its own runs every
// request of the agent on one multi handle, so they share kept connections
// (HTTP/1.1 keep-alive, one more whenever all are busy), TLS sessions, the
// loaded CA store and a cookie store of its own. No proxy, http and https
// only, TLS trusting the system certificate store.
// Redirects are followed by the agent itself, and only while they keep
// scheme, host and port (http -> https on the same host is allowed), so a
// login body, a CSRF token or a session cookie never reaches another host.
// Thread-safe: any number of threads may send through one agent at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace larkspan_core::dxtrade {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

// The first value of `name` (compared without regard to case), if any.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// True when `value` holds CR, LF or NUL: such a value would split or cut the
// header line and is never sent.
bool header_value_is_unsafe(std::string_view value);

// Percent-encodes one URL query value: unreserved bytes (A-Z a-z 0-9 - . _ ~)
// stay, every other byte becomes %XX, so ordinary ids are unchanged.
std::string query_escape(std::string_view value);

enum class Method { Get, Post, Put, Delete };

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  HeaderList headers;           // sent in this order, after curl's own
  std::optional<std::string> body;
  // Bodies beyond this many bytes (once decoded) are not read on (the reply then
  // carries `body_too_big`).
  std::size_t max_body = kTextBodyLimit;
  // False: the transfer ends with the reply's headers, and its body is never read (the reply
  // then carries an empty body).
  bool read_body = true;
  // When the request was asked for, if it waited before it was handed to the agent: its
  // request time-out counts from then (a request already past it is not sent).
  std::optional<std::chrono::steady_clock::time_point> asked_at{};

  static constexpr std::size_t kTextBodyLimit = 10 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::string url;          // of this reply, after redirects
  std::string first_url;    // the URL requested
  int redirects = 0;
  HeaderList headers;       // this reply's headers, in order, repeats kept
  std::string body;         // decoded bytes as received
  bool body_too_big = false;
  // Set when the connection failed while the body was read.
  std::optional<std::string> body_error;

  bool is_error_status() const { return status >= 400; }
};

// A failure before any reply: the client's own description, e.g.
// "http://h:1/: Connection Failed: Failed to connect to h port 1 ...".
struct TransportError {
  std::string description;
};

struct HttpAgentOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // Once connected, a request whose server sends (and takes) nothing for this long ends
  // with a transport failure, or with `body_error` when the reply had begun.
  std::chrono::milliseconds stall_timeout{30000};
  // The whole request, redirects and a reply however it trickles, ends by then.
  std::chrono::milliseconds request_timeout{30000};
  int max_redirects = 5;
  std::string user_agent;
  // Idle connections kept for later requests, at most.
  int kept_connections = 16;
  // Empty: TLS trusts the system store. Else only the CAs of this PEM file (a test's own).
  std::string ca_file{};
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentOptions options);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Blocking. An error status is still a reply; only transport failures
  // (and refused redirects or unsafe headers) are TransportErrors.
  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const;

  // Not blocking: the result comes through the future, by the request's deadline. Requests
  // started one after the other claim the free kept connections in that order.
  std::future<std::expected<HttpResponse, TransportError>> start(HttpRequest request) const;

  using Completion = std::function<void(std::expected<HttpResponse, TransportError>)>;
  // Not blocking: `done` gets the result exactly once, on the agent's thread (so it must be
  // brief, must not send through this agent blocking, and must not hold the agent's last
  // owner), by the request's deadline or when the agent goes.
  void send(HttpRequest request, Completion done) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- Converting replies and failures into Errors --------------------------

// The reply body as text: invalid UTF-8 becomes U+FFFD. IoError when the
// body was too big ("response too big for into_string") or broke off.
Result<std::string> body_text(const HttpResponse& response);

// The body of a reply that is read as JSON. IoError when the body was too big
// ("response too big: more than 10 MiB") or broke off.
Result<std::string_view> json_body(const HttpResponse& response);

// "HTTP {status} from {url}: {body}", the body empty when unreadable.
std::string status_error_text(const HttpResponse& response);

// "{url}: status code {status}", plus " (redirected from {first})".
std::string status_description(const HttpResponse& response);

// The reply of an operation whose error statuses fail it: transport failures
// and error statuses both become HttpError (status_error_text for a status).
Result<HttpResponse> accepted(std::expected<HttpResponse, TransportError> reply);

// The client's description of a failed request: the transport description,
// or status_description for an error status; nullopt for an accepted reply.
std::optional<std::string> failure_description(const std::expected<HttpResponse, TransportError>& reply);

}  // namespace larkspan_core::dxtrade
