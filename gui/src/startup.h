// Start-up's configuration step: load the file, and move broker credentials found in it
// into the credential store. Runs once, on the main thread, before the window exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config.h"
#include "key_store.h"

namespace larkspan_gui {

struct StartupConfig {
  std::optional<larkspan_core::Config> config;  // none when it cannot be loaded
  // Why a file that is there did not load: the load's error text, which says where
  // ("config error: Failed to parse …: … at line 3, column 12"). None when it loaded, and
  // when there is no file (or no HOME) at all.
  std::optional<std::string> problem;
};

// The configuration at `path`. The user name and password are always taken out of what is
// returned; when both were present and non-empty they are stored in `store`, and only when
// that succeeded is the file rewritten without them. Failures of either write are silent:
// the migration is tried again at the next start. Nothing is printed.
StartupConfig load_startup_config(const std::filesystem::path& path, larkspan_core::KeyStore& store);

// The same for $HOME/.config/larkspan/config.toml and the kernel key store.
StartupConfig load_startup_config();

}  // namespace larkspan_gui
