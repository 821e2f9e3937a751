// The page as the trader sees it in the real window, against the fake DXtrade server with a few
// positions and orders: at the minimum and the default window size, with and without the
// short-locate pane, in every theme. What the web view draws is read off the X server (the
// selectors' colours are the web view's own drawing, not the page's styles), and a held key is
// held on the X server's keyboard, whose auto-repeat the web view turns into repeated key
// presses. Screenshots of every size and theme go to LARKSPAN_E2E_OUTPUT_DIR.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "e2e_fixture.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace larkspan_e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kThemes[] = {"default", "terminal", "cyberpunk", "blood", "metal"};

struct WindowSize {
  int width, height;
  std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
constexpr WindowSize kMinimum{900, 500}, kDefault{1000, 620};

std::string config_for(const std::string& base_url) {
  return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url +
         "\"\nusername = \"trader\"\npassword = \"secret\"\n\n"
         "[account]\nallow_live = false\n\n"
         "[[hotkeys]]\nkey = \"F2\"\naction = \"market_buy\"\nquantity = 10.0\n";
}

json position(const std::string& symbol, double quantity, double cost, int instrument) {
  return {{"uid", "pos-" + symbol},
          {"accountId", "PAPER1"},
          {"symbol", symbol},
          {"quantity", quantity},
          {"cost", cost},
          {"costBasis", cost / quantity},
          {"positionKey", {{"instrumentId", instrument}, {"positionCode", symbol + "-1"}}}};
}

json order(int id, const std::string& symbol, const std::string& side, double quantity, double limit,
           const std::string& status, const std::string& time) {
  const bool final = status != "WORKING";
  return {{"orderId", id},
          {"orderChainId", id},
          {"orderCode", "OC-" + std::to_string(id)},
          {"account", "PAPER1"},
          {"version", 1},
          {"type", "LIMIT"},
          {"instrument", symbol},
          {"status", status},
          {"finalStatus", final},
          {"side", side},
          {"timeInForce", "DAY"},
          {"quantity", quantity},
          {"filledQuantity", status == "FILLED" ? quantity : 0.0},
          {"remainingQuantity", status == "FILLED" ? 0.0 : quantity},
          {"limitPrice", limit},
          {"averagePrice", status == "FILLED" ? limit : 0.0},
          {"transactionTime", time},
          {"legs", json::array({{{"instrument", symbol},
                                 {"positionEffect", "OPENING"},
                                 {"quantity", quantity},
                                 {"legRatio", 1.0}}})}};
}

// Positions and orders with the widest values a trader commonly sees: four-digit prices,
// five-digit quantities, the longer statuses, and times of day on both sides of noon.
void prepare(const larkspan_testing::FakeDxtrade& server) {
  json positions = json::array({position("AAPL", 100, 15000, 1001), position("MSFT", -50, -20500, 1002),
                                position("NVDA", 1250, 1137512.5, 1003), position("TSLA", 30, 5317.8, 1004),
                                position("AMD", 400, 64480, 1005)});
  json orders = json::array({order(4001, "MSFT", "BUY", 5, 409.55, "WORKING", "2024-03-01T15:23:45Z"),
                             order(4002, "AAPL", "SELL", 1250, 190.12, "FILLED", "2024-03-01T15:21:07Z"),
                             order(4003, "NVDA", "BUY", 12000, 1137.51, "CANCELED", "2024-03-01T15:18:59Z"),
                             order(4004, "TSLA", "SELL", 30, 177.26, "REJECTED", "2024-03-01T15:12:33Z"),
                             order(4005, "AMD", "BUY", 400, 161.2, "EXPIRED", "2024-03-01T11:02:10Z"),
                             order(4006, "MSFT", "SELL", 25, 9999.99, "WORKING", "2024-03-01T10:59:58Z")});
  // A locate offer outlasts the test, however slow the machine, so its quote stays shown.
  server.set_model({{"positions", {{"PAPER1", positions}}}, {"orders", {{"PAPER1", orders}}}, {"locate_expiry_ms", 600000}});
}

// --- the X server: the window's place, real input and what is on the screen ----------------

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) throw std::runtime_error("cannot open the X display");
  return display;
}

// The root position of the program's window (the top-level window titled "larkspan v…").
std::pair<int, int> window_origin() {
  DisplayPtr d = open_display();
  Window root = DefaultRootWindow(d.get()), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::pair<int, int> origin{-1, -1};
  if (XQueryTree(d.get(), root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XTextProperty name{};
      XWindowAttributes attributes{};
      if (XGetWMName(d.get(), children[i], &name) && name.value) {
        const std::string title(reinterpret_cast<const char*>(name.value), name.nitems);
        XFree(name.value);
        if (title.starts_with("larkspan v") && XGetWindowAttributes(d.get(), children[i], &attributes) &&
            attributes.map_state == IsViewable)
          origin = {attributes.x, attributes.y};
      }
    }
    if (children) XFree(children);
  }
  if (origin.first < 0) throw std::runtime_error("the program's window is not on the display");
  return origin;
}

