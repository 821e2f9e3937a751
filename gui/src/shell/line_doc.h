// Payloads in line form and the deltas between them (the form is told in outbox.h): a delta
// read into runs, written back, applied to the text it was made against, and two in a row
// made one; and a document kept as a whole text and the one delta since, so that a stream of
// small deltas costs what each changes and not the size of the whole.
//
// Knows nothing of WebKit nor of what the lines hold. Plain values: not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan_shell {

// One run of a delta: lines from..to of the text it was made against, line `from` with its
// trailing comma added or taken away, or a line of its own.
struct LineRun {
  enum class Kind { Ref, Toggled, Line };
  Kind kind = Kind::Ref;
  std::size_t from = 0, to = 0;  // Ref: from..to, in order; Toggled: from
  std::string line{};            // Line
  bool operator==(const LineRun&) const = default;
};

// A delta: the number of lines of the text it was made against, and the runs that make the
// text it stands for.
struct LineEdit {
  std::size_t base_lines = 0;
  std::vector<LineRun> runs;

  // The edit that leaves a text of `lines` lines as it is.
  static LineEdit same(std::size_t lines);
  std::size_t lines() const;  // of the text it stands for
  bool operator==(const LineEdit&) const = default;
};

// Builds a delta run by run, references to consecutive lines joined into one.
class LineEditBuilder {
 public:
  explicit LineEditBuilder(std::size_t base_lines) { edit_.base_lines = base_lines; }
  void ref(std::size_t from, std::size_t to);
  void ref(std::size_t line) { ref(line, line); }
  void toggled(std::size_t line);
  void line(std::string text);
  LineEdit done() { return std::move(edit_); }

 private:
  LineEdit edit_;
};

// Whether `text` is a delta: a first line "#" and a number.
bool is_line_delta(std::string_view text);
// The delta's runs; none when it is no delta or a reference lies past its base's lines.
std::optional<LineEdit> read_line_delta(std::string_view text);
std::string write_line_delta(const LineEdit& edit);
// The text `edit` stands for, made against `base` (the empty text for a delta against
// nothing); none when the line counts do not agree.
std::optional<std::string> apply_line_edit(std::string_view base, const LineEdit& edit);
// `next`, made against the text `first` stands for, as one delta against first's base; none
// when next was not made against a text of that many lines.
std::optional<LineEdit> compose_line_edits(const LineEdit& first, const LineEdit& next);

// A document in line form kept as a whole text and the delta since, folded into the whole
// only once what the delta holds of its own outweighs what it saves.
class LineDoc {
 public:
  bool empty() const { return base_.empty(); }
  std::size_t lines() const { return since_.lines(); }
  void reset(std::string whole);
  // Applies a delta made against the document as it is, or against nothing (which replaces
  // it); false (and nothing changed) when it was neither.
  bool apply(const LineEdit& edit);
  std::string whole() const;
  void clear();

 private:
  void fold();

  std::string base_;
  LineEdit since_;             // against base_
  std::size_t own_bytes_ = 0;  // of since_'s lines of their own
};

}  // namespace larkspan_shell
