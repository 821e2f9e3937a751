// The configuration reader on one TOML text, and its writer. Properties:
// - a text that reads is saved as a text that reads back to the same record
//   (the user name and password aside, which are never written), and saving
//   that record again gives the same text;
// - the hotkeys the page receives are JSON with one object per binding.
// The fuzz build compiles the TOML library into this code, so that the
// sanitizers also see what the library does with the text.
#include <cmath>
#include <cstdint>
#include <string>

#include "config.h"
#include "fuzz_check.h"
#include "json.h"

namespace {

namespace core = larkspan_core;

bool has_nan(const core::Config& c) {
  for (const auto& h : c.hotkeys)
    if ((h.quantity && std::isnan(*h.quantity)) || (h.price_offset && std::isnan(*h.price_offset))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = core::Config::from_toml(larkspan_fuzz::as_text(data, size));
  if (!config) {
    FUZZ_CHECK(!config.error().empty(), "a refusal without a reason");
    return 0;
  }
  auto saved = config->to_toml();
  FUZZ_CHECK(saved.has_value(), "a record that was read cannot be saved: " + saved.error());
  auto reloaded = core::Config::from_toml(*saved);
  FUZZ_CHECK(reloaded.has_value(), "the saved text does not read: " + reloaded.error() + "\n" + *saved);
  auto again = reloaded->to_toml();
  FUZZ_CHECK(again && *again == *saved, "saving the reloaded record gives another text:\n" + *saved);

  core::Config expected = *config;
  expected.broker.username.reset();
  expected.broker.password.reset();
  if (!has_nan(expected)) FUZZ_CHECK(*reloaded == expected, "the reloaded record differs:\n" + *saved);

  auto hotkeys = core::parse_json(core::hotkeys_to_json(config->hotkeys));
  FUZZ_CHECK(hotkeys && hotkeys->is_array() && hotkeys->size() == config->hotkeys.size(),
             "hotkeys written as " + core::hotkeys_to_json(config->hotkeys));
  return 0;
}