// A press and release of the left button at a point of the page, as the mouse does it.
void click_at(int x, int y) {
  auto [left, top] = window_origin();
  DisplayPtr d = open_display();
  XTestFakeMotionEvent(d.get(), -1, left + x, top + y, 0);
  XTestFakeButtonEvent(d.get(), 1, True, 0);
  XTestFakeButtonEvent(d.get(), 1, False, 30);
  XSync(d.get(), False);
}

// The key held down on the keyboard for `held`, with the pointer over the page so that the
// window has the keyboard (no window manager: the focus follows the pointer).
void hold_key(KeySym key, std::chrono::milliseconds held) {
  auto [left, top] = window_origin();
  DisplayPtr d = open_display();
  XTestFakeMotionEvent(d.get(), -1, left + 5, top + 5, 0);
  const KeyCode code = XKeysymToKeycode(d.get(), key);
  XTestFakeKeyEvent(d.get(), code, True, 0);
  XSync(d.get(), False);
  std::this_thread::sleep_for(held);
  XTestFakeKeyEvent(d.get(), code, False, 0);
  XSync(d.get(), False);
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return out << text;
}

Rgb parse_hex(const std::string& hex) {
  unsigned int r = 0, g = 0, b = 0;
  if (std::sscanf(hex.c_str(), "#%02x%02x%02x", &r, &g, &b) != 3) throw std::runtime_error("not a colour: " + hex);
  return {static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)};
}

// The window as it is on the screen.
class Screen {
 public:
  Screen(int width, int height) : width_(width), height_(height) {
    auto [left, top] = window_origin();
    DisplayPtr d = open_display();
    XSync(d.get(), False);
    image_ = XGetImage(d.get(), DefaultRootWindow(d.get()), left, top, width, height, AllPlanes, ZPixmap);
    if (!image_) throw std::runtime_error("cannot read the screen");
  }
  ~Screen() { XDestroyImage(image_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Rgb at(int x, int y) const {
    const unsigned long p = XGetPixel(image_, x, y);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }
  void save(const std::filesystem::path& path) const {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width_, height_);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        const Rgb c = at(x, y);
        guchar* p = pixels + y * stride + x * 3;
        p[0] = static_cast<guchar>(c.r), p[1] = static_cast<guchar>(c.g), p[2] = static_cast<guchar>(c.b);
      }
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      const std::string why = error ? error->message : "unknown";
      g_clear_error(&error);
      throw std::runtime_error("cannot save " + path.string() + ": " + why);
    }
  }

 private:
  int width_, height_;
  XImage* image_ = nullptr;
};

// --- the page's own account of its layout ----------------------------------------------------

// For each table: how many body rows are wholly in view under its head, and the cells whose
// text does not fit (of the orders table, in the columns given as the argument). Also: labels and the key hint cut or wrapped, the
// boxes of the controls, the toolbar and the locate quote's buttons.
constexpr const char* kLayoutReport = R"(
  const box = (e) => e.getBoundingClientRect();
  const fullyShown = (table) => {
    const scroller = table.closest('.table-scroll, .locate-scroll');
    const view = box(scroller), head = box(table.tHead);
    return [...table.tBodies[0].rows].filter((r) => {
      const b = box(r);
      return b.top >= Math.max(view.top, head.bottom) - 0.5 && b.bottom <= view.bottom + 0.5;
    }).length;
  };
  const cut = (id, columns) => {
    const table = document.getElementById(id);
    const out = [];
    for (const row of table.tBodies[0].rows)
      for (const i of columns) {
        const cell = row.cells[i];
        if (cell && cell.scrollWidth > cell.clientWidth) out.push(table.tHead.rows[0].cells[i].textContent + ' "' + cell.textContent + '"');
      }
    return out;
  };
  const overflowing = (selector) => [...document.querySelectorAll(selector)]
    .filter((e) => e.scrollWidth > (e.parentElement.clientWidth || e.clientWidth) || e.scrollWidth > e.clientWidth + 0.5
      && getComputedStyle(e).overflow === 'hidden').map((e) => e.textContent);
  const rect = (id) => { const b = box(document.getElementById(id)); return { x: b.x, y: b.y, w: b.width, h: b.height }; };
  const visibleAt = (id) => {
    const e = document.getElementById(id), b = box(e);
    return e.checkVisibility() && b.bottom <= innerHeight && document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2) === e;
  };
  return {
    viewport: [innerWidth, innerHeight],
    positions: fullyShown(document.getElementById('positions-table')),
    orders: fullyShown(document.getElementById('orders-table')),
    cut: [...cut('positions-table', [0, 1, 2, 3]), ...cut('orders-table', arguments[0]), ...cut('locate-table', [0, 1, 2, 3, 4])],
    labels: [...document.querySelectorAll('.metric-label')].filter((l) => l.getClientRects().length !== 1 ||
      box(l).height > 14 || l.scrollWidth > l.parentElement.clientWidth).map((l) => l.textContent),
    hint: (() => { const h = document.getElementById('hotkeys'); return h.scrollWidth <= h.clientWidth ? '' : h.textContent; })(),
    toolbar: rect('toolbar').h,
    send: rect('ob-send'),
    accept: visibleAt('lq-accept'),
    decline: visibleAt('lq-decline'),
    quote: document.getElementById('locate-quote').checkVisibility(),
  };
)";

