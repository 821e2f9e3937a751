// What the window's parts share: the state the window owns (ShellCore), which the delivery to
// the page and the window itself each work on, and what other threads hold of it (PageLink).
// Private to the shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gobject_ptr.h"
#include "shell/line_doc.h"
#include "shell/outbox.h"
#include "shell/shell.h"

namespace larkspan_shell {

// Queues `fn` for the main loop. An idle source is used rather than
// g_main_context_invoke_full, which runs the function on the calling thread whenever the
// main context happens not to be held (before the loop runs, between test iterations);
// GTK must only ever run on the main thread.
void post_to_main(std::function<void()> fn);

// `text` as valid UTF-8 with no NUL byte (each bad byte becomes U+FFFD); copied only when
// it has to change.
std::string valid_utf8(std::string text);

// What other threads hold of the window: the outbox, and the way to wake the main loop.
struct PageLink {
  PageLink(std::vector<LatestOnly> latest_only, std::weak_ptr<ShellCore> owner,
           std::function<void(std::string_view)> stamp_stage)
      : outbox(std::move(latest_only)), core(std::move(owner)), stamp(std::move(stamp_stage)) {}

  // Queues `item` for the page and wakes the main loop when it sleeps; dropped once the
  // window is gone.
  void send(OutItem item);

  Outbox outbox;
  std::weak_ptr<ShellCore> core;  // locked on the main thread only
  std::atomic<bool> open{true};   // cleared on the main thread when the window goes
  const std::function<void(std::string_view)> stamp;  // ShellOptions::stamp
};

struct ShellCore {
  ShellOptions options;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;  // a toplevel: GTK holds it until it is destroyed
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitAutomationSession> automation;  // the driver's session (automation build)
  bool view_given = false;                         // the driver has taken our one view
  GtkWidget* notice = nullptr;  // shown in the page's place once its process kept ending
  std::shared_ptr<PageLink> link;
  GMainLoop* loop = nullptr;
  bool loaded = false;
  std::string page_uri;
  bool load_permitted = false;  // the next navigation to the page is the shell's own load
  std::deque<std::chrono::steady_clock::time_point> page_ends;  // within the last page_end_span
  std::weak_ptr<ShellCore> self;
  // Taken from the outbox, in order, and held back while a state that went as a delta is on its
  // way: a page that cannot fill it in (reloaded meanwhile) gets the whole state right behind it,
  // and nothing sent after the state may reach the page before that. Main thread.
  std::deque<OutItem> taken;
  bool delta_on_its_way = false;
  // Per gated event sent a line at a time: the payload the stream of deltas makes, as the last
  // one taken left it, and what the page holds: that (so that the next delta goes as it is) or
  // a whole payload sent since, which the deltas were not made against (a refresh writes one of
  // its own). Main thread.
  struct PageCopy {
    LineDoc stream;
    LineDoc other;                // what the page holds when it is not the stream's
    bool page_holds = false;      // what it was last sent, as far as is known
    bool page_on_stream = false;  // and that is `stream`
  };
  std::map<std::string, PageCopy, std::less<>> read_by_page;
  // Per gated event settled but held back until a display frame has passed since it went: the
  // timer that lets the next one go. Main thread.
  std::map<std::string, guint, std::less<>> frame_waits;

  ~ShellCore();

  ShellHandle handle() const { return ShellHandle(link); }

  // Hands the page everything the outbox lets go now. Main thread.
  void pump();

  // Loads the page, the one navigation the window lets through. Main thread.
  void load_page();

  // One call of the bridge script's dispatcher. A gated event is settled when the call has
  // run in the page, which lets the next one of its name go. A gated payload written a member
  // per line goes as what changed since the last one of its name the page read (a quote into
  // a large account is its prices, not every order again): a delta from the writer as it came,
  // a whole payload as its difference from the one before; should the page have no copy to
  // fill it in from (it was reloaded), the whole payload follows before anything else goes.
  void deliver(OutItem item, bool whole = false);

  struct Settle {
    std::weak_ptr<ShellCore> core;
    std::string event;
    bool delta = false;  // the payload went as a delta
    std::chrono::steady_clock::time_point sent;
  };

  // The next of a gated event's name may go: no sooner than one display frame after this one
  // went, since the page could not show it before; newer ones fold into one meanwhile.
  void settle_after_frame(std::string event, std::chrono::steady_clock::time_point sent);

  // An answer or an event that is no picture waits for no frame: the pictures in front of it
  // go now, so that it keeps its place behind them.
  void end_frame_waits();

  static void on_delivered(GObject* view, GAsyncResult* result, gpointer data);

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data);

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  // Only the shell's own loads of the page go ahead: Back, Forward, Reload, a link, a drop or a
  // script never take the window anywhere, not even to the page again, which would throw away
  // what it holds. The test build lets the driver reload the page.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);

  // The page's process ended: WebKit keeps its last frame, which would look live. The page is
  // loaded again and starts afresh; one that keeps ending gives way to a plain message.
  static void on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);

  void show_notice(const std::string& text);

  // The driver's session drives the window's own view, the only one there is.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

  // The driver closes its browsing context when the session ends: so does the window.
  static void on_view_close(WebKitWebView*, gpointer data);

  static void on_destroy(GtkWidget*, gpointer data);
};

// Holds nothing of GTK or WebKit, so it may be answered and released on any thread.
struct Responder::Pending {
  std::shared_ptr<PageLink> link;
  std::string id;  // the page's id of the request
};

}  // namespace larkspan_shell
