// Fakes for the session tests: a broker handle that answers from a script and records its
// calls, a streamer whose event queue the test feeds, a recorder of emitted events and
// printed lines, and a reader of the order log's rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker.h"
#include "commands/commands.h"
#include "fake_dxtrade.h"
#include "events.h"
#include "order_log/order_log.h"
#include "order_log/sqlite.h"
#include "shell/line_doc.h"
#include "strfmt.h"

namespace larkspan_test {

using larkspan_core::BrokerEvent;
using larkspan_core::Error;
using larkspan_core::Result;

// An order with just an id and a status: what the order log's rows show.
inline larkspan_core::Order order(std::string id, std::string status) {
  larkspan_core::Order o;
  o.order_id = std::move(id);
  o.status = std::move(status);
  return o;
}

// Answers from what the test set before the call; records each call as a line.
class ScriptedHandle : public larkspan_core::BrokerHandle {
 public:
  Result<std::vector<larkspan_core::Position>> positions = std::vector<larkspan_core::Position>{};
  Result<std::vector<larkspan_core::Order>> orders = std::vector<larkspan_core::Order>{};
  Result<void> history{};
  Result<void> switched{};
  bool throw_in_fetch = false;  // get_positions throws, as a failing adapter would
  std::function<void()> on_disconnect;  // runs inside disconnect (e.g. to hold it up)
  std::function<void()> on_fetch;       // runs inside get_positions (e.g. to hold it up)

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The (from_ms, to_ms) of the last history request.
  std::optional<std::pair<std::int64_t, std::int64_t>> last_history() const {
    std::lock_guard lock(mu_);
    return history_window_;
  }

  Result<std::string> place_order(const larkspan_core::OrderRequest&) override { return refuse("place_order"); }
  Result<std::string> cancel_order(const std::string&, const std::string&) override { return refuse("cancel_order"); }
  Result<std::string> close_position(const std::string&, const std::string&,
                                     const std::optional<std::string>&) override {
    return refuse("close_position");
  }
  Result<std::vector<larkspan_core::SymbolSuggest>> search_symbol(const std::string&) override {
    return larkspan_core::fail(Error::http("not scripted"));
  }
  Result<larkspan_core::Instrument> get_instrument_info(const std::string&) override {
    return larkspan_core::fail(Error::http("not scripted"));
  }
  Result<void> switch_account(const std::string& account_id) override {
    record("switch_account " + account_id);
    if (throw_in_fetch) throw std::runtime_error("adapter fault");
    return switched;
  }
  Result<std::vector<larkspan_core::Position>> get_positions() override {
    record("get_positions");
    if (on_fetch) on_fetch();
    if (throw_in_fetch) throw std::runtime_error("adapter fault");
    return positions;
  }
  Result<std::vector<larkspan_core::Order>> get_orders() override {
    record("get_orders");
    return orders;
  }
  std::string broker_name() override { return "scripted"; }
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override {
    record("request_order_history");
    std::lock_guard lock(mu_);
    history_window_ = {from_ms, to_ms};
    return history;
  }
  void disconnect() override {
    record("disconnect");
    if (on_disconnect) on_disconnect();
  }

 private:
  Result<std::string> refuse(std::string_view what) {
    record(std::string(what));
    return larkspan_core::fail(Error::http("not scripted"));
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<std::pair<std::int64_t, std::int64_t>> history_window_;
};

// Holds threads up inside a scripted call until the test opens it; a gate left closed is
// opened when it goes.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }

