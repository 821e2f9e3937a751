// The desktop web-view shell: one GTK window whose whole content is a WebKit view showing
// the embedded page, a bridge on which the page invokes named commands with JSON arguments
// and receives named events, and nothing else. It knows nothing of what the commands do.
//
// Threads: GTK and WebKit are touched only on the main thread. `Shell` itself is used on
// the main thread; `ShellHandle` and `Responder` may be used from any thread: they queue
// their work for the main loop and never wait for it.
//
// Answers and events reach the page the same way: the main loop calls the bridge script's
// dispatcher with them as arguments, in the order they were sent. No script-engine object
// of WebKit's is ever kept: WebKit lets go of the context it makes incoming messages in
// after ten idle seconds and makes another. A value made in the old context and handed back
// as a reply, with our last reference to that context dropped after it, tore the old
// engine down on our own stack while WebKit still used its strings, and crashed the process.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "shell/outbox.h"

namespace larkspan_shell {

class Shell;
struct ShellCore;
struct PageLink;

// Thread-safe, copyable handle on the shell's one window. Every operation is queued for
// the main loop; the error value says the window is already gone.
class ShellHandle {
 public:
  ShellHandle() = default;  // a handle on no window: every operation fails

  // Delivers event {event, payload} to every listener of that name on the page, after
  // everything sent before it. `payload_json` must be JSON text; it is not copied.
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) const;
  std::expected<void, std::string> set_title(std::string title) const;
  // Closes the window (later, from the main loop, never inside the caller's stack).
  std::expected<void, std::string> close() const;

 private:
  friend struct ShellCore;
  explicit ShellHandle(std::shared_ptr<PageLink> link) : link_(std::move(link)) {}
  bool is_open() const;
  std::shared_ptr<PageLink> link_;
};

// The one answer to one command request. Answer it once, from any thread, at any time; a
// responder dropped without an answer rejects the request, so the page's promise always
// settles. An answer for a page that has since been reloaded or closed is dropped.
class Responder {
 public:
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  void resolve(std::string json_text);
  void reject(std::string error_text);
  bool answered() const { return pending_ == nullptr; }

  struct Pending;

 private:
  friend struct ShellCore;
  explicit Responder(std::unique_ptr<Pending> pending);
  void send(bool ok, std::string text);
  std::unique_ptr<Pending> pending_;
};

struct Request {
  std::string command;
  std::string args_json;  // JSON text of the page's argument value ("{}" when it gave none)
  ShellHandle window;     // the window that sent it
};

// Called on the main thread for every request. Return false when the command is unknown:
// the shell then answers "Command {} not found". Otherwise answer through the responder
// (now or later, moving it to another thread).
using CommandHandler = std::function<bool(Request request, Responder& responder)>;

struct ShellOptions {
  std::string app_name;  // program name for the window system
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // The page files, served with the policy their table holds (AssetTable::policy).
  const AssetTable* assets = nullptr;
  std::string start_path = "/index.html";
  // The window's colour until the page paints, as CSS writes it ("#0d0d0d"); empty: GTK's.
  std::string background;
  // The page's process may end (a driver fault, memory): the page is then loaded again, until
  // it has ended this many times within `page_end_span`; the window then shows a plain message
  // in its place.
  int page_end_limit = 3;
  std::chrono::milliseconds page_end_span{60000};
  // Events whose payload is the whole of something the next one replaces (per key, when
  // given): one not yet on its way to the page is replaced by a newer one (see outbox.h),
  // and one at a time of each name is on its way. Every other event is delivered.
  std::vector<LatestOnly> latest_only_events;
  // One of each such name goes to the page no more often than this, a display frame: the page
  // could show no more, and the ones between fold into one (a delta with the others).
  std::chrono::milliseconds latest_only_interval{16};
  // The page is painted by the CPU, only where it changed, unless this is set. A page of text
  // and tables gains nothing from GPU compositing, and where the GL is software (no GPU, a
  // virtual machine, a remote or virtual display) every composited frame redraws the whole
  // window: at a quote stream's one state per frame that cost the web process over a core.
  bool gpu_compositing = false;
  // Called once on the main thread after the window is built.
  std::function<void(Shell&)> setup;
  // For the latency benchmark; null: nothing. Given the name of each stage an event passes
  // on its way to the page ("shell-post", "main-loop", "webkit-call", "webkit-done"), and
  // "shell-request" as a request from the page comes in, on the thread it passes it on. When
  // set, the page's dispatcher is first handed to window.__larkspanStageStamp("page-enter",
  // event), when the page defines it (the bridge hands it "page-invoke" and the command's name
  // whenever the page invokes one).
  std::function<void(std::string_view stage)> stamp;
  CommandHandler handler;
};

class Shell {
 public:
  // Initialises GTK (once per process) and builds the window with the page loading.
  // Fails with a message when there is no display to open.
  static std::expected<std::unique_ptr<Shell>, std::string> create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the main loop until the window is gone (closed by the user or by close()).
  void run();

  ShellHandle handle() const { return handle_; }

  // Main thread only.
  std::string title() const;
  std::string uri() const;
  bool page_loaded() const;
  bool window_open() const;
  // Loads the page afresh, as after its process ended.
  void reload();
  // The message the window shows instead of the page ("" while it shows the page).
  std::string notice() const;
  // Runs `body` as the body of an async function in the page and hands its settled value
  // (a string as it is, anything else as JSON) or the exception text to `done`, on the main
  // thread.
  void call_script(std::string body,
                   std::function<void(std::expected<std::string, std::string>)> done);

 private:
  Shell() = default;
  std::shared_ptr<ShellCore> core_;
  ShellHandle handle_;
};

}  // namespace larkspan_shell
