// The configuration form's commands: get_config, save_config and save_theme. They work on
// the configuration slot, the credential store and the configuration file directly on the
// calling worker, one command at a time (see config_commands_lock).
//
// The stored broker password never leaves the back end: get_config answers an empty
// password, and a save with an empty password keeps the one stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "command_bodies.h"
#include "credentials.h"
#include "json.h"
#include "strfmt.h"
#include "utf8.h"

namespace larkspan_gui::cmd {

namespace core = larkspan_core;
namespace fs = std::filesystem;
using core::Config;
using core::strfmt;

namespace {

using ConfigSlotValue = std::optional<Config>;

// Serialises the three commands, so that two saves cannot interleave their credential and
// file writes, and a read never sees half of a save. Taken before any slot lock.
std::mutex config_commands_lock;

ConfigPayload payload_of(const ConfigSlotValue& config, core::Credentials credentials) {
  ConfigPayload p;
  p.username = std::move(credentials.username);
  if (!config) return p;
  p.broker_type = std::string(core::broker_type_name(config->broker.broker_type));
  p.base_url = config->broker.base_url;
  p.gateway_address = config->broker.gateway_address.value_or("");
  p.client_id = config->broker.client_id;
  p.account_id = config->account.id.value_or("");
  p.allow_live = config->account.allow_live;
  p.theme = config->theme;
  return p;
}

// The configuration a save from the form puts in force: the form's broker and account
// settings, the default tui settings, and the hotkeys and theme already in force.
Config compose(const ConfigPayload& form, std::vector<core::HotkeyBinding> hotkeys,
               std::optional<std::string> theme) {
  Config config;
  config.broker.broker_type = form.broker_type == "ibkr" ? core::BrokerType::ibkr : core::BrokerType::dxtrade;
  config.broker.base_url = form.base_url;
  if (!form.gateway_address.empty()) config.broker.gateway_address = form.gateway_address;
  config.broker.client_id = form.client_id;
  if (!form.account_id.empty()) config.account.id = form.account_id;
  config.account.allow_live = form.allow_live;
  config.hotkeys = std::move(hotkeys);
  config.theme = std::move(theme);
  return config;
}

// Stores the form's credentials. An empty password keeps the stored one: only the user
// name is written then.
core::Result<void> store_credentials(core::KeyStore& store, const ConfigPayload& form) {
  if (!form.password.empty()) return core::save_credentials(store, form.username, form.password);
  if (auto r = store.set_secret("username", form.username); !r)
    return core::fail(core::Error::config(strfmt("Failed to save username to keyring: {}", r.error().text)));
  return {};
}

std::string os_error(int err) { return core::Error::io_errno(err).message(); }

// Before a save replaces a file that does not load (one left broken by a hand edit, say),
// its bytes are kept beside it as "{name}.bak", replacing an older copy, readable by the
// owner only (such a file may still hold credentials). Nothing to do when there is no
// file or it loads; a copy that cannot be made refuses the save.
core::Result<void> keep_unloadable_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || Config::load(path)) return {};
  fs::path copy = path;
  copy += ".bak";
  auto failed = [&](int err) {
    return core::fail(core::Error::config(strfmt("Failed to keep a copy of {} as {}: {}",
                                                 core::to_utf8_lossy(path.native()),
                                                 core::to_utf8_lossy(copy.native()), os_error(err))));
  };
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failed(errno);
  int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return failed(err);
  }
  int err = ::fchmod(out, 0600) == 0 ? 0 : errno;  // an older copy may have had wider rights
  char buf[8192];
  while (err == 0) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; err == 0 && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w == 0) err = EIO;
      if (w > 0) done += w;
    }
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return failed(err);
  return {};
}

// Writes `config` to the default path, keeping a file there that does not load.
core::Result<void> write_config(const Config& config) {
  auto path = core::default_config_path();
  if (!path) return core::fail(std::move(path.error()));
  if (auto kept = keep_unloadable_file(*path); !kept) return kept;
  return config.save(*path);
}

}  // namespace

CommandResult get_config(CommandContext& c) {
  std::lock_guard serial(config_commands_lock);
  ConfigPayload payload = c.state->config.with([&](const ConfigSlotValue& config) {
    auto credentials = core::load_credentials(*c.state->credentials);
    return payload_of(config, credentials ? std::move(*credentials) : core::Credentials{});
  });
  return core::to_json_text(payload);  // the password stays empty
}

CommandResult save_config(CommandContext& c, ConfigPayload form) {
  std::lock_guard serial(config_commands_lock);
  if (auto stored = store_credentials(*c.state->credentials, form); !stored)
    return std::unexpected(strfmt("Failed to save credentials: {}", stored.error().text()));

  struct InForce {
    std::vector<core::HotkeyBinding> hotkeys;
    std::optional<std::string> theme;
  };
  InForce in_force = c.state->config.with([](const ConfigSlotValue& config) {
    return config ? InForce{config->hotkeys, config->theme} : InForce{};
  });
  Config config = compose(form, std::move(in_force.hotkeys), std::move(in_force.theme));

  if (auto written = write_config(config); !written)
    return std::unexpected(strfmt("Failed to save config: {}", written.error().text()));

  c.state->config.set(std::move(config));
  if (c.emit) (void)c.emit(kHotkeysUpdatedEvent, "null");
  return null_result();
}

CommandResult save_theme(CommandContext& c, std::string theme) {
  std::lock_guard serial(config_commands_lock);
  auto saved = c.state->config.with([&](ConfigSlotValue& config) -> core::Result<void> {
    if (!config) return {};
    if (theme.empty() || theme == "default") {
      config->theme.reset();
    } else {
      config->theme = std::move(theme);
    }
    return config->save();
  });
  if (!saved) return std::unexpected(strfmt("Failed to save config: {}", saved.error().text()));
  return null_result();
}

}  // namespace larkspan_gui::cmd
