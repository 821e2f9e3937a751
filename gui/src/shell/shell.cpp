// The window: the web view in its toplevel, the page's loads, what the page asks of the
// back end, and the process of the page ending.
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "shell/bridge_script.h"
#include "shell/scheme.h"
#include "shell/shell_core.h"

namespace larkspan_shell {

namespace {

// The signal detail in Shell::create, "script-message-received::larkspan", spells this name out
// again: change both together, or messages no longer reach on_message.
constexpr const char kChannel[] = "larkspan";
// The page's request ids are short; anything longer is not from the bridge script.
constexpr std::size_t kMaxRequestId = 64;

// Only the test build larkspan-gui-automation lets WebKitWebDriver drive the window; the
// program itself never allows automation.
#ifdef LARKSPAN_SHELL_AUTOMATION
constexpr bool kAutomation = true;
#else
constexpr bool kAutomation = false;
#endif

// Clears *ok when the member is missing or no string, and never sets it, so a caller starts with
// true, reads several members and checks once at the end.
std::string string_property(JSCValue* object, const char* name, bool* ok) {
  auto value = adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) {
    *ok = false;
    return {};
  }
  GCharPtr text(jsc_value_to_string(value.get()));
  return text ? std::string(text.get()) : std::string();
}

// Null tells WebKit that no new view is made, so a page's request for another window comes to
// nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE marks the request as dealt with, so WebKit's default handling does not run after the
// denial.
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
  // Reached for a reason the switch does not list, such as one a newer WebKit adds.
  return "for no reason given";
}

// Styles one widget (not its children) with `css`.
void style(GtkWidget* widget, const std::string& css) {
  // The style context takes its own reference to the provider, so the one held here may go at the
  // end. CSS that does not parse leaves the widget as it was.
  auto provider = adopt(gtk_css_provider_new());
  if (!gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr)) return;
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The page's data lives only as long as the window: nothing of it is written to disk.
GObjectPtr<WebKitWebContext> make_context(const ShellOptions& options) {
  auto context = adopt(webkit_web_context_new_ephemeral());
  if (kAutomation) webkit_web_context_set_automation_allowed(context.get(), TRUE);
  register_page_scheme(context.get(), options.assets);
  return context;
}

}  // namespace

// Takes apart what may still call back into this object before its members go. The link is closed
// as well as emptied because pending responders share it and can outlive the core. The window's
// handlers are disconnected before it is destroyed, so on_destroy does not run from here. If the
// user closed the window earlier, on_destroy has already set window and view to null and that
// block is skipped.
ShellCore::~ShellCore() {
  for (const auto& [event, source] : frame_waits) g_source_remove(source);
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

// The one way to load the page: load_permitted lets a single navigation through on_decide_policy,
// which uses it up. A load started without it would be ignored there.
void ShellCore::load_page() {
  loaded = false;
  load_permitted = true;
  webkit_web_view_load_uri(view, page_uri.c_str());
}

void ShellCore::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // WebKit reports a load as finished after an error too, so loaded means that loading ended, not
  // that it succeeded.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<ShellCore*>(data)->loaded = true;
}

// Keeps the view on the embedded page. TRUE means the decision was made here, FALSE leaves it to
// WebKit.
gboolean ShellCore::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const bool reload = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
      // The order of the tests matters: the permission is used up only by a navigation to the
      // page's own origin, so one to elsewhere is ignored without spending it. A link followed
      // later within the origin finds it spent and is ignored too. With automation, a reload
      // passes without it.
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

