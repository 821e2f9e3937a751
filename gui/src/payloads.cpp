#include "payloads.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json.h"
#include "shell/line_doc.h"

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
  written_.resize(copies_.size());
  changed_.assign(copies_.size(), true);
}

void StateUpdateWriter::take(const larkspan_core::AppState& state) {
  for (std::size_t i = 0; i < copies_.size(); ++i)
    if (copies_[i]->take(state)) changed_[i] = true;
}

const std::string& StateUpdateWriter::payload() {
  if (std::exchange(first_, false)) {
    write_first();
  } else {
    write_delta();
  }
  for (const auto& copy : copies_) copy->settle();
  changed_.assign(copies_.size(), false);
  return payload_;
}

// The whole state as a delta against nothing: every line its own.
void StateUpdateWriter::write_first() {
  std::string whole;
  write_lines(whole, [&](std::string& to, std::size_t i) {
    larkspan_core::PageMemberCopy& copy = *copies_[i];
    Written& was = written_[i];
    was.ids.clear();
    was.newest = 0;
    const bool value = larkspan_core::page_members()[i].form == PageMemberForm::Value;
    for (std::size_t k = 0; k < copy.size(); ++k) {
      if (!value) to.append(k == 0 ? kFirstElement : kNextElement);
      to.append(copy.text(k));
      was.ids.push_back(copy.id(k));
      was.newest = std::max(was.newest, was.ids.back());
    }
  });
  payload_ = "#0\n";
  payload_.append(whole);
}

// The payload before, line by line: the head, then per member its one line (a value) or its
// opening line, a line per element and its closing line, then the tail. Each line of this one
// refers to that one's where it is the same element; the rest are written.
void StateUpdateWriter::write_delta() {
  const auto members = larkspan_core::page_members();
  std::size_t base_lines = 2;
  for (std::size_t i = 0; i < members.size(); ++i)
    base_lines += members[i].form == PageMemberForm::Value ? 1 : written_[i].ids.size() + 2;
  larkspan_shell::LineEditBuilder edit(base_lines);
  edit.ref(0);
  std::size_t at = 1;  // the member's first line in the payload before
  std::unordered_map<std::uint64_t, std::size_t> where;  // an element's place before, by identity
  for (std::size_t i = 0; i < members.size(); ++i) {
    larkspan_core::PageMemberCopy& copy = *copies_[i];
    Written& was = written_[i];
    const std::size_t before = members[i].form == PageMemberForm::Value ? 1 : was.ids.size() + 2;
    if (!changed_[i]) {
      edit.ref(at, at + before - 1);
      at += before;
      continue;
    }
    const bool comma_after = i + 1 < members.size();
    if (members[i].form == PageMemberForm::Value) {
      const std::string_view text = copy.text(0);
      const std::uint64_t id = copy.id(0);
      if (was.ids.size() == 1 && was.ids[0] == id) {
        edit.ref(at);
      } else {
        std::string line;
        larkspan_core::append_json_string(line, members[i].key);
        line.push_back(':');
        line.append(text);
        if (comma_after) line.push_back(',');
        edit.line(std::move(line));
      }
      was.ids.assign(1, id);
      was.newest = id;
      at += 1;
      continue;
    }
    const std::size_t had = was.ids.size(), n = copy.size();
    edit.ref(at);  // "key":[ or "key":{
    std::vector<std::uint64_t> ids(n);
    std::uint64_t newest = 0;
    bool indexed = false;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t id = ids[k] = copy.id(k);
      newest = std::max(newest, id);
      std::optional<std::size_t> found;
      if (k < had && was.ids[k] == id) {
        found = k;
      } else if (id <= was.newest) {  // copied before the last write: it moved
        if (!indexed) {
          where.clear();
          for (std::size_t j = 0; j < had; ++j) where.emplace(was.ids[j], j);
          indexed = true;
        }
        if (auto it = where.find(id); it != where.end()) found = it->second;
      }
      const bool comma = k + 1 < n;
      if (!found) {
        std::string line(copy.text(k));
        if (comma) line.push_back(',');
        edit.line(std::move(line));
      } else if ((*found + 1 < had) == comma) {
        edit.ref(at + 1 + *found);
      } else {
        edit.toggled(at + 1 + *found);  // last before and not now, or now and not before
      }
    }
    edit.ref(at + 1 + had);  // ] or }
    was.ids = std::move(ids);
    was.newest = newest;
    at += had + 2;
  }
  edit.ref(at);  // }}
  payload_ = larkspan_shell::write_line_delta(edit.done());
}

void write_json(std::string& out, const StateUpdatePayload& payload) { write_state_update(out, payload.state); }

void write_json(std::string& out, const ConnectionStatusPayload& payload) {
  JsonObjectWriter(out).field("connected", payload.connected).field("account", payload.account)
      .field("status", payload.status).close();
}

}  // namespace larkspan_gui
