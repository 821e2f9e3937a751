/*
 * Moves broker credentials from a loaded configuration into the key store, and words the message
 * shown when no configuration is in force.
 */
#include "config_file.h"

#include <utility>

#include "credentials.h"

namespace larkspan_gui {

using larkspan_core::Config;

larkspan_core::Result<bool> take_credentials(Config& config, larkspan_core::KeyStore& store) {
  // Both fields are emptied before the check, so a lone user name is dropped too, and a refusing
  // store leaves neither in `config`.
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (!username || !password || username->empty() || password->empty()) return false;
  if (auto stored = larkspan_core::save_credentials(store, *username, *password); !stored)
    return std::unexpected(std::move(stored.error()));
  return true;
}

std::string no_config_text(const std::optional<std::string>& problem) {
  if (!problem) return "No config loaded. Press Escape to configure.";
  return "No config loaded: " + *problem + ". Press Escape to configure.";
}

}  // namespace larkspan_gui
