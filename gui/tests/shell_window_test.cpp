// The shell's real window under a virtual display: the bridge, the embedded files, the
// content security policy and the lock-down, with a handler of the test's own.
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "web_processes.h"
#include "window_fixture.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/extensions/XTest.h>

namespace larkspan_test_pages {
const larkspan_shell::AssetTable& pages();
}

namespace {

using larkspan_shell::Request;
using larkspan_shell::Responder;

// Requests to "hold", kept unanswered until a test answers them. Main thread only.
std::vector<Responder> held;
// Calls the shell made into the page.
std::atomic<int> page_calls{0};

bool test_handler(Request request, Responder& responder) {
  const std::string& cmd = request.command;
  if (cmd == "hold") {
    held.push_back(std::move(responder));
  } else if (cmd == "echo") {
    responder.resolve(request.args_json);
  } else if (cmd == "fail") {
    responder.reject("it failed: \xC3\xBC");
  } else if (cmd == "broken") {
    responder.resolve("\"x\xFFy\"");
  } else if (cmd == "later") {
    std::thread([r = std::move(responder)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r.resolve("42");
    }).detach();
  } else if (cmd == "drop") {
    std::thread([r = std::move(responder)]() mutable { Responder gone = std::move(r); }).detach();
  } else if (cmd == "emit") {
    std::thread([window = request.window] {
      (void)window.emit("tick", R"({"n":1})");
      (void)window.emit("other", "2");
      (void)window.emit("done", "null");
    }).detach();
    responder.resolve("null");
  } else if (cmd == "close") {
    responder.resolve("null");
    (void)request.window.close();
  } else {
    return false;
  }
  return true;
}

class ShellWindowTest : public larkspan_test::WindowFixture {
 protected:
  void SetUp() override {
    larkspan_shell::ShellOptions options = test_window("larkspan-shell-test", larkspan_test_pages::pages());
    options.width = 640;
    options.height = 480;
    options.handler = test_handler;
    options.latest_only_events = {"state", {"locate", "id"}};
    options.latest_only_interval = latest_only_interval_;
    options.stamp = [](std::string_view stage) {
      if (stage == "webkit-call") ++page_calls;
    };
    open(std::move(options));
  }
  void TearDown() override {
    held.clear();
    WindowFixture::TearDown();
  }

  // Runs `call` (a JavaScript expression awaiting window.larkspan.invoke) and gives
  // {"ok": value} or {"err": rejection}.
  std::string settle(const std::string& call) {
    return eval("try { return {ok: await " + call + "}; } catch (e) { return {err: e}; }");
  }

