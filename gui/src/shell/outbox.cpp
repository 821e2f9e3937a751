#include "shell/outbox.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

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
        auto dropped = queue_.erase(std::next(it).base());
        behind_front = dropped != queue_.begin();
        break;
      }
    }
  }
  queue_.push_back(std::move(item));
  // With the first item unchanged, a wake is already due, or the settle it waits for comes.
  if (behind_front) return false;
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

// The lines of `text`, without their line breaks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

bool is_line_form(std::string_view text) {
  return text.size() >= kLineHead.size() + kLineTail.size() && text.starts_with(kLineHead) && text.ends_with(kLineTail);
}

std::optional<std::string> line_delta(std::string_view last, std::string_view text) {
  if (!is_line_form(last) || !is_line_form(text)) return std::nullopt;
  const std::vector<std::string_view> before = lines_of(last), now = lines_of(text);
  if (before.size() != now.size()) return std::nullopt;
  std::string delta;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (i > 0) delta.push_back('\n');
    // The first and last lines are the same in both; an empty line of the text itself cannot be
    // told from a kept one, so it prevents a delta.
    const bool frame = i == 0 || i + 1 == now.size();
    if (!frame && now[i].empty()) return std::nullopt;
    if (frame || now[i] != before[i]) delta.append(now[i]);
  }
  return delta;
}

}  // namespace larkspan_shell