// Loads the page again after its process ends, unless that happens too often. page_ends holds the
// times of the ends within the last page_end_span. With a limit of 3, the first two ends within
// the span each load the page again and the third shows the notice; ends further apart than the
// span never add up.
void ShellCore::on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  core->loaded = false;
  const auto now = std::chrono::steady_clock::now();
  // Added before the old times are dropped: the new entry has an age of zero, so the loop below
  // stops at it and never calls front() on an empty queue.
  core->page_ends.push_back(now);
  while (now - core->page_ends.front() > core->options.page_end_span) core->page_ends.pop_front();
  const auto ends = static_cast<long>(core->page_ends.size());
  if (ends < core->options.page_end_limit) {
    std::fprintf(stderr, "[shell] The page's process ended (%s): loading the page again\n", ending_reason(reason));
    // The load runs later from the main loop, not inside WebKit's signal. By then the core may be
    // gone or the window closed, hence the weak pointer and the check of view.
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

// Puts a message in the place of the page for as long as the window lives. A second call changes
// nothing, and Shell::reload does nothing once it is shown.
void ShellCore::show_notice(const std::string& text) {
  if (notice || !window) return;
  notice = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
  gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
  GdkRGBA background;
  if (!options.background.empty() && gdk_rgba_parse(&background, options.background.c_str())) {
    // Weighted brightness from 0 to 1, as the eye weighs red, green and blue. A background of
    // #202020 gives about 0.13 and so light text; white gives 1 and dark text. Without a usable
    // background the theme's colour stays.
    const double light = 0.2126 * background.red + 0.7152 * background.green + 0.0722 * background.blue;
    style(notice, light < 0.5 ? "label { color: #f0f0f0; }" : "label { color: #101010; }");
  }
  // Hidden, not destroyed: view stays valid for the methods that still use it, and its parent box
  // takes the label.
  gtk_widget_hide(GTK_WIDGET(view));
  gtk_box_pack_start(GTK_BOX(gtk_widget_get_parent(GTK_WIDGET(view))), notice, TRUE, TRUE, 0);
  gtk_widget_show(notice);
  pump();  // drops what was still to go
}

// Ties the core to a new WebDriver session. The handlers on the session before it are disconnected
// first, and view_given is reset so that the new session can be given the view.
void ShellCore::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (core->automation) g_signal_handlers_disconnect_by_data(core->automation.get(), core);
  core->automation = retain(session);
  core->view_given = false;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->options.app_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  // The session keeps its own reference, so the one from webkit_application_info_new is given up
  // here.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), core);
}

// Gives the session the one existing view instead of making another; a second request in the same
// session gets null.
WebKitWebView* ShellCore::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (!core->view || core->view_given) return nullptr;  // no second window
  core->view_given = true;
  return core->view;
}

// Destroying the window emits its "destroy" signal, so on_destroy does the rest before this
// returns.
void ShellCore::on_view_close(WebKitWebView*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (core->window) gtk_widget_destroy(core->window);
}

// The view and the notice are children of the window and go with it, so their pointers are set to
// null; the other methods take a null view or window to mean closed. Quitting the loop makes
// Shell::run return.
void ShellCore::on_destroy(GtkWidget*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  core->link->open = false;
  core->link->outbox.clear();
  core->window = nullptr;
  core->view = nullptr;
  core->notice = nullptr;
  if (core->loop) g_main_loop_quit(core->loop);
}

// ---- Shell

// Everything is read from the message before this returns: the value lives in WebKit's own
// script context, which is not ours to keep.
void ShellCore::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (core->link->stamp) core->link->stamp("shell-request");
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  bool ok = message && jsc_value_is_object(message);
  // string_property is called only on an object; for anything else ok is already false and the id
  // stays empty.
  std::string id = ok ? string_property(message, "id", &ok) : std::string();
  // Without an id nobody waits for an answer: only the bridge script's requests count.
  if (!ok || id.empty() || id.size() > kMaxRequestId) return;
  // From here on the page has a request waiting under this id, so each early return below rejects
  // it first.
  Responder responder(
      std::unique_ptr<Responder::Pending>(new Responder::Pending{core->link, valid_utf8(std::move(id))}));
  // Only the embedded page may run commands.
  const char* uri = core->view ? webkit_web_view_get_uri(core->view) : nullptr;
  if (!uri || !on_origin(uri)) {
    responder.reject("Commands are only accepted from the application page");
    return;
  }
  Request request;
  // Both members are read before the one check, as a failure of either leaves ok false.
  request.command = string_property(message, "cmd", &ok);
  request.args_json = string_property(message, "args", &ok);
  if (!ok) {
    responder.reject("Malformed command request");
    return;
  }
  request.window = core->handle();
  // Copied now because the request is moved into the handler, and the message for an unknown
  // command still needs the name.
  std::string name = request.command;
  // A handler that returns true has taken the request on and may answer it later. One that returns
  // false after answering is not answered a second time, and with no handler set each command is
  // reported as not found.
  bool handled = core->options.handler && core->options.handler(std::move(request), responder);
  if (!handled && !responder.answered()) responder.reject("Command " + name + " not found");
}

