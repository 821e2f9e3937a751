// The records the back end itself sends to the page, as JSON objects with snake_case keys
// in the order given, none ever left out (null for an absent account or state).
#pragma once

#include <optional>
#include <string>

#include "state.h"

namespace larkspan_gui {

// The answer to get_state.
struct StatePayload {
  bool connected = false;
  std::optional<std::string> account;
  std::optional<larkspan_core::AppState> state;
};

// The payload of state-update.
struct StateUpdatePayload {
  larkspan_core::AppState state;
};

// The payload of connection-status; status is "Connected", "Disconnected" or, after a
// connection ended without the back end asking, "Connection lost: {why}".
struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> account;
  std::string status;
};

// StateUpdatePayload's form for `state`, with no copy of the state.
void write_state_update(std::string& out, const larkspan_core::AppState& state);

void write_json(std::string& out, const StatePayload& payload);
void write_json(std::string& out, const StateUpdatePayload& payload);
void write_json(std::string& out, const ConnectionStatusPayload& payload);

}  // namespace larkspan_gui
