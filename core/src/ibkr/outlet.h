// The one way from the IBKR streamer's threads (and the handle's account
// switch) onto the session's event queue. Once the connection to TWS is
// declared lost it sends ConnectionLost, lets go of the queue and sends
// nothing more, so that ConnectionLost is the stream's last event whichever
// thread saw the loss first. Thread-safe; shared by the threads and the handle.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker.h"

namespace larkspan_core::ibkr {

class StreamOutlet {
 public:
  explicit StreamOutlet(EventSender events) : events_(std::move(events)) {}

  // False once the pump is gone or the stream has ended; the threads then end.
  bool send(BrokerEvent event);
  // The first call prints "[ibkr] connection to TWS lost: {reason}", sends
  // what the last-words hook answers, then ConnectionLost{reason}; later calls
  // do nothing.
  void lose(const std::string& reason);
  // What to send just before ConnectionLost; it runs under the outlet's lock,
  // so it must not send through the outlet itself.
  void set_last_words(std::function<std::vector<BrokerEvent>()> hook);
  bool ended() const;

 private:
  mutable std::mutex mu_;
  std::optional<EventSender> events_;  // guarded by mu_; none once ended
  std::function<std::vector<BrokerEvent>()> last_words_;  // guarded by mu_
};

}  // namespace larkspan_core::ibkr
