#include "startup.h"

#include <utility>

#include "credentials.h"
#include "kernel_key_store.h"

namespace larkspan_gui {

using larkspan_core::Config;

larkspan_core::Result<bool> take_credentials(Config& config, larkspan_core::KeyStore& store) {
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (!username || !password || username->empty() || password->empty()) return false;
  if (auto stored = larkspan_core::save_credentials(store, *username, *password); !stored)
    return std::unexpected(std::move(stored.error()));
  return true;
}

StartupConfig load_startup_config(const std::filesystem::path& path, larkspan_core::KeyStore& store) {
  auto loaded = Config::load_if_present(path);
  if (!loaded) return {std::nullopt, loaded.error().text()};
  if (!*loaded) return {};
  Config config = std::move(**loaded);
  if (auto stored = take_credentials(config, store); stored && *stored) (void)config.save(path);
  return {std::move(config), std::nullopt};
}

StartupConfig load_startup_config() {
  auto path = larkspan_core::default_config_path();
  if (!path) return {};
  larkspan_core::KernelKeyStore store{std::string(larkspan_core::kCredentialService)};
  return load_startup_config(*path, store);
}

std::string no_config_text(const std::optional<std::string>& problem) {
  if (!problem) return "No config loaded. Press Escape to configure.";
  return "No config loaded: " + *problem + ". Press Escape to configure.";
}

}  // namespace larkspan_gui
