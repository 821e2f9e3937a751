#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "shell/bridge_script.h"
#include "shell/gobject_ptr.h"
#include "shell/outbox.h"

namespace larkspan_shell {

namespace {

constexpr const char kScheme[] = "larkspan";
constexpr std::string_view kOrigin = "larkspan://localhost/";
constexpr const char kChannel[] = "larkspan";
constexpr const char kDropped[] = "The command was dropped without an answer";
// The page's request ids are short; anything longer is not from the bridge script.
constexpr std::size_t kMaxRequestId = 64;

// How the main loop hands events and answers to the bridge script's dispatchers. The
// values travel as the function's arguments, never as script text.
// The dispatcher answers false for a delta it could not fill in (it has no copy to fill it from).
constexpr const char kEmitCall[] =
    "return window.__larkspanEmit ? window.__larkspanEmit(event, payload, delta === 1) : false;";
// The same with the page's own stage stamp first, when the shell stamps stages.
constexpr const char kStampedEmitCall[] =
    "if (window.__larkspanStageStamp) window.__larkspanStageStamp('page-enter', event);"
    "return window.__larkspanEmit ? window.__larkspanEmit(event, payload, delta === 1) : false;";
constexpr const char kAnswerCall[] = "if (window.__larkspanAnswer) window.__larkspanAnswer(id, ok, text);";

// Only the test build larkspan-gui-automation lets WebKitWebDriver drive the window; the
// program itself never allows automation.
#ifdef LARKSPAN_SHELL_AUTOMATION
constexpr bool kAutomation = true;
#else
constexpr bool kAutomation = false;
#endif

using MainFn = std::function<void()>;

// Queues `fn` for the main loop. An idle source is used rather than
// g_main_context_invoke_full, which runs the function on the calling thread whenever the
// main context happens not to be held (before the loop runs, between test iterations);
// GTK must only ever run on the main thread.
void post_to_main(MainFn fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<MainFn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new MainFn(std::move(fn)), [](gpointer data) { delete static_cast<MainFn*>(data); });
}

bool on_origin(std::string_view uri) { return uri.starts_with(kOrigin); }

// `text` as valid UTF-8 with no NUL byte (each bad byte becomes U+FFFD); copied only when
// it has to change.
std::string valid_utf8(std::string text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return text;
  GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return fixed.get();
}

// A GVariant string that takes `text` over instead of copying it: GLib reads the bytes and
// their terminating NUL in place and frees the text with the value. `text` must come from
// valid_utf8.
GVariant* string_value(std::string text) {
  auto* owner = new std::string(std::move(text));
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, owner->c_str(), owner->size() + 1, TRUE,
                                 [](gpointer p) { delete static_cast<std::string*>(p); }, owner);
}

// What the URI scheme handler needs; owned by the web context's registration.
struct Files {
  const AssetTable* assets;
  std::string policy;
};

void finish_with(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status,
                 const char* mime, const std::string* policy) {
  auto response = adopt(webkit_uri_scheme_response_new(body, length));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  soup_message_headers_append(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Serves the embedded files, and nothing else, under larkspan://localhost/.
void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  const Files& files = *static_cast<const Files*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = (uri && path && on_origin(uri)) ? files.assets->find(path) : nullptr;
  if (!asset) {
    auto empty = adopt(g_memory_input_stream_new());
    finish_with(request, empty.get(), 0, 404, "text/plain", nullptr);
    return;
  }
  auto packed =
      adopt(g_memory_input_stream_new_from_data(asset->gz, static_cast<gssize>(asset->gz_size), nullptr));
  auto gunzip = adopt(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
  auto body = adopt(g_converter_input_stream_new(packed.get(), G_CONVERTER(gunzip.get())));
  std::string mime(asset->mime);
  finish_with(request, body.get(), static_cast<gint64>(asset->size), 200, mime.c_str(), &files.policy);
}

std::string string_property(JSCValue* object, const char* name, bool* ok) {
  auto value = adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) {
    *ok = false;
    return {};
  }
  GCharPtr text(jsc_value_to_string(value.get()));
  return text ? std::string(text.get()) : std::string();
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// The web view's own menu is never offered: its Back, Forward and Reload would throw away
// what the page holds.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

const char* ending_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the program ended it";
  }
  return "for no reason given";
}