  std::chrono::milliseconds latest_only_interval_{16};
};

// A display frame as long as two seconds, to see what waits for it.
class ShellWindowLongFrameTest : public ShellWindowTest {
 protected:
  void SetUp() override {
    latest_only_interval_ = std::chrono::milliseconds(2000);
    ShellWindowTest::SetUp();
  }
};

// One state a frame: the next waits out the frame of the one before, but an event or an answer
// behind it waits for no frame, and takes the state in front of it along, in order.
TEST_F(ShellWindowLongFrameTest, OnlyStatesWaitForTheFrameAndWhatFollowsOneTakesItAlong) {
  eval(R"(
    window.got = [];
    await window.larkspan.listen('state', (e) => window.got.push(e.payload));
    await window.larkspan.listen('mark', (e) => window.got.push(e.payload));
    return null;)");
  ASSERT_TRUE(shell().handle().emit("state", R"({"s":1})").has_value());
  wait_for("window.got.length === 1");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(shell().handle().emit("state", R"({"s":2})").has_value());
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(eval("return window.got.length;"), "1") << "a state went within the frame of the one before";
  ASSERT_TRUE(shell().handle().emit("mark", R"({"m":3})").has_value());
  const std::string answer = settle("window.larkspan.invoke('echo', {v: 4})");
  wait_for("window.got.length === 3");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));  // within the frame
  EXPECT_EQ(eval("return JSON.stringify(window.got);"), R"("[{\"s\":1},{\"s\":2},{\"m\":3}]")");
  EXPECT_NE(answer.find("\"ok\""), std::string::npos) << answer;
  // A state alone waits out its frame, and then goes.
  ASSERT_TRUE(shell().handle().emit("state", R"({"s":5})").has_value());
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(eval("return window.got.length;"), "3");
  wait_for("window.got.length === 4");
}

TEST_F(ShellWindowTest, BridgeExistsBeforeThePageScriptsAndTheHashedInlineScriptRuns) {
  EXPECT_EQ(eval("return [window.bridgeBeforePage, window.inlineScriptRan === true];"), "[true,true]");
}

TEST_F(ShellWindowTest, EveryRequestGetsExactlyItsAnswer) {
  struct Case {
    const char* call;
    const char* answer;
  } cases[] = {
      {"window.larkspan.invoke('echo', {a: [1, 'x'], b: null})", R"({"ok":{"a":[1,"x"],"b":null}})"},
      {"window.larkspan.invoke('echo')", R"({"ok":{}})"},
      {"window.larkspan.invoke('fail', {})", "{\"err\":\"it failed: \xC3\xBC\"}"},
      {"window.larkspan.invoke('broken', {})", "{\"ok\":\"x\xEF\xBF\xBDy\"}"},
      {"window.larkspan.invoke('later', {})", R"({"ok":42})"},
      {"window.larkspan.invoke('drop', {})", R"({"err":"The command was dropped without an answer"})"},
      {"window.larkspan.invoke('Echo', {})", R"({"err":"Command Echo not found"})"},
      {"window.larkspan.invoke('echo', {big: 1n})", R"({"err":"TypeError: JSON.stringify cannot serialize BigInt."})"},
  };
  for (const Case& c : cases) EXPECT_EQ(settle(c.call), c.answer) << c.call;
}

TEST_F(ShellWindowTest, EmittedEventsReachTheirListenersUntilUnlistened) {
  eval(R"(
    window.got = [];
    window.stopTick = await window.larkspan.listen('tick', (e) => window.got.push(e));
    await window.larkspan.listen('done', (e) => window.got.push(e.event));
    await window.larkspan.invoke('emit', {});
    return null;)");
  wait_for("window.got.length === 2");
  EXPECT_EQ(eval("return window.got;"), R"([{"event":"tick","payload":{"n":1}},"done"])");

  eval("window.stopTick(); await window.larkspan.invoke('emit', {}); return null;");
  wait_for("window.got.length === 3");
  EXPECT_EQ(eval("return window.got.slice(2);"), R"(["done"])");
}

TEST_F(ShellWindowTest, LargePayloadsArriveWholeAndBrokenTextRepaired) {
  eval("window.got = []; await window.larkspan.listen('text', (e) => window.got.push(e.payload)); return null;");
  std::string big(3 << 20, 'a');
  big += "\xC3\xA9";
  ASSERT_TRUE(shell().handle().emit("text", nlohmann::json(big).dump()).has_value());
  ASSERT_TRUE(shell().handle().emit("text", std::string("\"x\xFF\0y\"", 6)).has_value());  // a bad byte, a NUL
  wait_for("window.got.length === 2");
  EXPECT_EQ(eval("return [window.got[0].length, window.got[0].endsWith('a\\u00e9'), window.got[1]];"),
            "[3145729,true,\"x\xEF\xBF\xBD\xEF\xBF\xBDy\"]");
}

// A payload written a member per line reads as the whole text would, and a member whose line
// did not change since the event's last payload is the very value read then; anything that
// does not read by line is read whole.
TEST_F(ShellWindowTest, PayloadsWrittenAMemberPerLineReadWholeAndKeepUnchangedMembers) {
  eval("window.got = []; await window.larkspan.listen('lines', (e) => window.got.push(e.payload)); return null;");
  const std::vector<std::string> payloads = {
      "{\"state\":{\n\"a\":[1,{\"x\":2}],\n\"b\":{\"y\":\"one\\ntwo\"},\n\"c\":null\n}}",
      "{\"state\":{\n\"a\":[1,{\"x\":2}],\n\"b\":{\"y\":\"one\\ntwo\"},\n\"c\":3\n}}",
      "{\"state\":{\n\"a\":[1,{\"x\":2}],\n\"b\":{\"y\":\"changed\"},\n\"c\":3\n}}",
      "{\"state\":{\"a\":[1,{\"x\":2}],\"b\":{\"y\":\"changed\"},\"c\":3}}",  // on one line
      "{\"state\":{\n\"a\":[1,{\"x\":2}],\n\"b\":{\"y\":\"changed\"},\n\"c\":3\n}}",
      "{\"state\":{\n\"__proto__\":{\"z\":1},\n\"a\":[1,{\"x\":2}],\n\"b\":{\"y\":\"changed\"},\n\"c\":3\n}}",
      "{\"state\":{\n\"a\":1,\n\"a\":2\n}}",     // a repeated key keeps its last value
      "{\"state\":{\n\"a\":1,\"b\":2\n}}",       // two members on a line: read whole
      "{\"state\":{\n\"a\":1,\n\"b\":2,\n}}",    // not JSON: not delivered
      "{\"state\":{\n\"a\":[1,{\"x\":2}],\n\"c\":4\n}}",
  };
  for (const auto& text : payloads) ASSERT_TRUE(shell().handle().emit("lines", text).has_value());
  wait_for("window.got.length === 9");
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& text : payloads)
    if (nlohmann::json::accept(text)) expected.push_back(nlohmann::json::parse(text));
  // __proto__ is an own member, as JSON.parse makes it; JSON.stringify shows it as such.
  const auto text = nlohmann::json::parse(eval("return JSON.stringify(window.got);")).get<std::string>();
  EXPECT_EQ(nlohmann::json::parse(text), expected);
  EXPECT_EQ(eval(R"(
    const g = window.got, same = (i, j, k) => g[i].state[k] === g[j].state[k];
    return [same(0, 1, 'a'), same(0, 1, 'b'), same(1, 2, 'b'), same(2, 3, 'a'), same(3, 4, 'a'),
            Object.getPrototypeOf(g[5].state) === Object.prototype, Object.keys(g[5].state),
            same(8, 6, 'a')];)"),
            R"([true,true,false,false,false,true,["__proto__","a","b","c"],false])");
}

