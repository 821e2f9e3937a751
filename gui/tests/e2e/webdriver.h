// A small client of the W3C WebDriver HTTP API, for the end-to-end tests and the latency
// benchmark. It starts WebKitWebDriver on a loopback port in a process group of its own,
// opens one session in which the driver starts the given program (a build that allows
// automation), and drives the program's page with clicks, typed text, key presses and
// scripts. Failures throw std::runtime_error with the driver's message. One thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace larkspan_e2e {

// W3C key code points, as UTF-8.
inline constexpr std::string_view kTab = "\xee\x80\x84";      // U+E004
inline constexpr std::string_view kEnter = "\xee\x80\x87";    // U+E007
inline constexpr std::string_view kEscape = "\xee\x80\x8c";   // U+E00C
inline constexpr std::string_view kShift = "\xee\x80\x88";    // U+E008
inline constexpr std::string_view kControl = "\xee\x80\x89";  // U+E009

struct Program {
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" added to the driver's, which the program inherits
  std::string log_path;          // where the driver's and the program's output go
  // How long the session may take to start: the driver waits for the program's window and
  // its web processes, slow on a loaded machine.
  std::chrono::seconds start_limit{60};
};

class WebDriver {
 public:
  using Element = std::string;  // the driver's element reference

  // Starts the driver, then a session running `program`, and waits for its page to load.
  explicit WebDriver(const Program& program);
  ~WebDriver();  // quit(), then the driver's whole process group ends
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Ends the session: the driver closes the window, and with it the program.
  void quit();
  // Ends the driver and the program without a word to the session, for a driver that no longer
  // answers (it does not live through the end of the page's process).
  void abandon() {
    session_.clear();
    stop_driver();
  }
  // The driver's process, which started the program.
  pid_t pid() const { return pid_; }

  // The first element matching the CSS selector.
  Element find(std::string_view css);
  // The element a function body in the page returns (an async body: passes to its last argument).
  Element find_by_script(std::string_view body, const nlohmann::json& args = nlohmann::json::array());
  Element find_by_async_script(std::string_view body, const nlohmann::json& args = nlohmann::json::array());
  void click(const Element& element);
  // Focuses the element and types `text` into it.
  void type(const Element& element, std::string_view text);
  void clear(const Element& element);
  // A press and release of `key` on the focused element, with the given modifier keys held.
  void press(std::string_view key, const std::vector<std::string_view>& modifiers = {});
  // Sets the size of the program's window (under a bare X server, the page's viewport).
  void set_window_size(int width, int height);

  // Runs a function body in the page and returns its value; `execute_async` bodies end by
  // calling their last argument with the value.
  nlohmann::json execute(std::string_view body, const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json execute_async(std::string_view body, const nlohmann::json& args = nlohmann::json::array());
  // Polls the JavaScript expression until its value is truthy, and returns it; throws with
  // the expression and its last value when `limit` passes.
  nlohmann::json wait_for(std::string_view expression, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The text content of the element matching `css` ("" when none does).
  std::string text_of(std::string_view css);

 private:
  void start(const Program& program);
  void stop_driver();  // the driver's whole process group
  nlohmann::json call(const char* method, const std::string& path, const nlohmann::json* body = nullptr,
                      long timeout_seconds = 60);
  std::string url(const std::string& path) const;

  pid_t pid_ = -1;  // the driver, leader of its process group
  int port_ = 0;
  std::string session_;
};

// The WebDriver reference of an element inside an argument list.
nlohmann::json element_arg(const WebDriver::Element& element);

}  // namespace larkspan_e2e
