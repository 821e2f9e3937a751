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

using larkspan_core::PageMemberForm;

constexpr std::string_view kStateUpdateHead = "{\"state\":{\n";
constexpr std::string_view kStateUpdateTail = "\n}}";
constexpr std::string_view kFirstElement = "\n", kNextElement = ",\n";

// The state-update's frame around its members, one per line, with a list's or map's elements
// on lines of their own between its brackets; `member(out, i)` appends the i-th member's value
// (one of one value) or its elements, each after kFirstElement or kNextElement.
template <class Member>
void write_lines(std::string& out, Member member) {
  out.append(kStateUpdateHead);
  const auto members = larkspan_core::page_members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.append(",\n");
    larkspan_core::append_json_string(out, members[i].key);
    out.push_back(':');
    if (members[i].form == PageMemberForm::Value) {
      member(out, i);
      continue;
    }
    const bool list = members[i].form == PageMemberForm::List;
    out.push_back(list ? '[' : '{');
    member(out, i);
    out.push_back('\n');
    out.push_back(list ? ']' : '}');
  }
  out.append(kStateUpdateTail);
}

}  // namespace

void write_state_update(std::string& out, const larkspan_core::AppState& state) {
  write_lines(out, [&](std::string& to, std::size_t i) {
    const larkspan_core::PageMember& member = larkspan_core::page_members()[i];
    const bool value = member.form == PageMemberForm::Value;
    member.write_elements(to, state, value ? "" : kFirstElement, kNextElement);
  });
}

StateUpdateWriter::StateUpdateWriter() {
  for (const larkspan_core::PageMember& member : larkspan_core::page_members())
    copies_.push_back(member.copy());
}

void StateUpdateWriter::take(const larkspan_core::AppState& state) {
  for (const auto& copy : copies_) copy->take(state);
}

const std::string& StateUpdateWriter::payload() {
  payload_.clear();
  write_lines(payload_, [&](std::string& to, std::size_t i) {
    larkspan_core::PageMemberCopy& copy = *copies_[i];
    if (larkspan_core::page_members()[i].form == PageMemberForm::Value) {
      to.append(copy.text(0));
      return;
    }
    for (std::size_t k = 0; k < copy.size(); ++k) {
      to.append(k == 0 ? kFirstElement : kNextElement);
      to.append(copy.text(k));
    }
  });
  for (const auto& copy : copies_) copy->settle();
  return payload_;
}

void write_json(std::string& out, const StateUpdatePayload& payload) { write_state_update(out, payload.state); }

void write_json(std::string& out, const ConnectionStatusPayload& payload) {
  JsonObjectWriter(out).field("connected", payload.connected).field("account", payload.account)
      .field("status", payload.status).close();
}

}  // namespace larkspan_gui
