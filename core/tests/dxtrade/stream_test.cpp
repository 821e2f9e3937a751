/*
 * Runs the thread that turns push-channel frames into broker events, against a scripted server.
 * channel() plays a snapshot and returns the open socket, start() hands it to a streamer thread,
 * and the tests read the event queue while fake().push() feeds more steps. They cover event order,
 * heartbeats on silence, the final ConnectionLost with its reason, and how the thread ends once
 * its receiver is gone. Timing matters throughout: heartbeat periods are short, and the bounds
 * leave slack for scheduling.
 */
#include "dxtrade/stream.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "dxtrade/channel.h"
#include "fake_server_test.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using larkspan_testing::envelope;

// Serves as a marker: the account id is free text, so a test can tell which message an event came
// from.
json switched(std::string id) { return envelope("ACCOUNT_SWITCHED", {{"accountId", std::move(id)}}); }

class StreamTest : public LoggedInTest {
 protected:
  // A channel past its snapshot, with `then` run after the snapshot.
  std::unique_ptr<WsClient> channel(json then = json::array(), std::size_t max_message = WsOptions{}.max_message_bytes) {
    // The script must be set before the handshake that plays it. SNAP is consumed there as the
    // snapshot, so it does not show up among the stream's events.
    json script = json::array({{{"tracking", true}}, {{"message", switched("SNAP")}}});
    for (auto& step : then) script.push_back(step);
    fake().script(script);
    SnapshotTimings t;
    // Short limits, so that the handshake does not wait long for snapshot messages this script
    // does not send.
    t.read_timeout = 50ms;
    t.main_deadline = 100ms;
    t.socket.max_message_bytes = max_message;
    // Sends the cookies in the jar, so a test that resets the server logs in again before it calls
    // channel().
    auto h = handshake(base(), jar.to_header_string(), t);
    EXPECT_TRUE(h.has_value());
    return h ? std::move(h->socket) : nullptr;
  }

  EventStream start(std::unique_ptr<WsClient> socket, std::chrono::milliseconds heartbeat = 5s,
                    ProbeTimings probe = {}) {
    auto s = BrokerStreamer::start(std::make_unique<DxTradeStreamer>(std::move(socket), heartbeat, probe));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  // The next event that is not a Heartbeat (nullopt when the queue closed or 5 s passed).
  static std::optional<BrokerEvent> next_event(EventReceiver& events) {
    // One deadline for the whole search: heartbeats are skipped without extending it, so a stream
    // that sends nothing else still ends the wait.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = events.receive_for(100ms);
      if (r.status == RecvStatus::Closed) return std::nullopt;
      if (r.status == RecvStatus::Received && !std::holds_alternative<event::Heartbeat>(*r.value)) return r.value;
    }
    return std::nullopt;
  }

  static std::string switched_to(const std::optional<BrokerEvent>& e) {
    // A missing or different event gives a text that matches no id, so the comparison fails
    // readably where std::get would throw.
    if (!e || !std::holds_alternative<event::AccountSwitched>(*e)) return "<other>";
    return std::get<event::AccountSwitched>(*e).account_id;
  }
};

TEST_F(StreamTest, EventsArriveInFrameOrder) {
  auto stream = start(channel());
  json three = json::array({switched("A"), switched("B"), switched("C")});
  // A, B and C share one frame and D has its own, which checks the order both within a frame and
  // between frames.
  fake().push(json::array({{{"messages", three}}, {{"message", switched("D")}}}));
  for (const char* id : {"A", "B", "C", "D"}) EXPECT_EQ(switched_to(next_event(stream.events)), id);
}

TEST_F(StreamTest, FramesWithoutReadableMessagesSendNothing) {
  auto stream = start(channel());
  // AFTER is the sentinel. Had one of the earlier steps produced an event other than a Heartbeat,
  // next_event would return that one first.
  fake().push(json::array({{{"tracking", true}},
                           {{"frame", "12|"}},
                           {{"frame", "5|{oops"}},
                           {{"message", envelope("NOT_A_TYPE", {{"x", 1}})}},
                           {{"message", envelope("ORDERS", {{"not", "a list"}})}},
                           {{"message", switched("AFTER")}}}));
  EXPECT_EQ(switched_to(next_event(stream.events)), "AFTER");
}

TEST_F(StreamTest, SilenceBecomesHeartbeats) {
  auto stream = start(channel(), 100ms);
  auto started = std::chrono::steady_clock::now();
  int beats = 0;
  while (std::chrono::steady_clock::now() - started < 350ms) {
    auto r = stream.events.receive_for(50ms);
    if (r.status == RecvStatus::Received) {
      EXPECT_TRUE(std::holds_alternative<event::Heartbeat>(*r.value));
      ++beats;
    }
  }
  // Beats are due near 100, 200 and 300 ms. The last receive may start just before 350 ms and run
  // to about 400 ms, so a fourth can still be counted.
  EXPECT_GE(beats, 2);
  EXPECT_LE(beats, 4);
}

