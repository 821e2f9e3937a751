#include "dxtrade/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "stage_stamp.h"
#include "strfmt.h"
#include "utf8.h"

namespace larkspan_core::dxtrade {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

using Clock = std::chrono::steady_clock;

// libcurl's global set-up sets up OpenSSL too, which keeps error state for the thread that runs
// it. On a worker that ends while the process exits (a broker call left hanging) that state
// outlives OpenSSL's own clean-up at exit and is lost. So the set-up runs as the program is
// loaded, on its main thread, before any other thread exists, as libcurl asks; the call in
// HttpAgent's constructor covers an agent made before that.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

[[maybe_unused]] const bool global_init_at_load = (global_init(), true);

// What one exchange (one hop) gathered.
struct Exchange {
  long status = 0;
  HeaderList headers;
  bool headers_done = false;
  std::string body;
  std::size_t max_body = 0;
  bool too_big = false;
  bool read_body = true;
  bool body_left = false;  // ended at the headers, as asked, leaving the body unread
  long line_status = 0;    // of the status line last received
  std::optional<std::string> body_error;
  // The stall watch: from the moment the connection is up, the last time a byte moved.
  bool connected = false;
  Clock::time_point last_activity;
  curl_off_t downloaded = 0, uploaded = 0;
  // curl sends a request again, on a new connection, when the kept one it chose closed
  // before any answer; false refuses that (the transfer then ends with `resend_refused`).
  bool resend_allowed = true;
  bool resend_refused = false;
  int attempts = 0;
};

// Called once the connection is up, right before the request is written.
int on_connected(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (++ex->attempts > 1 && !ex->resend_allowed) {
    ex->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  stamp_stage("request-write");
  ex->connected = true;
  ex->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* ex = static_cast<Exchange*>(user);
  if (downloaded != ex->downloaded || uploaded != ex->uploaded) {
    ex->downloaded = downloaded;
    ex->uploaded = uploaded;
    ex->last_activity = Clock::now();
  }
  return 0;
}

// "30 s", or "200 ms" for a time-out that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return strfmt("{} s", d.count() / 1000);
  return strfmt("{} ms", d.count());
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->last_activity = Clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply is forgotten.
    ex->headers.clear();
    ex->headers_done = false;
    ex->line_status = 0;
    if (auto code = line.find(' '); code != std::string_view::npos) {
      std::string_view digits = line.substr(code + 1);
      std::from_chars(digits.data(), digits.data() + digits.size(), ex->line_status);
    }
  } else if (line == "\r\n" || line == "\n") {
    ex->headers_done = true;
    if (!ex->read_body && ex->line_status >= 200) {
      ex->body_left = true;
      return 0;  // stop here: the body is not read
    }
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !ex->headers.empty()) {
    ex->headers.back().value += ' ';
    ex->headers.back().value += trim(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->last_activity = Clock::now();
  size_t n = size * count;
  // Counted as decoded: a small compressed reply cannot grow past the limit.
  if (ex->body.size() + n > ex->max_body) {
    ex->too_big = true;
    return 0;  // stop reading: the body is not kept
  }
  ex->body.append(data, n);
  return n;
}

std::string_view kind_text(CURLcode rc, bool got_status) {
  switch (rc) {
    case CURLE_URL_MALFORMAT: return "Bad URL";
    case CURLE_UNSUPPORTED_PROTOCOL: return "Unknown Scheme";
    case CURLE_COULDNT_RESOLVE_HOST: return "Dns Failed";
    case CURLE_COULDNT_RESOLVE_PROXY: return "Proxy failed to connect";
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // curl's only time-out is the connect time-out
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return "Connection Failed";
    case CURLE_TOO_MANY_REDIRECTS: return "Too Many Redirects";
    case CURLE_WEIRD_SERVER_REPLY: return got_status ? "Bad Header" : "Bad Status";
    default: return "Network Error";
  }
}

struct Origin {
  std::string scheme, host, port;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<Origin> origin_of(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string h = *host;
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return Origin{*scheme, h, *port};
}

struct Redirect {
  std::string url;
  std::optional<std::string> refused;  // why it may not be followed
};

// Resolves `location` against `current` and checks that it keeps the origin.
Redirect resolve_redirect(const std::string& current, std::string_view location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string loc(location);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) {
    return {loc, "cannot read the request URL"};
  }
  auto from = origin_of(u.get());
  if (curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return {loc, strfmt("cannot read Location {}", loc)};
  }
  auto to = origin_of(u.get());
  auto target = url_part(u.get(), CURLUPART_URL);
  if (!from || !to || !target) return {loc, strfmt("cannot read Location {}", loc)};
  bool same = from->host == to->host &&
              ((from->scheme == to->scheme && from->port == to->port) ||
               (from->scheme == "http" && to->scheme == "https"));
  if (!same) return {*target, strfmt("{} is not on {}://{}:{}", *target, from->scheme, from->host, from->port)};
  return {*target, std::nullopt};
}

// The URL as a parser writes it back ("http://h:1" becomes "http://h:1/"),
// or unchanged when it cannot be read.
std::string normalized(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  return url_part(u.get(), CURLUPART_URL).value_or(url);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool header_value_is_unsafe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string query_escape(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// One request in flight, hop by hop, and what its current hop's transfer gathers. Owned by the
// agent's thread from submission to completion.
struct Job {
  HttpRequest request;
  HttpAgent::Completion done;
  Clock::time_point deadline;
  std::string url;  // of the current hop
  Method method = Method::Get;
  std::optional<std::string> body;
  int hop = 0;
  HttpResponse out;
  // The current hop's transfer.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, &curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list{nullptr, &curl_slist_free_all};
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
};

struct HttpAgent::Impl {
  HttpAgentOptions options;
  CURLSH* share = nullptr;  // cookies, TLS sessions and names, across transfers
  CURLM* multi = nullptr;   // kept connections and the loaded CA store
  std::mutex mu;
  std::vector<std::shared_ptr<Job>> incoming;  // guarded by mu
  bool stopping = false;                       // guarded by mu
  std::map<CURL*, std::shared_ptr<Job>> active;  // the agent's thread only
  std::jthread driver;  // last: ends before the handles it drives go

  void submit(std::shared_ptr<Job> job);
  void run();
  // Starts the job's current hop; false when it could not start (the job is then finished).
  bool start_hop(const std::shared_ptr<Job>& job);
  // The hop's transfer ended with `rc` (CURLE_AGAIN: stalled): follow a redirect or finish.
  void hop_ended(const std::shared_ptr<Job>& job, CURLcode rc);
  void finish(const std::shared_ptr<Job>& job, std::expected<HttpResponse, TransportError> result);
  void detach(const std::shared_ptr<Job>& job);
  // The job's hop result: the exchange, or why it failed before any reply.
  std::expected<Exchange, TransportError> hop_result(Job& job, CURLcode rc, std::string_view cause) const;
};

void HttpAgent::Impl::submit(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mu);
    if (!stopping) {
      incoming.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job) {
    job->done(std::unexpected(TransportError{strfmt("{}: Network Error: the session is closed", job->url)}));
    return;
  }
  curl_multi_wakeup(multi);
}

bool HttpAgent::Impl::start_hop(const std::shared_ptr<Job>& job) {
  Job& j = *job;
  const std::string& url = j.url;
  if (j.hop == 0 && Clock::now() >= j.deadline) {
    finish(job, std::unexpected(TransportError{
                    strfmt("{}: Network Error: no whole reply within {}", url, duration_text(options.request_timeout))}));
    return false;
  }
  j.list.reset();
  for (const auto& h : j.request.headers) {
    if (h.name.empty() || h.name.find_first_of(std::string_view(":\r\n\0 ", 5)) != std::string::npos ||
        header_value_is_unsafe(h.value)) {
      finish(job, std::unexpected(TransportError{strfmt("{}: Invalid header value for {}", url, to_utf8_lossy(h.name))}));
      return false;
    }
    // curl drops a header given as "Name:"; "Name;" sends it empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(j.list.get(), line.c_str());
    if (!next) {
      finish(job, std::unexpected(TransportError{strfmt("{}: Network Error: out of memory", url)}));
      return false;
    }
    j.list.release();
    j.list.reset(next);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (curl_slist* next = curl_slist_append(j.list.get(), "Expect:")) {
    j.list.release();
    j.list.reset(next);
  }

  j.easy.reset(curl_easy_init());
  if (!j.easy) {
    finish(job, std::unexpected(TransportError{strfmt("{}: Network Error: cannot create a request", url)}));
    return false;
  }
  CURL* c = j.easy.get();
  j.errbuf[0] = 0;
  j.ex = Exchange{};
  j.ex.max_body = j.request.max_body;
  j.ex.read_body = j.request.read_body;
  // A request on a kept connection that the server closed before any answer goes again on
  // a new one only when it asks for something: an order or a cancel never goes out twice.
  j.ex.resend_allowed = j.method == Method::Get;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // decode every encoding curl knows
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");       // the agent's own cookie store
  if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, j.errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &j.ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &j.ex);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &j.ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &j.ex);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, j.list.get());
  // TLS: curl's defaults verify the peer and its name against the system store.
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());

