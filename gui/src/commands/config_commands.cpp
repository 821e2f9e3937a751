// The configuration form's commands: get_config, save_config and save_theme. They work on
// the configuration slot, the credential store and the configuration file directly on the
// calling worker, one command at a time (see config_commands_lock).
//
// The stored broker password never leaves the back end: get_config answers an empty
// password, and a save with an empty password keeps the one stored.
//
// A save builds on the file as it is when it runs, so that what the trader wrote there
// while the program ran (hotkeys, above all: the file is the only place to edit them) is
// kept and put in force; a file that does not load is kept beside it as "{name}.bak".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "commands/command_bodies.h"
#include "config_file.h"
#include "credentials.h"
#include "json.h"
#include "session/session_hooks.h"
#include "strfmt.h"
#include "utf8.h"

namespace larkspan_gui::cmd {

namespace core = larkspan_core;
namespace fs = std::filesystem;
using core::Config;
using core::strfmt;

namespace {

using ConfigSlotValue = std::optional<Config>;

constexpr std::string_view kBrokerUrlRefusal = "Broker URL must start with http:// or https://";

// Serialises the three commands, so that two saves cannot interleave their credential and
// file writes, and a read never sees half of a save. Taken before any slot lock.
std::mutex config_commands_lock;

ConfigPayload payload_of(const ConfigSlotValue& config, core::Credentials credentials,
                         std::optional<std::string> problem) {
  ConfigPayload p;
  p.username = std::move(credentials.username);
  if (!config) {
    if (problem) p.load_error = no_config_text(problem);
    return p;
  }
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
// settings over `base` (the file as it is now, else the configuration in force), which keeps
// everything the form has no field for: the tui table, the hotkeys and the theme. Without a
// base: the default tui settings, no hotkeys and no theme.
Config compose(const ConfigPayload& form, std::optional<Config> base) {
  Config config = base ? std::move(*base) : Config{};
  config.broker.broker_type = form.broker_type == "ibkr" ? core::BrokerType::ibkr : core::BrokerType::dxtrade;
  config.broker.base_url = form.base_url;
  config.broker.gateway_address.reset();
  if (!form.gateway_address.empty()) config.broker.gateway_address = form.gateway_address;
  config.broker.client_id = form.client_id;
  config.broker.username.reset();
  config.broker.password.reset();
  config.account.id.reset();
  if (!form.account_id.empty()) config.account.id = form.account_id;
  config.account.allow_live = form.allow_live;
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

// The DXtrade login sends the user name and password to the Broker URL: one without a
// scheme would have them go out as plain HTTP. Empty sends nothing (IBKR has no use for it).
bool web_address_or_empty(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    return url.size() >= scheme.size() &&
           std::ranges::equal(url.substr(0, scheme.size()), scheme,
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  return url.empty() || starts("http://") || starts("https://");
}

// The configuration file as a save finds it, read just before it writes: what the trader
// wrote there while the program ran is what the save builds on.
struct OnDisk {
  core::Result<fs::path> path;
  std::optional<Config> config;        // it is there and loads
  std::optional<core::Error> problem;  // it is there and does not load
};

OnDisk read_on_disk() {
  OnDisk disk{core::default_config_path(), std::nullopt, std::nullopt};
  if (!disk.path) return disk;
  auto loaded = Config::load_if_present(*disk.path);
  if (loaded) {
    disk.config = std::move(*loaded);
  } else {
    disk.problem = std::move(loaded.error());
  }
  return disk;
}

// Keeps the bytes of `path` beside it as "{name}.bak", replacing an older copy, readable by
// the owner only (such a file may still hold credentials). Answers the copy's path.
core::Result<fs::path> keep_copy(const fs::path& path) {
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
  return copy;
}

// Writes `config` over the file `disk` found. A file there that does not load (one left
// broken by a hand edit, say) is first kept beside it, once per such file: the next save
// finds a file that loads and leaves the copy alone. A copy that cannot be made refuses the
// save. Answers where the copy went, when one was made.
core::Result<std::optional<fs::path>> write_over(const OnDisk& disk, const Config& config) {
  if (!disk.path) return core::fail(disk.path.error());
  std::optional<fs::path> copy;
  if (disk.problem) {
    auto kept = keep_copy(*disk.path);
    if (!kept) return core::fail(std::move(kept.error()));
    copy = std::move(*kept);
  }
  if (auto saved = config.save(*disk.path); !saved) return core::fail(std::move(saved.error()));
  return copy;
}

// A line for the page's status, printed too: the answer of a save that has something to say.
CommandResult status_answer(CommandContext& c, std::string line) {
  hooks_or_default(c.session)->print("[config] " + line);
  return core::to_json_text(line);
}

// A save's answer: null, or, when it kept a copy of a file that did not load, the status
// line that says so ("Config saved. The old file did not load (…); it is kept as ….bak"),
// also printed.
CommandResult saved_answer(CommandContext& c, std::string_view saved, const OnDisk& disk,
                           const std::optional<fs::path>& copy) {
  if (!copy) return null_result();
  return status_answer(c, strfmt("{}. The old file did not load ({}); it is kept as {}", saved,
                                 disk.problem->text(), core::to_utf8_lossy(copy->native())));
}

}  // namespace

CommandResult get_config(CommandContext& c) {
  std::lock_guard serial(config_commands_lock);
  std::optional<std::string> problem = c.state->config_problem.get();
  ConfigPayload payload = c.state->config.with([&](const ConfigSlotValue& config) {
    auto credentials = core::load_credentials(*c.state->credentials);
    return payload_of(config, credentials ? std::move(*credentials) : core::Credentials{},
                      std::move(problem));
  });
  payload.notice = c.state->key_store_notice.get();
  return core::to_json_text(payload);  // the password stays empty
}

CommandResult save_config(CommandContext& c, ConfigPayload form) {
  std::lock_guard serial(config_commands_lock);
  if (form.broker_type != "ibkr" && !web_address_or_empty(form.base_url))
    return std::unexpected(std::string(kBrokerUrlRefusal));
  if (auto stored = store_credentials(*c.state->credentials, form); !stored)
    return std::unexpected(strfmt("Failed to save credentials: {}", stored.error().text()));

  OnDisk disk = read_on_disk();
  Config config = compose(form, disk.config ? disk.config : c.state->config.get());
  auto copy = write_over(disk, config);
  if (!copy) return std::unexpected(strfmt("Failed to save config: {}", copy.error().text()));

  c.state->config.set(std::move(config));
  c.state->config_problem.set(std::nullopt);
  if (c.emit) (void)c.emit(kHotkeysUpdatedEvent, "null");
  return saved_answer(c, "Config saved", disk, *copy);
}

CommandResult save_theme(CommandContext& c, std::string theme) {
  std::lock_guard serial(config_commands_lock);
  std::optional<std::string> chosen;
  if (!theme.empty() && theme != "default") chosen = std::move(theme);

  OnDisk disk = read_on_disk();
  std::optional<Config> in_force = c.state->config.get();
  std::optional<Config> config = disk.config ? disk.config : in_force;
  if (!config) {
    // Nothing to build on: no file is created, and a file that does not load stays as it is.
    if (disk.problem) return status_answer(c, no_config_text(disk.problem->text()));
    return null_result();
  }
  // Credentials written into the file meanwhile go to the store, as at start-up, before the
  // rewrite leaves them out.
  if (auto stored = take_credentials(*config, *c.state->credentials); !stored)
    return std::unexpected(strfmt("Failed to save credentials: {}", stored.error().text()));
  config->theme = chosen;

  auto copy = write_over(disk, *config);
  if (!copy) {
    // The page shows the theme already: the one in force follows it, unwritten.
    c.state->config.with([&](ConfigSlotValue& current) {
      if (current) current->theme = chosen;
    });
    return std::unexpected(strfmt("Failed to save config: {}", copy.error().text()));
  }
  const bool hotkeys_changed = !in_force || in_force->hotkeys != config->hotkeys;
  c.state->config.set(std::move(config));
  c.state->config_problem.set(std::nullopt);
  if (hotkeys_changed && c.emit) (void)c.emit(kHotkeysUpdatedEvent, "null");
  return saved_answer(c, "Theme saved", disk, *copy);
}

}  // namespace larkspan_gui::cmd
