/*
 * Keeps a text as a base plus one edit against it, so that a run of line deltas can be absorbed
 * without rebuilding the text each time. A delta's text is parsed into runs of referenced, toggled
 * and literal lines; LineDoc composes those with the edit it already holds, and whole() applies
 * the result to the base. Line numbers count from 0 and refer to the text an edit was made
 * against. An edit fits only a text with exactly its number of base lines, and a mismatch is
 * reported as an empty result or false.
 */
#include "shell/line_doc.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace larkspan_shell {

namespace {

// The page's reader tests for these same characters, so both sides must change together. No JSON
// text starts with one of them, so a payload line cannot be taken for a reference.
constexpr char kBase = '#', kRef = '=', kToggled = '~';

std::size_t run_lines(const LineRun& run) { return run.kind == LineRun::Kind::Ref ? run.to - run.from + 1 : 1; }

// Where each line of `text` begins and ends (without its line break).
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
// There is always one span more than there are line breaks: an empty text has one empty line, and
// "a\n" has two lines, the second empty.
Spans spans_of(std::string_view text) {
  Spans spans;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    spans.emplace_back(start, end);
  spans.emplace_back(start, text.size());
  return spans;
}

// For a line with at most one trailing comma, toggling twice gives the line back, which
// compose_line_edits relies on.
std::string toggle(std::string_view line) {
  if (line.ends_with(',')) return std::string(line.substr(0, line.size() - 1));
  std::string out(line);
  out.push_back(',');
  return out;
}

// The whole number `text` is, nothing else; none past what a size holds.
std::optional<std::size_t> number(std::string_view text) {
  std::size_t n = 0;
  if (text.empty()) return std::nullopt;
  // from_chars stops at the first character that is not a digit, so the end must be compared too:
  // "12x" is refused, as are a sign and a number too large for the type.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Only the line count is checked here. The runs' indices must already lie below base_lines, as
// read_line_delta makes sure.
std::optional<std::string> apply_to(std::string_view base, const Spans& spans, const LineEdit& edit) {
  if (spans.size() != edit.base_lines) return std::nullopt;
  auto line_at = [&](std::size_t k) { return base.substr(spans[k].first, spans[k].second - spans[k].first); };
  std::string out;
  bool first = true;
  auto next = [&] {
    if (!first) out.push_back('\n');
    first = false;
  };
  for (const LineRun& run : edit.runs) {
    switch (run.kind) {
      case LineRun::Kind::Ref:
        // One stretch of the base, its line breaks and all.
        next();
        out.append(base.substr(spans[run.from].first, spans[run.to].second - spans[run.from].first));
        break;
      case LineRun::Kind::Toggled:
        next();
        out.append(toggle(line_at(run.from)));
        break;
      case LineRun::Kind::Line:
        next();
        out.append(run.line);
        break;
    }
  }
  return out;
}

}  // namespace

LineEdit LineEdit::same(std::size_t lines) {
  LineEdit edit{.base_lines = lines, .runs = {}};
  // Zero lines get no run, since lines - 1 would wrap around.
  if (lines > 0) edit.runs.push_back({.kind = LineRun::Kind::Ref, .from = 0, .to = lines - 1});
  return edit;
}

std::size_t LineEdit::lines() const {
  std::size_t n = 0;
  for (const LineRun& run : runs) n += run_lines(run);
  return n;
}

void LineEditBuilder::ref(std::size_t from, std::size_t to) {
  if (!edit_.runs.empty()) {
    LineRun& last = edit_.runs.back();
    // Adjoining references merge, so 0-2 followed by 3-5 becomes 0-5. This keeps composed edits
    // short, and LineDoc::apply folds by the number of runs.
    if (last.kind == LineRun::Kind::Ref && last.to + 1 == from) {
      last.to = to;
      return;
    }
  }
  edit_.runs.push_back({.kind = LineRun::Kind::Ref, .from = from, .to = to});
}

void LineEditBuilder::toggled(std::size_t line) {
  edit_.runs.push_back({.kind = LineRun::Kind::Toggled, .from = line, .to = line});
}

void LineEditBuilder::line(std::string text) {
  edit_.runs.push_back({.kind = LineRun::Kind::Line, .line = std::move(text)});
}

bool is_line_delta(std::string_view text) {
  if (text.empty() || text.front() != kBase) return false;
  const std::string_view count = text.substr(1, text.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                                         : text.find('\n') - 1);
  return number(count).has_value();
}

std::optional<LineEdit> read_line_delta(std::string_view text) {
  if (!is_line_delta(text)) return std::nullopt;
  const Spans spans = spans_of(text);
  auto line_at = [&](std::size_t k) { return text.substr(spans[k].first, spans[k].second - spans[k].first); };
  const std::size_t base = *number(line_at(0).substr(1));
  LineEditBuilder edit(base);
  for (std::size_t k = 1; k < spans.size(); ++k) {
    const std::string_view line = line_at(k);
    if (line.starts_with(kRef)) {
      const std::string_view range = line.substr(1);
      const std::size_t dash = range.find('-');
      const auto from = number(range.substr(0, dash));
      const auto to = dash == std::string_view::npos ? from : number(range.substr(dash + 1));
      // Against a base of 0 lines every reference fails this test, so such a delta can hold
      // literal lines only.
      if (!from || !to || *from > *to || *to >= base) return std::nullopt;
      edit.ref(*from, *to);
    } else if (line.starts_with(kToggled)) {
      const auto at = number(line.substr(1));
      if (!at || *at >= base) return std::nullopt;
      edit.toggled(*at);
    } else {
      edit.line(std::string(line));
    }
  }
  return edit.done();
}

std::string write_line_delta(const LineEdit& edit) {
  std::string out;
  out.push_back(kBase);
  out.append(std::to_string(edit.base_lines));
  for (const LineRun& run : edit.runs) {
    out.push_back('\n');
    switch (run.kind) {
      case LineRun::Kind::Ref:
        out.push_back(kRef);
        out.append(std::to_string(run.from));
        // A single line is written "=4", not "=4-4"; read_line_delta takes a missing end as equal
        // to the start.
        if (run.to > run.from) {
          out.push_back('-');
          out.append(std::to_string(run.to));
        }
        break;
      case LineRun::Kind::Toggled:
        out.push_back(kToggled);
        out.append(std::to_string(run.from));
        break;
      case LineRun::Kind::Line:
        out.append(run.line);
        break;
    }
  }
  return out;
}

std::optional<std::string> apply_line_edit(std::string_view base, const LineEdit& edit) {
  // A text of no lines, which a delta against nothing is made against, is the empty one.
  if (edit.base_lines == 0 && base.empty()) return apply_to(base, {}, edit);
  return apply_to(base, spans_of(base), edit);
}

// The result leads from first's base straight to next's text. It needs no base text, because
// literal lines travel inside the runs.
std::optional<LineEdit> compose_line_edits(const LineEdit& first, const LineEdit& next) {
  // Where each of first's runs begins in the text it stands for.
  std::vector<std::size_t> starts;
  starts.reserve(first.runs.size());
  std::size_t lines = 0;
  for (const LineRun& run : first.runs) {
    starts.push_back(lines);
    lines += run_lines(run);
  }
  if (next.base_lines != lines) return std::nullopt;
  auto run_at = [&](std::size_t line) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), line) - starts.begin()) - 1;
  };
  LineEditBuilder out(first.base_lines);
  for (const LineRun& run : next.runs) {
    switch (run.kind) {
      case LineRun::Kind::Ref:
        for (std::size_t at = run.from, r = run_at(at); at <= run.to; ++r) {
          const LineRun& was = first.runs[r];
          const std::size_t offset = at - starts[r];
          const std::size_t take = std::min(run_lines(was) - offset, run.to - at + 1);
          if (was.kind == LineRun::Kind::Ref) {
            out.ref(was.from + offset, was.from + offset + take - 1);
          } else if (was.kind == LineRun::Kind::Toggled) {
            out.toggled(was.from);
          } else {
            out.line(was.line);
          }
          at += take;
        }
        break;
      case LineRun::Kind::Toggled: {
        const std::size_t r = run_at(run.from);
        const LineRun& was = first.runs[r];
        if (was.kind == LineRun::Kind::Ref) {
          out.toggled(was.from + (run.from - starts[r]));
        } else if (was.kind == LineRun::Kind::Toggled) {
          out.ref(was.from);  // toggled twice: the line as it was
        } else {
          out.line(toggle(was.line));
        }
        break;
      }
      case LineRun::Kind::Line:
        out.line(run.line);
        break;
    }
  }
  return out.done();
}