// A state in line form: each member of `state` on a line, an array's or object's elements
// each on a line of their own between the member's brackets (members in the JSON value's order).
std::string line_payload(const nlohmann::json& state) {
  std::string out = "{\"state\":{";
  for (auto member = state.begin(); member != state.end(); ++member) {
    out += (member == state.begin() ? "\n" : ",\n") + nlohmann::json(member.key()).dump() + ":";
    const nlohmann::json& v = *member;
    if (!v.is_array() && !v.is_object()) {
      out += v.dump();
      continue;
    }
    out += v.is_array() ? "[" : "{";
    for (auto e = v.begin(); e != v.end(); ++e) {
      out += e == v.begin() ? "\n" : ",\n";
      out += v.is_array() ? e->dump() : nlohmann::json(e.key()).dump() + ":" + e->dump();
    }
    out += v.is_array() ? "\n]" : "\n}";
  }
  return out + "\n}}";
}

// The page's check of each state against the one before it: every member or element whose
// text the one before held too is the very value handed over then, and no object stands in
// two places.
constexpr const char kIdentityCheck[] = R"(
  const text = (v) => JSON.stringify(v);
  const isObject = (v) => typeof v === 'object' && v !== null;
  window.identityProblems = [];
  window.checkIdentity = (prev, cur) => {
    const problems = window.identityProblems, placed = new Set();
    const place = (v, what) => {
      if (!isObject(v)) return;
      if (placed.has(v)) problems.push('twice: ' + what);
      placed.add(v);
    };
    for (const key of Object.keys(cur.state)) {
      const was = prev.state[key], now = cur.state[key];
      if (isObject(now) && text(was) === text(now) && was !== now) problems.push('member not kept: ' + key);
      if (Array.isArray(now)) {
        const old = new Map();
        if (Array.isArray(was)) for (const e of was) (old.get(text(e)) || old.set(text(e), new Set()).get(text(e))).add(e);
        for (const e of now) {
          if (isObject(e) && old.has(text(e)) && !old.get(text(e)).has(e)) problems.push('element not kept: ' + text(e));
          place(e, text(e));
        }
      } else if (isObject(now)) {
        for (const k of Object.keys(now)) {
          const e = now[k];
          if (isObject(e) && isObject(was) && Object.hasOwn(was, k) && text(was[k]) === text(e) && was[k] !== e)
            problems.push('entry not kept: ' + k);
          place(e, k);
        }
      }
    }
  };)";

// States sent one after another as deltas (a quote, an order changed, inserted, removed or
// moved, a quote new, a list emptied, an element twice, text that looks like code) read as the
// whole text would, and hand over each element whose text the page already held as the very
// value read then.
TEST_F(ShellWindowTest, ElementsOfStatesSentAsDeltasReadWholeAndKeepTheirIdentity) {
  const nlohmann::json o1 = {{"id", "1"}, {"status", "WORKING"}}, o2 = {{"id", "2"}, {"status", "WORKING"}},
                       o3 = {{"id", "3"}, {"note", "one\ntwo"}}, q = {{"bid", 1.5}, {"ask", 1.52}};
  std::vector<nlohmann::json> states;
  nlohmann::json s = {{"a", 1}, {"orders", {o1, o2, o3}}, {"prices", {{"A", q}, {"B", q}}}, {"status", "x"}};
  const auto next = [&](const std::function<void(nlohmann::json&)>& change) {
    change(s);
    states.push_back(s);
  };
  next([](auto&) {});
  next([](auto& s) { s["prices"]["B"]["bid"] = 1.6; });
  next([](auto& s) { s["orders"][1]["status"] = "FILLED"; });
  const nlohmann::json o0 = {{"id", "0"}}, o4 = {{"id", "4"}};
  next([&](auto& s) { s["orders"].insert(s["orders"].begin(), o0); });
  next([&](auto& s) { s["orders"].push_back(o4); });
  next([](auto& s) { s["orders"].erase(1); });
  next([](auto& s) {
    auto last = s["orders"].back();
    s["orders"].erase(s["orders"].size() - 1);
    s["orders"].insert(s["orders"].begin(), last);
  });
  next([&](auto& s) {
    s["prices"]["AA"] = {{"bid", 2}};
    s["prices"].erase("A");
  });
  next([](auto& s) { s["orders"] = nlohmann::json::array(); });
  next([&](auto& s) { s["orders"] = {o1, o1, o2}; });
  next([](auto& s) { s["status"] = "y"; });
  next([](auto& s) {
    s["orders"][2]["note"] = "\"); window.pwned = 1; //</script><script>window.pwned = 2</script>";
  });
  next([](auto& s) { s["prices"] = nlohmann::json::object(); });

  eval(std::string(kIdentityCheck) + R"(
    window.got = [];
    await window.larkspan.listen('state', (e) => {
      if (window.got.length) window.checkIdentity(window.got.at(-1), e.payload);
      window.got.push(e.payload);
    });
    return null;)");
  const int calls_before = page_calls;
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_TRUE(shell().handle().emit("state", line_payload(states[i])).has_value());
    wait_for("window.got.length === " + std::to_string(i + 1));
  }
  EXPECT_EQ(page_calls - calls_before, static_cast<int>(states.size()))
      << "a delta was refused and sent again whole";
  const auto got = nlohmann::json::parse(
      nlohmann::json::parse(eval("return JSON.stringify(window.got);")).get<std::string>());
  ASSERT_EQ(got.size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(got[i], (nlohmann::json{{"state", states[i]}})) << i;
  EXPECT_EQ(eval("return [window.identityProblems, window.pwned === undefined];"), "[[],true]");
}

