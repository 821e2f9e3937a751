// Test fixture for the fake DXtrade server (server.py beside this file): starts
// it on an ephemeral loopback port, talks to its /__control/ API and stops it.
// For tests only; one thread at a time. Failures throw std::runtime_error.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_process.h"

namespace larkspan_testing {

class FakeDxtrade {
 public:
  // Starts the server and waits for its port. With `tls` it serves https and
  // wss on a self-signed certificate that no client trusts, unless handed
  // cert_file().
  explicit FakeDxtrade(bool tls = false);
  ~FakeDxtrade();
  FakeDxtrade(const FakeDxtrade&) = delete;
  FakeDxtrade& operator=(const FakeDxtrade&) = delete;

  // One server per test process, reset by the caller between tests.
  static FakeDxtrade& shared();

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>" (https with tls)
  // With tls, a PEM file of the server's certificate (its own CA); removed with the server.
  const std::string& cert_file() const { return cert_file_; }

  // GET or POST /__control/<what>; the reply's JSON.
  nlohmann::json get(std::string_view what) const;
  nlohmann::json post(std::string_view what, const nlohmann::json& body = nlohmann::json::object()) const;

  void reset() const { post("reset"); }
  // Top-level model keys to replace (accounts, current_account, ...).
  void set_model(const nlohmann::json& keys) const { post("model", keys); }
  nlohmann::json model() const { return get("model"); }
  // A route override: {"method","path","status","body","headers",...}.
  void rule(const nlohmann::json& rule) const { post("rule", rule); }
  // Steps for the next push channel to open (default: tracking, snapshot).
  void script(const nlohmann::json& steps) const { post("script", {{"steps", steps}}); }
  // Steps run now on open channels ("all", "latest" or an index); returns how many.
  int push(const nlohmann::json& steps, const nlohmann::json& channel = "all") const;

  // Quote streams run by the server in the background (README.md beside server.py): `spec`
  // holds "symbols", "rate" and "seconds" (or "count"), and optionally "bid", "step",
  // "spread", "channel". Both return at once with the number of quotes to come; a burst
  // sends them unpaced (one frame each, or all in one with "one_frame": true).
  int stream(const nlohmann::json& spec) const { return post("stream", spec).at("count").get<int>(); }
  int burst(const nlohmann::json& spec) const { return post("burst", spec).at("count").get<int>(); }
  // The last stream's state and the send log of its quotes k in [from, from + limit)
  // (limit < 0: all), of `symbol` only when it is not empty.
  nlohmann::json stream_status(long from = 0, long limit = -1, std::string_view symbol = {}) const;
  void stop_stream() const { post("stop_stream"); }

  nlohmann::json requests() const { return get("requests"); }
  // The recorded requests whose path is `path`, in arrival order.
  std::vector<nlohmann::json> requests_to(std::string_view path) const;
  nlohmann::json frames() const { return get("frames"); }
  nlohmann::json channels() const { return get("channels"); }

 private:
  bool tls_ = false;
  std::string cert_file_;
  ServerProcess process_;
  int port_ = 0;
};

// One pushed message for a channel step ({"message": envelope(...)}):
// {"type", "body"} and, when given, "accountId".
nlohmann::json envelope(std::string type, nlohmann::json body, nlohmann::json account_id = nullptr);

// Model keys (for set_model) of a login whose sessions start on its live account LIVE1
// (route "RT-LIVE-1", a MSFT position) beside its paper account ACC1 (route "RT-ACC1"), the
// account switch answering as `switch_reply` says: "switch", "error" (HTTP 500) or "stay"
// (200 without switching).
nlohmann::json live_start_model(std::string_view switch_reply = "switch");

// Header helpers on one recorded request.
std::vector<std::pair<std::string, std::string>> headers_of(const nlohmann::json& request);
std::vector<std::string> header_values(const nlohmann::json& request, std::string_view name);

// Polls `done` every 10 ms until it holds or `limit` passes; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace larkspan_testing
