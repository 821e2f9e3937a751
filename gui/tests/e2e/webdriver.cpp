/*
 * Each command to the page becomes one blocking HTTP request with a JSON body: the public methods
 * build the body, call() adds the session prefix and turns error answers into exceptions, and
 * http() does the exchange through libcurl. Before that, start() picks a port, forks the driver,
 * polls its status and opens the session whose id later commands need. Teardown runs the other
 * way: quit() ends the session while the driver still answers, then stop_driver() signals the
 * process group. The port, the process id and the session id are the only state kept between
 * calls.
 */
#include "webdriver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace larkspan_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The W3C standard's fixed key for an element reference in JSON. Answers are read by it and
// element_arg() writes it.
constexpr const char kElementKey[] = "element-6066-11e4-a52e-4f735466cecf";

struct Reply {
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One HTTP exchange; status 0 when nothing answered.
Reply http(const char* method, const std::string& url, const std::string* body, long timeout_seconds) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("webdriver: curl_easy_init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // libcurl keeps only the pointer to the body, so the caller's string must live until the
  // transfer ends. CURLOPT_CUSTOMREQUEST still decides the method sent.
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// A loopback port that was free a moment ago.
int free_port() {
  // The port in addr stays 0, so bind() lets the kernel choose one and getsockname() reads it
  // back. Another process can take it between close() and the driver's own bind, which is why
  // start() retries with a new port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("webdriver: no free loopback port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// The driver in a process group of its own, so that it and everything it starts can be
// ended together.
pid_t spawn_driver(int port, const Program& program) {
  // All strings and arrays are built before fork(), so the child allocates nothing and makes only
  // plain system calls before execve().
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // Names are compared up to and including the '=': an own "PATH=/x" replaces "PATH=/bin" but
    // leaves "PATHEXT=1" alone.
    for (const std::string& mine : program.env)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1))
        replaced = true;
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), program.env.begin(), program.env.end());
  // These pointers refer into env_text, which must not change from here on.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string port_arg = "--port=" + std::to_string(port);
  std::string binary = LARKSPAN_WEBDRIVER;
  char* argv[] = {binary.data(), port_arg.data(), nullptr};

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("webdriver: fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    int null_in = open("/dev/null", O_RDONLY);
    int log = open(program.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null_in >= 0) dup2(null_in, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execve(argv[0], argv, envp.data());
    // Reached only when execve() fails. _exit() skips the parent's exit handlers and buffered
    // output, which the child holds copies of.
    _exit(127);
  }
  setpgid(pid, pid);  // also from here, so the group exists before we might signal it
  return pid;
}

// Follows JavaScript's idea of truth: null, false, 0 and "" are false, while arrays and objects
// are true even when empty.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return true;
}

}  // namespace

// Inside script arguments the driver turns this one-key object back into the page's element; the
// bare string would arrive as a string.
json element_arg(const WebDriver::Element& element) { return json{{kElementKey, element}}; }

// A constructor that throws gets no destructor call, so the driver must be ended here.
WebDriver::WebDriver(const Program& program) {
  try {
    start(program);
  } catch (...) {
    stop_driver();
    throw;
  }
}

void WebDriver::start(const Program& program) {
  // Only a driver that never becomes ready leads to another attempt. A failed session request
  // throws out of the loop at once.
  for (int attempt = 0; attempt < 3 && session_.empty(); ++attempt) {
    port_ = free_port();
    pid_ = spawn_driver(port_, program);
    bool ready = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !ready && std::chrono::steady_clock::now() < until;) {
      Reply r = http("GET", url("/status"), nullptr, 5);
      ready = r.status == 200 && json::parse(r.body, nullptr, false).value("/value/ready"_json_pointer, false);
      if (!ready) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // it died: the port was taken
        std::this_thread::sleep_for(20ms);
      }
    }
    if (!ready) {
      stop_driver();
      continue;
    }
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", program.binary}, {"args", program.args}}}}}}}};
    // start_limit replaces call()'s default timeout for this request alone.
    session_ = call("POST", "/session", &caps, program.start_limit.count()).at("sessionId").get<std::string>();
  }
  if (session_.empty()) throw std::runtime_error("webdriver: the driver did not start");
  wait_for("document.readyState === 'complete'");
}

// An exception leaving a destructor would end the process, so a failed quit() is dropped and the
// driver is still stopped.
WebDriver::~WebDriver() {
  try {
    quit();
  } catch (const std::exception&) {
  }
  stop_driver();
}

void WebDriver::stop_driver() {
  // Makes a second call do nothing, as when the destructor follows abandon(). It also keeps kill()
  // off wrong targets: negating -1 would name process 1, and 0 the caller's own group.
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  // Allows up to 100 × 20 ms, about 2 s, for a normal end. A driver already reaped in start()
  // makes waitpid() return -1, which ends the wait immediately.
  for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  kill(-pid_, SIGKILL);  // whatever of the group is left (the program, its web processes)
  waitpid(pid_, nullptr, WNOHANG);
  pid_ = -1;
}