// The bridge fills a delta in only against the copy it holds: one against another copy, with a
// reference past it, with its lines out of place, or whose state does not read as JSON is
// refused (the shell then sends the whole state), and after it only a whole state reads.
TEST_F(ShellWindowTest, ADeltaThatDoesNotFillInIsRefused) {
  eval("window.got = []; await window.larkspan.listen('s', (e) => window.got.push(e.payload)); return null;");
  const std::string base = "{\"state\":{\n\"a\":1,\n\"l\":[\n{\"x\":1},\n{\"x\":2}\n]\n}}";  // 7 lines
  const auto emit = [&](const std::string& text, bool delta) {
    return eval("return window.__larkspanEmit('s', " + nlohmann::json(text).dump() + ", " +
                (delta ? "true" : "false") + ");");
  };
  ASSERT_EQ(emit(base, false), "true");
  const struct {
    const char* what;
    const char* delta;
    const char* filled;
  } cases[] = {
      {"the same state", "#7\n=0-6", "true"},
      {"one appended", "#7\n=0-3\n~4\n{\"x\":3}\n=5-6", "true"},
      {"another copy", "#6\n=0-5", "false"},
      {"past the copy", "#7\n=0-7", "false"},
      {"a backward run", "#7\n=3-2", "false"},
      {"a reference unread", "#7\n=0\n=x", "false"},
      {"the first line toggled", "#7\n~0\n=1-6", "false"},
      {"the first gone", "#7\n=0-2\n=4-6", "true"},
      {"a last element with its comma", "#7\n=0-3\n=5-6", "false"},
      {"a last member with its comma", "#7\n=0-1\n=6", "false"},
      {"the first line twice", "#7\n=0\n=0\n=1-6", "false"},
      {"a line that does not read", "#7\n=0-3\n{\"x\":}\n=5-6", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(emit(base, false), "true");  // the copy the delta is against
    EXPECT_EQ(emit(c.delta, true), c.filled);
  }
  // After a refused delta, none fills in until a whole state came.
  EXPECT_EQ(emit("#7\n=0-6", true), "false");
  ASSERT_EQ(emit(base, false), "true");
  EXPECT_EQ(emit("#7\n=0-3\n~4\n{\"x\":3}\n=5-6", true), "true");
  EXPECT_EQ(eval(R"(const g = window.got, a = g.at(-2).state.l, b = g.at(-1).state.l;
                    return [JSON.stringify(g.at(-1)), a[0] === b[0], a[1] === b[1]];)"),
            R"(["{\"state\":{\"a\":1,\"l\":[{\"x\":1},{\"x\":2},{\"x\":3}]}}",true,true])");
}

// Two lists holding the same lines, read whole after a state before them, then as deltas that
// change one list and leave the other (or refer to a line twice): each read is the text's, and
// no element is handed over in two places, however the lines were shared.
TEST_F(ShellWindowTest, ListsHoldingTheSameLinesShareNoElement) {
  // Each state's objects, each in its one place.
  eval(R"(
    window.got = [];
    window.twice = [];
    await window.larkspan.listen('s', (e) => {
      const placed = new Set();
      const place = (v) => {
        if (typeof v !== 'object' || v === null) return;
        if (placed.has(v)) window.twice.push(JSON.stringify(v));
        placed.add(v);
        for (const k of Object.keys(v)) place(v[k]);
      };
      place(e.payload.state);
      window.got.push(e.payload);
    });
    return null;)");
  // Lines 1 to 4: the list h; 5 to 8: the list o, the same elements.
  const std::string base = "{\"state\":{\n\"h\":[\n{\"x\":1},\n{\"x\":2}\n],\n\"o\":[\n{\"x\":1},\n{\"x\":2}\n]\n}}";
  const auto emit = [&](const std::string& text, bool delta) {
    return eval("return window.__larkspanEmit('s', " + nlohmann::json(text).dump() + ", " +
                (delta ? "true" : "false") + ");");
  };
  const struct {
    const char* what;
    const char* delta;
    const char* state;
  } cases[] = {
      {"the second list changed", "#10\n=0-6\n{\"x\":3}\n=8-9", R"({"h":[{"x":1},{"x":2}],"o":[{"x":1},{"x":3}]})"},
      {"the first list changed", "#10\n=0-1\n{\"x\":3},\n=3-9", R"({"h":[{"x":3},{"x":2}],"o":[{"x":1},{"x":2}]})"},
      {"a line of the first list in the second", "#10\n=0-6\n=2\n=7-9", R"({"h":[{"x":1},{"x":2}],"o":[{"x":1},{"x":1},{"x":2}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(emit(base, false), "true");
    ASSERT_EQ(emit(base, false), "true");  // read against the one before: its lines are known
    ASSERT_EQ(emit(c.delta, true), "true");
    EXPECT_EQ(eval("return JSON.stringify(window.got.at(-1).state);"), nlohmann::json(c.state).dump());
    EXPECT_EQ(eval("return window.twice;"), "[]");
  }
}

// A whole state goes to the page as what changed since the last one it read; the page reads
// every one whole, keeps what did not change, and a page that has no copy to fill a delta in
// from (reloaded meanwhile) gets the whole state instead.
TEST_F(ShellWindowTest, StatesSentAsDeltasReadWholeAlsoAfterAReload) {
  // The orders each on a line, the quote on one.
  const auto state_text = [](int quote, const std::vector<std::string>& orders) {
    std::string list;
    for (std::size_t i = 0; i < orders.size(); ++i) list += (i ? ",\n" : "\n") + orders[i];
    return "{\"state\":{\n\"orders\":[" + list + "\n],\n\"prices\":{\n\"S\":" + std::to_string(quote) +
           "\n},\n\"status\":\"x\"\n}}";
  };
  const std::vector<std::string> orders = {std::string(200000, ' ') + "1", "2", "3"};
  auto send = [&](int quote, const std::vector<std::string>& list) {
    ASSERT_TRUE(shell().handle().emit("state", state_text(quote, list)).has_value());
    wait_for("window.got && window.got.length > 0 && window.got.at(-1).state.prices.S === " + std::to_string(quote));
  };
  const char* listen = "window.got = []; await window.larkspan.listen('state', (e) => window.got.push(e.payload)); return null;";
  eval(listen);
  send(1, orders);
  send(2, orders);
  send(3, {"4"});
  send(4, {"4"});
  EXPECT_EQ(eval(R"(const g = window.got; return [g.length, g[0].state.orders === g[1].state.orders,
                    g[1].state.orders === g[2].state.orders, g[2].state.orders === g[3].state.orders,
                    JSON.stringify(g.map((p) => [p.state.orders.length, p.state.prices.S, p.state.status]))];)"),
            R"([4,true,false,true,"[[3,1,\"x\"],[3,2,\"x\"],[1,3,\"x\"],[1,4,\"x\"]]"])");

  eval("window.before = true; return null;");
  shell().reload();
  wait_for("window.before === undefined && document.readyState === 'complete'");
  eval(listen);
  send(5, {"4"});
  send(6, orders);
  EXPECT_EQ(eval("return JSON.stringify(window.got.map((p) => p.state));"),
            R"("[{\"orders\":[4],\"prices\":{\"S\":5},\"status\":\"x\"},{\"orders\":[1,2,3],\"prices\":{\"S\":6},\"status\":\"x\"}]")");
}

// Nothing handed to the page stays behind once it has arrived: a leak here costs a whole
// state's text for every update. Counted on the C library's heap, which the sanitizer build
// does not use.
TEST_F(ShellWindowTest, DeliveredPayloadsAreLetGoOf) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps no count the C library can give";
#endif
  eval("window.got = 0; await window.larkspan.listen('text', () => { window.got++; }); return null;");
  const std::string big = nlohmann::json(std::string(1 << 20, 'a')).dump();
  auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  ASSERT_TRUE(shell().handle().emit("text", big).has_value());  // the first one's set-up aside
  wait_for("window.got === 1");
  const std::size_t before = heap();
  constexpr int kEvents = 60;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(shell().handle().emit("text", big).has_value());
  wait_for("window.got === " + std::to_string(kEvents + 1));
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(200));
  const std::size_t after = heap();
  EXPECT_LT(after, before + kEvents * big.size() / 4) << (after - before) / 1024 << " KiB more on the heap";
}

// The page's listener takes a while over each state: of each run of states only the newest
// need arrive, but every other event does, and nothing arrives out of order.
TEST_F(ShellWindowTest, StatesFoldWhileThePageIsBusyAndOtherEventsKeepTheirOrder) {
  eval(R"(
    window.got = [];
    const busy = (ms) => { const end = performance.now() + ms; while (performance.now() < end) {} };
    await window.larkspan.listen('state', (e) => { busy(5); window.got.push(e.payload); });
    await window.larkspan.listen('mark', (e) => window.got.push(e.payload));
    return null;)");
  constexpr int kRuns = 10, kStatesPerRun = 200;
  std::thread([window = shell().handle()] {
    int seq = 0;
    for (int run = 0; run < kRuns; ++run) {
      for (int i = 0; i < kStatesPerRun; ++i)
        (void)window.emit("state", R"({"s":)" + std::to_string(++seq) + "}");
      (void)window.emit("mark", R"({"m":)" + std::to_string(++seq) + "}");
    }
  }).join();
  wait_for("window.got.length > 0 && window.got[window.got.length - 1].m === " +
           std::to_string(kRuns * (kStatesPerRun + 1)));
  auto got = nlohmann::json::parse(eval("return window.got;"));
  int last = 0, states = 0;
  std::vector<int> marks, run_ends;
  for (const auto& e : got) {
    const int seq = e.contains("m") ? e["m"].get<int>() : e["s"].get<int>();
    EXPECT_GT(seq, last) << got.dump();
    if (e.contains("m")) {
      marks.push_back(seq);
      run_ends.push_back(last);
    } else {
      ++states;
    }
    last = seq;
  }
  std::vector<int> want_marks, want_ends;
  for (int run = 1; run <= kRuns; ++run) {
    want_marks.push_back(run * (kStatesPerRun + 1));
    want_ends.push_back(run * (kStatesPerRun + 1) - 1);  // each run's newest state, right before its mark
  }
  EXPECT_EQ(marks, want_marks);
  EXPECT_EQ(run_ends, want_ends);
  EXPECT_LT(states, kRuns * kStatesPerRun / 4) << "the states were not folded";
}

// A broker sending states and locate updates in turn while the page takes a while over each
// state: a call is answered within a second during the burst and after it, the page gets the
// newest state and every locate request's newest status, and nothing arrives out of order.
TEST_F(ShellWindowTest, StatesAndLocateUpdatesInTurnFoldAndCallsAreAnsweredMeanwhile) {
  eval(R"(
    window.got = [];
    window.last = {};
    const busy = (ms) => { const end = performance.now() + ms; while (performance.now() < end) {} };
    await window.larkspan.listen('state', (e) => { busy(5); window.got.push(e.payload.n); });
    await window.larkspan.listen('locate', (e) => {
      busy(1);
      window.got.push(e.payload.n);
      window.last[e.payload.id] = e.payload.n;
    });
    return null;)");
  constexpr int kPairs = 20000;
  std::thread burst([window = shell().handle()] {
    for (int i = 0, n = 0; i < kPairs; ++i) {
      (void)window.emit("state", R"({"n":)" + std::to_string(++n) + "}");
      (void)window.emit("locate",
                        R"({"id":"L)" + std::to_string(i % 3) + R"(","n":)" + std::to_string(++n) + "}");
    }
  });
  const std::string answer_time =
      "const t = performance.now(); await window.larkspan.invoke('echo', {}); return performance.now() - t;";
  const double during = std::stod(eval(answer_time));
  burst.join();
  const double after = std::stod(eval(answer_time));
  EXPECT_LT(during, 1000) << "ms";
  EXPECT_LT(after, 1000) << "ms";

  wait_for("window.got.length > 0 && window.got[window.got.length - 1] === " + std::to_string(2 * kPairs));
  // The pair i sends state 2i + 1 and locate L(i % 3) 2i + 2.
  EXPECT_EQ(eval("return [window.got.includes(" + std::to_string(2 * kPairs - 1) +
                 "), window.last.L0, window.last.L1, window.last.L2];"),
            "[true,39998,40000,39996]");
  auto got = nlohmann::json::parse(eval("return window.got;"));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end(), [](const auto& a, const auto& b) { return a >= b; }),
            got.end())
      << got.dump();
  EXPECT_LT(got.size(), std::size_t(kPairs) / 10) << "the burst was not folded";
}

