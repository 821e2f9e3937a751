// The application's window under a virtual display: its title, the real command table
// behind the bridge, close_window, and the real page's inline script admitted by the
// policy the build computed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include "app.h"
#include "json.h"
#include "payloads.h"
#include "state.h"
#include "window_fixture.h"

namespace larkspan_gui {
const larkspan_shell::AssetTable& page_assets();
}
namespace larkspan_test_pages {
const larkspan_shell::AssetTable& pages();
}

namespace larkspan_gui {
namespace {

class AppWindowTest : public larkspan_test::WindowFixture {
 protected:
  void open_app(const larkspan_shell::AssetTable& page) { open(window_options(app_, page, std::nullopt)); }
  std::string settle(const std::string& call) {
    return eval("try { return {ok: await " + call + "}; } catch (e) { return {err: e}; }");
  }

  App app_;  // outlives the shell: the fixture closes it in TearDown
};

TEST_F(AppWindowTest, TitledWithTheVersionAndAnsweringThroughTheCommandTable) {
  open_app(larkspan_test_pages::pages());
  EXPECT_EQ(shell().title(), "larkspan v0.9.137 (f9f35c45)");
  struct Case {
    const char* call;
    const char* answer;
  } cases[] = {
      {"window.larkspan.invoke('get_version')", R"x({"ok":"0.9.137 (f9f35c45)"})x"},
      {"window.larkspan.invoke('get_state', {})", R"({"ok":{"connected":false,"account":null,"state":null}})"},
      {"window.larkspan.invoke('Connect', {})", R"({"err":"Command Connect not found"})"},
      {"window.larkspan.invoke('switch_account', {accountId: 7})",
       R"({"err":"invalid args `accountId` for command `switch_account`: invalid type: integer `7`, expected a string"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(settle(c.call), c.answer) << c.call;
}

// Only whole pictures may be folded on their way to the page: the state, the destinations
// and each locate request's status; every other event counts.
TEST_F(AppWindowTest, OnlyWholePicturesAreFoldedOnTheirWayToThePage) {
  App app;
  std::vector<std::string> folded;
  for (const auto& l : window_options(app, larkspan_test_pages::pages(), std::nullopt).latest_only_events)
    folded.push_back(l.event + (l.key.empty() ? "" : " by " + l.key));
  EXPECT_EQ(folded, (std::vector<std::string>{"state-update", "short-locate-destinations",
                                              "short-locate-update by id"}));
}

// The pump's writer, the shell's delta and the bridge together: a stream of states of a large
// account (quotes, the server's whole order list with orders changed, new and gone, positions,
// figures, a switch) each reaches the page as a delta it fills in, reading as the state's JSON.
TEST_F(AppWindowTest, StatesOfTheWritersStreamGoAsDeltasAndReadAsTheState) {
  namespace event = larkspan_core::event;
  static std::atomic<int> page_calls{0};
  larkspan_shell::ShellOptions options = window_options(app_, larkspan_test_pages::pages(), std::nullopt);
  options.stamp = [](std::string_view stage) {
    if (stage == "webkit-call") ++page_calls;
  };
  open(std::move(options));
  eval(
      "window.got = []; await window.larkspan.listen('state-update', (e) => "
      "window.got.push(JSON.stringify(e.payload))); return null;");

  larkspan_core::AppState state;
  const larkspan_core::Account a{.id = "A"}, b{.id = "B"};
  (void)state.apply(event::Accounts{.current_account = a, .available_accounts = {a, b}}, nullptr);
  std::vector<larkspan_core::Order> orders;
  for (int i = 0; i < 300; ++i)
    orders.push_back(
        {.order_id = std::to_string(i), .instrument = "S" + std::to_string(i % 50), .status = "WORKING"});
  std::vector<larkspan_core::BrokerEvent> events{event::Orders{.account_id = "A", .orders = orders}};
  for (int k = 0; k < 60; ++k) {
    events.push_back(event::PriceUpdate{.quote = {.symbol = "S" + std::to_string(k % 50), .bid = 1.0 + k}});
    if (k % 5 == 1) {
      orders[(k * 37) % orders.size()].status = "FILLED";
      if (k % 10 == 1) orders.push_back({.order_id = "n" + std::to_string(k), .status = "NEW"});
      if (k % 15 == 1) orders.erase(orders.begin() + k);
      events.push_back(event::Orders{.account_id = "A", .orders = orders});
    }
    if (k % 20 == 3)
      events.push_back(event::Positions{.account_id = "A", .positions = {{.uid = "p", .quantity = k * 1.0}}});
    if (k == 40) events.push_back(event::AccountSwitched{.account_id = "B"});
  }
  StateUpdateWriter writer;
  std::vector<std::string> want;
  const int calls_before = page_calls;
  for (larkspan_core::BrokerEvent& e : events) {
    (void)state.apply(std::move(e), nullptr);
    writer.take(state);
    ASSERT_TRUE(shell().handle().emit("state-update", writer.payload()).has_value());
    want.push_back(larkspan_core::to_json_text(StateUpdatePayload{state}));
    wait_for("window.got.length === " + std::to_string(want.size()));
  }
  EXPECT_EQ(page_calls - calls_before, static_cast<int>(want.size()))
      << "a delta was refused and sent again whole";
  const auto got = nlohmann::json::parse(eval("return window.got;"));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(got[i].get<std::string>()), nlohmann::json::parse(want[i])) << i;
}

TEST_F(AppWindowTest, CloseWindowClosesIt) {
  open_app(larkspan_test_pages::pages());
  shell().call_script("window.larkspan.invoke('close_window', {});", [](auto) {});
  run_until_closed();
  EXPECT_FALSE(shell().window_open());
}

// From the window's first frame to the page's own, and after it, the window is dark: never the
// toolkit's light grey or a white view while the page's process starts. Sampled off the X
// server at a spot where the page shows its background (under the start-up splash's dimming).
TEST_F(AppWindowTest, TheWindowIsDarkFromItsFirstFrame) {
  auto made = larkspan_shell::Shell::create(window_options(app_, page_assets(), std::nullopt));
  ASSERT_TRUE(made.has_value()) << made.error();
  std::unique_ptr<larkspan_shell::Shell> shell = std::move(*made);
  GtkWidget* window = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) window = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  ASSERT_NE(window, nullptr);
  using Clock = std::chrono::steady_clock;
  int before_page = 0, after_page = 0;
  std::string light;
  std::optional<Clock::time_point> loaded;
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    if (shell->page_loaded() && !loaded) loaded = Clock::now();
    if (loaded && Clock::now() - *loaded > std::chrono::milliseconds(500)) break;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    GdkWindow* surface = gtk_widget_get_window(window);
    if (!surface || !gdk_window_is_viewable(surface)) continue;
    GdkPixbuf* pixel = gdk_pixbuf_get_from_window(surface, 8, 400, 1, 1);
    if (!pixel) continue;
    const guchar* rgb = gdk_pixbuf_get_pixels(pixel);
    if (std::max({rgb[0], rgb[1], rgb[2]}) > 0x30 && light.empty()) {
      char text[8];
      std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
      light = std::string(text) + (shell->page_loaded() ? " after" : " before") + " the page loaded";
    }
    g_object_unref(pixel);
    ++(shell->page_loaded() ? after_page : before_page);
  }
  EXPECT_GT(before_page, 0) << "no frame seen before the page loaded";
  EXPECT_GT(after_page, 0);
  EXPECT_EQ(light, "") << "a light frame";
  shell.reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST_F(AppWindowTest, TheRealPagesInlineScriptMatchesThePolicysHash) {
  open_app(page_assets());
  EXPECT_EQ(eval(R"(
    const policy = (await fetch('/index.html')).headers.get('Content-Security-Policy');
    const inline = [...document.scripts].filter((s) => !s.src);
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(inline[0].textContent));
    const hash = 'sha256-' + btoa(String.fromCharCode(...new Uint8Array(digest)));
    return [inline.length, policy === "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' '" + hash + "'"];)"),
            "[1,true]");
}

}  // namespace
}  // namespace larkspan_gui
