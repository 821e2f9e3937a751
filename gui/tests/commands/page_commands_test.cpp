// The reading commands and the short-locate commands, called by name.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace larkspan_gui {
namespace {

using larkspan_test::CommandFixture;
namespace core = larkspan_core;

// Calls commands by name through the fixture and compares the whole answer, result or error text,
// with the expected one. Configuration and app state are written straight into the shared
// `state_`, so one command can be asked before and after a change. A scripted broker is connected
// just for the forwarding test, which first shows the refusal without one, then the default,
// successful and throwing outcomes.
class PageCommandsTest : public CommandFixture {};

TEST_F(PageCommandsTest, HotkeysAreThoseOfTheConfigurationInForce) {
  EXPECT_EQ(call("get_hotkeys"), CommandResult("[]")) << "no configuration";

  auto loaded = core::Config::from_toml("[broker]\nbase_url = \"https://x\"\n");
  ASSERT_TRUE(loaded);
  state_->config.set(*loaded);
  auto defaults = call("get_hotkeys");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, core::hotkeys_to_json(core::default_hotkeys()));
  EXPECT_NE(defaults->find(R"({"key":"Shift+C","action":"close_half","quantity":null,"price_offset":null})"),
            std::string::npos);

  // An explicit empty list is a choice of no hotkeys and must not fall back to the defaults, as
  // the configuration above, which doesn't mention hotkeys, does.
  loaded = core::Config::from_toml("hotkeys = []\n[broker]\nbase_url = \"https://x\"\n");
  ASSERT_TRUE(loaded);
  state_->config.set(*loaded);
  EXPECT_EQ(call("get_hotkeys"), CommandResult("[]"));
}

TEST_F(PageCommandsTest, ShortLocateDestinationsAreTheLastOnesReceived) {
  EXPECT_EQ(call("get_short_locate_destinations"), CommandResult("[]")) << "before any connect";
  core::AppState state;
  state_->app_state.set(state);
  EXPECT_EQ(call("get_short_locate_destinations"), CommandResult("[]")) << "none sent yet";
  // B is sent before A, so an answer that sorted the names would fail.
  state.apply(core::BrokerEvent{core::event::ShortLocateDestinations{{"LOCATE-B", "LOCATE-A"}}}, nullptr);
  state_->app_state.set(state);
  EXPECT_EQ(call("get_short_locate_destinations"), CommandResult(R"(["LOCATE-B","LOCATE-A"])"));
}

TEST_F(PageCommandsTest, ShortLocateCommandsForwardToTheBroker) {
  struct Row {
    const char* command;
    const char* args;
    // The call as the broker records it: `aapl` arrives as `AAPL`, while the negative quantity,
    // the destination and the spaces around ` Loc-1 ` arrive as given.
    const char* call;
  } rows[] = {
      {"request_short_locate", R"({"symbol":"aapl","quantity":-5,"destination":"loc b"})",
       "request_short_locate AAPL -5 loc b"},
      {"accept_short_locate", R"({"locateId":" Loc-1 "})", "accept_short_locate  Loc-1 "},
      {"decline_short_locate", R"({"locateId":"loc-2"})", "decline_short_locate loc-2"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(call(r.command, r.args), CommandResult(std::unexpected("Not connected"))) << r.command;

  auto broker = connect_scripted();
  // An answer goes out only for a request of the current account.
  core::AppState state;
  state.apply(core::event::Accounts{core::Account{.id = "A1"}, {core::Account{.id = "A1"}}}, nullptr);
  // The ids must equal those in the rows, spaces included, for accept and decline to find their
  // requests.
  for (const char* id : {" Loc-1 ", "loc-2"}) state.apply(core::event::ShortLocateUpdate{{.id = id}, "A1"}, nullptr);
  state_->app_state.set(state);
  for (const Row& r : rows) {
    EXPECT_EQ(call(r.command, r.args), CommandResult(std::unexpected("HTTP error: Short locate not supported")))
        << "the contract's default";
    EXPECT_EQ(broker->calls().back(), r.call);
  }
  broker->on_short_locate = []() -> core::Result<void> { return {}; };
  for (const Row& r : rows) EXPECT_EQ(call(r.command, r.args), CommandResult("null")) << r.command;
  // A thrown exception is answered as a task join error, unlike an error the broker returns.
  broker->on_short_locate = []() -> core::Result<void> { throw std::runtime_error("lost"); };
  for (const Row& r : rows)
    EXPECT_EQ(call(r.command, r.args), CommandResult(std::unexpected("Task join error: lost"))) << r.command;
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace larkspan_gui