void WebDriver::quit() {
  if (session_.empty()) return;
  // The id is cleared before the request, so a DELETE that throws is not sent again by the
  // destructor.
  std::string id = std::move(session_);
  session_.clear();
  call("DELETE", "/session/" + id);
}

std::string WebDriver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

json WebDriver::call(const char* method, const std::string& path, const json* body, long timeout_seconds) {
  std::string text = body ? body->dump() : std::string();
  // Session-relative paths get the prefix: with session "abc", "/element" becomes
  // "/session/abc/element". Paths that already name a session, and "/session" itself, go
  // unchanged.
  std::string full = path.starts_with("/session/") || path == "/session" ? path : "/session/" + session_ + path;
  Reply r = http(method, url(full), body ? &text : nullptr, timeout_seconds);
  json answer = json::parse(r.body, nullptr, false);
  if (r.status != 200) {
    // An error that is not JSON is quoted as received; otherwise the message reads "error:
    // message".
    std::string what = answer.is_discarded() ? r.body : answer.value("/value/error"_json_pointer, std::string()) +
                                                            ": " + answer.value("/value/message"_json_pointer, std::string());
    throw std::runtime_error(std::string("webdriver: ") + method + " " + path + " -> " +
                             (r.status ? std::to_string(r.status) + " " + what : std::string("no answer")));
  }
  return answer.is_discarded() ? json() : answer.value("value", json());
}

// Does not wait: when nothing matches, the driver answers with an error and call() throws.
WebDriver::Element WebDriver::find(std::string_view css) {
  json by = {{"using", "css selector"}, {"value", css}};
  return call("POST", "/element", &by).at(kElementKey).get<std::string>();
}

namespace {

// A script may return null or a plain value, so the shape is checked and the script is named in
// the error.
WebDriver::Element element_from(const json& found, std::string_view body) {
  if (!found.is_object() || !found.contains(kElementKey))
    throw std::runtime_error("webdriver: no element from " + std::string(body) + " (got " + found.dump() + ")");
  return found.at(kElementKey).get<std::string>();
}

}  // namespace

WebDriver::Element WebDriver::find_by_script(std::string_view body, const json& args) {
  return element_from(execute(body, args), body);
}

WebDriver::Element WebDriver::find_by_async_script(std::string_view body, const json& args) {
  return element_from(execute_async(body, args), body);
}

void WebDriver::click(const Element& element) {
  // WebDriver requires a JSON object as the body of a POST, even with nothing to say.
  json none = json::object();
  call("POST", "/element/" + element + "/click", &none);
}

void WebDriver::type(const Element& element, std::string_view text) {
  json keys = {{"text", text}};
  call("POST", "/element/" + element + "/value", &keys);
}

void WebDriver::clear(const Element& element) {
  json none = json::object();
  call("POST", "/element/" + element + "/clear", &none);
}

void WebDriver::press(std::string_view key, const std::vector<std::string_view>& modifiers) {
  json steps = json::array();
  for (std::string_view m : modifiers) steps.push_back({{"type", "keyDown"}, {"value", m}});
  steps.push_back({{"type", "keyDown"}, {"value", key}});
  steps.push_back({{"type", "keyUp"}, {"value", key}});
  // Modifiers are released in reverse order: Control and Shift with r gives Control down, Shift
  // down, r down, r up, Shift up, Control up.
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) steps.push_back({{"type", "keyUp"}, {"value", *m}});
  json actions = {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}}}};
  call("POST", "/actions", &actions);
}

void WebDriver::set_window_size(int width, int height) {
  json rect = {{"width", width}, {"height", height}};
  call("POST", "/window/rect", &rect);
}

json WebDriver::execute(std::string_view body, const json& args) {
  json script = {{"script", body}, {"args", args}};
  return call("POST", "/execute/sync", &script);
}

json WebDriver::execute_async(std::string_view body, const json& args) {
  json script = {{"script", body}, {"args", args}};
  return call("POST", "/execute/async", &script);
}

json WebDriver::wait_for(std::string_view expression, std::chrono::milliseconds limit) {
  // The parentheses mean the text must be a single expression, without a closing semicolon.
  std::string body = "return (" + std::string(expression) + ");";
  json last;
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    // Evaluated before the deadline is checked, so even a zero limit gets one try. A script that
    // throws ends the wait at once instead of being retried.
    last = execute(body);
    if (truthy(last)) return last;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(25ms);
  }
  throw std::runtime_error("webdriver: still false after " + std::to_string(limit.count()) + " ms: " +
                           std::string(expression) + " (last value " + last.dump() + ")");
}

std::string WebDriver::text_of(std::string_view css) {
  // The selector travels as an argument, not as part of the script text, so quotes in it need no
  // escaping.
  return execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", json::array({css}))
      .get<std::string>();
}

}  // namespace larkspan_e2e
