#include "startup.h"

#include <utility>

#include "credentials.h"
#include "kernel_key_store.h"

namespace larkspan_gui {

using larkspan_core::Config;

std::optional<Config> load_startup_config(const std::filesystem::path& path, larkspan_core::KeyStore& store) {
  auto loaded = Config::load(path);
  if (!loaded) return std::nullopt;
  Config config = std::move(*loaded);
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    if (larkspan_core::save_credentials(store, *username, *password)) (void)config.save(path);
  }
  return config;
}

std::optional<Config> load_startup_config() {
  auto path = larkspan_core::default_config_path();
  if (!path) return std::nullopt;
  larkspan_core::KernelKeyStore store{std::string(larkspan_core::kCredentialService)};
  return load_startup_config(*path, store);
}

}  // namespace larkspan_gui