// An answer that comes after the page was reloaded belongs to the page that asked; the new
// page's own call, which may carry the same number, gets its own answer. States on their
// way while the page goes do not hold up the new page's.
TEST_F(ShellWindowTest, AnAnswerForAReloadedPageSettlesNothingInTheNewOne) {
  shell().call_script("window.larkspan.invoke('hold', {}); return null;", [](auto) {});
  ASSERT_TRUE(run_loop_until([] { return held.size() == 1; }, std::chrono::seconds(10)));
  eval("window.before = true; return null;");
  shell().reload();
  for (int i = 0; i < 20; ++i) (void)shell().handle().emit("state", R"({"old":true})");
  wait_for("window.before === undefined && document.readyState === 'complete'");
  shell().call_script(R"(
    window.larkspan.listen('state', (e) => { window.state = e.payload; });
    window.larkspan.invoke('hold', {}).then((v) => { window.got = v; });
    return null;)",
                      [](auto) {});
  ASSERT_TRUE(run_loop_until([] { return held.size() == 2; }, std::chrono::seconds(10)));
  held[0].resolve(R"("for the old page")");
  held[1].resolve(R"("for the new page")");
  (void)shell().handle().emit("state", R"({"new":true})");
  wait_for("window.got !== undefined && window.state && window.state.new");
  EXPECT_EQ(eval("return window.got;"), R"("for the new page")");
}

