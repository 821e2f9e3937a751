/*
 * Drives a fake broker server in a child process over HTTP. The constructor starts the child and
 * learns its port, base_url() builds the address from that port, and get() and post() send every
 * control request through control_call(), which returns parsed JSON or throws. The other members
 * that talk to the server are thin wrappers over those two, so the model, the request log and the
 * streams live in the server and not in this object. The free functions build JSON for the server
 * or pick apart what it recorded.
 */
#include "fake_dxtrade.h"

#include <curl/curl.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

namespace larkspan_testing {
namespace {

// libcurl may call this several times for one reply, so it appends. Returning any count other than
// the bytes given would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower on a negative char is undefined behaviour.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

namespace {

// Only makes up a name; the server writes the file. The process id keeps parallel test processes
// apart, and the serial keeps apart several servers within one process.
std::string fresh_cert_path() {
  static std::atomic<int> serial{0};
  auto name = "fake-dxtrade-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".pem";
  return (std::filesystem::temp_directory_path() / name).string();
}

}  // namespace

// The initialisers run in the order the members are declared: cert_file_ must be set before
// process_ puts it on the command line, and process_ must have its port before port_ copies it.
FakeDxtrade::FakeDxtrade(bool tls)
    : tls_(tls),
      cert_file_(tls ? fresh_cert_path() : std::string()),
      process_(tls ? std::vector<std::string>{LARKSPAN_PYTHON3, FAKE_DXTRADE_SERVER, "--tls", "--cert-out", cert_file_}
                   : std::vector<std::string>{LARKSPAN_PYTHON3, FAKE_DXTRADE_SERVER},
               ""),
      port_(process_.port()) {}

// This body runs before process_ is destroyed, so the certificate goes while the server is still
// up. A file that is already missing is no error.
FakeDxtrade::~FakeDxtrade() {
  if (!cert_file_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(cert_file_, ignored);
  }
}

FakeDxtrade& FakeDxtrade::shared() {
  // Started by the first call and stopped at process exit; its model and logs carry over from test
  // to test until reset().
  static FakeDxtrade server;
  return server;
}

std::string FakeDxtrade::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// A null `body` makes a GET, any other a POST. Each call uses a fresh handle, so no option or
// connection carries over to the next.
static nlohmann::json control_call(const std::string& url, const std::string* body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
  std::string reply;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 0L);  // the fake's own throw-away certificate
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  if (body) {
    // curl keeps this pointer without copying the text, so `body` must live until the transfer
    // ends; post() holds it in a local for that reason.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c.get());
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // curl reports CURLE_OK for an HTTP error status too, so the status is checked separately. In
  // that case the curl text in the message says there was no error, and the reply tells the
  // reason.
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("fake dxtrade control " + url + " failed: " + curl_easy_strerror(rc) + " " + reply);
  }
  return nlohmann::json::parse(reply);
}

nlohmann::json FakeDxtrade::get(std::string_view what) const {
  return control_call(base_url() + "/__control/" + std::string(what), nullptr);
}

nlohmann::json FakeDxtrade::post(std::string_view what, const nlohmann::json& body) const {
  std::string text = body.dump();
  return control_call(base_url() + "/__control/" + std::string(what), &text);
}

int FakeDxtrade::push(const nlohmann::json& steps, const nlohmann::json& channel) const {
  return post("push", {{"steps", steps}, {"channel", channel}}).at("channels").get<int>();
}

// From 5, limit 10 and symbol "BRK/B" give "stream?from=5&limit=10&symbol=BRK%2FB". A limit of 0
// is still sent; only a negative one is left out.
nlohmann::json FakeDxtrade::stream_status(long from, long limit, std::string_view symbol) const {
  std::string query = "stream?from=" + std::to_string(from);
  if (limit >= 0) query += "&limit=" + std::to_string(limit);
  if (!symbol.empty()) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
    // The escaped text is curl's own allocation and must be freed with curl_free.
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(c.get(), symbol.data(), static_cast<int>(symbol.size())), &curl_free);
    query += "&symbol=" + std::string(escaped ? escaped.get() : "");
  }
  return get(query);
}

std::vector<nlohmann::json> FakeDxtrade::requests_to(std::string_view path) const {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests()) {
    // The whole log is fetched on each call, and the match is exact and case-sensitive.
    if (r.at("path").get<std::string>() == path) out.push_back(r);
  }
  return out;
}

nlohmann::json envelope(std::string type, nlohmann::json body, nlohmann::json account_id) {
  nlohmann::json e = {{"type", std::move(type)}, {"body", std::move(body)}};
  // A null account leaves the key out altogether instead of sending it as null.
  if (!account_id.is_null()) e["accountId"] = std::move(account_id);
  return e;
}

nlohmann::json live_start_model(std::string_view switch_reply) {
  using nlohmann::json;
  auto account = [](const char* id, bool paper) {
    return json{{"id", id}, {"accountCode", id}, {"paperMoney", paper}, {"cashType", "MARGIN"},
                {"tradeAssetTypes", {"STOCK"}}, {"currency", "USD"}};
  };
  // The numbers agree with each other: 20 shares at a costBasis of 400 make the cost of 8000.
  // Change them together.
  json live_position = {{"uid", "pos-live-1"}, {"accountId", "LIVE1"}, {"symbol", "MSFT"}, {"quantity", 20.0},
                        {"cost", 8000.0}, {"costBasis", 400.0},
                        {"positionKey", {{"instrumentId", 1002}, {"positionCode", "MSFT-L1"}}}};
  return {{"accounts", {account("ACC1", true), account("LIVE1", false)}},
          {"current_account", "LIVE1"},
          {"metrics", {{"ACC1", {{"equity", 25000.0}, {"stockBuyingPower", 50000.0}}},
                       {"LIVE1", {{"equity", 8000.0}, {"stockBuyingPower", 16000.0}}}}},
          {"positions", {{"LIVE1", {live_position}}}},
          {"orders", json::object()},
          {"default_routes", {{"ACC1", {{"STOCK", "RT-ACC1"}}}, {"LIVE1", {{"STOCK", "RT-LIVE-1"}}}}},
          {"switch_reply", switch_reply}};
}

std::vector<std::pair<std::string, std::string>> headers_of(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  // A list of pairs and not a map, so repeated headers and their order survive.
  for (const auto& h : request.at("headers")) out.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  return out;
}

// Header names match whatever their case. A repeated header gives one value for each occurrence,
// an absent one an empty list.
std::vector<std::string> header_values(const nlohmann::json& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers_of(request)) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Asks once more at the deadline, so a condition that came true during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace larkspan_testing
