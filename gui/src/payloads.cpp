#include "payloads.h"

#include "json.h"

namespace larkspan_gui {

using larkspan_core::JsonObjectWriter;

void write_json(std::string& out, const StatePayload& payload) {
  JsonObjectWriter(out).field("connected", payload.connected).field("account", payload.account)
      .field("state", payload.state).close();
}

void write_state_update(std::string& out, const larkspan_core::AppState& state) {
  JsonObjectWriter(out).field("state", state).close();
}

void write_json(std::string& out, const StateUpdatePayload& payload) { write_state_update(out, payload.state); }

void write_json(std::string& out, const ConnectionStatusPayload& payload) {
  JsonObjectWriter(out).field("connected", payload.connected).field("account", payload.account)
      .field("status", payload.status).close();
}

}  // namespace larkspan_gui