TEST_F(StreamTest, APingResetsTheSilence) {
  // Pings every 150 ms against a 400 ms period: no Heartbeat while they come.
  json pings = json::array();
  // Four pauses of 150 ms make 600 ms, longer than the 400 ms period, so a ping that failed to
  // reset the silence would let a Heartbeat through.
  for (int i = 0; i < 4; ++i) {
    pings.push_back({{"sleep_ms", 150}});
    pings.push_back({{"ping", "p"}});
  }
  pings.push_back({{"message", switched("DONE")}});
  auto stream = start(channel(pings), 400ms);
  for (;;) {
    // Reads the queue directly because next_event would hide the very Heartbeats this test
    // forbids.
    auto r = stream.events.receive_for(2s);
    ASSERT_EQ(r.status, RecvStatus::Received);
    ASSERT_FALSE(std::holds_alternative<event::Heartbeat>(*r.value)) << "a Heartbeat came between the pings";
    if (switched_to(r.value) == "DONE") break;
  }
}

TEST_F(StreamTest, AChannelThatEndsUnaskedSaysWhyInItsLastEvent) {
  struct Row {
    const char* name;
    json push;  // after an event the stream must still deliver
    std::string reason;  // the whole text, or its start when it ends in "*"
  } rows[] = {
      {"server close", json::array({{{"close", true}, {"code", 1001}}}),
       "the server closed the push channel (code 1001)"},
      {"TCP reset", json::array({{{"abort", true}}}), "the push channel failed: IO error: *"},
      {"TCP end", json::array({{{"drop", true}}}), "the push channel failed: IO error: *"},
      {"over-limit frame", json::array({{{"frame", std::string(2000, 'o')}}}),
       "the push channel failed: Space limit exceeded: *"},
      {"over-limit frame, close ignored", json::array({{{"frame", std::string(2000, 'o')}}, {{"deaf", true}}}),
       "the push channel failed: Space limit exceeded: *"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake().reset();
    ASSERT_TRUE(login(*agent, base(), "trader", "secret", jar).has_value());
    ::testing::internal::CaptureStderr();
    // With a limit of 1000 bytes the 2000-byte frames are refused, while the small LAST message
    // still fits.
    auto stream = start(channel(json::array(), 1000), 200ms);
    // LAST goes out in the same push just ahead of the failure, so losing the channel must not
    // discard events that came before it.
    json push = json::array({{{"message", switched("LAST")}}});
    for (auto& step : row.push) push.push_back(step);
    fake().push(push);
    EXPECT_EQ(switched_to(next_event(stream.events)), "LAST");
    auto lost = next_event(stream.events);
    ASSERT_TRUE(lost && std::holds_alternative<event::ConnectionLost>(*lost)) << (lost ? to_diag(*lost) : "none");
    const std::string& reason = std::get<event::ConnectionLost>(*lost).reason;
    if (row.reason.ends_with("*")) {
      // Drops the trailing "*" and compares the start, leaving the system's own error wording
      // open.
      EXPECT_THAT(reason, ::testing::StartsWith(row.reason.substr(0, row.reason.size() - 1)));
    } else {
      EXPECT_EQ(reason, row.reason);
    }
    EXPECT_EQ(stream.events.receive_for(2s).status, RecvStatus::Closed);  // nothing after it
    // Joining first makes sure the thread has finished printing before the captured text is read.
    stream.thread.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ws] Push channel lost: " + reason + "\n");
  }
}

