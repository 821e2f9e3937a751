/*
 * One mutex guards each access to the queue, and an empty events_ is the mark of an ended stream,
 * whether a failed send or a lost connection emptied it.
 */
#include "ibkr/outlet.h"

#include "error.h"

namespace larkspan_core::ibkr {

bool StreamOutlet::send(BrokerEvent event) {
  std::lock_guard lock(mu_);
  if (!events_) return false;
  if (events_->send(std::move(event))) return true;
  events_.reset();  // the pump is gone: the other threads need not try
  return false;
}

void StreamOutlet::lose(const std::string& reason) {
  std::optional<EventSender> last;
  {
    std::lock_guard lock(mu_);
    if (!events_) return;
    diag_line("[ibkr] connection to TWS lost: " + reason);
    if (last_words_)
      for (auto& e : last_words_()) (void)events_->send(std::move(e));
    (void)events_->send(event::ConnectionLost{reason});
    // Moved out, so that the sender is destroyed after the lock has been released.
    last.swap(events_);
  }
}

void StreamOutlet::set_last_words(std::function<std::vector<BrokerEvent>()> hook) {
  std::lock_guard lock(mu_);
  last_words_ = std::move(hook);
}

bool StreamOutlet::ended() const {
  std::lock_guard lock(mu_);
  return !events_;
}

}  // namespace larkspan_core::ibkr
