#include "shell/outbox.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "shell/line_doc.h"

namespace larkspan_shell {

namespace {

// The compact JSON text of the payload's top-level member `member`; the whole payload when
// it has none (or is no JSON object).
std::string key_of(const std::string& payload, const std::string& member) {
  const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (!value.is_object()) return payload;
  auto it = value.find(member);
  return it == value.end() ? payload : it->dump();
}

// `delta`, made against what the delta `before` stands for, as one delta against what `before`
// was made against; none when it was not made against it.
std::optional<std::string> fold_delta(const std::string& before, const std::string& delta) {
  std::optional<LineEdit> next = read_line_delta(delta);
  if (!next) return std::nullopt;
  std::optional<LineEdit> first = read_line_delta(before);
  if (!first) return std::nullopt;
  std::optional<LineEdit> both = compose_line_edits(*first, *next);
  if (!both) return std::nullopt;
  return write_line_delta(*both);
}

}  // namespace

Outbox::Outbox(std::vector<LatestOnly> latest_only) : latest_only_(std::move(latest_only)) {}

const LatestOnly* Outbox::latest_only(std::string_view event) const {
  auto it = std::find_if(latest_only_.begin(), latest_only_.end(),
                         [&](const LatestOnly& l) { return l.event == event; });
  return it == latest_only_.end() ? nullptr : &*it;
}

bool Outbox::on_its_way(std::string_view event) const {
  return std::find(on_their_way_.begin(), on_their_way_.end(), event) != on_their_way_.end();
}

bool Outbox::push(OutItem item) {
  const LatestOnly* rule = item.kind == OutItem::Kind::Event ? latest_only(item.name) : nullptr;
  if (rule && !rule->key.empty()) item.key = key_of(item.text, rule->key);
  std::lock_guard lock(mu_);
  bool behind_front = false;  // an older picture was dropped, not the first item queued
  if (rule) {
    // The older picture, unless something that must reach the page lies behind it: a flood of
    // states and locate updates in turn queues one of each, not both whole streams.
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
      if (it->kind != OutItem::Kind::Event || !latest_only(it->name)) break;
      if (it->name == item.name && it->key == item.key) {
        // A delta stands for nothing without the one it was made against: two in a row go as
        // one. A whole picture neither takes one's place nor is the one it was made against.
        const bool delta = is_line_delta(item.text);
        if (delta != is_line_delta(it->text)) break;  // both go, in turn
        if (delta) {
          std::optional<std::string> folded = fold_delta(it->text, item.text);
          if (!folded) break;
          item.text = std::move(*folded);
        }
        auto dropped = queue_.erase(std::next(it).base());
        behind_front = dropped != queue_.begin();
        break;
      }
    }
  }
  queue_.push_back(std::move(item));
  // With the first item unchanged, a wake is already due, or the settle it waits for comes.
  if (behind_front) return false;
  // Pictures queued behind one of a name still on its way: nothing can leave before that one
  // settles, and its settling takes them. A wake would find nothing to do, and a quote stream
  // would wake the sender for every quote.
  if (rule && on_its_way(queue_.front().name) &&
      std::all_of(queue_.begin(), queue_.end(), [&](const OutItem& queued) {
        return queued.kind == OutItem::Kind::Event && latest_only(queued.name);
      }))
    return false;
  return !std::exchange(wake_pending_, true);
}

std::vector<OutItem> Outbox::take_ready() {
  std::vector<OutItem> ready;
  std::lock_guard lock(mu_);
  wake_pending_ = false;
  while (!queue_.empty()) {
    OutItem& next = queue_.front();
    if (next.kind == OutItem::Kind::Event && latest_only(next.name)) {
      if (on_its_way(next.name)) break;
      on_their_way_.push_back(next.name);
      next.gated = true;
    }
    ready.push_back(std::move(next));
    queue_.pop_front();
  }
  return ready;
}

void Outbox::settled(std::string_view event) {
  std::lock_guard lock(mu_);
  auto it = std::find(on_their_way_.begin(), on_their_way_.end(), event);
  if (it != on_their_way_.end()) on_their_way_.erase(it);
}

bool Outbox::holds_back_others() const {
  std::lock_guard lock(mu_);
  bool behind = false;
  for (const OutItem& item : queue_) {
    const bool latest = item.kind == OutItem::Kind::Event && latest_only(item.name);
    if (!latest && behind) return true;
    if (latest && on_its_way(item.name)) behind = true;
  }
  return false;
}

void Outbox::clear() {
  std::lock_guard lock(mu_);
  queue_.clear();
  on_their_way_.clear();
  wake_pending_ = false;
}