  static const std::string empty;
  const std::string& payload = j.body ? *j.body : empty;
  switch (j.method) {
    case Method::Get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::Post:
    case Method::Put:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      if (j.method == Method::Put) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  if (CURLMcode mc = curl_multi_add_handle(multi, c); mc != CURLM_OK) {
    finish(job, std::unexpected(TransportError{strfmt("{}: Network Error: {}", url, curl_multi_strerror(mc))}));
    return false;
  }
  active.emplace(c, job);
  return true;
}

void HttpAgent::Impl::detach(const std::shared_ptr<Job>& job) {
  if (!job->easy) return;
  curl_multi_remove_handle(multi, job->easy.get());
  active.erase(job->easy.get());
  job->easy.reset();
  job->list.reset();
}

void HttpAgent::Impl::finish(const std::shared_ptr<Job>& job, std::expected<HttpResponse, TransportError> result) {
  detach(job);
  job->done(std::move(result));
}

std::expected<Exchange, TransportError> HttpAgent::Impl::hop_result(Job& j, CURLcode rc, std::string_view cause) const {
  Exchange& ex = j.ex;
  const std::string& url = j.url;
  curl_easy_getinfo(j.easy.get(), CURLINFO_RESPONSE_CODE, &ex.status);
  if (rc == CURLE_OK) return std::move(ex);
  bool replied = ex.headers_done && ex.status >= 200;
  if (!cause.empty()) {  // ended by our own watch
    if (replied) {
      ex.body.clear();
      ex.too_big = false;
      ex.body_error = std::string(cause);
      return std::move(ex);
    }
    return std::unexpected(TransportError{strfmt("{}: Network Error: {}", url, cause)});
  }
  if (rc == CURLE_WRITE_ERROR && (ex.too_big || ex.body_left)) {
    ex.body.clear();
    return std::move(ex);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && ex.resend_refused) {
    return std::unexpected(TransportError{strfmt("{}: Network Error: Empty reply from server", url)});
  }
  std::string why = j.errbuf[0] ? std::string(j.errbuf) : std::string(curl_easy_strerror(rc));
  if (replied) {
    // The reply came; only its body broke off.
    ex.body.clear();
    ex.too_big = false;
    ex.body_error = std::move(why);
    return std::move(ex);
  }
  return std::unexpected(TransportError{strfmt("{}: {}: {}", url, kind_text(rc, ex.status != 0), why)});
}

void HttpAgent::Impl::hop_ended(const std::shared_ptr<Job>& job, CURLcode rc) {
  Job& j = *job;
  std::string cause;
  if (rc == CURLE_AGAIN) cause = strfmt("the server sent nothing for {}", duration_text(options.stall_timeout));
  auto ex = hop_result(j, rc, cause);
  if (!ex) return finish(job, std::unexpected(std::move(ex.error())));
  detach(job);
  auto location = find_header(ex->headers, "Location");
  if (is_redirect(ex->status) && location && !location->empty() && !ex->body_error) {
    if (j.hop >= options.max_redirects) {
      return finish(job, std::unexpected(TransportError{strfmt("{}: Too Many Redirects", j.request.url)}));
    }
    Redirect next = resolve_redirect(j.url, *location);
    if (next.refused) {
      return finish(job, std::unexpected(TransportError{strfmt("{}: Redirect refused: {}", j.url, *next.refused)}));
    }
    // What browsers do: 303, and 301/302 after a POST, continue as GET.
    if (ex->status == 303 || ((ex->status == 301 || ex->status == 302) && j.method == Method::Post)) {
      j.method = Method::Get;
      j.body.reset();
    }
    j.url = std::move(next.url);
    j.out.redirects = ++j.hop;
    start_hop(job);
    return;
  }
  HttpResponse& out = j.out;
  out.status = ex->status;
  out.url = normalized(j.url);
  out.body = std::move(ex->body);
  out.body_too_big = ex->too_big;
  out.body_error = std::move(ex->body_error);
  out.headers = std::move(ex->headers);
  finish(job, std::move(out));
}

void HttpAgent::Impl::run() {
  for (;;) {
    std::vector<std::shared_ptr<Job>> fresh;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      fresh.swap(incoming);
    }
    for (auto& job : fresh) start_hop(job);

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      auto job = it->second;
      hop_ended(job, msg->data.result);
    }