// After a reload the page has no copy to fill a delta in from, so the state goes to it whole
// after all: whatever was sent behind the state still reaches the page after it.
TEST_F(ShellWindowTest, NothingOvertakesAStateResentWholeToAReloadedPage) {
  const char* listen = R"(
    window.got = [];
    await window.larkspan.listen('state', (e) => window.got.push('state ' + e.payload.state.n));
    await window.larkspan.listen('mark', (e) => window.got.push('mark ' + e.payload));
    return null;)";
  const auto state = [](int n) { return "{\"state\":{\n\"n\":" + std::to_string(n) + ",\n\"list\":[1,2,3]\n}}"; };
  eval(listen);
  ASSERT_TRUE(shell().handle().emit("state", state(1)).has_value());
  wait_for("window.got.length === 1");
  eval("window.before = true; return null;");
  shell().reload();
  wait_for("window.before === undefined && document.readyState === 'complete'");
  eval(listen);
  shell().call_script("window.larkspan.invoke('hold', {}).then(() => window.got.push('answer')); return null;",
                      [](auto) {});
  ASSERT_TRUE(run_loop_until([] { return held.size() == 1; }, std::chrono::seconds(10)));
  // Taken by the main loop in one go: the state first, the rest behind it.
  ASSERT_TRUE(shell().handle().emit("state", state(2)).has_value());
  ASSERT_TRUE(shell().handle().emit("mark", "1").has_value());
  held[0].resolve("null");
  ASSERT_TRUE(shell().handle().emit("mark", "2").has_value());
  wait_for("window.got.length === 4");
  EXPECT_EQ(eval("return window.got;"), R"(["state 2","mark 1","answer","mark 2"])");
}