std::size_t Outbox::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

namespace {

constexpr std::string_view kLineHead = "{\"state\":{\n";
constexpr std::string_view kLineTail = "\n}}";
constexpr char kBase = '#', kRef = '=', kToggled = '~';

// The lines of `text`, without their line breaks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

// Whether `a` is `b` with a trailing comma added or taken away.
bool toggles(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  return a.size() == b.size() + 1 && a.back() == ',' && a.starts_with(b);
}

// Where a line stands in the page's copy, by its text: the first few looked for are searched
// for (what its length rules out costs nothing), the rest through an index made then, so that a
// quote or an order changed or new costs no index of thousands of lines.
class LineIndex {
 public:
  static constexpr int kSearches = 8;

  explicit LineIndex(const std::vector<std::string_view>& lines) : lines_(lines) {}
  std::optional<std::size_t> find(std::string_view line) {
    if (!made_ && searches_ < kSearches) {
      ++searches_;
      for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].size() == line.size() && lines_[i] == line) return i;
      return std::nullopt;
    }
    if (!made_) {
      at_.reserve(lines_.size());
      for (std::size_t i = 0; i < lines_.size(); ++i) at_.try_emplace(lines_[i], i);
      made_ = true;
    }
    auto it = at_.find(line);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const std::vector<std::string_view>& lines_;
  std::unordered_map<std::string_view, std::size_t> at_;  // the first line of each text
  int searches_ = 0;
  bool made_ = false;
};

// The delta's lines, references to consecutive lines joined into one.
class DeltaText {
 public:
  explicit DeltaText(std::size_t base_lines) {
    text_.push_back(kBase);
    text_.append(std::to_string(base_lines));
  }
  void ref(std::size_t line) {
    if (run_ && line == to_ + 1) {
      to_ = line;
      return;
    }
    flush();
    run_ = true;
    from_ = to_ = line;
  }
  void toggled(std::size_t line) {
    flush();
    text_.push_back('\n');
    text_.push_back(kToggled);
    text_.append(std::to_string(line));
  }
  void line(std::string_view line) {
    flush();
    text_.push_back('\n');
    text_.append(line);
  }
  std::string done() {
    flush();
    return std::move(text_);
  }

 private:
  void flush() {
    if (!run_) return;
    text_.push_back('\n');
    text_.push_back(kRef);
    text_.append(std::to_string(from_));
    if (to_ > from_) {
      text_.push_back('-');
      text_.append(std::to_string(to_));
    }
    run_ = false;
  }

  std::string text_;
  bool run_ = false;
  std::size_t from_ = 0, to_ = 0;
};

}  // namespace

bool is_line_form(std::string_view text) {
  // The head's line break may be the tail's: a state of no members.
  return text.starts_with(kLineHead) && text.substr(kLineHead.size() - 1).ends_with(kLineTail);
}

std::optional<std::string> line_delta(std::string_view last, std::string_view text) {
  if (!is_line_form(last) || !is_line_form(text)) return std::nullopt;
  const std::vector<std::string_view> before = lines_of(last), now = lines_of(text);
  LineIndex index(before);
  DeltaText delta(before.size());
  std::string other;   // a line with its trailing comma added or taken away
  std::size_t at = 0;  // where the next line is looked for first: behind the last one found
  for (std::size_t i = 0; i < now.size(); ++i) {
    const std::string_view line = now[i];
    if (at < before.size()) {
      if (line == before[at]) {
        delta.ref(at++);
        continue;
      }
      if (toggles(line, before[at])) {
        delta.toggled(at++);
        continue;
      }
    }
    if (at + 1 < before.size() && line == before[at + 1]) {  // the line in its place went
      delta.ref(at + 1);
      at += 2;
      continue;
    }
    if (auto found = index.find(line)) {  // moved, or behind lines inserted or removed
      delta.ref(*found);
      at = *found + 1;
      continue;
    }
    if (line.ends_with(',')) {
      other.assign(line.substr(0, line.size() - 1));
    } else {
      other.assign(line);
      other.push_back(',');
    }
    if (auto found = index.find(other)) {
      delta.toggled(*found);
      at = *found + 1;
      continue;
    }
    if (line.starts_with(kRef) || line.starts_with(kToggled)) return std::nullopt;
    delta.line(line);
    // In the place of the line there, which changed (a quote, an order): the next ones follow it.
    if (at + 1 < before.size() && i + 1 < now.size() && now[i + 1] == before[at + 1]) ++at;
  }
  return delta.done();
}

}  // namespace larkspan_shell
