// What the shell still has to hand to the page, in the order it was sent: events and the
// answers to command requests. Events named "latest only" carry a whole picture that the
// next one replaces (of one thing each, when they are kept per key), so one that has not
// left yet is dropped for a newer one of the same name (and key), which takes its place at
// the end, provided only latest-only events were queued between them: the page sees what
// it is sent in order, less the pictures replaced before they left. A delta in line form
// (see below) stands for nothing without the one before it: deltas in a row fold into one,
// and a delta and a whole picture never replace one another. Only one of each such name is
// on its way to the page at a time. Everything else always goes.
//
// Knows nothing of WebKit. Thread-safe: any thread pushes, the sender takes and settles.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan_shell {

struct OutItem {
  enum class Kind { Event, Answer };
  Kind kind = Kind::Event;
  std::string name;    // the event's name, or the id of the request answered
  std::string text;    // the event's payload JSON, or the answer: result JSON or error text
  bool ok = true;      // answers: resolved (true) or rejected
  bool gated = false;  // set by take_ready: a latest-only event; settle it once delivered
  std::string key{};   // set by push: for a latest-only event kept per key, its key
};

// A latest-only event, the whole of one picture per value of the payload's top-level member
// `key` (every payload of it one picture when `key` is empty). A payload without that member
// counts as a picture of its own.
struct LatestOnly {
  LatestOnly(std::string event_name, std::string key_member = {})
      : event(std::move(event_name)), key(std::move(key_member)) {}
  LatestOnly(const char* event_name) : LatestOnly(std::string(event_name)) {}
  bool operator==(const LatestOnly&) const = default;

  std::string event;
  std::string key;
};

class Outbox {
 public:
  explicit Outbox(std::vector<LatestOnly> latest_only = {});

  // Queues an item. True when the sender must be woken: nothing woke it since it last took.
  bool push(OutItem item);
  // The sender takes every item that may go now, in order; it stops at a latest-only event
  // whose name is still on its way, so that nothing overtakes it.
  std::vector<OutItem> take_ready();
  // A gated event taken before has reached the page (or failed to): the next of its name
  // may go.
  void settled(std::string_view event);
  // Whether an item that is not latest-only waits behind a latest-only event whose name is
  // still on its way.
  bool holds_back_others() const;
  // Drops everything queued (the page is gone).
  void clear();

  std::size_t queued() const;

 private:
  const LatestOnly* latest_only(std::string_view event) const;  // null: not latest only
  bool on_its_way(std::string_view event) const;                // mu_ held

  const std::vector<LatestOnly> latest_only_;
  mutable std::mutex mu_;
  std::deque<OutItem> queue_;              // guarded by mu_
  std::vector<std::string> on_their_way_;  // guarded by mu_: gated names taken, not settled
  bool wake_pending_ = false;              // guarded by mu_
};

// A payload written a line at a time, `{"state":{` on the first line and `}}` on the last (the
// state-update), can go to the page as what changed since the last one it read: a first line
// "#" and the number of lines of that one, then each line of the payload either as itself or,
// when that one held it too, as a reference to its copy there: "=i" for its line i, "=i-j" for
// its lines i to j in order, "~i" for its line i with a trailing comma added or taken away (the
// last element of a list, which gains or loses its comma when one is added or removed behind
// it). Lines are found where the last one had them, or else by their text (moved, or behind
// lines inserted or removed), so that a quote, or an order changed in a whole list of 5,000,
// costs its own line and a few references. None when the payloads are not both in that form,
// or a line to be sent as itself begins as a reference does.
bool is_line_form(std::string_view text);
std::optional<std::string> line_delta(std::string_view last, std::string_view text);

}  // namespace larkspan_shell
