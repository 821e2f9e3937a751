// What start-up and the configuration commands both do with the configuration file: take the
// broker credentials found in it into the credential store, and tell the trader why none is
// in force when it did not load.
#pragma once

#include <optional>
#include <string>

#include "config.h"
#include "key_store.h"

namespace larkspan_gui {

// Takes the user name and password out of `config`; when both were there and not empty,
// stores them in `store`. True when they were stored; the store's error when it refused.
larkspan_core::Result<bool> take_credentials(larkspan_core::Config& config, larkspan_core::KeyStore& store);

// What the trader is told while no configuration is in force (connect's answer, and the
// status at start): "No config loaded. Press Escape to configure.", with the reason a file
// did not load, when one did not, after "No config loaded: ".
std::string no_config_text(const std::optional<std::string>& problem);

}  // namespace larkspan_gui
