#include "session/refresh.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "payloads.h"
#include "session/history_window.h"
#include "session/session_events.h"
#include "strfmt.h"

namespace larkspan_gui {

using larkspan_core::AppState;
using larkspan_core::BrokerHandle;
using larkspan_core::Order;
using larkspan_core::Position;
using larkspan_core::strfmt;

namespace {

struct Fetched {
  std::optional<std::vector<Position>> positions;  // none: the fetch failed
  std::optional<std::vector<Order>> orders;
  std::vector<std::string> failures;  // each printed text, without the tag
};

void failed(Fetched& out, const SessionHooks& hooks, std::string text) {
  hooks.print("[refresh] " + text);
  out.failures.push_back(std::move(text));
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : "; ") + text;
  return out;
}

// The window from New York's midnight to now, read from the clock once.
HistoryWindow todays_window(const SessionHooks& hooks) {
  const auto now = std::chrono::system_clock::now();
  auto window = history_window(now);
  if (window) return *window;
  // Without the zone's rules the day's start is unknown: take the same span as for a
  // skipped midnight rather than asking for nothing.
  hooks.print(strfmt("[refresh] {} time zone unavailable: {}", kHistoryZone, window.error()));
  const std::int64_t to_ms =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return HistoryWindow{to_ms - kSkippedMidnightSpanMs, to_ms};
}

// Runs on a blocking worker: every broker call of the refresh.
Fetched fetch(BrokerHandle& broker, const SessionHooks& hooks) {
  Fetched out;
  // The DXtrade handle fetches nothing: its positions and orders come only over the push
  // channel, and folding its empty answers in would wipe the lists the snapshot brought
  // (the window would show no positions while the account holds some, and closing them
  // would fail) until the server happened to push them again.
  if (broker.broker_name() != "dxtrade") {
    if (auto positions = broker.get_positions()) {
      out.positions = std::move(*positions);
    } else {
      failed(out, hooks, "get_positions failed: " + positions.error().text());
    }
    if (auto orders = broker.get_orders()) {
      out.orders = std::move(*orders);
    } else {
      failed(out, hooks, "get_orders failed: " + orders.error().text());
    }
  }
  const HistoryWindow window = todays_window(hooks);
  if (auto sent = broker.request_order_history(window.from_ms, window.to_ms); !sent)
    failed(out, hooks, "request_order_history failed: " + sent.error().text());
  return out;
}

// The runtime's description inside a "Task join error: {}" text.
std::string join_description(const std::string& text) {
  const std::string prefix = task_join_error("");
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

}  // namespace

std::optional<std::string> do_refresh(GuiState& state, Runtime& runtime, const Emitter& emit,
                                      const SessionHooks& hooks, const SessionRef& session,
                                      const std::optional<std::string>& switched_to) {
  std::shared_ptr<BrokerHandle> broker = session.handle;
  if (!broker) return std::nullopt;

  auto fetched =
      runtime.run_broker_call(broker, CallTurn{}, [broker, &hooks] { return fetch(*broker, hooks); });
  if (!fetched) {
    const bool join_failed = fetched.error().starts_with(task_join_error(""));
    std::string text = join_failed ? "task join error: " + join_description(fetched.error()) : fetched.error();
    hooks.print("[refresh] " + text);
    return text;
  }
  std::optional<std::string> failures;
  if (!fetched->failures.empty()) failures = joined(fetched->failures);
  // A session that ended meanwhile takes nothing in, but a refresh that failed still says so.
  if (!session.live()) return failures;

  if (fetched->positions || fetched->orders) {
    state.app_state.with([&](std::optional<AppState>& s) {
      // Looked at under the lock: an ending session's lists never reach a later one's state.
      if (!s || !session.live()) return;
      // After a switch the lists are the new account's, while the pump may not yet have
      // taken in the switch the handle sent it: folded in under the old account, they would
      // show as its lists until that switch came and emptied them. The state follows the
      // switch first (the pump's own, later, then finds it done); otherwise the lists are
      // those of the account the state names.
      if (switched_to && !s->is_current_account(*switched_to))
        s->apply(larkspan_core::event::AccountSwitched{*switched_to});
      const std::string account = switched_to.value_or(s->current_account_id().value_or(""));
      if (fetched->positions)
        s->apply(larkspan_core::event::Positions{account, std::move(*fetched->positions)});
      if (fetched->orders) {
        // The one nesting of slot locks: app_state, then order_logger.
        state.order_logger.with([&](const std::optional<OrderLogger>& logger) {
          if (logger) logger->log_orders(account, *fetched->orders);
        });
        s->apply(larkspan_core::event::Orders{account, std::move(*fetched->orders)});
      }
    });
  }

  std::optional<AppState> copy = state.app_state.get();
  if (copy) send_event(session, emit, kStateUpdateEvent, StateUpdatePayload{std::move(*copy)});
  return failures;
}

}  // namespace larkspan_gui