    // The watches: the whole request's deadline, and once connected, the stall watch.
    auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    std::vector<std::pair<std::shared_ptr<Job>, bool>> overdue;  // (job, whole deadline passed)
    for (auto& [easy, job] : active) {
      if (now >= job->deadline) {
        overdue.emplace_back(job, true);
        continue;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(job->deadline - now));
      if (job->ex.connected) {
        auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - job->ex.last_activity);
        if (quiet >= options.stall_timeout) {
          overdue.emplace_back(job, false);
          continue;
        }
        wait = std::min(wait, options.stall_timeout - quiet);
      }
    }
    for (auto& [job, whole] : overdue) {
      if (!whole) {
        hop_ended(job, CURLE_AGAIN);
        continue;
      }
      auto ex = hop_result(*job, CURLE_OPERATION_TIMEDOUT,
                           strfmt("no whole reply within {}", duration_text(options.request_timeout)));
      if (!ex) {
        finish(job, std::unexpected(std::move(ex.error())));
        continue;
      }
      HttpResponse& out = job->out;
      out.status = ex->status;
      out.url = normalized(job->url);
      out.body_error = std::move(ex->body_error);
      out.headers = std::move(ex->headers);
      finish(job, std::move(out));
    }
    if (!overdue.empty()) continue;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
  }
  // The agent goes: whatever is still in flight ends now.
  std::vector<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(mu);
    left.swap(incoming);
  }
  for (auto& [easy, job] : active) left.push_back(job);
  for (auto& job : left) {
    finish(job, std::unexpected(TransportError{strfmt("{}: Network Error: the session is closed", job->url)}));
  }
}

