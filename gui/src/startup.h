// Start-up's configuration step: load the file, and move broker credentials found in it
// into the credential store. Runs once, on the main thread, before the window exists.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "credentials.h"
#include "key_store.h"

namespace larkspan_gui {

struct StartupConfig {
  std::optional<larkspan_core::Config> config;  // none when it cannot be loaded
  // Why a file that is there did not load: the load's error text, which says where
  // ("config error: Failed to parse …: … at line 3, column 12"). None when it loaded, and
  // when there is no file (or no HOME) at all.
  std::optional<std::string> problem;
  // When the key store refused the user name and password found in the file: them, for
  // this run (the file still holds them), and the line that says so.
  std::optional<larkspan_core::Credentials> kept;
  std::optional<std::string> notice;
};

// The configuration at `path`. The user name and password are always taken out of what is
// returned; when both were present and non-empty they are stored in `store`, and only when
// that succeeded is the file rewritten without them. A refusing store leaves them in the
// file and in `kept`, with the `notice` that says so; a failed rewrite is silent. Either
// way the move is tried again at the next start. Nothing is printed.
StartupConfig load_startup_config(const std::filesystem::path& path, larkspan_core::KeyStore& store);

// The same for $HOME/.config/larkspan/config.toml and the kernel key store.
StartupConfig load_startup_config();

// The store this run reads the credentials from: `store`, in front of the credentials kept
// when it refused them at start.
std::shared_ptr<larkspan_core::KeyStore> store_for_run(std::shared_ptr<larkspan_core::KeyStore> store,
                                                       const StartupConfig& loaded);

}  // namespace larkspan_gui