// Builds the window in order: GTK, core and link, context and script channel, view, window, then
// the first load. The signal handlers get a bare pointer to the core, which is why its destructor
// has to disconnect them.
std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellOptions options) {
  if (!options.assets) return std::unexpected(std::string("No page files to show"));
  // GTK is initialised once per process. A failure leaves this false, so a later call tries again.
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
  // The argument is empty of its contents after this; what follows reads the options through opt,
  // which refers to the core's copy.
  core->options = std::move(options);
  core->link = std::make_shared<PageLink>(core->options.latest_only_events, core, core->options.stamp);
  const ShellOptions& opt = core->options;

  core->context = make_context(opt);
  core->content = adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler(core->content.get(), kChannel);
  g_signal_connect(core->content.get(), "script-message-received::larkspan",
                   G_CALLBACK(ShellCore::on_message), core.get());
  // Injected at document start, so the bridge is there before the page's own scripts run, and in
  // the top frame only.
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(core->content.get(), bridge);
  webkit_user_script_unref(bridge);

  // The context, the content manager and the automation flag can only be given at construction.
  // The new view has a floating reference, which the box takes over when it is packed below;
  // core->view itself owns nothing.
  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context.get(),
                                            "user-content-manager", core->content.get(),
                                            "is-controlled-by-automation", kAutomation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(core->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (!opt.gpu_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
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
  // A colour that does not parse is left out altogether, so only text GDK has accepted is put into
  // the CSS. View and window get the same colour, which shows until the page has painted.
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
  // Runs once the shell is complete and the window shown, but before run() turns the main loop.
  if (opt.setup) opt.setup(*shell);
  return shell;
}

Shell::~Shell() = default;

void Shell::run() {
  // With the window already closed, on_destroy has come and gone and nothing would quit the loop,
  // so it is not entered.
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

// Goes through load_page because a plain WebKit reload would lack the permission on_decide_policy
// asks for.
void Shell::reload() {
  if (core_->view && !core_->notice) core_->load_page();
}

std::string Shell::notice() const {
  return core_->notice ? gtk_label_get_text(GTK_LABEL(core_->notice)) : "";
}

// Runs body as the body of an async function in the page, so it needs a return to yield a value.
// The outcome goes to done: at once when the window is closed, otherwise later from the main loop.
void Shell::call_script(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  if (!core_->view) {
    done(std::unexpected(std::string("The window is closed")));
    return;
  }
  webkit_web_view_call_async_javascript_function(
      core_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy passed as user data below, so it is freed on both ways out. The
        // callback uses nothing of the Shell.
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
        // A string comes back as it is, anything else as JSON: [1,2] gives "[1,2]", while the
        // number 42 and the string "42" both give 42. A value with no JSON form, such as
        // undefined, leaves out null and is reported as "undefined".
        GCharPtr out(!value ? nullptr : text ? jsc_value_to_string(value.get()) : jsc_value_to_json(value.get(), 0));
        (*done)(std::string(out ? out.get() : "undefined"));
      },
      new Done(std::move(done)));
}

}  // namespace larkspan_shell
