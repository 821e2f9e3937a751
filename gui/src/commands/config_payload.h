// The configuration form's record, as the page and the back end exchange it: nine flat
// keys in snake_case. Read strictly (unknown keys skipped, a repeated or missing required
// key refused, also from an array of the nine values in key order); written with every
// key, in order, and a tenth, `load_error`, which the page only reads. Plain values and
// pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "json.h"

namespace larkspan_gui {

struct ConfigPayload {
  std::string broker_type = "dxtrade";  // left out: "dxtrade"
  std::string base_url;
  std::string username;
  std::string password;
  std::string gateway_address;  // left out: empty
  std::optional<std::int32_t> client_id;
  std::string account_id;
  bool allow_live = false;
  std::optional<std::string> theme;
  // Written only: while no configuration is in force because the file did not load, the
  // status line that says why (see no_config_text); else null.
  std::optional<std::string> load_error;
  // Written only, and only when set: what start-up has to tell the trader besides (the key
  // store refused the file's credentials).
  std::optional<std::string> notice;

  bool operator==(const ConfigPayload&) const = default;
};

// Refusals are JSON errors naming the key, e.g. "missing field `base_url`", or
// "invalid type: ..., expected struct ConfigPayload" for a value that is no record.
larkspan_core::Result<ConfigPayload> read_config_payload(const larkspan_core::JsonIn& in);

void write_json(std::string& out, const ConfigPayload& payload);

}  // namespace larkspan_gui
