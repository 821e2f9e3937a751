#include "payloads.h"

#include <string_view>

#include "json.h"

namespace larkspan_gui {

using larkspan_core::JsonObjectWriter;

void write_json(std::string& out, const StatePayload& payload) {
  JsonObjectWriter(out).field("connected", payload.connected).field("account", payload.account)
      .field("state", payload.state).close();
}

namespace {

constexpr std::string_view kStateUpdateHead = "{\"state\":{\n";
constexpr std::string_view kStateUpdateTail = "\n}}";

void write_member(std::string& out, const larkspan_core::PageMember& member, const larkspan_core::AppState& state) {
  larkspan_core::append_json_string(out, member.key);
  out.push_back(':');
  member.write(out, state);
}

}  // namespace

void write_state_update(std::string& out, const larkspan_core::AppState& state) {
  out.append(kStateUpdateHead);
  bool first = true;
  for (const auto& member : larkspan_core::page_members()) {
    if (!first) out.append(",\n");
    first = false;
    write_member(out, member, state);
  }
  out.append(kStateUpdateTail);
}

StateUpdateWriter::StateUpdateWriter()
    : texts_(larkspan_core::page_members().size()), stale_(larkspan_core::page_members().size(), true) {}

void StateUpdateWriter::take(const larkspan_core::AppState& state) {
  const auto members = larkspan_core::page_members();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].take(copy_, state)) stale_[i] = true;
}

const std::string& StateUpdateWriter::payload() {
  const auto members = larkspan_core::page_members();
  payload_.clear();
  payload_.append(kStateUpdateHead);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (stale_[i]) {
      texts_[i].clear();
      write_member(texts_[i], members[i], copy_);
      stale_[i] = false;
    }
    if (i > 0) payload_.append(",\n");
    payload_.append(texts_[i]);
  }
  payload_.append(kStateUpdateTail);
  return payload_;
}

void write_json(std::string& out, const StateUpdatePayload& payload) { write_state_update(out, payload.state); }

void write_json(std::string& out, const ConnectionStatusPayload& payload) {
  JsonObjectWriter(out).field("connected", payload.connected).field("account", payload.account)
      .field("status", payload.status).close();
}

}  // namespace larkspan_gui
