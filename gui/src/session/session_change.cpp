#include "session/session_change.h"

#include <mutex>

#include "payloads.h"
#include "session/session_events.h"

namespace larkspan_gui {

using larkspan_core::AppState;
using larkspan_core::BrokerHandle;

SessionRef current_session(GuiState& state) {
  std::lock_guard lock(state.session_change);
  return SessionRef{state.stop_pump.get(), state.broker.get()};
}

namespace {

// A session that follows one whose connection was lost, on the same account, goes on with its
// order history: the orders shown before the loss stay, under the new session's newer versions.
void carry_history(const std::optional<AppState>& before, AppState& initial) {
  if (!before || before->connected || !before->status.starts_with(kLostStatusPrefix)) return;
  if (before->order_history.empty() || before->current_account_id() != initial.current_account_id()) return;
  larkspan_core::OrderHistory history = before->order_history;
  for (const larkspan_core::Order& order : initial.order_history) history.keep(order);
  initial.order_history = std::move(history);
  initial.page_stamps.touch(larkspan_core::PageMemberId::History);
}

}  // namespace

void install_session(GuiState& state, const std::shared_ptr<StopFlag>& flag, std::shared_ptr<BrokerHandle> handle,
                     AppState initial) {
  std::lock_guard lock(state.session_change);
  if (auto previous = state.stop_pump.with([&](std::shared_ptr<StopFlag>& f) { return std::exchange(f, flag); }))
    previous->set();
  state.broker.set(std::move(handle));
  state.app_state.with([&](std::optional<AppState>& before) {
    carry_history(before, initial);
    before = std::move(initial);
  });
  state.connected.set(true);
}

bool install_logger(GuiState& state, const StopFlag& flag, OrderLogger logger) {
  {
    std::lock_guard lock(state.session_change);
    if (!flag.is_set()) {
      state.order_logger.set(std::move(logger));
      return true;
    }
  }
  logger.shutdown();
  return false;
}

SessionEnding::SessionEnding(GuiState& state, std::shared_ptr<StopFlag> flag)
    : state_(&state), flag_(std::move(flag)) {
  // With session_change held by the caller.
  if (flag_) flag_->set();
  state.connected.set(false);
  handle_ = state.broker.get();
  logger_ = state.order_logger.get();
}

SessionEnding SessionEnding::begin_current(GuiState& state) {
  std::lock_guard lock(state.session_change);
  return SessionEnding(state, state.stop_pump.get());
}

std::optional<SessionEnding> SessionEnding::begin(GuiState& state, const StopFlag& flag) {
  std::lock_guard lock(state.session_change);
  std::shared_ptr<StopFlag> current = state.stop_pump.get();
  // A flag that is still clear is the current session's: every change of session sets the
  // flag it replaces, under this lock.
  if (current.get() != &flag || flag.is_set()) return std::nullopt;
  return SessionEnding(state, std::move(current));
}

void SessionEnding::finish(const Emitter& emit, std::string_view status) {
  std::lock_guard lock(state_->session_change);
  state_->broker.with([&](std::shared_ptr<BrokerHandle>& broker) {
    if (broker == handle_) broker.reset();
  });
  state_->order_logger.with([&](std::optional<OrderLogger>& logger) {
    if (!logger || logger != logger_) return;
    logger->shutdown();
    logger.reset();
  });
  logger_.reset();
  // The view stays, marked not live; its quotes go: a price read from one later would be a
  // price of a session that no longer runs.
  if (state_->stop_pump.get() == flag_)
    state_->app_state.with([](std::optional<AppState>& s) {
      if (s) s->drop_quotes();
    });
  // A connect that installed its session meanwhile has announced it; this one's end is
  // no news to the page then.
  if (state_->stop_pump.get() != flag_) return;
  // The last state stays, saying how the session ended: a page loaded after a lost
  // connection shows it as the last known view, and the next connect can go on from it.
  state_->app_state.with([&](std::optional<AppState>& s) {
    if (!s) return;
    s->connected = false;
    s->status = std::string(status);
    s->page_stamps.touch(larkspan_core::PageMemberId::Connected);
    s->page_stamps.touch(larkspan_core::PageMemberId::Status);
  });
  send_event(emit, kConnectionStatusEvent, ConnectionStatusPayload{false, std::nullopt, std::string(status)});
}

}  // namespace larkspan_gui