// A path that dies without FIN or RST looks like silence: the server that
// reads nothing more (so answers no ping) stands for it.
TEST_F(StreamTest, ASilentChannelIsPingedAndLostWhenThePingGoesUnanswered) {
  // The second value is the time allowed for an answer, and the expected reason below quotes it as
  // 600 ms.
  const ProbeTimings probe{150ms, 600ms};
  struct Row {
    const char* name;
    json then;
    bool lost;
  } rows[] = {{"deaf server", json::array({{{"deaf", true}}}), true},
              {"quiet server that answers pings", json::array(), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake().reset();
    ASSERT_TRUE(login(*agent, base(), "trader", "secret", jar).has_value());
    ::testing::internal::CaptureStderr();
    auto stream = start(channel(row.then), 50ms, probe);
    auto started = std::chrono::steady_clock::now();
    std::optional<BrokerEvent> lost;
    int beats = 0;
    // The quiet server is watched for the full 2 s, well past the 750 ms that the two probe times
    // add up to, so a false loss would have time to show.
    while (!lost && std::chrono::steady_clock::now() - started < 2000ms) {
      auto r = stream.events.receive_for(50ms);
      if (r.status != RecvStatus::Received) continue;
      if (std::holds_alternative<event::Heartbeat>(*r.value)) {
        ++beats;
      } else {
        lost = r.value;
      }
    }
    auto took = std::chrono::steady_clock::now() - started;
    // Read before the rows part ways, since a capture left open would break the next row's
    // CaptureStderr.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(beats, 3) << "silence still makes heartbeats";
    if (!row.lost) {
      EXPECT_FALSE(lost.has_value()) << to_diag(*lost) << "\n" << printed;
      continue;
    }
    ASSERT_TRUE(lost && std::holds_alternative<event::ConnectionLost>(*lost)) << (lost ? to_diag(*lost) : "none");
    const std::string reason = "the server did not answer a ping within 600 ms";
    EXPECT_EQ(std::get<event::ConnectionLost>(*lost).reason, reason);
    EXPECT_LT(took, 1500ms);
    // The capture ended soon after the event arrived and before the join, so this relies on the
    // line being printed before the event is sent.
    EXPECT_EQ(printed, "[ws] Push channel lost: " + reason + "\n");
    EXPECT_EQ(stream.events.receive_for(3s).status, RecvStatus::Closed);
    stream.thread.join();
  }
}

TEST_F(StreamTest, AChannelClosedDuringTheSnapshotEndsAtOnce) {
  auto stream = start(channel(json::array({{{"close", true}}})));
  // Taken straight from the queue: the loss has to be the first event, with no Heartbeat ahead of
  // it. Its reason differs from that of a close while streaming, which reports a code.
  auto lost = stream.events.receive_for(2s);
  ASSERT_EQ(lost.status, RecvStatus::Received);
  ASSERT_TRUE(std::holds_alternative<event::ConnectionLost>(*lost.value)) << to_diag(*lost.value);
  EXPECT_EQ(std::get<event::ConnectionLost>(*lost.value).reason, "the push channel was closed during connect");
  EXPECT_EQ(stream.events.receive_for(2s).status, RecvStatus::Closed);
}

TEST_F(StreamTest, AGoneReceiverEndsTheThreadWithACloseFrame) {
  // The thread notices a gone receiver when it sends. The first row gives it an event to send; the
  // second pushes nothing and relies on the 100 ms Heartbeat.
  struct Row {
    const char* name;
    json push;  // what makes the thread send next
  } rows[] = {{"an event", json::array({{{"message", switched("X")}}})}, {"a Heartbeat", json::array()}};
  for (const auto& row : rows) {
    fake().reset();
    ASSERT_TRUE(login(*agent, base(), "trader", "secret", jar).has_value());
    auto stream = start(channel(), 100ms);
    stream.events = make_event_queue<BrokerEvent>().second;  // drops the receiving end
    ::testing::internal::CaptureStderr();
    fake().push(row.push);
    ASSERT_TRUE(wait_until([&] {
      for (auto& f : fake().frames()) {
        if (f.at("type") == "close") return true;
      }
      return false;
    })) << row.name;
    stream.thread.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "our own end is no lost connection";
  }
}

TEST_F(StreamTest, AGoneReceiverEndsTheThreadWithinAHeartbeatWhateverTheServerSends) {
  // Every 20 ms, for far longer than the test waits: something that resets the silence
  // but makes no event.
  struct Row {
    const char* name;
    json step;
  } rows[] = {{"pings", {{"ping", "p"}}}, {"frames of nothing", {{"frame", "12|"}}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake().reset();
    ASSERT_TRUE(login(*agent, base(), "trader", "secret", jar).has_value());
    json busy = json::array();
    // 500 steps of 20 ms give about 10 s of traffic, so the script cannot run dry and let silence
    // end the thread instead.
    for (int i = 0; i < 500; ++i) {
      busy.push_back({{"sleep_ms", 20}});
      busy.push_back(row.step);
    }
    auto stream = start(channel(busy), 300ms);
    std::this_thread::sleep_for(100ms);  // the traffic is under way
    auto dropped = std::chrono::steady_clock::now();
    stream.events = make_event_queue<BrokerEvent>().second;
    // The join runs in its own task so that a thread that fails to end shows up as a timeout, not
    // as a hung test.
    auto done = std::async(std::launch::async, [&] { stream.thread.join(); });
    EXPECT_EQ(done.wait_for(3s), std::future_status::ready);
    // Twice the 300 ms heartbeat: one period for the thread to notice, the rest as slack.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 600ms);
    // The future of std::async blocks in its destructor until the join returns, so a stuck thread
    // has to be released before the row ends.
    if (done.wait_for(0s) != std::future_status::ready) fake().reset();  // lets the thread end
  }
}

TEST_F(StreamTest, AStreamerNeverStartedClosesItsSocket) {
  { DxTradeStreamer unused(channel()); }
  // The streamer's destructor has to send the close, as no thread was started. It must also be the
  // first frame the server recorded from this client.
  ASSERT_TRUE(wait_until([&] { return !fake().frames().empty(); }));
  EXPECT_EQ(fake().frames().at(0).at("type"), "close");
}

}  // namespace
}  // namespace larkspan_core::dxtrade