void LineDoc::reset(std::string whole) {
  base_ = std::move(whole);
  const Spans spans = spans_of(base_);
  // From here on since_.base_lines equals the line count of base_, which whole() depends on.
  since_ = LineEdit::same(spans.size());
  own_bytes_ = 0;
}

void LineDoc::clear() {
  base_.clear();
  since_ = {};
  own_bytes_ = 0;
}

// A failed apply leaves the document as it was, because the composed edit is stored only once it
// is complete.
bool LineDoc::apply(const LineEdit& edit) {
  if (edit.base_lines == 0) {  // against nothing: the whole of it
    std::optional<std::string> whole = apply_line_edit("", edit);
    if (!whole) return false;
    reset(std::move(*whole));
    return true;
  }
  if (empty()) return false;
  std::optional<LineEdit> composed = compose_line_edits(since_, edit);
  if (!composed) return false;
  since_ = std::move(*composed);
  // Counted afresh, since composing can drop literal lines as well as add them. With a base of
  // 1000 bytes and 100 lines, folding starts above 500 literal bytes or above 114 runs.
  own_bytes_ = 0;
  for (const LineRun& run : since_.runs) own_bytes_ += run.line.size();
  // Folded in once the delta costs about what the whole does: rarely, and then for many.
  if (own_bytes_ > base_.size() / 2 || since_.runs.size() > since_.base_lines / 2 + 64) fold();
  return true;
}

std::string LineDoc::whole() const {
  if (empty()) return {};
  // The result is used unchecked because reset and apply keep since_ matched to base_.
  return *apply_to(base_, spans_of(base_), since_);
}

// The text stays the same; just its split into base and edit changes.
void LineDoc::fold() { reset(whole()); }

}  // namespace larkspan_shell
