#include "dxtrade/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>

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
};

// Called once the connection is up, right before the request is written.
int on_connected(void* user, char*, char*, int, int) {
  stamp_stage("request-write");
  auto* ex = static_cast<Exchange*>(user);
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

struct HttpAgent::Impl {
  HttpAgentOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  std::expected<Exchange, TransportError> exchange(Method method, const std::string& url,
                                                   const HeaderList& headers,
                                                   const std::optional<std::string>& body,
                                                   std::size_t max_body, bool read_body) const;
  // Runs the transfer to its end: curl's result, CURLE_AGAIN once the connected server
  // has moved no byte for the stall time-out, or why the transfer could not run.
  std::expected<CURLcode, std::string> perform(CURL* easy, const Exchange& ex) const;
};

std::expected<CURLcode, std::string> HttpAgent::Impl::perform(CURL* easy, const Exchange& ex) const {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return std::unexpected("cannot start a request");
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy};
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return std::unexpected(std::string(curl_multi_strerror(mc)));
    if (running == 0) break;
    // Until the connection is up, curl's connect time-out rules; then the stall watch.
    auto wait = std::chrono::milliseconds(1000);
    if (ex.connected) {
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ex.last_activity);
      if (quiet >= options.stall_timeout) return CURLE_AGAIN;
      wait = std::min(wait, options.stall_timeout - quiet);
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
    if (mc != CURLM_OK) return std::unexpected(std::string(curl_multi_strerror(mc)));
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
  }
  return std::unexpected("the request ended without a result");
}

HttpAgent::HttpAgent(HttpAgentOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
}

HttpAgent::~HttpAgent() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

std::expected<Exchange, TransportError> HttpAgent::Impl::exchange(Method method, const std::string& url,
                                                                  const HeaderList& headers,
                                                                  const std::optional<std::string>& body,
                                                                  std::size_t max_body,
                                                                  bool read_body) const {
  struct slist_deleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, slist_deleter> list;
  for (const auto& h : headers) {
    if (h.name.empty() || h.name.find_first_of(std::string_view(":\r\n\0 ", 5)) != std::string::npos ||
        header_value_is_unsafe(h.value)) {
      return std::unexpected(TransportError{strfmt("{}: Invalid header value for {}", url, to_utf8_lossy(h.name))});
    }
    // curl drops a header given as "Name:"; "Name;" sends it empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return std::unexpected(TransportError{strfmt("{}: Network Error: out of memory", url)});
    list.release();
    list.reset(next);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
    list.release();
    list.reset(next);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(TransportError{strfmt("{}: Network Error: cannot create a request", url)});
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.max_body = max_body;
  ex.read_body = read_body;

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
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  // TLS: curl's defaults verify the peer and its name against the system store.

  static const std::string empty;
  const std::string& payload = body ? *body : empty;
  switch (method) {
    case Method::Get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::Post:
    case Method::Put:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      if (method == Method::Put) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }

  auto done = perform(c, ex);
  if (!done) return std::unexpected(TransportError{strfmt("{}: Network Error: {}", url, done.error())});
  CURLcode rc = *done;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
  if (rc == CURLE_OK) return ex;
  if (rc == CURLE_AGAIN) {  // stalled
    std::string cause = strfmt("the server sent nothing for {}", duration_text(options.stall_timeout));
    if (ex.headers_done && ex.status >= 200) {
      ex.body.clear();
      ex.too_big = false;
      ex.body_error = std::move(cause);
      return ex;
    }
    return std::unexpected(TransportError{strfmt("{}: Network Error: {}", url, cause)});
  }
  if (rc == CURLE_WRITE_ERROR && (ex.too_big || ex.body_left)) {
    ex.body.clear();
    return ex;
  }
  std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (ex.headers_done && ex.status >= 200) {
    // The reply came; only its body broke off.
    ex.body.clear();
    ex.too_big = false;
    ex.body_error = std::move(cause);
    return ex;
  }
  return std::unexpected(TransportError{strfmt("{}: {}: {}", url, kind_text(rc, ex.status != 0), cause)});
}

std::expected<HttpResponse, TransportError> HttpAgent::send(const HttpRequest& request) const {
  HttpResponse out;
  out.first_url = normalized(request.url);
  std::string url = request.url;
  Method method = request.method;
  std::optional<std::string> body = request.body;
  for (int hop = 0;; ++hop) {
    auto ex = impl_->exchange(method, url, request.headers, body, request.max_body, request.read_body);
    if (!ex) return std::unexpected(std::move(ex.error()));
    auto location = find_header(ex->headers, "Location");
    if (is_redirect(ex->status) && location && !location->empty()) {
      if (hop >= impl_->options.max_redirects) {
        return std::unexpected(TransportError{strfmt("{}: Too Many Redirects", request.url)});
      }
      Redirect next = resolve_redirect(url, *location);
      if (next.refused) {
        return std::unexpected(TransportError{strfmt("{}: Redirect refused: {}", url, *next.refused)});
      }
      // What browsers do: 303, and 301/302 after a POST, continue as GET.
      if (ex->status == 303 || ((ex->status == 301 || ex->status == 302) && method == Method::Post)) {
        method = Method::Get;
        body.reset();
      }
      url = std::move(next.url);
      out.redirects = hop + 1;
      continue;
    }
    out.status = ex->status;
    out.url = normalized(url);
    out.body = std::move(ex->body);
    out.body_too_big = ex->too_big;
    out.body_error = std::move(ex->body_error);
    out.headers = std::move(ex->headers);
    return out;
  }
}

Result<std::string_view> json_body(const HttpResponse& response) {
  static_assert(HttpRequest::kTextBodyLimit == 10 * 1024 * 1024);
  if (response.body_too_big) return fail(Error::io("response too big: more than 10 MiB"));
  if (response.body_error) return fail(Error::io(*response.body_error));
  return std::string_view(response.body);
}

Result<std::string> body_text(const HttpResponse& response) {
  if (response.body_too_big) return fail(Error::io("response too big for into_string"));
  if (response.body_error) return fail(Error::io(*response.body_error));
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
  if (reply->is_error_status()) return fail(Error::http(status_error_text(*reply)));
  return std::move(*reply);
}

std::optional<std::string> failure_description(const std::expected<HttpResponse, TransportError>& reply) {
  if (!reply) return reply.error().description;
  if (reply->is_error_status()) return status_description(*reply);
  return std::nullopt;
}

}  // namespace larkspan_core::dxtrade