class PageLayout : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    prepare(dxtrade());
    start({.config_toml = config_for(dxtrade().base_url())});
  }

  void connect() {
    page().press("c");
    wait_text("#status-text", "dxTrade", kSessionLimit);
    wait_row("#orders-body", {"AMD"});
    wait_row("#positions-body", {"AMD"});
    page().type(page().find("#ob-symbol"), "aapl");
    wait_text("#ob-symbol-name", "Apple Inc.");
    page().wait_for("document.querySelector('#ob-quote .ask')?.textContent === '190.10'");
    blur();
  }
  // Keys go to the page's key handler again, not into a field.
  void blur() { page().execute("document.activeElement?.blur();"); }

  void resize(WindowSize size) {
    page().set_window_size(size.width, size.height);
    page().wait_for("innerWidth === " + std::to_string(size.width) + " && innerHeight === " + std::to_string(size.height));
    drawn();
  }
  // Waits until the web view has drawn what the page changed, before the screen is read.
  void drawn() {
    page().execute_async("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0]()));");
    std::this_thread::sleep_for(150ms);
  }
  // With the columns of the orders table that must show whole (by default all but the action).
  json layout(const json& order_columns = json::array({0, 1, 2, 3, 4, 5, 6, 7, 8})) {
    return page().execute(kLayoutReport, json::array({order_columns}));
  }

  void theme(const std::string& name) {
    page().execute("applyTheme(arguments[0]);", json::array({name}));
    drawn();
  }
  Rgb bg_primary() {
    return parse_hex(page().execute("return getComputedStyle(document.documentElement).getPropertyValue('--bg-primary').trim();"));
  }
  // A point inside the box of the element, `dx` from its left edge, at half height.
  std::pair<int, int> inside(const std::string& css, int dx) {
    json b = page().execute("const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.x, b.y, b.height];",
                            json::array({css}));
    return {static_cast<int>(b[0].get<double>()) + dx, static_cast<int>(b[1].get<double>() + b[2].get<double>() / 2)};
  }
  // Every selector shown has the theme's background; `where` names the case in a failure.
  void expect_selectors_themed(const Screen& screen, const std::string& where) {
    const Rgb want = bg_primary();
    json shown = page().execute(
        "return [...document.querySelectorAll('select')].filter((s) => { const b = s.getBoundingClientRect();"
        " return document.elementFromPoint(b.x + 4, b.y + b.height / 2) === s; }).map((s) => '#' + s.id);");
    EXPECT_FALSE(shown.empty()) << where;
    for (const std::string css : shown) {
      auto [x, y] = inside(css, 4);
      EXPECT_EQ(screen.at(x, y), want) << css << " in " << where;
    }
  }
  std::filesystem::path shot(const std::string& name) {
    std::filesystem::path dir = LARKSPAN_E2E_OUTPUT_DIR;
    std::filesystem::create_directories(dir);
    return dir / (name + ".png");
  }
};