HttpAgent::HttpAgent(HttpAgentOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  Impl& i = *impl_;
  i.options = std::move(options);
  i.share = curl_share_init();
  if (i.share) {
    // Used by the agent's thread alone: no locks needed.
    curl_share_setopt(i.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(i.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(i.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  i.multi = curl_multi_init();
  if (i.multi) {
    // HTTP/1.1 only: one request per connection at a time, a new one while all are busy.
    curl_multi_setopt(i.multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(i.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(i.options.kept_connections));
    i.driver = std::jthread([&i] { i.run(); });
  }
}

HttpAgent::~HttpAgent() {
  Impl& i = *impl_;
  if (i.driver.joinable()) {
    {
      std::lock_guard lock(i.mu);
      i.stopping = true;
    }
    curl_multi_wakeup(i.multi);
    i.driver.join();
  }
  if (i.multi) curl_multi_cleanup(i.multi);
  if (i.share) curl_share_cleanup(i.share);
}

void HttpAgent::send(HttpRequest request, Completion done) const {
  auto job = std::make_shared<Job>();
  job->url = request.url;
  job->method = request.method;
  job->body = request.body;
  job->out.first_url = normalized(request.url);
  job->deadline = request.asked_at.value_or(Clock::now()) + impl_->options.request_timeout;
  job->request = std::move(request);
  job->done = std::move(done);
  if (!impl_->multi) {
    job->done(std::unexpected(TransportError{strfmt("{}: Network Error: cannot start a request", job->url)}));
    return;
  }
  impl_->submit(std::move(job));
}

std::future<std::expected<HttpResponse, TransportError>> HttpAgent::start(HttpRequest request) const {
  // Shared with the completion, so the agent's thread never touches a promise gone.
  auto result = std::make_shared<std::promise<std::expected<HttpResponse, TransportError>>>();
  auto reply = result->get_future();
  send(std::move(request), [result](std::expected<HttpResponse, TransportError> r) { result->set_value(std::move(r)); });
  return reply;
}

std::expected<HttpResponse, TransportError> HttpAgent::send(const HttpRequest& request) const {
  return start(request).get();
}

Result<std::string_view> json_body(const HttpResponse& response) {
  static_assert(HttpRequest::kTextBodyLimit == 10 * 1024 * 1024);
  if (response.body_too_big) return fail(Error::io("response too big: more than 10 MiB").in(ErrorCategory::BadInput));
  if (response.body_error) return fail(Error::io(*response.body_error).in(ErrorCategory::Network));
  return std::string_view(response.body);
}

Result<std::string> body_text(const HttpResponse& response) {
  if (response.body_too_big) return fail(Error::io("response too big for into_string").in(ErrorCategory::BadInput));
  if (response.body_error) return fail(Error::io(*response.body_error).in(ErrorCategory::Network));
  return to_utf8_lossy(response.body);
}

std::string status_error_text(const HttpResponse& response) {
  auto text = body_text(response);
  return strfmt("HTTP {} from {}: {}", response.status, response.url, text ? *text : std::string());
}

std::string status_description(const HttpResponse& response) {
  std::string s = strfmt("{}: status code {}", response.url, response.status);
  if (response.redirects > 0) s += strfmt(" (redirected from {})", response.first_url);
  return s;
}

Result<HttpResponse> accepted(std::expected<HttpResponse, TransportError> reply) {
  if (!reply) return fail(Error::http(std::move(reply.error().description)));
  if (reply->is_error_status()) return fail(Error::http(status_error_text(*reply)).in(ErrorCategory::Refused));
  return std::move(*reply);
}

std::optional<std::string> failure_description(const std::expected<HttpResponse, TransportError>& reply) {
  if (!reply) return reply.error().description;
  if (reply->is_error_status()) return status_description(*reply);
  return std::nullopt;
}

}  // namespace larkspan_core::dxtrade
