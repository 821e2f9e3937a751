// The application around the shell: the one window's definition, the set-up hook that
// creates the shared GuiState and the command router, the command handler that hands the
// page's requests to the router, and the process's start and end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "config.h"
#include "gui_state.h"
#include "runtime.h"
#include "shell/shell.h"

namespace larkspan_gui {

// What the window's hooks share. It must outlive the shell built from window_options.
struct App {
  Runtime runtime;
  std::shared_ptr<GuiState> state;        // created by the set-up hook
  std::unique_ptr<CommandRouter> router;  // created by the set-up hook
};

// The window: "larkspan", 1000x620 (at least 900x500), the page's files under its
// content security policy, the set-up hook (which owns `config`, and why the file did not
// load, until it runs) and the command handler.
larkspan_shell::ShellOptions window_options(App& app, const larkspan_shell::AssetTable& page,
                                            std::optional<larkspan_core::Config> config,
                                            std::optional<std::string> config_problem = std::nullopt,
                                            std::shared_ptr<larkspan_core::KeyStore> store = nullptr,
                                            std::optional<std::string> notice = std::nullopt);

// Start-up after the command line: the configuration, the window, its event loop until the
// window closes, then the order log's drain. The exit status: 0, or 101 when the window
// cannot be built.
int run();

}  // namespace larkspan_gui
