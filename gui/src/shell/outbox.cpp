#include "shell/outbox.h"

#include <algorithm>
#include <utility>

namespace larkspan_shell {

Outbox::Outbox(std::vector<std::string> latest_only) : latest_only_(std::move(latest_only)) {}

bool Outbox::is_latest_only(std::string_view event) const {
  return std::find(latest_only_.begin(), latest_only_.end(), event) != latest_only_.end();
}

bool Outbox::on_its_way(std::string_view event) const {
  return std::find(on_their_way_.begin(), on_their_way_.end(), event) != on_their_way_.end();
}

bool Outbox::push(OutItem item) {
  const bool replaceable = item.kind == OutItem::Kind::Event && is_latest_only(item.name);
  std::lock_guard lock(mu_);
  if (replaceable && !queue_.empty()) {
    OutItem& last = queue_.back();
    if (last.kind == OutItem::Kind::Event && last.name == item.name) {
      last.text = std::move(item.text);  // the older picture is dropped here
      return false;                      // it was queued, so a wake is already due
    }
  }
  queue_.push_back(std::move(item));
  return !std::exchange(wake_pending_, true);
}

std::vector<OutItem> Outbox::take_ready() {
  std::vector<OutItem> ready;
  std::lock_guard lock(mu_);
  wake_pending_ = false;
  while (!queue_.empty()) {
    OutItem& next = queue_.front();
    if (next.kind == OutItem::Kind::Event && is_latest_only(next.name)) {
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

}  // namespace larkspan_shell