  // For a ScriptedHandle hook: waits until open(). Shares the gate's state, so a thread
  // let go late never touches a gate that is gone.
  std::function<void()> hold() const {
    return [s = s_] {
      std::unique_lock lock(s->mu);
      ++s->reached;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->open; });
    };
  }
  // Waits until a thread has reached the gate.
  bool wait_reached() const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s_->reached > 0; });
  }
  void open() {
    {
      std::lock_guard lock(s_->mu);
      s_->open = true;
    }
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int reached = 0;    // guarded by mu
    bool open = false;  // guarded by mu
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The test's end of a fake adapter's event queue: it gets the sending end when the pump
// starts the streamer.
class Feed {
 public:
  // False before the start and once the pump has let go of its queue.
  bool send(BrokerEvent event) {
    std::lock_guard lock(mu_);
    return sender_ && sender_->send(std::move(event)).has_value();
  }
  // Drops the sending end: the queue closes once drained.
  void close() {
    std::lock_guard lock(mu_);
    sender_.reset();
  }
  bool started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Whether the pump has gone (its queue refuses events). Sends a heartbeat to find out.
  bool pump_gone() { return started() && !send(larkspan_core::event::Heartbeat{}); }

  void attach(larkspan_core::EventSender sender) {
    std::lock_guard lock(mu_);
    sender_.emplace(std::move(sender));
    started_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::optional<larkspan_core::EventSender> sender_;
  bool started_ = false;
};

// A streamer that queues `initial` at its start, then hands its sending end to `feed` (or
// drops it when there is no feed, so that the queue closes after `initial`).
class FakeStreamer : public larkspan_core::BrokerStreamer {
 public:
  explicit FakeStreamer(std::shared_ptr<Feed> feed, std::vector<BrokerEvent> initial = {},
                        std::optional<Error> failure = std::nullopt)
      : feed_(std::move(feed)), initial_(std::move(initial)), failure_(std::move(failure)) {}

 protected:
  Result<larkspan_core::AdapterThread> launch(larkspan_core::EventSender events) override {
    if (failure_) return larkspan_core::fail(*failure_);
    for (BrokerEvent& e : initial_) (void)events.send(std::move(e));
    if (feed_) feed_->attach(std::move(events));
    return larkspan_core::AdapterThread{};
  }

 private:
  std::shared_ptr<Feed> feed_;
  std::vector<BrokerEvent> initial_;
  std::optional<Error> failure_;
};

// Collects emitted events ("name payload") and printed lines, from any thread. A payload sent
// as a delta in line form is recorded as the whole it stands for, as the shell makes it of the
// stream of such deltas (and as "name unfit delta" when it is not made against the one before).
class Recorder {
 public:
  larkspan_gui::Emitter emitter() {
    return [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mu_);
      if (larkspan_shell::is_line_delta(payload)) {
        larkspan_shell::LineDoc& stream = streams_[std::string(event)];
        const auto edit = larkspan_shell::read_line_delta(payload);
        payload = edit && stream.apply(*edit) ? stream.whole() : "unfit delta";
      }
      events_.push_back(std::string(event) + " " + payload);
      return true;
    };
  }
  larkspan_gui::LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The names of the events, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const std::string& e : events()) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
  // The printed lines that begin with `prefix`, in order.
  std::vector<std::string> lines(std::string_view prefix = "") const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    lines_.clear();
  }
  bool wait_for_events(std::size_t count) {
    return larkspan_testing::wait_until([&] { return events().size() >= count; });
  }
  // The payloads of the events named `name`, parsed, in order.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    const std::string prefix = std::string(name) + " ";
    for (const std::string& e : events())
      if (e.starts_with(prefix)) out.push_back(nlohmann::json::parse(e.substr(prefix.size())));
    return out;
  }
  // Waits for a state-update whose state satisfies `match`.
  bool wait_for_state(const std::function<bool(const nlohmann::json& state)>& match) const {
    return larkspan_testing::wait_until([&] {
      for (const nlohmann::json& p : payloads("state-update"))
        if (match(p.at("state"))) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> lines_;
  std::map<std::string, larkspan_shell::LineDoc> streams_;  // per event: its deltas' payload
};

// A command's answer, called by name with the JSON text of its arguments as the page does;
// an error when the router has no such command or nothing answers within 30 s.
inline larkspan_gui::CommandResult call_command(larkspan_gui::CommandRouter& router, std::string_view name,
                                                std::string args = "{}") {
  auto answer = std::make_shared<std::promise<larkspan_gui::CommandResult>>();
  auto future = answer->get_future();
  if (!router.dispatch(name, std::move(args), {},
                       [answer](larkspan_gui::CommandResult r) { answer->set_value(std::move(r)); }))
    return std::unexpected("not in the table");
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::unexpected("no answer");
  return future.get();
}

// How many threads the process runs, and how many files it holds open, now.
inline std::size_t thread_count() {
  return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}
inline std::size_t open_fd_count() {
  return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// "account_id|order_id|status" of every row of the order log at `db`, in row order.
inline std::vector<std::string> order_log_rows(const std::filesystem::path& db) {
  std::vector<std::string> out;
  auto open = larkspan_gui::SqliteDb::open(db, 1000);
  if (!open) {
    ADD_FAILURE() << open.error();
    return out;
  }
  auto stmt = open->prepare("SELECT account_id, order_id, status FROM orders ORDER BY id");
  if (!stmt) {
    ADD_FAILURE() << stmt.error();
    return out;
  }
  while (stmt->step().value_or(false))
    out.push_back(larkspan_core::strfmt("{}|{}|{}", stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)));
  return out;
}

}  // namespace larkspan_test
