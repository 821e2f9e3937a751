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

// The state-update's frame around its members, one per line; `member(out, i)` appends the
// i-th as "key":value.
template <class Member>
void write_lines(std::string& out, Member member) {
  out.append(kStateUpdateHead);
  for (std::size_t i = 0; i < larkspan_core::page_members().size(); ++i) {
    if (i > 0) out.append(",\n");
    member(out, i);
  }
  out.append(kStateUpdateTail);
}

}  // namespace

void write_state_update(std::string& out, const larkspan_core::AppState& state) {
  write_lines(out, [&](std::string& to, std::size_t i) { write_member(to, larkspan_core::page_members()[i], state); });
}

StateUpdateWriter::StateUpdateWriter()
    : texts_(larkspan_core::page_members().size()), stale_(larkspan_core::page_members().size(), true) {}

void StateUpdateWriter::take(const larkspan_core::AppState& state) {
  const auto members = larkspan_core::page_members();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].take(copy_, state)) stale_[i] = true;
}

const std::string& StateUpdateWriter::payload() {
  payload_.clear();
  write_lines(payload_, [&](std::string& to, std::size_t i) {
    if (stale_[i]) {
      texts_[i].clear();
      write_member(texts_[i], larkspan_core::page_members()[i], copy_);
      stale_[i] = false;
    }
    to.append(texts_[i]);
  });
  return payload_;
}

void write_json(std::string& out, const StateUpdatePayload& payload) { write_state_update(out, payload.state); }

void write_json(std::string& out, const ConnectionStatusPayload& payload) {
  JsonObjectWriter(out).field("connected", payload.connected).field("account", payload.account)
      .field("status", payload.status).close();
}

}  // namespace larkspan_gui
