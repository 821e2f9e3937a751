// What the tests of the page's commands share: a broker handle whose answers the test
// scripts and whose calls it records, and a fixture that calls commands by name through
// the router, as the page does, with an in-memory credential store and the events kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker.h"
#include "commands/commands.h"
#include "gui_state.h"
#include "key_store.h"
#include "runtime.h"
#include "strfmt.h"
#include "types.h"

namespace larkspan_test {

namespace core = larkspan_core;

// Each operation answers what its `on_...` function returns; an exception thrown there
// stands for a blocking task that ended without a result. Every call is recorded, in
// order, as one line such as `cancel_order ACC-1 CH-9`; orders are kept whole as well.
// Set the answers before the commands run.
class ScriptedBroker : public core::BrokerHandle {
 public:
  std::function<core::Result<std::string>(const core::OrderRequest&)> on_place_order =
      [](const core::OrderRequest&) { return std::string("placed"); };
  std::function<core::Result<std::string>()> on_cancel_order = [] { return std::string("cancelled"); };
  std::function<core::Result<std::string>()> on_close_position = [] { return std::string("closed"); };
  std::function<core::Result<std::vector<core::SymbolSuggest>>()> on_search_symbol = [] {
    return std::vector<core::SymbolSuggest>{};
  };
  std::function<core::Result<core::Instrument>()> on_get_instrument_info = []() -> core::Result<core::Instrument> {
    return core::fail(core::Error::http("no such instrument"));
  };
  std::function<core::Result<void>()> on_subscribe_quotes = []() -> core::Result<void> { return {}; };
  // Empty: the contract's default answer.
  std::function<core::Result<void>()> on_short_locate;

  core::Result<std::string> place_order(const core::OrderRequest& order) override {
    record("place_order " + order.symbol, &order);
    return on_place_order(order);
  }
  core::Result<std::string> cancel_order(const std::string& account_id, const std::string& chain) override {
    record("cancel_order " + account_id + " " + chain);
    return on_cancel_order();
  }
  core::Result<std::string> close_position(const std::string& code, const std::string& symbol,
                                           const std::optional<std::string>& account_id) override {
    record("close_position " + code + " " + symbol + " " + account_id.value_or("-"));
    return on_close_position();
  }
  core::Result<std::vector<core::SymbolSuggest>> search_symbol(const std::string& query) override {
    record("search_symbol " + query);
    return on_search_symbol();
  }
  core::Result<core::Instrument> get_instrument_info(const std::string& symbol) override {
    record("get_instrument_info " + symbol);
    return on_get_instrument_info();
  }
  core::Result<void> switch_account(const std::string& account_id) override {
    record("switch_account " + account_id);
    return {};
  }
  core::Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
    std::string line = "subscribe_quotes";
    for (const auto& s : symbols) line += " " + s;
    record(line);
    return on_subscribe_quotes();
  }
  std::string broker_name() override { return "scripted"; }
  // Recorded with the account named (`-`: none).
  core::Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                          const std::string& destination,
                                          const std::optional<std::string>& account = std::nullopt) override {
    record("request_short_locate " + symbol + " " + std::to_string(quantity) + " " + destination + " " +
           account.value_or("-"));
    return on_short_locate ? on_short_locate() : BrokerHandle::request_short_locate(symbol, quantity, destination);
  }
  core::Result<void> accept_short_locate(const std::string& id,
                                         const std::optional<std::string>& account = std::nullopt) override {
    record("accept_short_locate " + id + " " + account.value_or("-"));
    return on_short_locate ? on_short_locate() : BrokerHandle::accept_short_locate(id);
  }
  core::Result<void> decline_short_locate(const std::string& id,
                                          const std::optional<std::string>& account = std::nullopt) override {
    record("decline_short_locate " + id + " " + account.value_or("-"));
    return on_short_locate ? on_short_locate() : BrokerHandle::decline_short_locate(id);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<core::OrderRequest> orders() const {
    std::lock_guard lock(mutex_);
    return orders_;
  }

 private:
  void record(std::string line, const core::OrderRequest* order = nullptr) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    if (order) orders_.push_back(*order);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;          // guarded by mutex_
  std::vector<core::OrderRequest> orders_;  // guarded by mutex_
};

// An order as one line, for comparisons that show what differs:
// `AAPL SELL MARKET 100.0 limit=None stop=None DAY effect=Some("CLOSING") id=Some("42")`.
inline std::string order_text(const core::OrderRequest& o) {
  return core::strfmt("{} {} {} {} limit={} stop={} {} effect={} id={}", o.symbol, core::order_side_text(o.side),
                      core::order_type_text(o.order_type), core::to_diag(o.quantity), core::to_diag(o.limit_price),
                      core::to_diag(o.stop_price), core::tif_text(o.tif),
                      core::to_diag(o.position_effect), core::to_diag(o.instrument_id));
}

class CommandFixture : public ::testing::Test {
 protected:
  // The command's answer, called by name with the JSON text of its arguments.
  larkspan_gui::CommandResult call(std::string_view name, std::string args = "{}") {
    auto answer = std::make_shared<std::promise<larkspan_gui::CommandResult>>();
    auto future = answer->get_future();
    if (!router_.dispatch(name, std::move(args), {},
                          [answer](larkspan_gui::CommandResult r) { answer->set_value(std::move(r)); }))
      return std::unexpected("no such command");
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
  }

  // Stores `broker` as the session's handle.
  std::shared_ptr<ScriptedBroker> connect_scripted() {
    auto broker = std::make_shared<ScriptedBroker>();
    state_->broker.set(broker);
    state_->connected.set(true);
    return broker;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  std::shared_ptr<core::MemoryKeyStore> store_ = std::make_shared<core::MemoryKeyStore>();
  std::shared_ptr<larkspan_gui::GuiState> state_ = std::make_shared<larkspan_gui::GuiState>(std::nullopt, store_);
  std::mutex events_mutex_;
  std::vector<std::string> events_;  // "name payload", in the order emitted; guarded by events_mutex_
  // Destroyed before the events, so no task still running can emit into freed storage.
  larkspan_gui::Runtime runtime_;
  larkspan_gui::CommandRouter router_{state_, runtime_, [this](std::string_view event, std::string payload) {
                                        std::lock_guard lock(events_mutex_);
                                        events_.push_back(std::string(event) + " " + payload);
                                        return true;
                                      }};
};

}  // namespace larkspan_test
