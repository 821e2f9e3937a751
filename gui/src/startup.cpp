/*
 * Parses the configuration, moves the broker credentials from it into the key store, and reports
 * the outcome as one struct whose empty fields tell the cases apart. The no-argument loader picks
 * the path and store and delegates to the other; its result must then go to store_for_run, which
 * puts refused credentials in front of the run's store.
 */
#include "startup.h"

#include <utility>

#include "config_file.h"
#include "credentials.h"
#include "kernel_key_store.h"
#include "utf8.h"

namespace larkspan_gui {

using larkspan_core::Config;

StartupConfig load_startup_config(const std::filesystem::path& path, larkspan_core::KeyStore& store) {
  auto loaded = Config::load_if_present(path);
  if (!loaded) return {std::nullopt, loaded.error().text(), std::nullopt, std::nullopt};
  // No file is no error: both `config` and `problem` stay empty.
  if (!*loaded) return {};
  Config config = std::move(**loaded);
  // Copied before take_credentials, which strips them from `config`; a refusal needs them for
  // `kept`.
  std::optional<std::string> username = config.broker.username;
  std::optional<std::string> password = config.broker.password;
  auto stored = take_credentials(config, store);
  if (!stored) {
    // The trader can still connect: this run uses them from memory, and the file keeps them.
    std::string notice = "The key store refused the credentials in " + larkspan_core::to_utf8_lossy(path.native()) +
                         " (" + stored.error().text() +
                         "); the file still holds them, and this run uses them from memory";
    return {std::move(config), std::nullopt, larkspan_core::Credentials{*username, *password}, std::move(notice)};
  }
  // `config` has lost its credentials by now, so saving is right only after the store took them.
  if (*stored) (void)config.save(path);
  return {std::move(config), std::nullopt, std::nullopt, std::nullopt};
}

std::shared_ptr<larkspan_core::KeyStore> store_for_run(std::shared_ptr<larkspan_core::KeyStore> store,
                                                       const StartupConfig& loaded) {
  // Nothing was refused, so the caller's store comes back unwrapped.
  if (!loaded.kept) return store;
  return std::make_shared<larkspan_core::KeptKeyStore>(
      std::move(store), std::map<std::string, std::string, std::less<>>{{"username", loaded.kept->username},
                                                                        {"password", loaded.kept->password}});
}

StartupConfig load_startup_config() {
  auto path = larkspan_core::default_config_path();
  if (!path) return {};
  larkspan_core::KernelKeyStore store{std::string(larkspan_core::kCredentialService)};
  return load_startup_config(*path, store);
}

}  // namespace larkspan_gui
