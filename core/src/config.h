// The settings record and the one TOML file it lives in
// ($HOME/.config/larkspan/config.toml). Plain values that own everything in
// them; copying a Config copies all of it. The functions keep no state and take
// no lock: callers that share one Config guard it themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace larkspan_core {

enum class BrokerType { dxtrade, ibkr };

// "dxtrade" or "ibkr", the names the file uses.
std::string_view broker_type_name(BrokerType type);

struct BrokerConfig {
  BrokerType broker_type = BrokerType::dxtrade;
  std::string base_url;
  std::optional<std::string> gateway_address;  // "host:port" of TWS / IB Gateway
  std::optional<int32_t> client_id;
  // Read from the file only so that start-up can move them to the credential
  // store; never written back.
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;  // the account to select on connect
  bool allow_live = false;        // trading on non-paper accounts allowed

  bool operator==(const AccountConfig&) const = default;
};

// Carried and saved; nothing in the core acts on it.
struct TuiConfig {
  uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;

  bool operator==(const TuiConfig&) const = default;
};

// One hotkey: the key chord and the action as the page names them. Neither is
// checked against a list here.
struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;

  bool operator==(const HotkeyBinding&) const = default;
};

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  // A loaded file without a `hotkeys` key gets default_hotkeys(); an empty
  // list means no bindings at all.
  std::vector<HotkeyBinding> hotkeys;
  std::optional<std::string> theme;

  bool operator==(const Config&) const = default;

  // Reads the file at `path`. Fails with "Config file not found: ...",
  // "Failed to read ...: ..." or "Failed to parse ...: ...".
  static Result<Config> load(const std::filesystem::path& path);
  // The same, with a missing file told apart from one that does not load: none when nothing
  // is at `path` (or its status cannot be read), else the record or the load's error.
  static Result<std::optional<Config>> load_if_present(const std::filesystem::path& path);

  // Builds a record from TOML text; on failure gives the reader's description
  // (without the path), e.g. "missing field `base_url` in table `broker` ...".
  static std::expected<Config, std::string> from_toml(std::string_view text);

  // The file's text in its fixed layout. Fails (with the reason) only for a
  // refresh_ms above the largest TOML integer or a text that is not UTF-8.
  std::expected<std::string, std::string> to_toml() const;

  // Writes the whole record to `path`, or to default_config_path() when `path`
  // is empty. The file is replaced atomically (a temporary file in the same
  // folder, synced, then renamed over it), so a failed save leaves the old file
  // whole; the old file's permission bits are kept, a new file gets 0600.
  Result<void> save(const std::filesystem::path& path = {}) const;
};

// $HOME/.config/larkspan/config.toml; fails with "Cannot determine home
// directory" when HOME is unset or not valid UTF-8. Nothing is checked on disk.
Result<std::filesystem::path> default_config_path();

// The six bindings used when the file names none, freshly built.
std::vector<HotkeyBinding> default_hotkeys();

// A binding as the page receives it: {"key":..,"action":..,"quantity":..,
// "price_offset":..} in this order; absent or non-finite numbers are null.
std::string hotkey_to_json(const HotkeyBinding& binding);
// A JSON array of hotkey_to_json objects, in list order.
std::string hotkeys_to_json(const std::vector<HotkeyBinding>& bindings);

}  // namespace larkspan_core