TEST_F(PageLayout, EveryTableIsLegibleAtTheMinimumAndDefaultSizesInEveryTheme) {
  resize(kDefault);
  const double toolbar_disconnected = layout()["toolbar"].get<double>();
  connect();
  page().wait_for("document.getElementById('last-update').textContent.startsWith('Updated: ')");
  EXPECT_EQ(layout()["toolbar"].get<double>(), toolbar_disconnected) << "the toolbar keeps its height on connect";

  // The controls row stays where it is whatever the status says.
  const json send = layout()["send"];
  page().click(page().find("#ob-send"));  // no price: "Enter price"
  wait_text("#ob-status", "Enter price");
  EXPECT_EQ(layout()["send"], send);
  page().execute("document.getElementById('ob-status').textContent = arguments[0];",
                 json::array({"Error: HTTP error: 400 the order was refused by the server's risk checks"}));
  EXPECT_EQ(layout()["send"], send);
  page().execute("document.getElementById('ob-status').textContent = '';");
  EXPECT_EQ(layout()["send"], send);
  blur();

  // A locate quote in the pane, shown through the pane's cases.
  page().press("l");
  wait_shown("#locate-pane");
  page().wait_for("document.querySelectorAll('#loc-dest option').length === 2");
  page().type(page().find("#loc-symbol"), "msft");
  page().click(page().find("#loc-submit"));
  wait_shown("#locate-quote");
  wait_row("#locate-body", {"MSFT", "100"});

  for (const bool pane : {true, false}) {
    if (!pane) {
      blur();
      page().press("l");
      page().wait_for("!document.getElementById('locate-pane').checkVisibility()");
    }
    for (const WindowSize size : {kDefault, kMinimum}) {
      resize(size);
      const std::string where = size.name() + (pane ? " with the locate pane" : "");
      // At the minimum width with the pane open, 516 px are left for ten columns: there type,
      // fill and P&L may be cut, the rest may not.
      const bool narrowest = pane && size.width == kMinimum.width;
      json report = narrowest ? layout(json::array({0, 1, 3, 4, 7, 8})) : layout();
      EXPECT_EQ(report["viewport"], json::array({size.width, size.height})) << where;
      EXPECT_GE(report["positions"].get<int>(), 3) << where << ": positions rows in view";
      EXPECT_GE(report["orders"].get<int>(), 3) << where << ": order rows in view";
      EXPECT_EQ(report["labels"], json::array()) << where << ": metric labels cut or wrapped";
      if (pane) {
        EXPECT_TRUE(report["quote"].get<bool>()) << where;
        EXPECT_TRUE(report["accept"].get<bool>()) << where << ": Accept in view";
        EXPECT_TRUE(report["decline"].get<bool>()) << where << ": Decline in view";
      }
      EXPECT_EQ(report["cut"], json::array()) << where << ": cells cut";
      EXPECT_EQ(report["hint"], "") << where << ": key hint cut";
      for (const char* name : kThemes) {
        theme(name);
        Screen screen(size.width, size.height);
        screen.save(shot(size.name() + (pane ? "-locate-" : "-") + name));
        expect_selectors_themed(screen, where + " in the " + name + " theme");
      }
    }
  }

  // A selector's list, opened by the mouse, is the page's own, in the theme's colours.
  resize(kDefault);
  for (const char* name : kThemes) {
    theme(name);
    auto [x, y] = inside("#ob-type", 20);
    click_at(x, y);
    page().wait_for("document.getElementById('select-list').checkVisibility()");
    drawn();
    const Rgb want = bg_primary();
    Screen screen(kDefault.width, kDefault.height);
    screen.save(shot(std::string("select-list-") + name));
    auto [lx, ly] = inside("#select-list .select-item:last-child", 3);
    EXPECT_EQ(screen.at(lx, ly), want) << "the list in the " << name << " theme";
    click_at(x, y);  // closes it again
    page().wait_for("!document.getElementById('select-list').checkVisibility()");
  }

  // The configuration form: its broker selector, picked from the page's list, and the IBKR
  // fields' placeholders.
  page().press(kEscape);
  wait_shown("#config-modal");
  for (const char* name : kThemes) {
    theme(name);
    auto [x, y] = inside("#cfg-broker", 20);
    click_at(x, y);
    page().wait_for("document.getElementById('select-list').checkVisibility()");
    auto [ix, iy] = inside("#select-list .select-item:last-child", 20);
    click_at(ix, iy);
    wait_shown("#cfg-ibkr-fields");
    EXPECT_EQ(page().execute("return document.getElementById('cfg-broker').value;"), "ibkr");
    drawn();
    Screen screen(kDefault.width, kDefault.height);
    screen.save(shot(std::string("config-") + name));
    expect_selectors_themed(screen, std::string("the configuration form in the ") + name + " theme");
    page().execute("const b = document.getElementById('cfg-broker'); b.value = 'dxtrade'; b.dispatchEvent(new Event('change'));");
  }
  page().press(kEscape);
  page().wait_for("!document.getElementById('config-modal').checkVisibility()");
  theme("default");
}

TEST_F(PageLayout, AHeldHotkeySendsOneOrder) {
  connect();
  // F2 is a market buy of 10: held for a second, the keyboard repeats it some twenty times.
  hold_key(XK_F2, 1000ms);
  wait_text("#ob-status", "Bought 10 AAPL");
  std::this_thread::sleep_for(500ms);  // any order a repeat sent would have arrived by now
  EXPECT_EQ(dxtrade().requests_to("/api/orders/single").size(), 1u);
  // Held t: one theme step, one rewrite of the configuration file.
  hold_key(XK_t, 600ms);
  page().wait_for("document.documentElement.dataset.theme === 'terminal'");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(page().execute("return document.documentElement.dataset.theme ?? 'default';"), "terminal");
}

}  // namespace
}  // namespace larkspan_e2e
