#include "app.h"

#include "config_file.h"
#include "error.h"
#include "events.h"
#include "stage_stamp.h"
#include "startup.h"
#include "strfmt.h"
#include "version.h"
#include "window_close.h"

#ifdef LARKSPAN_APP_AUTOMATION
#include <cstdlib>

#include "session/connect_adapter.h"
#include "session/session_hooks.h"
#endif

namespace larkspan_gui {

const larkspan_shell::AssetTable& page_assets();  // generated from gui/web at build time

namespace {

#ifdef LARKSPAN_APP_AUTOMATION
// The end-to-end tests' build only: with LARKSPAN_E2E_QUICK_CONNECT=1, a DXtrade connect
// waits a fraction of a second where the program waits about 7 s for the snapshot, the
// switch and the route, so that a test's many sessions do not each wait them out. The fake
// server pushes everything at once; these still leave it time on a loaded machine.
std::shared_ptr<const SessionHooks> session_hooks(std::shared_ptr<larkspan_core::KeyStore> credentials) {
  const char* quick_connect = std::getenv("LARKSPAN_E2E_QUICK_CONNECT");
  if (!quick_connect || std::string_view(quick_connect) != "1") return nullptr;
  using std::chrono::milliseconds;
  larkspan_core::dxtrade::ConnectTimings quick;
  quick.snapshot.read_timeout = milliseconds(100);
  quick.snapshot.main_deadline = milliseconds(3000);
  quick.snapshot.tail = milliseconds(300);
  quick.switch_pause = milliseconds(200);
  quick.drain_read_timeout = milliseconds(100);
  quick.drain_window = milliseconds(400);
  quick.settings_pause = milliseconds(100);
  auto hooks = std::make_shared<SessionHooks>();
  hooks->connect = [credentials = std::move(credentials), quick](const larkspan_core::Config& config) {
    return connect_adapter(config, *credentials, quick);
  };
  return hooks;
}
#else
std::shared_ptr<const SessionHooks> session_hooks(const std::shared_ptr<larkspan_core::KeyStore>&) { return nullptr; }
#endif

}  // namespace

larkspan_shell::ShellOptions window_options(App& app, const larkspan_shell::AssetTable& page,
                                            std::optional<larkspan_core::Config> config,
                                            std::optional<std::string> config_problem,
                                            std::shared_ptr<larkspan_core::KeyStore> store,
                                            std::optional<std::string> notice) {
  larkspan_shell::ShellOptions options;
  options.app_name = "larkspan";
  options.title = "larkspan";
  options.width = 1000;
  options.height = 620;
  options.min_width = 900;
  options.min_height = 500;
  options.assets = &page;
  options.start_path = "/index.html";
  options.background = "#0d0d0d";  // the page's own, so that the window is never light before it paints
  // The page only ever shows the newest state, the newest list of destinations and the
  // newest status of each locate request (by its id); every other event matters one by one.
  options.latest_only_events = {std::string(kStateUpdateEvent),
                                std::string(kShortLocateDestinationsEvent),
                                {std::string(kShortLocateUpdateEvent), "id"}};
  if (larkspan_core::stage_stamps_on()) options.stamp = larkspan_core::stamp_stage;
  options.setup = [&app, config = std::move(config), problem = std::move(config_problem),
                   store = std::move(store), notice = std::move(notice)](larkspan_shell::Shell& shell) {
    app.state = std::make_shared<GuiState>(config, store);
    app.state->config_problem.set(problem);
    app.state->key_store_notice.set(notice);
    larkspan_shell::ShellHandle window = shell.handle();
    app.router = std::make_unique<CommandRouter>(app.state, app.runtime,
                                                 [window](std::string_view event, std::string payload) {
                                                   return window.emit(event, std::move(payload)).has_value();
                                                 },
                                                 session_hooks(app.state->credentials));
    (void)window.set_title(larkspan_core::strfmt("larkspan v{}", APP_VERSION));
  };
  options.handler = [&app](larkspan_shell::Request request, larkspan_shell::Responder& responder) {
    const CommandEntry* command = find_command(request.command);
    if (!command || !app.router) return false;
    WindowCloser close = [window = request.window] { return window.close(); };
    app.router->run(*command, std::move(request.args_json), std::move(close),
                    [reply = std::move(responder)](CommandResult result) mutable {
                      if (result) {
                        reply.resolve(std::move(*result));
                      } else {
                        reply.reject(std::move(result.error()));
                      }
                    });
    return true;
  };
  return options;
}

int run() {
  // Never destroyed: worker threads may still be using it when the process ends.
  static App* app = new App;
  StartupConfig loaded = load_startup_config();
  if (loaded.problem)
    larkspan_core::diag_line(larkspan_core::one_line("[config] " + no_config_text(loaded.problem)));
  if (loaded.notice) larkspan_core::diag_line(larkspan_core::one_line("[config] " + *loaded.notice));
  std::shared_ptr<larkspan_core::KeyStore> store;
  if (loaded.kept)
    store = store_for_run(
        std::make_shared<larkspan_core::KernelKeyStore>(std::string(larkspan_core::kCredentialService)), loaded);
  auto shell = larkspan_shell::Shell::create(window_options(*app, page_assets(), std::move(loaded.config),
                                                            std::move(loaded.problem), std::move(store),
                                                            std::move(loaded.notice)));
  if (!shell) {
    larkspan_core::diag_line("larkspan-gui: " + shell.error());
    return 101;
  }
  (*shell)->run();
  if (app->state) drain_order_log(*app->state);
  return 0;
}

}  // namespace larkspan_gui