// The page's process can end under it (a driver fault, memory): the window then loads the page
// again, which starts afresh and works as before; after the third end within a minute it shows
// a plain message instead.
TEST_F(ShellWindowTest, APageWhoseProcessEndsIsLoadedAgainUntilItKeepsEnding) {
  const auto end_page = [&] {
    std::vector<pid_t> pages;
    ASSERT_TRUE(run_loop_until([&] { return !(pages = larkspan_test::settled_web_processes_under(getpid())).empty(); },
                               std::chrono::seconds(30)))
        << "no web process found";
    for (pid_t pid : pages) ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(run_loop_until([&] { return !shell().page_loaded(); }, std::chrono::seconds(30)));
  };
  const std::string ended = "[shell] The page's process ended (it crashed): loading the page again\n";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("end " + std::to_string(round));
    eval("window.before = true; await window.larkspan.listen('tick', (e) => { window.tick = e.payload; }); return null;");
    testing::internal::CaptureStderr();
    end_page();
    ASSERT_TRUE(run_loop_until([&] { return shell().page_loaded(); }, std::chrono::seconds(30)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ended);
    EXPECT_EQ(eval("return [window.before === undefined, window.bridgeBeforePage];"), "[true,true]");
    EXPECT_EQ(settle("window.larkspan.invoke('echo', {n: " + std::to_string(round) + "})"),
              R"({"ok":{"n":)" + std::to_string(round) + "}}");
    eval("await window.larkspan.listen('tick', (e) => { window.tick = e.payload; }); return null;");
    ASSERT_TRUE(shell().handle().emit("tick", std::to_string(round)).has_value());
    wait_for("window.tick === " + std::to_string(round));
    EXPECT_EQ(shell().notice(), "");
  }
  testing::internal::CaptureStderr();
  end_page();
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[shell] The page's process ended (it crashed), 3 times within 60 s: the page is not loaded again\n");
  EXPECT_FALSE(shell().page_loaded());
  EXPECT_EQ(shell().notice(),
            "The page of this window keeps failing: its process ended 3 times within 60 seconds, so it is not loaded "
            "again.\nRestart the program to see it.");
  // What is still sent goes nowhere; the window stays until it is closed.
  EXPECT_TRUE(shell().handle().emit("tick", "4").has_value());
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(shell().window_open());
}

// The page stays itself: no reload, link or script takes it anywhere, the page itself again
// included; and a right click opens no menu of the web view's (with its Back, Forward, Reload).
TEST_F(ShellWindowTest, ThePageIsNeverReloadedOrLeft) {
  const char* ways[] = {
      "location.reload();",
      "location.href = 'larkspan://localhost/index.html?again';",
      "location.replace('larkspan://localhost/index.html');",
      "const a = document.createElement('a'); a.href = 'larkspan://localhost/index.html'; document.body.append(a); "
      "a.click();",
      "const f = document.createElement('form'); f.action = 'larkspan://localhost/index.html'; "
      "document.body.append(f); f.submit();",
  };
  for (const char* way : ways) {
    EXPECT_EQ(eval(std::string("window.marker = true;") + way +
                   "await new Promise((r) => setTimeout(r, 300)); return window.marker === true;"),
              "true")
        << way;
    (void)run_loop_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(eval("return window.marker === true && location.href;"), R"("larkspan://localhost/index.html")") << way;
  }
  EXPECT_TRUE(shell().page_loaded());
}

// The shell's window: the one visible top-level window the test has.
GtkWidget* visible_window() {
  GtkWidget* window = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) window = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  return window;
}

TEST_F(ShellWindowTest, ARightClickOpensNoMenuOfTheView) {
  eval("window.menus = 0; document.addEventListener('contextmenu', () => { window.menus++; }); return null;");
  GtkWidget* window = visible_window();
  ASSERT_NE(window, nullptr);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
  XTestFakeMotionEvent(display, -1, x + 100, y + 100, CurrentTime);
  XTestFakeButtonEvent(display, 3, True, CurrentTime);
  XTestFakeButtonEvent(display, 3, False, CurrentTime);
  XFlush(display);
  wait_for("window.menus === 1");
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(500));
  int shown = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (GTK_WIDGET(l->data) != window && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++shown;
  g_list_free(toplevels);
  EXPECT_EQ(shown, 0) << "a menu opened";
}

// A drag source's side of a drop: whether it was asked for its data (the drag reached the view)
// and whether the drag ended.
struct DragSeen {
  int asked = 0;
  bool ended = false;
};