// Styles one widget (not its children) with `css`.
void style(GtkWidget* widget, const std::string& css) {
  auto provider = adopt(gtk_css_provider_new());
  if (!gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr)) return;
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The page's data lives only as long as the window: nothing of it is written to disk.
GObjectPtr<WebKitWebContext> make_context(const ShellOptions& options) {
  auto context = adopt(webkit_web_context_new_ephemeral());
  if (kAutomation) webkit_web_context_set_automation_allowed(context.get(), TRUE);
  auto* files = new Files{options.assets, std::string(options.assets->policy)};
  webkit_web_context_register_uri_scheme(context.get(), kScheme, serve_file, files,
                                         [](gpointer p) { delete static_cast<Files*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()),
                                                        kScheme);
  return context;
}

}  // namespace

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

// Everything the window owns. Created and destroyed on the main thread; other threads hold
// only weak references, which are locked inside closures running on the main loop.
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
  // Per gated event: the whole text of the payload written a member per line that the page
  // last read, which the next one's delta is made against. Main thread.
  std::map<std::string, std::string, std::less<>> read_by_page;

  ~ShellCore() {
    if (link) {
      link->open = false;
      link->outbox.clear();
    }
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
    if (automation) g_signal_handlers_disconnect_by_data(automation.get(), this);
    if (window) {
      g_signal_handlers_disconnect_by_data(view, this);
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    if (loop) g_main_loop_unref(loop);
  }

  ShellHandle handle() const { return ShellHandle(link); }

  // Hands the page everything the outbox lets go now. Main thread.
  void pump() {
    if (link->stamp) link->stamp("main-loop");
    if (!view || notice) {
      link->outbox.clear();
      taken.clear();
      return;
    }
    for (OutItem& item : link->outbox.take_ready()) taken.push_back(std::move(item));
    while (!delta_on_its_way && !taken.empty()) {
      OutItem item = std::move(taken.front());
      taken.pop_front();
      deliver(std::move(item));
    }
  }

  // Loads the page, the one navigation the window lets through. Main thread.
  void load_page() {
    loaded = false;
    load_permitted = true;
    webkit_web_view_load_uri(view, page_uri.c_str());
  }

  // One call of the bridge script's dispatcher. A gated event is settled when the call has
  // run in the page, which lets the next one of its name go. A gated payload written a member
  // per line goes as what changed since the last one of its name the page read (a quote into
  // a large account is its prices, not every order again); should the page have no copy to
  // fill it in from (it was reloaded), the whole payload follows before anything else goes.
  void deliver(OutItem item, bool whole = false) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    const bool event = item.kind == OutItem::Kind::Event;
    bool delta = false;
    if (event && item.gated && is_line_form(item.text)) {
      std::string& last = read_by_page[item.name];
      std::optional<std::string> changed = whole || last.empty() ? std::nullopt : line_delta(last, item.text);
      if (changed) {
        last = std::move(item.text);
        item.text = std::move(*changed);
        delta = true;
        delta_on_its_way = true;
      } else {
        last = item.text;
      }
    } else if (event && item.gated) {
      read_by_page.erase(item.name);
    }
    if (event) {
      g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(item.name.c_str()));
      g_variant_builder_add(&args, "{sv}", "payload", string_value(std::move(item.text)));
      g_variant_builder_add(&args, "{sv}", "delta", g_variant_new_int32(delta ? 1 : 0));
    } else {
      g_variant_builder_add(&args, "{sv}", "id", g_variant_new_string(item.name.c_str()));
      // WebKit passes no GVariant booleans to scripts: 1 or 0.
      g_variant_builder_add(&args, "{sv}", "ok", g_variant_new_int32(item.ok ? 1 : 0));
      g_variant_builder_add(&args, "{sv}", "text", string_value(std::move(item.text)));
    }
    auto* settle = item.gated ? new Settle{self, std::move(item.name), delta} : nullptr;
    if (link->stamp) link->stamp("webkit-call");
    const char* call = !event ? kAnswerCall : link->stamp ? kStampedEmitCall : kEmitCall;
    // WebKit takes no reference of ours to the arguments: a floating value handed to it
    // would never be freed, and with it each payload and WebKit's copy of it.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(view, call, -1, arguments, nullptr, nullptr, nullptr,
                                                   settle ? on_delivered : nullptr, settle);
    g_variant_unref(arguments);
  }

  struct Settle {
    std::weak_ptr<ShellCore> core;
    std::string event;
    bool delta = false;  // the payload went as a delta
  };

  static void on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Settle> settle(static_cast<Settle*>(data));
    GError* raw = nullptr;
    bool filled = false;
    {
      // Read and let go of at once: nothing of WebKit's script context is kept.
      auto value = adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
      filled = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
    }
    GErrorPtr error(raw);  // a page gone or reloaded meanwhile: delivered as far as it can be
    auto core = settle->core.lock();
    if (!core) return;
    if (core->link->stamp) core->link->stamp("webkit-done");
    if (settle->delta) core->delta_on_its_way = false;
    if (settle->delta && !filled) {
      // Still on its way: the whole payload goes now, ahead of everything behind it.
      auto last = core->read_by_page.find(settle->event);
      if (last != core->read_by_page.end() && core->view) {
        core->deliver(OutItem{.kind = OutItem::Kind::Event, .name = settle->event, .text = last->second, .gated = true},
                      true);
        core->pump();
        return;
      }
    }
    if (error) core->read_by_page.erase(settle->event);  // what the page holds is not known
    core->link->outbox.settled(settle->event);
    core->pump();
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data);

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<ShellCore*>(data)->loaded = true;
  }

  // Only the shell's own loads of the page go ahead: Back, Forward, Reload, a link, a drop or a
  // script never take the window anywhere, not even to the page again, which would throw away
  // what it holds. The test build lets the driver reload the page.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const bool reload = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
        if (uri && on_origin(uri) && (std::exchange(core->load_permitted, false) || (kAutomation && reload)))
          return FALSE;  // WebKit's default: load it
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // The page's process ended: WebKit keeps its last frame, which would look live. The page is
  // loaded again and starts afresh; one that keeps ending gives way to a plain message.
  static void on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    core->loaded = false;
    const auto now = std::chrono::steady_clock::now();
    core->page_ends.push_back(now);
    while (now - core->page_ends.front() > core->options.page_end_span) core->page_ends.pop_front();
    const auto ends = static_cast<long>(core->page_ends.size());
    if (ends < core->options.page_end_limit) {
      std::fprintf(stderr, "[shell] The page's process ended (%s): loading the page again\n", ending_reason(reason));
      post_to_main([weak = core->self] {
        if (auto c = weak.lock(); c && c->view) c->load_page();
      });
      return;
    }
    const auto seconds = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::seconds>(core->options.page_end_span).count());
    std::fprintf(stderr, "[shell] The page's process ended (%s), %ld times within %lld s: the page is not loaded again\n",
                 ending_reason(reason), ends, seconds);
    core->show_notice("The page of this window keeps failing: its process ended " + std::to_string(ends) +
                      " times within " + std::to_string(seconds) +
                      " seconds, so it is not loaded again.\nRestart the program to see it.");
  }

  void show_notice(const std::string& text) {
    if (notice || !window) return;
    notice = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
    gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
    GdkRGBA background;
    if (!options.background.empty() && gdk_rgba_parse(&background, options.background.c_str())) {
      const double light = 0.2126 * background.red + 0.7152 * background.green + 0.0722 * background.blue;
      style(notice, light < 0.5 ? "label { color: #f0f0f0; }" : "label { color: #101010; }");
    }
    gtk_widget_hide(GTK_WIDGET(view));
    gtk_box_pack_start(GTK_BOX(gtk_widget_get_parent(GTK_WIDGET(view))), notice, TRUE, TRUE, 0);
    gtk_widget_show(notice);
    pump();  // drops what was still to go
  }

  // The driver's session drives the window's own view, the only one there is.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    if (core->automation) g_signal_handlers_disconnect_by_data(core->automation.get(), core);
    core->automation = retain(session);
    core->view_given = false;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->options.app_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), core);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    if (!core->view || core->view_given) return nullptr;  // no second window
    core->view_given = true;
    return core->view;
  }

  // The driver closes its browsing context when the session ends: so does the window.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    if (core->window) gtk_widget_destroy(core->window);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    core->link->open = false;
    core->link->outbox.clear();
    core->window = nullptr;
    core->view = nullptr;
    core->notice = nullptr;
    if (core->loop) g_main_loop_quit(core->loop);
  }
};

