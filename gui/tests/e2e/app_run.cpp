/*
 * Runs the GUI binary through a WebDriver in a throwaway home directory, and keeps the keys a test
 * run stores apart from those of the user. The key store part comes first: isolate_key_store moves
 * the calling process into its own user namespace and ends in fresh_key_store, which can be called
 * again for an empty store. Those functions report by string, where empty means success and other
 * text says what went wrong. AppRun throws instead, and once built it reads the program's log, its
 * window title from the X display and its page through the driver.
 */
#include "app_run.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <keyutils.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>
#include <thread>

#include "web_processes.h"

namespace larkspan_e2e {
namespace {

using namespace std::chrono_literals;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The titles of the display's top-level windows (no window manager: the root's children).
std::vector<std::string> top_level_titles() {
  std::vector<std::string> titles;
  // A display that cannot be opened gives an empty list, the same as one without windows, so
  // window_title simply tries again.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return titles;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XTextProperty name{};
      if (XGetWMName(display, children[i], &name) && name.value) {
        titles.emplace_back(reinterpret_cast<const char*>(name.value), name.nitems);
        XFree(name.value);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return titles;
}

}  // namespace

// A file that does not exist reads as an empty string, so log() also works before the program has
// written anything.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string key_store_not_isolated() {
  // The first user namespace maps every id: "0 0 4294967295".
  std::istringstream map(read_file("/proc/self/uid_map"));
  // With uid 1000, isolate_key_store writes "1000 1000 1": length becomes 1 and the check passes.
  long long inside = -1, outside = -1, length = -1;
  map >> inside >> outside >> length;
  if (length == 4294967295LL)
    return "not in a user namespace of its own: its persistent keyring would be the user's";
  char* description = nullptr;
  if (keyctl_describe_alloc(KEY_SPEC_SESSION_KEYRING, &description) < 0) return "no session keyring";
  std::string text(description);
  free(description);
  // "type;uid;gid;perm;name": a session keyring made for this run is an anonymous "_ses".
  if (!text.ends_with(";_ses")) return "the session keyring is not a throwaway one: " + text;
  return "";
}

std::string isolate_key_store() {
  // Read before unshare: until the maps are written, the new namespace reports the overflow ids
  // instead of the real ones.
  const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
  // The kernel refuses this with EINVAL once the process has a second thread, so call it before
  // any is started.
  if (unshare(CLONE_NEWUSER) != 0) return std::string("cannot make a user namespace: ") + std::strerror(errno);
  try {
    // Without privileges, gid_map can only be written after setgroups is denied.
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", uid + " " + uid + " 1");
    write_file("/proc/self/gid_map", gid + " " + gid + " 1");
  } catch (const std::exception& e) {
    return e.what();
  }
  if (std::string why = fresh_key_store(); !why.empty()) return why;
  return key_store_not_isolated();
}

std::string fresh_key_store() {
  if (keyctl_join_session_keyring(nullptr) < 0)
    return std::string("cannot start a session keyring: ") + std::strerror(errno);
  // Must come before the clear below, which would otherwise empty the user's own persistent
  // keyring.
  if (!key_store_not_isolated().empty()) return key_store_not_isolated();
  // The uid -1 means the caller's own. A negative result is passed over, as there is then no
  // keyring to clear.
  long persistent = keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_SESSION_KEYRING);
  if (persistent >= 0 && keyctl_clear(static_cast<key_serial_t>(persistent)) < 0)
    return std::string("cannot empty the persistent keyring: ") + std::strerror(errno);
  return "";
}

AppRun::AppRun(AppRunOptions options) {
  std::filesystem::create_directories(config_dir());
  for (const char* dir : {"cache", "data"}) std::filesystem::create_directories(home_.path() / dir);
  if (options.config_toml) write_file(config_file(), *options.config_toml);
  Program program;
  program.binary = options.binary.value_or(LARKSPAN_GUI_AUTOMATION);
  if (options.debug) program.args.push_back("--debug");
  const std::string home = home_.path().string();
  program.env = {"HOME=" + home,
                 "XDG_CONFIG_HOME=" + home + "/.config",
                 "XDG_CACHE_HOME=" + home + "/cache",
                 "XDG_DATA_HOME=" + home + "/data",
                 "MESA_SHADER_CACHE_DISABLE=true"};
  program.env.insert(program.env.end(), options.env.begin(), options.env.end());
  program.log_path = home + "/run.log";
  if (!getenv("DISPLAY")) throw std::runtime_error("no display to show the window on: run it under xvfb-run -a");
  try {
    driver_ = std::make_unique<WebDriver>(program);
  } catch (const std::exception& e) {
    // The log goes into the message because a constructor that throws leaves the caller no AppRun
    // to ask for it.
    throw std::runtime_error(std::string(e.what()) + "\n---- the program's log\n" + log());
  }
}

// Ends the driver while the home directory still exists, whatever the order of the members.
AppRun::~AppRun() { driver_.reset(); }

std::string AppRun::log() const { return read_file(home_.path() / "run.log"); }

std::string AppRun::window_title() const {
  // Looks at least once, then every 20 ms for about 5 s; an empty string means that no title
  // matched.
  for (auto until = std::chrono::steady_clock::now() + 5s;; std::this_thread::sleep_for(20ms)) {
    for (const std::string& title : top_level_titles())
      if (title.starts_with("larkspan v")) return title;
    if (std::chrono::steady_clock::now() >= until) return "";
  }
}

std::vector<pid_t> AppRun::web_processes() const { return larkspan_test::settled_web_processes_under(driver_->pid()); }

void AppRun::wait_until_started() {
  WebDriver& p = page();
  p.wait_for("document.getElementById('version-badge').textContent !== ''");
  // The splash eats the first key once it listens (50 ms after it shows); a bare Shift
  // dismisses it and does nothing else, even when it has just gone by itself.
  const char* hidden = "getComputedStyle(document.getElementById('hotkey-splash')).display === 'none'";
  // Shift is pressed again every 100 ms because one sent before the splash listens is lost.
  for (auto until = std::chrono::steady_clock::now() + 8s; !p.execute(std::string("return ") + hidden).get<bool>();) {
    if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("the hotkey splash stays shown");
    p.press(kShift);
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace larkspan_e2e
