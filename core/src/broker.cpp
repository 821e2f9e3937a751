#include "broker.h"

namespace larkspan_core {

namespace {
Error short_locate_not_supported() { return Error::http("Short locate not supported"); }
}  // namespace

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) { return {}; }
Result<void> BrokerHandle::request_short_locate(const std::string&, std::int64_t, const std::string&) {
  return fail(short_locate_not_supported());
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) {
  return fail(short_locate_not_supported());
}
Result<void> BrokerHandle::decline_short_locate(const std::string&) {
  return fail(short_locate_not_supported());
}
void BrokerHandle::disconnect() {}

AdapterThread& AdapterThread::operator=(AdapterThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AdapterThread::~AdapterThread() {
  if (thread_.joinable()) thread_.detach();
}

Result<EventStream> BrokerStreamer::start(std::unique_ptr<BrokerStreamer> streamer) {
  if (!streamer) return fail(Error::io("no streamer to start"));
  auto [sender, receiver] = make_event_queue<BrokerEvent>();
  auto thread = streamer->launch(std::move(sender));
  if (!thread) return fail(std::move(thread.error()));
  return EventStream{std::move(receiver), std::move(*thread)};
}

}  // namespace larkspan_core