void PageLink::send(OutItem item) {
  if (!open) return;
  if (stamp) stamp("shell-post");
  if (outbox.push(std::move(item))) {
    post_to_main([core = core] {
      if (auto c = core.lock()) c->pump();
    });
  }
  if (!open) outbox.clear();  // the window went meanwhile
}

// ---- ShellHandle

bool ShellHandle::is_open() const { return link_ && link_->open; }

std::expected<void, std::string> ShellHandle::emit(std::string_view event, std::string payload_json) const {
  if (!is_open()) return std::unexpected(std::string("The window is closed"));
  link_->send(OutItem{.kind = OutItem::Kind::Event,
                      .name = valid_utf8(std::string(event)),
                      .text = valid_utf8(std::move(payload_json))});
  return {};
}

std::expected<void, std::string> ShellHandle::set_title(std::string title) const {
  if (!is_open()) return std::unexpected(std::string("The window is closed"));
  post_to_main([core = link_->core, title = valid_utf8(std::move(title))] {
    if (auto c = core.lock(); c && c->window) gtk_window_set_title(GTK_WINDOW(c->window), title.c_str());
  });
  return {};
}

std::expected<void, std::string> ShellHandle::close() const {
  if (!is_open()) return std::unexpected(std::string("The window is already closed"));
  post_to_main([core = link_->core] {
    if (auto c = core.lock(); c && c->window) gtk_widget_destroy(c->window);
  });
  return {};
}

