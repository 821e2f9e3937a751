#include "startup.h"

#include <utility>

#include "config_file.h"
#include "credentials.h"
#include "kernel_key_store.h"

namespace larkspan_gui {

using larkspan_core::Config;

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

}  // namespace larkspan_gui
