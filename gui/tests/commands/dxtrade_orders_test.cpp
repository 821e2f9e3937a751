// The order commands end to end against the fake DXtrade server: a session built with the
// adapter's connect and stored in the slots, a small pump folding the pushed events into
// the state, then place_order and cancel_order called by name.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "command_fixture.h"
#include "credentials.h"
#include "dxtrade/connect.h"
#include "fake_dxtrade.h"
#include "fast_timings.h"
#include "json.h"

namespace larkspan_gui {
namespace {

using namespace std::chrono_literals;
using larkspan_test::CommandFixture;
using larkspan_testing::FakeDxtrade;
using larkspan_testing::wait_until;
using nlohmann::json;
namespace core = larkspan_core;

// Checks that an order leaves as the right HTTP request and comes back, through the server's
// pushes, as a row in get_state. SetUp splits the connected session: its state and handle go into
// the slots, and its streamer runs on an adapter thread whose events the pump thread applies to
// app_state. A command's reply and its push travel separately, so the tests poll page_state with
// wait_until instead of reading it once. TearDown must stop the pump before it joins the adapter
// thread.
core::dxtrade::ConnectTimings fast() {
  core::dxtrade::ConnectTimings t = core::dxtrade::fast_connect();
  t.heartbeat = 100ms;  // the stream thread notices the end of the pump this soon
  return t;
}

class DxtradeOrdersTest : public CommandFixture {
 protected:
  void SetUp() override {
    // One server is shared by the tests, and they count its recorded requests, so it is reset
    // before each connect.
    fake().reset();
    // Saved before connect, which is handed the store and not the login itself.
    ASSERT_TRUE(core::save_credentials(*store_, "trader", "secret"));
    core::Config config;
    config.broker.base_url = fake().base_url();
    config.account.id = "PAPER1";
    ::testing::internal::CaptureStderr();  // connect's own lines
    auto session = core::dxtrade::connect(config, *store_, fast());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session) << session.error().text();
    // Filled before the pump starts, because the pump drops events while the slot is empty.
    state_->app_state.set(std::move(session->state));
    state_->broker.set(session->handle);
    state_->connected.set(true);
    auto stream = core::BrokerStreamer::start(std::move(session->streamer));
    ASSERT_TRUE(stream) << stream.error().text();
    adapter_ = std::move(stream->thread);
    // The lambda takes ownership of the event queue, so the queue goes away with the pump thread.
    pump_ = std::thread([this, events = std::move(stream->events)]() mutable {
      while (!stop_pump_) {
        // The 20 ms limit makes a quiet queue return regularly, so stop_pump_ is read again and
        // the join in TearDown cannot hang on a wait for events.
        auto got = events.receive_for(20ms);
        if (got.status == core::RecvStatus::Closed) return;
        if (!got.value) continue;
        state_->app_state.with([&](std::optional<core::AppState>& s) {
          if (s) s->apply(std::move(*got.value), nullptr);
        });
      }
    });
  }
  void TearDown() override {
    stop_pump_ = true;
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, when these threads may not
    // have started; joining such a thread would throw.
    if (pump_.joinable()) pump_.join();  // lets go of the queue, so the stream thread ends at its next send
    if (adapter_.joinable()) adapter_.join();
  }

  static FakeDxtrade& fake() { return FakeDxtrade::shared(); }

  // get_state's answer, parsed.
  json page_state() {
    auto answer = call("get_state");
    // A failed command gives a null json, in which the first test's poll finds no orders and tries
    // again.
    return answer ? json::parse(*answer) : json();
  }

