// Start-up's configuration step: load the file, and move broker credentials found in it
// into the credential store. Runs once, on the main thread, before the window exists.
#pragma once

#include <filesystem>
#include <optional>

#include "config.h"
#include "key_store.h"

namespace larkspan_gui {

// The configuration at `path`, or none when it cannot be loaded (nothing is printed).
// The user name and password are always taken out of what is returned; when both were
// present and non-empty they are stored in `store`, and only when that succeeded is the
// file rewritten without them. Failures of either write are silent: the migration is
// tried again at the next start.
std::optional<larkspan_core::Config> load_startup_config(const std::filesystem::path& path,
                                                         larkspan_core::KeyStore& store);

// The same for $HOME/.config/larkspan/config.toml and the kernel key store.
std::optional<larkspan_core::Config> load_startup_config();

}  // namespace larkspan_gui