void offer_page_address(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer seen) {
  ++static_cast<DragSeen*>(seen)->asked;
  const gchar* uris[] = {"larkspan://localhost/index.html?dropped", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

void drag_ended(GtkWidget*, GdkDragContext*, gpointer seen) { static_cast<DragSeen*>(seen)->ended = true; }

// A link dragged from another window and dropped on the page loads nothing, not even the page
// itself again. The drag is a real one, under the X server's pointer, from a source beside the
// window offering the page's own address.
TEST_F(ShellWindowTest, ADroppedLinkTakesThePageNowhere) {
  eval("window.marker = true; return null;");
  GtkWidget* window = visible_window();
  ASSERT_NE(window, nullptr);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);

  DragSeen drag;
  GtkWidget* source_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* source = gtk_event_box_new();
  gtk_widget_set_size_request(source, 80, 80);
  gtk_container_add(GTK_CONTAINER(source_window), source);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uri_list, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(source, "drag-data-get", G_CALLBACK(offer_page_address), &drag);
  g_signal_connect(source, "drag-end", G_CALLBACK(drag_ended), &drag);
  const int from_x = x + gtk_widget_get_allocated_width(window) + 20, from_y = y + 40;
  gtk_window_move(GTK_WINDOW(source_window), from_x, from_y);
  gtk_widget_show_all(source_window);
  ASSERT_TRUE(run_loop_until([&] { return gtk_widget_get_mapped(source); }, std::chrono::seconds(10)));
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(200));
  int sx = 0, sy = 0;
  gdk_window_get_origin(gtk_widget_get_window(source_window), &sx, &sy);

  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
  const auto pointer_to = [&](int px, int py) {
    XTestFakeMotionEvent(display, -1, px, py, CurrentTime);
    XFlush(display);
    (void)run_loop_until([] { return false; }, std::chrono::milliseconds(20));
  };
  pointer_to(sx + 40, sy + 40);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(50));
  const int to_x = x + 200, to_y = y + 200;
  for (int step = 1; step <= 30; ++step)
    pointer_to(sx + 40 + (to_x - sx - 40) * step / 30, sy + 40 + (to_y - sy - 40) * step / 30);
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(300));
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  EXPECT_TRUE(run_loop_until([&] { return drag.ended; }, std::chrono::seconds(10))) << "the drag did not end";
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(500));
  gtk_widget_destroy(source_window);

  EXPECT_GT(drag.asked, 0) << "the drop never reached the view";
  EXPECT_EQ(eval("return window.marker === true && location.href;"), R"("larkspan://localhost/index.html")");
  EXPECT_TRUE(shell().page_loaded());
}

TEST_F(ShellWindowTest, AnswersAfterTheWindowClosedGoNowhere) {
  shell().call_script("window.larkspan.invoke('hold', {}); window.larkspan.invoke('hold', {}); return null;",
                      [](auto) {});
  ASSERT_TRUE(run_loop_until([] { return held.size() == 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(shell().handle().close().has_value());
  run_until_closed();
  std::thread([r = std::move(held[0])]() mutable { r.resolve("1"); }).join();
  held[1].reject("too late");
  (void)run_loop_until([] { return false; }, std::chrono::milliseconds(200));  // whatever they queued runs
  EXPECT_FALSE(shell().window_open());
}

TEST_F(ShellWindowTest, ServesTheEmbeddedFilesAndNothingElse) {
  std::ifstream file(std::string(LARKSPAN_SOURCE_DIR) + "/gui/tests/pages/main.js", std::ios::binary);
  std::stringstream expected;
  expected << file.rdbuf();
  auto served = nlohmann::json::parse(eval("return await (await fetch('/main.js')).text();"), nullptr, false);
  EXPECT_EQ(served, nlohmann::json(expected.str()));
  EXPECT_EQ(eval("const r = await fetch('/styles.css'); return [r.status, r.headers.get('Content-Type')];"),
            R"([200,"text/css"])");
  EXPECT_EQ(eval("return (await fetch('/missing.js')).status;"), "404");
  EXPECT_EQ(eval("return (await fetch('/pages/index.html')).status;"), "404");
}

TEST_F(ShellWindowTest, InlineScriptWithoutTheHashIsBlocked) {
  EXPECT_EQ(eval(R"(
    const s = document.createElement('script');
    s.textContent = 'window.injected = true;';
    document.body.appendChild(s);
    await new Promise((r) => setTimeout(r, 50));
    return [window.injected === undefined, window.policyViolations.some((d) => d.startsWith('script-src'))];)"),
            "[true,true]");
}

TEST_F(ShellWindowTest, NavigationAwayNewWindowsAndPermissionsAreRefused) {
  EXPECT_EQ(eval(R"(
    const opened = window.open('larkspan://localhost/index.html');
    const permission = await Notification.requestPermission();
    location.href = 'https://example.invalid/';
    await new Promise((r) => setTimeout(r, 300));
    return [opened === null, permission, location.href];)"),
            R"([true,"denied","larkspan://localhost/index.html"])");
  EXPECT_EQ(shell().uri(), "larkspan://localhost/index.html");
}

TEST_F(ShellWindowTest, CloseEndsTheRunAndLaterEmitsFail) {
  // The window may be gone before the script's own result comes back, so nobody waits for it.
  shell().call_script("window.larkspan.invoke('close', {});", [](auto) {});
  run_until_closed();
  EXPECT_FALSE(shell().window_open());
  EXPECT_FALSE(shell().handle().emit("tick", "1").has_value());
}

}  // namespace