  std::atomic<bool> stop_pump_{false};
  std::thread pump_;
  core::AdapterThread adapter_;
};

TEST_F(DxtradeOrdersTest, APlacedOrderReachesTheServerAndComesBackInTheState) {
  auto placed = call("place_order",
                     R"({"symbol":"AAPL","side":"SELL","orderType":"LIMIT","quantity":10,"price":190.5,"tif":"DAY"})");
  ASSERT_TRUE(placed) << placed.error();
  // The command answers with a JSON string whose content is the server's JSON text, hence two
  // parses.
  json reply = json::parse(json::parse(*placed).get<std::string>());
  EXPECT_EQ(reply.at("status"), "WORKING");

  auto sent = fake().requests_to("/api/orders/single");
  ASSERT_EQ(sent.size(), 1u);
  json body = json::parse(sent[0].at("body").get<std::string>());
  EXPECT_EQ(body.at("accountId"), "PAPER1");
  EXPECT_EQ(body.at("orderSide"), "SELL");
  EXPECT_EQ(body.at("orderType"), "LIMIT");
  // A sell goes out with a negative quantity: 10 in the arguments becomes -10 in the body.
  EXPECT_EQ(body.at("quantity"), -10);
  EXPECT_EQ(body.at("limitPrice"), 190.5);
  EXPECT_EQ(body.at("timeInForce"), "DAY");
  EXPECT_EQ(body.at("legs"), json::parse(R"([{"instrumentId":1001,"positionEffect":"CLOSING","ratioQuantity":1,)"
                                         R"("symbol":"AAPL"}])"))
      << "the instrument id and the closing effect come from the state: AAPL is held long";

  // Keeps the row from the poll that succeeded, so the checks below read one snapshot.
  json order;
  ASSERT_TRUE(wait_until([&] {
    json orders = page_state()["state"]["orders"];
    if (orders.size() != 1) return false;
    order = orders[0];
    return true;
  })) << page_state().dump();
  // The reply holds the id as a number and the state holds it as text; dump turns the number into
  // bare digits.
  EXPECT_EQ(order.at("orderId"), reply.at("orderId").dump()) << "the order the reply named";
  EXPECT_EQ(order.at("instrument"), "AAPL");
  EXPECT_EQ(order.at("side"), "SELL");
  EXPECT_EQ(page_state()["account"], "PAPER1");

  std::string chain = order.at("orderChainId").get<std::string>();
  ASSERT_TRUE(call("cancel_order", R"({"orderChainId":")" + chain + R"("})"));
  std::string cancel = fake().requests_to("/api/orders/cancel").at(0).at("raw_path");
  EXPECT_NE(cancel.find("accountId=PAPER1"), std::string::npos) << cancel;
  // A cancelled order stays in the list with a new status; it does not disappear.
  EXPECT_TRUE(wait_until([&] { return page_state()["state"]["orders"][0]["status"] == "CANCELED"; }))
      << page_state().dump();
}

// The server pushes after each order change the changed order alone or the account's whole
// order list, as its model says; the state takes each pushed list as the account's orders.
TEST_F(DxtradeOrdersTest, TheServersOrderPushesCarryTheChangedOrderOrTheWholeList) {
  // The null mode mixes both kinds of push: placing MSFT leaves two rows, so the whole list came,
  // while the cancel leaves AAPL alone, so only the changed order came.
  const struct {
    json mode;
    std::vector<std::string> after_place, after_second, after_cancel;  // "symbol status" in order
  } cases[] = {
      {nullptr, {"AAPL WORKING"}, {"AAPL WORKING", "MSFT WORKING"}, {"AAPL CANCELED"}},
      {"all", {"AAPL WORKING"}, {"AAPL WORKING", "MSFT WORKING"}, {"AAPL CANCELED", "MSFT WORKING"}},
      {"changed", {"AAPL WORKING"}, {"MSFT WORKING"}, {"AAPL CANCELED"}},
  };
  const auto shown = [&] {
    std::vector<std::string> out;
    const json state = page_state();
    for (const json& o : state["state"]["orders"])
      out.push_back(o.at("instrument").get<std::string>() + " " + o.at("status").get<std::string>());
    return out;
  };
  const auto place = [&](const char* symbol) -> std::string {
    auto placed =
        call("place_order", std::string(R"({"symbol":")") + symbol +
                                R"(","side":"BUY","orderType":"LIMIT","quantity":1,"price":1,"tif":"DAY"})");
    if (!placed) {
      // ASSERT macros need a function returning void, so this lambda records the failure and
      // returns an empty id.
      ADD_FAILURE() << placed.error();
      return "";
    }
    return json::parse(json::parse(*placed).get<std::string>()).at("orderId").dump();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.dump());
    // Empties the account on the server only. The state keeps the previous case's rows until the
    // next push replaces them, so each step is awaited before the next.
    fake().set_model({{"order_pushes", c.mode}, {"orders", {{"PAPER1", json::array()}}}});
    const std::string first = place("AAPL");
    EXPECT_TRUE(wait_until([&] { return shown() == c.after_place; })) << page_state().dump();
    place("MSFT");
    EXPECT_TRUE(wait_until([&] { return shown() == c.after_second; })) << page_state().dump();
    // Passes the reply's orderId as the chain id, which relies on the server using the same value
    // for both on a new order.
    ASSERT_TRUE(call("cancel_order", R"({"orderChainId":")" + first + R"("})"));
    EXPECT_TRUE(wait_until([&] { return shown() == c.after_cancel; })) << page_state().dump();
  }
}

}  // namespace
}  // namespace larkspan_gui
