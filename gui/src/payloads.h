// The records the back end itself sends to the page, as JSON objects with snake_case keys
// in the order given, none ever left out (null for an absent account or state).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// StateUpdatePayload's form for `state`, with no copy of the state. Each member of the state
// sits on a line of its own, between `{"state":{` and `}}` on lines of their own, and the
// elements of a list or map member each on a line of their own between the member's `"key":[`
// (or `{`) and its `]` (or `}`): white space to JSON (no value written holds a raw line break),
// but it lets the page tell from a line's text alone whether an order, a quote or a member
// changed since the last update, and read only what did.
void write_state_update(std::string& out, const larkspan_core::AppState& state);

// Writes the state-updates of one stream of states, each a delta (see the line form in
// shell/outbox.h) against the one before: the first against nothing, every line of it its own,
// and each after naming the lines that stayed and holding only those that changed. An
// element (or a member of one value) equal to the one written last time keeps its line, also
// when others were inserted or removed before it, so that a quote costs its own line and not
// the whole account; applied in turn, the deltas make what write_state_update writes.
class StateUpdateWriter {
 public:
  StateUpdateWriter();
  // Brings the writer's copy of the state up to date, copying only the elements that changed.
  // Meant for under the state's lock: it compares, and neither writes nor allocates for what
  // did not change.
  void take(const larkspan_core::AppState& state);
  // The payload of the state last taken: the delta against the payload before (against
  // nothing the first time).
  const std::string& payload();

 private:
  struct Written {  // per member, what the payload before held
    std::vector<std::uint64_t> ids;  // its elements' identities, in order
    std::uint64_t newest = 0;        // the greatest of them
  };
  void write_first();
  void write_delta();

  std::vector<std::unique_ptr<larkspan_core::PageMemberCopy>> copies_;  // per member
  std::vector<Written> written_;                                        // per member
  std::vector<bool> changed_;  // per member: taken changed since the last payload
  bool first_ = true;
  std::string payload_;
};

void write_json(std::string& out, const StatePayload& payload);
void write_json(std::string& out, const StateUpdatePayload& payload);
void write_json(std::string& out, const ConnectionStatusPayload& payload);

}  // namespace larkspan_gui