// ---- Responder

// Holds nothing of GTK or WebKit, so it may be answered and released on any thread.
struct Responder::Pending {
  std::shared_ptr<PageLink> link;
  std::string id;  // the page's id of the request
};

Responder::Responder(std::unique_ptr<Pending> pending) : pending_(std::move(pending)) {}
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (pending_) send(false, kDropped);
    pending_ = std::move(other.pending_);
  }
  return *this;
}
Responder::~Responder() {
  if (pending_) send(false, kDropped);
}

void Responder::resolve(std::string json_text) { send(true, std::move(json_text)); }
void Responder::reject(std::string error_text) { send(false, std::move(error_text)); }

void Responder::send(bool ok, std::string text) {
  if (!pending_) return;
  std::unique_ptr<Pending> pending = std::move(pending_);
  pending->link->send(OutItem{.kind = OutItem::Kind::Answer,
                              .name = std::move(pending->id),
                              .text = valid_utf8(std::move(text)),
                              .ok = ok});
}

// ---- Shell

// Everything is read from the message before this returns: the value lives in WebKit's own
// script context, which is not ours to keep.
void ShellCore::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (core->link->stamp) core->link->stamp("shell-request");
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  bool ok = message && jsc_value_is_object(message);
  std::string id = ok ? string_property(message, "id", &ok) : std::string();
  // Without an id nobody waits for an answer: only the bridge script's requests count.
  if (!ok || id.empty() || id.size() > kMaxRequestId) return;
  Responder responder(
      std::unique_ptr<Responder::Pending>(new Responder::Pending{core->link, valid_utf8(std::move(id))}));
  // Only the embedded page may run commands.
  const char* uri = core->view ? webkit_web_view_get_uri(core->view) : nullptr;
  if (!uri || !on_origin(uri)) {
    responder.reject("Commands are only accepted from the application page");
    return;
  }
  Request request;
  request.command = string_property(message, "cmd", &ok);
  request.args_json = string_property(message, "args", &ok);
  if (!ok) {
    responder.reject("Malformed command request");
    return;
  }
  request.window = core->handle();
  std::string name = request.command;
  bool handled = core->options.handler && core->options.handler(std::move(request), responder);
  if (!handled && !responder.answered()) responder.reject("Command " + name + " not found");
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellOptions options) {
  if (!options.assets) return std::unexpected(std::string("No page files to show"));
  static bool gtk_ready = false;
  if (!gtk_ready) {
    if (!options.app_name.empty()) g_set_prgname(options.app_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
      return std::unexpected(std::string("Failed to initialise GTK: cannot open the display"));
    gtk_ready = true;
  }

  std::unique_ptr<Shell> shell(new Shell());
  auto core = std::make_shared<ShellCore>();
  core->self = core;
  core->options = std::move(options);
  core->link = std::make_shared<PageLink>(core->options.latest_only_events, core, core->options.stamp);
  const ShellOptions& opt = core->options;

  core->context = make_context(opt);
  core->content = adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler(core->content.get(), kChannel);
  g_signal_connect(core->content.get(), "script-message-received::larkspan",
                   G_CALLBACK(ShellCore::on_message), core.get());
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(core->content.get(), bridge);
  webkit_user_script_unref(bridge);

  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context.get(),
                                            "user-content-manager", core->content.get(),
                                            "is-controlled-by-automation", kAutomation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(core->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(core->view, "decide-policy", G_CALLBACK(ShellCore::on_decide_policy), core.get());
  g_signal_connect(core->view, "context-menu", G_CALLBACK(on_context_menu), core.get());
  g_signal_connect(core->view, "web-process-terminated", G_CALLBACK(ShellCore::on_page_ended), core.get());
  g_signal_connect(core->view, "create", G_CALLBACK(on_create), core.get());
  g_signal_connect(core->view, "permission-request", G_CALLBACK(on_permission), core.get());
  g_signal_connect(core->view, "load-changed", G_CALLBACK(ShellCore::on_load_changed), core.get());
  if (kAutomation) {
    g_signal_connect(core->context.get(), "automation-started", G_CALLBACK(ShellCore::on_automation_started),
                     core.get());
    g_signal_connect(core->view, "close", G_CALLBACK(ShellCore::on_view_close), core.get());
  }

  core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(core->window);
  gtk_window_set_title(window, opt.title.c_str());
  gtk_window_set_default_size(window, opt.width, opt.height);
  if (opt.min_width > 0 || opt.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = opt.min_width;
    hints.min_height = opt.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  GdkRGBA background;
  if (!opt.background.empty() && gdk_rgba_parse(&background, opt.background.c_str())) {
    webkit_web_view_set_background_color(core->view, &background);
    style(core->window, "window { background-color: " + opt.background + "; }");
  }
  // The page, and in its place a message should it keep failing.
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(content), GTK_WIDGET(core->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(core->window), content);
  g_signal_connect(core->window, "destroy", G_CALLBACK(ShellCore::on_destroy), core.get());

  shell->core_ = core;
  shell->handle_ = core->handle();

  core->page_uri = std::string(kOrigin.substr(0, kOrigin.size() - 1)) + opt.start_path;
  core->load_page();
  gtk_widget_show_all(core->window);
  if (opt.setup) opt.setup(*shell);
  return shell;
}

Shell::~Shell() = default;

void Shell::run() {
  if (!core_->window) return;
  if (!core_->loop) core_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(core_->loop);
}

std::string Shell::title() const {
  const char* t = core_->window ? gtk_window_get_title(GTK_WINDOW(core_->window)) : nullptr;
  return t ? t : "";
}

std::string Shell::uri() const {
  const char* u = core_->view ? webkit_web_view_get_uri(core_->view) : nullptr;
  return u ? u : "";
}

bool Shell::page_loaded() const { return core_->loaded; }
bool Shell::window_open() const { return core_->window != nullptr; }

void Shell::reload() {
  if (core_->view && !core_->notice) core_->load_page();
}

std::string Shell::notice() const {
  return core_->notice ? gtk_label_get_text(GTK_LABEL(core_->notice)) : "";
}

void Shell::call_script(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  if (!core_->view) {
    done(std::unexpected(std::string("The window is closed")));
    return;
  }
  webkit_web_view_call_async_javascript_function(
      core_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* raw = nullptr;
        auto value =
            adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
        GErrorPtr error(raw);
        if (error) {
          (*done)(std::unexpected(std::string(error->message)));
          return;
        }
        bool text = value && jsc_value_is_string(value.get());
        GCharPtr out(!value ? nullptr : text ? jsc_value_to_string(value.get()) : jsc_value_to_json(value.get(), 0));
        (*done)(std::string(out ? out.get() : "undefined"));
      },
      new Done(std::move(done)));
}

}  // namespace larkspan_shell
