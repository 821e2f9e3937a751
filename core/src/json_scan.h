// A strict check of one JSON text that builds no values, and an outline of
// where the top-level value's members (and theirs) sit in the text, so that a
// large document can be read piece by piece. It accepts exactly what the JSON
// library's reader accepts: RFC 8259's grammar, strings checked as UTF-8 the
// way that reader checks them, a leading byte order mark skipped, a zero byte
// after the value taken for the end of the text (whatever follows), and
// numbers refused where the reader would round them to infinity; and it
// refuses containers nested deeper than a limit. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace larkspan_core {

// Bytes [begin, end) of the scanned text.
struct JsonSpan {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
  bool operator==(const JsonSpan&) const = default;
};

struct JsonOutline {
  // One value inside the top-level value, in text order: depth 1 for the
  // top-level container's members or elements, 2 for theirs (each follows the
  // depth-1 entry it belongs to).
  struct Entry {
    int depth = 1;
    bool member = false;  // an object member (else an array element)
    JsonSpan key;         // a member's key as written, without its quotes
    JsonSpan value;       // the value's text, without white space around it

    bool operator==(const Entry&) const = default;
  };
  char root = 0;  // the top-level value's first byte: '{', '[', '"', 't', ...
  std::vector<Entry> entries;
};

// Lets a scan step over values that the caller has seen whole before. Asked
// where a value begins at the outline's deepest level (2 or more), inside the
// container of entry `parent`, with the outline so far: the length of the text
// there that the caller knows this scan would take for one whole value (it
// scanned those very bytes at this depth before), or 0 to have it scanned.
using JsonKnownValue = std::function<std::size_t(const JsonOutline& so_far, const JsonOutline::Entry& parent,
                                                 std::size_t begin)>;

// The outline of `text` down to `outline_depth` (0 keeps no entries) when it
// is one valid JSON value, white space around it, with at most `max_depth`
// containers open at any point; otherwise none.
std::optional<JsonOutline> scan_json(std::string_view text, std::size_t max_depth, int outline_depth = 0,
                                     const JsonKnownValue& known = {});

inline bool is_valid_json(std::string_view text, std::size_t max_depth) {
  return scan_json(text, max_depth).has_value();
}

}  // namespace larkspan_core
