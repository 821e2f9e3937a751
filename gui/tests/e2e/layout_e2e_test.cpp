// The page as the trader sees it in the real window, against the fake DXtrade server with a few
// positions and orders: at the minimum and the default window size, with and without the
// short-locate pane, in every theme. What the web view draws is read off the X server (the
// selectors' colours are the web view's own drawing, not the page's styles), and a held key is
// held on the X server's keyboard, whose auto-repeat the web view turns into repeated key
// presses. Screenshots of every size and theme go to LARKSPAN_E2E_OUTPUT_DIR.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <thread>

#include "e2e_fixture.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "x_input.h"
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

// The presses of a key the page received: first presses, auto-repeats (keydown with `repeat`
// set), and the repeats that went to an element marked data-held.
struct KeyCount {
  int presses, repeats, repeats_on_marked;
};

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

// An order as the DXtrade server lists it. A filled one (FILLED, or COMPLETED as DXtrade says)
// filled at `fill`, else at its limit; a market order has no limit.
json order(int id, const std::string& symbol, const std::string& side, double quantity, double limit,
           const std::string& status, const std::string& time, const std::string& type = "LIMIT",
           const std::string& effect = "OPENING", double fill = 0) {
  const bool final = status != "WORKING";
  const bool filled = status == "FILLED" || status == "COMPLETED";
  json o = {{"orderId", id},
            {"orderChainId", id},
            {"orderCode", "OC-" + std::to_string(id)},
            {"account", "PAPER1"},
            {"version", 1},
            {"type", type},
            {"instrument", symbol},
            {"status", status},
            {"finalStatus", final},
            {"side", side},
            {"timeInForce", "DAY"},
            {"quantity", quantity},
            {"filledQuantity", filled ? quantity : 0.0},
            {"remainingQuantity", filled ? 0.0 : quantity},
            {"transactionTime", time},
            {"legs", json::array({{{"instrument", symbol},
                                   {"positionEffect", effect},
                                   {"quantity", quantity},
                                   {"legRatio", 1.0}}})}};
  if (limit != 0) o["limitPrice"] = limit;
  if (filled) o["averagePrice"] = fill != 0 ? fill : limit;
  return o;
}

// Positions and orders with the widest values a trader sees: six-character symbols and ones that
// differ only at their end (GOOG, GOOGL; BRK.B), quantities up to 9,999,999, five-digit prices, a
// short of ten thousand, realised P&L both ways (closing legs matched against the session's
// opening fills: NVR +166.68, PLTR -12300.00), the nine-letter statuses of DXtrade ("COMPLETED")
// and of IBKR ("CANCELLED"), a market order, and times of day on both sides of noon. The widest
// are the first rows of their tables, so the screenshots show them. GOOGL has a name and a quote
// for the order bar.
void prepare(const larkspan_testing::FakeDxtrade& server) {
  json instruments = server.model()["instruments"];
  instruments.push_back({{"id", 1008}, {"symbol", "GOOGL"}, {"description", "Alphabet Inc. Class A"}, {"type", "STOCK"},
                         {"currency", "USD"}, {"precision", 2}, {"priceIncrement", 0.01}, {"lotSize", 1.0},
                         {"additionalFields", {{"VELOCITY_EASY_TO_BORROW", "false"}}}});
  json quotes = server.model()["quotes"];
  quotes["GOOGL"] = {{"bid", 12345.67}, {"ask", 12345.69}, {"markPrice", 12345.68}};
  json positions = json::array({position("SPXL.W", -9999999, -123400, 1010), position("BRK.B", 9999999, 1137512.5, 1009),
                                position("F", -10000, -123400, 1007), position("NVR", 12, 148148.04, 1006),
                                position("AAPL", 100, 15000, 1001), position("MSFT", -50, -20500, 1002),
                                position("NVDA", 1250, 1137512.5, 1003), position("TSLA", 30, 5317.8, 1004),
                                position("AMD", 400, 64480, 1005)});
  json orders = json::array({order(4012, "SPXL.W", "SELL", 9999999, 12345.67, "WORKING", "2024-03-01T23:59:58Z", "MARKET"),
                             order(4013, "GOOGL", "BUY", 9999999, 12345.67, "CANCELLED", "2024-03-01T23:58:59Z"),
                             order(4014, "GOOG", "SELL", 9999999, 0, "COMPLETED", "2024-03-01T23:57:57Z", "MARKET", "OPENING", 12345.67),
                             order(4015, "BRK.B", "BUY", 1000000, 12345.67, "REJECTED", "2024-03-01T23:56:56Z"),
                             order(4001, "MSFT", "BUY", 5, 409.55, "WORKING", "2024-03-01T15:23:45Z"),
                             order(4002, "AAPL", "SELL", 1250, 190.12, "FILLED", "2024-03-01T15:21:07Z"),
                             order(4003, "NVDA", "BUY", 12000, 1137.51, "CANCELED", "2024-03-01T15:18:59Z"),
                             order(4004, "TSLA", "SELL", 30, 177.26, "REJECTED", "2024-03-01T15:12:33Z"),
                             order(4005, "AMD", "BUY", 400, 161.2, "EXPIRED", "2024-03-01T11:02:10Z"),
                             order(4006, "MSFT", "SELL", 25, 9999.99, "WORKING", "2024-03-01T10:59:58Z"),
                             order(4007, "NVR", "BUY", 3, 12345.67, "COMPLETED", "2024-03-01T14:05:12Z"),
                             order(4008, "NVR", "SELL", 3, 12401.23, "COMPLETED", "2024-03-01T22:36:36Z", "LIMIT", "CLOSING"),
                             order(4009, "PLTR", "BUY", 10000, 0, "COMPLETED", "2024-03-01T13:30:01Z", "MARKET", "OPENING", 24.68),
                             order(4010, "PLTR", "SELL", 10000, 0, "COMPLETED", "2024-03-01T22:41:27Z", "MARKET", "CLOSING", 23.45),
                             order(4011, "NVR", "BUY", 10000, 12345.67, "CANCELLED", "2024-03-01T22:30:33Z")});
  // A locate offer outlasts the test, however slow the machine, so its quote stays shown.
  server.set_model({{"positions", {{"PAPER1", positions}}}, {"orders", {{"PAPER1", orders}}}, {"instruments", instruments},
                    {"quotes", quotes}, {"locate_expiry_ms", 600000}});
}

// A large account, over what prepare() set: a session's history of `orders` orders (working,
// filled with realised P&L both ways, cancelled, refused) across 300 instruments, one every
// ten seconds from 14:30, the oldest first, and `positions` positions, long and short.
void prepare_large(const larkspan_testing::FakeDxtrade& server, int orders, int positions) {
  static const char* const kStatuses[] = {"WORKING",   "FILLED",   "CANCELLED",
                                          "COMPLETED", "REJECTED", "FILLED"};
  json listed = json::array(), held = json::array();
  for (int i = 0; i < orders; ++i) {
    const std::string symbol = "L" + std::to_string(i % 300);
    const int at = 14 * 3600 + 30 * 60 + 10 * i;
    char time[32];
    std::snprintf(time, sizeof time, "2024-03-01T%02d:%02d:%02dZ", at / 3600 % 24, at / 60 % 60, at % 60);
    const double limit = 10 + (i % 997) * 0.37;
    listed.push_back(order(100000 + i, symbol, i % 2 ? "BUY" : "SELL", 10 + i % 90, limit, kStatuses[i % 6],
                           time, i % 5 ? "LIMIT" : "MARKET", i % 600 < 300 ? "OPENING" : "CLOSING",
                           limit + (i % 7 - 3) * 0.5));
  }
  for (int i = 0; i < positions; ++i)
    held.push_back(
        position("L" + std::to_string(i), (i % 3 ? 1 : -1) * (10.0 + i), 1000.0 + i * 37.5, 2000 + i));
  server.set_model({{"orders", {{"PAPER1", listed}}}, {"positions", {{"PAPER1", held}}}});
}

// The rows drawn of a table body against its view: whether they cover the rows in view under
// the head, each one row high, how many rows the table stands for (its height under the head,
// in rows), and its scroll position.
constexpr const char* kRowsInView = R"(
  const body = document.getElementById(arguments[0]), table = body.closest('table'), scroller = table.parentElement;
  const box = (e) => e.getBoundingClientRect();
  const view = box(scroller), head = box(table.tHead.rows[0].cells[0]);
  const rowHeight = parseFloat(getComputedStyle(table).getPropertyValue('--row-height'));
  const rows = [...body.rows].map(box);
  const listed = box(table).height - box(table.tHead).height;
  return {
    covered: rows.length > 0 && rows[0].top <= Math.max(view.top, head.bottom) + 0.5 &&
      rows.at(-1).bottom >= Math.min(view.bottom, box(table).bottom) - 0.5,
    heights: rows.every((b, i) => Math.abs(b.height - rowHeight) < 1.01),
    listed: Math.round(listed / rowHeight),
    top: scroller.scrollTop,
    end: scroller.scrollHeight - scroller.clientHeight,
  };
)";

// The longest texts of each kind the page writes on its status lines (the toolbar's, and the
// order bar's), with the page's own prefixes: connect failures (TWS refusing, with its hint; a
// certificate DXtrade's server presents that is not trusted; a wrong password, answered as
// JSON over several lines; a live account), switch failures, an order refused with the server's
// reply, a file that did not load and a save that kept its copy.
const std::pair<std::string, std::string> kLongestFailures[] = {
    {"status-text",
     "Error: Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001): "
     "config error: TWS closed the connection \u2014 TWS/Gateway may have rejected the connection (duplicate "
     "client_id, or handshake failed). Check that TWS is running and API connections are enabled."},
    {"status-text",
     "Error: Connection failed: HTTP error: https://trade.example.com:8443/api/auth/login: Connection Failed: SSL peer "
     "certificate or SSH remote key was not OK: SSL certificate problem: self-signed certificate"},
    {"status-text",
     "Error: Connection failed: login failed: Login failed: {\n  \"errorCode\": \"INVALID_CREDENTIALS\",\n  "
     "\"description\": \"Invalid username or password\"\n}"},
    {"status-text",
     "Error: Connection failed: live account guard: account LIVE1 is not a paper account (paperMoney=Some(false)). "
     "Set allow_live = true to trade on live accounts."},
    {"status-text",
     "Switch failed: live account guard: account LIVE1 is not a paper account (paperMoney=Some(false)). Set "
     "allow_live = true to trade on live accounts."},
    {"status-text", "Switch failed: Blocked: LIVE1 is a live account (enable Allow Live Accounts in config)"},
    {"status-text",
     "No config loaded: config error: Failed to parse /home/trader/.config/larkspan/config.toml: Error while parsing "
     "string: the string is not closed before the end of its line at line 12, column 34. Press Escape to configure."},
    {"status-text",
     "Config saved. The old file did not load (config error: Failed to parse /home/trader/.config/larkspan/config.toml: "
     "missing field `base_url` in table `broker` at line 3, column 1); it is kept as "
     "/home/trader/.config/larkspan/config.toml.bak"},
    {"ob-status",
     "Error: HTTP error: HTTP 400 from http://127.0.0.1:8800/api/orders/single: {\"errorCode\":\"ORDER_REJECTED\","
     "\"description\":\"Order quantity 9999999 exceeds the maximum order size of 1000000 shares for GOOGL\"}"},
    {"ob-status", "Rejected: Order quantity 9999999 exceeds the maximum order size of 1000000 shares for GOOGL"},
};

// --- what is on the screen ----------------------------------------------------------------

// Counts the times a file of a folder is written whole (renamed into place, or closed after
// writing) from its making on.
class FileWrites {
 public:
  FileWrites(const std::filesystem::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
      throw std::runtime_error("cannot watch " + dir.string());
  }
  ~FileWrites() { close(fd_); }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;

  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    return count_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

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

// For each table: how many body rows are wholly in view under its head, the cells (head cells
// too) whose text does not fit (of the orders table, in the columns given as the argument), and
// the neighbouring cells of opposite alignment whose texts come closer than 6 px. Also: labels
// and the key hint cut or wrapped, the symbol's name when it is cut, the boxes of the controls
// row (BUY to SEND, and the place the status holds: an empty one has no height), the toolbar's
// height, and whether the locate quote's buttons are in view.
constexpr const char* kLayoutReport = R"(
  const box = (e) => e.getBoundingClientRect();
  // The rows drawn: the tables draw those in view (and some around them) between two spacers.
  const bodyRows = (table) => [...table.querySelector('tbody:not(.row-spacer)').rows];
  const fullyShown = (table) => {
    const scroller = table.closest('.table-scroll, .locate-scroll');
    // The head's cells stick to the top of the view once it scrolls.
    const view = box(scroller), head = box(table.tHead.rows[0].cells[0]);
    return bodyRows(table).filter((r) => {
      const b = box(r);
      return b.top >= Math.max(view.top, head.bottom) - 0.5 && b.bottom <= view.bottom + 0.5;
    }).length;
  };
  // The box of a cell's text, none for an empty cell or one holding a button.
  const textBox = (cell) => {
    if (!cell || cell.querySelector('button') || cell.textContent.trim() === '') return null;
    const range = document.createRange();
    range.selectNodeContents(cell);
    return range.getBoundingClientRect();
  };
  // Whether the text overflows the cell's box less its padding (or is cut with an ellipsis).
  const overflows = (cell) => {
    const text = textBox(cell);
    if (!text) return false;
    const b = box(cell), style = getComputedStyle(cell);
    return cell.scrollWidth > cell.clientWidth || text.left < b.left + parseFloat(style.paddingLeft) - 0.5 ||
      text.right > b.right - parseFloat(style.paddingRight) + 0.5;
  };
  const cut = (id, columns) => {
    const table = document.getElementById(id);
    const out = [];
    if (!table.checkVisibility()) return out;
    for (const row of [...table.tHead.rows, ...bodyRows(table)])
      for (const i of columns) {
        const cell = row.cells[i];
        if (overflows(cell)) out.push(id + ' ' + table.tHead.rows[0].cells[i].textContent + ' "' + cell.textContent + '"');
      }
    return out;
  };
  const align = (cell) => ({ start: 'left', end: 'right' })[getComputedStyle(cell).textAlign] ?? getComputedStyle(cell).textAlign;
  const gaps = (id) => {
    const table = document.getElementById(id);
    const out = [];
    if (!table.checkVisibility()) return out;
    for (const row of [...table.tHead.rows, ...bodyRows(table)])
      for (let i = 0; i + 1 < row.cells.length; ++i) {
        const a = row.cells[i], b = row.cells[i + 1];
        const ta = textBox(a), tb = textBox(b);
        if (!ta || !tb || align(a) === align(b)) continue;
        const gap = tb.left - ta.right;
        if (gap < 6) out.push(id + ' "' + a.textContent + '" | "' + b.textContent + '": ' + gap.toFixed(1) + ' px');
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
    gaps: [...gaps('positions-table'), ...gaps('orders-table'), ...gaps('locate-table')],
    name: (() => { const n = document.getElementById('ob-symbol-name'); return n.scrollWidth > n.clientWidth ? n.textContent : ''; })(),
    labels: [...document.querySelectorAll('.metric-label')].filter((l) => l.getClientRects().length !== 1 ||
      box(l).height > 14 || l.scrollWidth > l.parentElement.clientWidth).map((l) => l.textContent),
    hint: (() => { const h = document.getElementById('hotkeys'); return h.scrollWidth <= h.clientWidth ? '' : h.textContent; })(),
    toolbar: rect('toolbar').h,
    controls: [...document.querySelectorAll('#ob-row-controls > *, #ob-side-toggle > *')]
      .map((e) => { const r = rect(e.id); return [e.id, e.id === 'ob-status' ? { x: r.x, w: r.w } : r]; }),
    status: rect('ob-status').w,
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
    EXPECT_EQ(text("#ob-borrow"), "ETB") << "the fake's flag as the page reads it";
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
    page().execute("Theme.apply(arguments[0]);", json::array({name}));
    drawn();
  }
  Rgb theme_colour(const std::string& variable) {
    return parse_hex(page().execute("return getComputedStyle(document.documentElement).getPropertyValue(arguments[0]).trim();",
                                    json::array({variable})));
  }
  Rgb bg_primary() { return theme_colour("--bg-primary"); }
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
  // The longest failures the page writes on its status lines, each readable whole in the window:
  // in its place, or (cut there) in the box under it, which stays inside the window. The
  // toolbar keeps its height meanwhile.
  void expect_statuses_whole(const std::string& where) {
    const double toolbar = layout()["toolbar"].get<double>();
    for (const auto& [line, text] : kLongestFailures) {
      page().execute(std::string(line == "status-text" ? "Status.set" : "Status.setOrderBar") + "(arguments[0]);",
                     json::array({text}));
      json whole = page().execute(R"(
        const line = document.getElementById(arguments[0]), full = document.getElementById('status-full');
        const fits = line.scrollWidth <= line.clientWidth + 1 && line.scrollHeight <= line.clientHeight + 1;
        const b = full?.getBoundingClientRect();
        const boxed = !!full && full.checkVisibility() && full.textContent === line.textContent && line.title === line.textContent &&
          full.scrollHeight <= full.clientHeight + 1 && b.left >= 0 && b.top >= 0 && b.right <= innerWidth && b.bottom <= innerHeight;
        // Nothing of the toolbar lies over another part of it.
        const parts = [...document.getElementById('toolbar').children].filter((e) => e.checkVisibility())
          .map((e) => e.getBoundingClientRect());
        const apart = parts.every((p, i) => i === 0 || p.left >= parts[i - 1].right - 0.5);
        return (fits || boxed) && apart;)",
                                  json::array({line}));
      EXPECT_EQ(whole, true) << where << ": \"" << text << "\" on #" << line;
      EXPECT_EQ(layout()["toolbar"].get<double>(), toolbar) << where << ": the toolbar's height with \"" << text << '"';
    }
    drawn();
    Screen(innerSize().first, innerSize().second).save(shot("status-" + where));
    page().execute("Status.set(Session.brokerName()); Status.setOrderBar('');");
  }
  std::pair<int, int> innerSize() {
    json v = page().execute("return [innerWidth, innerHeight];");
    return {v[0].get<int>(), v[1].get<int>()};
  }
  // The controls row keeps every box (`controls`, as the layout report gives them) whatever
  // the status says.
  void expect_controls_still(const json& controls, const std::string& where) {
    for (const char* status : {"Sending...", "Error: HTTP error: 400 the order was refused by the server's risk checks",
                               "Rejected: Order size exceeds the account's limit", "", "Enter price"}) {
      page().execute("Status.setOrderBar(arguments[0]);", json::array({status}));
      EXPECT_EQ(layout()["controls"], controls) << where << " with the status \"" << status << '"';
    }
  }
  // How near the pixels inside a field (its border left out) come to the colour of a typed
  // value: the least, over the pixels, of the largest channel difference.
  int nearest_to_value(const Screen& screen, const std::string& css) {
    const Rgb value = theme_colour("--text-primary");
    json b = page().execute("const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom];",
                            json::array({css}));
    int nearest = 255;
    for (int y = static_cast<int>(b[1].get<double>()) + 3; y < static_cast<int>(b[3].get<double>()) - 3; ++y)
      for (int x = static_cast<int>(b[0].get<double>()) + 3; x < static_cast<int>(b[2].get<double>()) - 3; ++x) {
        const Rgb c = screen.at(x, y);
        nearest = std::min(nearest, std::max({std::abs(c.r - value.r), std::abs(c.g - value.g), std::abs(c.b - value.b)}));
      }
    return nearest;
  }

  // Key presses the page receives, counted from here on by key (see KeyCount).
  void count_keys() {
    page().execute(
        "if (!window.__keys) addEventListener('keydown', (e) => { const c = (window.__keys[e.key] ||= [0, 0, 0]);"
        " ++c[e.repeat ? 1 : 0]; if (e.repeat && e.target.dataset?.held) ++c[2]; }, true); window.__keys = {};");
  }
  KeyCount keys_counted(const std::string& key) {
    json c = page().execute("return window.__keys[arguments[0]] ?? [0, 0, 0];", json::array({key}));
    return {c[0].get<int>(), c[1].get<int>(), c[2].get<int>()};
  }
  // The key, held since count_keys(), reached the page as one press and several repeats: the
  // keyboard repeats some twenty times in the 1.5 s a test holds a key (X's usual 660 ms delay
  // and 25 a second); a hold the page saw no repeats of would prove nothing.
  void expect_held(const std::string& key, const std::string& where) {
    const KeyCount c = keys_counted(key);
    EXPECT_EQ(c.presses, 1) << where << ": first presses";
    EXPECT_GE(c.repeats, 5) << where << ": repeats";
  }

  // Holds the key for 1.5 s with the focus on the button (a script expression). The web view
  // may take the focus off a button while the page disables it (SEND and Disconnect, while
  // their command runs); the test gives it back, as only a repeat that reaches the button can
  // show whether it acts.
  void hold_on(const std::string& button, KeySym key) {
    page().execute("const b = " + button + "; b.dataset.held = '1'; b.focus();");
    count_keys();
    std::exception_ptr failed;
    std::thread holder([&] {
      try {
        hold_key(key, 1500ms);
      } catch (...) {
        failed = std::current_exception();
      }
    });
    for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
      page().execute("const b = " + button + "; if (document.activeElement !== b && !b.disabled) b.focus();");
      std::this_thread::sleep_for(20ms);
    }
    holder.join();
    page().execute("delete (" + button + ").dataset.held;");
    if (failed) std::rethrow_exception(failed);
  }
  void expect_held_on_button(const std::string& key, const std::string& where) {
    expect_held(key, where);
    EXPECT_GE(keys_counted(key).repeats_on_marked, 5) << where << ": repeats that reached the button";
  }

  std::filesystem::path shot(const std::string& name) {
    std::filesystem::path dir = LARKSPAN_E2E_OUTPUT_DIR;
    std::filesystem::create_directories(dir);
    return dir / (name + ".png");
  }
};

TEST_F(PageLayout, EveryTableIsLegibleAtTheMinimumAndDefaultSizesInEveryTheme) {
  std::map<std::string, double> toolbar_disconnected;
  for (const WindowSize size : {kMinimum, kDefault}) {
    resize(size);
    toolbar_disconnected[size.name()] = layout()["toolbar"].get<double>();
  }
  connect();
  page().wait_for("document.getElementById('last-update').textContent.startsWith('Updated: ')");
  // The widest cells are there to be measured: realised P&L both ways, the long statuses.
  wait_row("#orders-body", {"PLTR", "SELL", "MARKET", "10000.0", "--", "23.45", "-12300.00", "COMPLETED", "10:41:27 PM"});
  wait_row("#orders-body", {"NVR", "SELL", "LIMIT", "3.0", "12401.23", "12401.23", "+166.68", "COMPLETED"});
  wait_row("#orders-body", {"NVR", "BUY", "LIMIT", "10000.0", "12345.67", "--", "--", "CANCELLED", "10:30:33 PM"});
  wait_row("#positions-body", {"F", "-10000.0", "-123400.00", "12.34"});
  wait_row("#orders-body", {"SPXL.W", "SELL", "MARKET", "9999999.0", "12345.67", "--", "--", "WORKING", "11:59:58 PM"});
  wait_row("#orders-body", {"GOOG", "SELL", "MARKET", "9999999.0", "--", "12345.67", "--", "COMPLETED"});
  wait_row("#orders-body", {"BRK.B", "BUY", "LIMIT", "1000000.0", "12345.67", "--", "--", "REJECTED"});
  wait_row("#positions-body", {"SPXL.W", "-9999999.0", "-123400.00", "0.01"});
  // A name with room beside it, in both layouts of the symbol's row.
  page().clear(page().find("#ob-symbol"));
  page().type(page().find("#ob-symbol"), "googl");
  wait_text("#ob-symbol-name", "Alphabet Inc. Class A");
  page().wait_for("document.querySelector('#ob-quote .ask')?.textContent === '12345.69'");
  page().click(page().find("#ob-send"));  // no price: the page's own "Enter price"
  wait_text("#ob-status", "Enter price");
  blur();

  // A locate quote in the pane, shown through the pane's cases, under a declined one of 9,999,999.
  page().press("l");
  wait_shown("#locate-pane");
  page().wait_for("document.querySelectorAll('#loc-dest option').length === 2");
  page().type(page().find("#loc-symbol"), "spxl.w");
  page().clear(page().find("#loc-qty"));
  page().type(page().find("#loc-qty"), "9999999");
  page().click(page().find("#loc-submit"));
  wait_shown("#locate-quote");
  page().click(page().find("#lq-decline"));
  wait_row("#locate-body", {"SPXL.W"}, 3, "DECLINED");
  page().clear(page().find("#loc-symbol"));
  page().type(page().find("#loc-symbol"), "msft");
  page().clear(page().find("#loc-qty"));
  page().type(page().find("#loc-qty"), "100");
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
      json report = layout();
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
      EXPECT_EQ(report["gaps"], json::array()) << where << ": neighbouring cells too close";
      EXPECT_EQ(report["name"], "") << where << ": the symbol's name cut";
      if (pane) expect_statuses_whole(where);
      EXPECT_EQ(report["hint"], "") << where << ": key hint cut";
      EXPECT_EQ(report["toolbar"].get<double>(), toolbar_disconnected[size.name()]) << where << ": the toolbar's height as before the connect";
      EXPECT_LE(report["status"].get<double>(), 200) << where << ": the status's width";
      expect_controls_still(report["controls"], where);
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

  // The configuration form at both sizes: its broker selector, picked from the page's list, and
  // the IBKR fields, whose placeholders are drawn far from the colour of a value.
  page().press(kEscape);
  wait_shown("#config-modal");
  for (const WindowSize size : {kDefault, kMinimum}) {
    resize(size);
    for (const char* name : kThemes) {
      const std::string where = "the configuration form at " + size.name() + " in the " + name + " theme";
      theme(name);
      auto [x, y] = inside("#cfg-broker", 20);
      click_at(x, y);
      page().wait_for("document.getElementById('select-list').checkVisibility()");
      auto [ix, iy] = inside("#select-list .select-item:last-child", 20);
      click_at(ix, iy);
      wait_shown("#cfg-ibkr-fields");
      EXPECT_EQ(page().execute("return document.getElementById('cfg-broker').value;"), "ibkr");
      drawn();
      {
        Screen screen(size.width, size.height);
        screen.save(shot("config-" + size.name() + "-" + name));
        expect_selectors_themed(screen, where);
        for (const char* field : {"#cfg-gateway", "#cfg-client-id"})
          EXPECT_GE(nearest_to_value(screen, field), 60) << field << " with its placeholder, in " << where;
        auto [cx, cy] = inside("#cfg-allow-live", 8);
        EXPECT_EQ(screen.at(cx, cy), bg_primary()) << "the unchecked checkbox in " << where;
      }
      // Checked, the checkbox shows the theme's accent.
      page().execute("document.getElementById('cfg-allow-live').checked = true;");
      drawn();
      {
        Screen screen(size.width, size.height);
        auto [cx, cy] = inside("#cfg-allow-live", 8);
        EXPECT_EQ(screen.at(cx, cy), theme_colour("--accent")) << "the checked checkbox in " << where;
      }
      page().execute("document.getElementById('cfg-allow-live').checked = false;");
      // The same fields holding values: the measure sees a value as one.
      page().execute("for (const id of ['cfg-gateway', 'cfg-client-id']) document.getElementById(id).value = '2001';");
      drawn();
      {
        Screen screen(size.width, size.height);
        for (const char* field : {"#cfg-gateway", "#cfg-client-id"})
          EXPECT_LE(nearest_to_value(screen, field), 40) << field << " with a value, in " << where;
      }
      page().execute(
          "for (const id of ['cfg-gateway', 'cfg-client-id']) document.getElementById(id).value = '';"
          "const b = document.getElementById('cfg-broker'); b.value = 'dxtrade'; b.dispatchEvent(new Event('change'));");
    }
  }
  page().press(kEscape);
  page().wait_for("!document.getElementById('config-modal').checkVisibility()");
  theme("default");
}

// A large account in the real window: the tables scroll by the wheel and by the keys, the rows
// in view are drawn at every step, their cells stay whole at both sizes, and scrolling a table
// from top to end shows all of it. Screenshots of the top, a wheel's way down and the end.
TEST_F(PageLayout, ALargeAccountScrollsByWheelAndKeysWithItsRowsInViewAndLegible) {
  constexpr int kOrders = 2000, kPositions = 500;
  prepare_large(dxtrade(), kOrders, kPositions);
  page().press("c");
  wait_text("#status-text", "dxTrade", kSessionLimit);
  wait_text("#ord-count", std::to_string(kOrders), kSessionLimit);
  wait_text("#pos-count", std::to_string(kPositions), kSessionLimit);
  const auto in_view = [&](const char* body) { return page().execute(kRowsInView, json::array({body})); };
  const auto settled = [&](const char* body) {
    json last, now = in_view(body);
    do {
      drawn();
      last = now;
      now = in_view(body);
    } while (now["top"] != last["top"]);
    return now;
  };
  // A key reaches the page through X, GTK and the web process: on a loaded machine that can take
  // longer than a frame, so wait (bounded) for the table to leave where it was before settling.
  const auto settled_from = [&](const char* body, const json& from) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (in_view(body)["top"] == from["top"] && std::chrono::steady_clock::now() < deadline) drawn();
    return settled(body);
  };
  // At the top, each table shows at least three whole rows; scrolled, as many as the place
  // between its head and the next one holds.
  const auto expect_legible = [&](const std::string& where, bool top) {
    json report = layout();
    if (top) {
      EXPECT_GE(report["orders"].get<int>(), 3) << where << ": order rows in view";
      EXPECT_GE(report["positions"].get<int>(), 3) << where << ": position rows in view";
    }
    EXPECT_EQ(report["cut"], json::array()) << where << ": cells cut";
    EXPECT_EQ(report["gaps"], json::array()) << where << ": neighbouring cells too close";
    for (const char* body : {"orders-body", "positions-body"}) {
      const json shown = in_view(body);
      EXPECT_TRUE(shown["covered"].get<bool>())
          << where << ": the rows in view of " << body << " " << shown.dump();
      EXPECT_TRUE(shown["heights"].get<bool>()) << where << ": " << body << " rows one line high";
    }
  };
  EXPECT_EQ(in_view("orders-body")["listed"], kOrders) << "the orders table's height stands for every order";
  EXPECT_EQ(in_view("positions-body")["listed"], kPositions);

  // Scrolled from top to end, the positions table shows every position in the broker's order.
  const json positions = rows("#positions-body");
  ASSERT_EQ(positions.size(), static_cast<std::size_t>(kPositions));
  for (int i = 0; i < kPositions; ++i) {
    ASSERT_TRUE(positions[i].is_array())
        << "position row " << i << " not drawn where it is scrolled into view";
    EXPECT_EQ(positions[i][0], "L" + std::to_string(i)) << "position row " << i;
  }

  for (const bool pane : {false, true}) {
    if (pane) {
      blur();
      page().press("l");
      wait_shown("#locate-pane");
      blur();
    }
    for (const WindowSize size : {kDefault, kMinimum}) {
      resize(size);
      const std::string name = "large-" + size.name() + (pane ? "-locate" : "");
      page().execute("for (const s of document.querySelectorAll('.table-scroll')) s.scrollTop = 0;");
      settled("orders-body");
      expect_legible(name + " at the top", true);
      Screen(size.width, size.height).save(shot(name + "-top"));

      // The wheel over the orders, a turn at a time: the rows in view are drawn at each step.
      auto [x, y] = inside("#orders-section .table-scroll", 60);
      for (int turn = 0; turn < 8; ++turn) {
        wheel_at(x, y, 1, true, 30ms);
        drawn();
        const json shown = in_view("orders-body");
        EXPECT_TRUE(shown["covered"].get<bool>()) << name << ", wheel turn " << turn << ": " << shown.dump();
      }
      const json wheeled = settled("orders-body");
      EXPECT_GT(wheeled["top"].get<double>(), 100) << name << ": the wheel scrolled the orders";
      expect_legible(name + " after the wheel", false);
      Screen(size.width, size.height).save(shot(name + "-wheel"));

      // A click in the table, then the keys: Page Down goes on, End goes to the oldest order.
      click_at(x, y);
      hold_key(XK_Next, 100ms);
      const json paged = settled_from("orders-body", wheeled);
      EXPECT_GT(paged["top"].get<double>(), wheeled["top"].get<double>()) << name << ": Page Down";
      EXPECT_TRUE(paged["covered"].get<bool>()) << name << ": after Page Down " << paged.dump();
      hold_key(XK_End, 100ms);
      const json end = settled_from("orders-body", paged);
      EXPECT_EQ(end["top"], end["end"]) << name << ": End";
      expect_legible(name + " at the end", false);
      const json last = page().execute(
          "const rows = document.getElementById('orders-body').rows; const r = rows[rows.length - 1];"
          "return [...r.cells].map((c) => c.textContent);");
      EXPECT_EQ(last[0], "L0") << name << ": the oldest order last";
      EXPECT_EQ(last[8], "2:30:00 PM") << name;
      Screen(size.width, size.height).save(shot(name + "-end"));
      hold_key(XK_Home, 100ms);
      EXPECT_EQ(settled("orders-body")["top"], 0) << name << ": Home";
    }
  }
}

TEST_F(PageLayout, AHeldHotkeySendsOneOrder) {
  connect();
  count_keys();
  // F2 is a market buy of 10. Held for 1.5 s, past the keyboard's repeat delay: the page sees
  // the repeats (or this proves nothing) and one order reaches the server.
  hold_key(XK_F2, 1500ms);
  wait_text("#ob-status", "Bought 10 AAPL");
  std::this_thread::sleep_for(500ms);  // any order a repeat sent would have arrived by now
  expect_held("F2", "F2 held");
  EXPECT_EQ(dxtrade().requests_to("/api/orders/single").size(), 1u);

  // Held t: one theme step, one rewrite of the configuration file (five repeats would bring
  // the theme back round, so the file's writes are what counts).
  count_keys();
  FileWrites writes(run_->config_dir(), "config.toml");
  hold_key(XK_t, 1500ms);
  page().wait_for("document.documentElement.dataset.theme === 'terminal'");
  std::this_thread::sleep_for(500ms);
  expect_held("t", "t held");
  EXPECT_EQ(page().execute("return document.documentElement.dataset.theme ?? 'default';"), "terminal");
  EXPECT_EQ(writes.count(), 1) << "writes of the configuration file";
}

// Enter on a focused button clicks it, and the web view does so again on every auto-repeat
// unless the page stops it; Space clicks at its release.
TEST_F(PageLayout, AHeldEnterOrSpaceOnAFocusedButtonActsOnce) {
  connect();
  page().execute("const t = document.getElementById('ob-type'); t.value = 'MARKET'; t.dispatchEvent(new Event('change'));"
                 "document.getElementById('ob-qty').value = '10';");
  // Cancels answered without cancelling, so the button stays under the key for the whole hold
  // (a close goes out as a limit order at the quote, which stays working).
  dxtrade().rule({{"method", "DELETE"}, {"path", "/api/orders/cancel"}, {"status", 200},
                  {"content_type", "application/json"}, {"body", R"({"orderChainId":4001,"status":"CANCELED"})"}});
  struct Case {
    const char* name;
    const char* button;  // an expression giving the button
    KeySym key;
    const char* key_name;
    const char* path;  // where its press goes at the server
    // A row's button: its table, the texts its row begins with, and the button's class.
    const char* body = nullptr;
    json row = nullptr;
    const char* button_class = nullptr;
  };
  const Case cases[] = {
      {"SEND", "document.getElementById('ob-send')", XK_Return, "Enter", "/api/orders/single"},
      {"SEND", "document.getElementById('ob-send')", XK_space, " ", "/api/orders/single"},
      {"AAPL's Close",
       "[...document.querySelectorAll('#positions-body tr')].find((r) => r.cells[0].textContent === "
       "'AAPL').querySelector('.btn-close')",
       XK_Return,
       "Enter",
       "/api/orders/single",
       "#positions-body",
       {"AAPL"},
       ".btn-close"},
      {"the MSFT order's Cancel",
       "[...document.querySelectorAll('#orders-body tr')].find((r) => r.cells[0].textContent === 'MSFT' && "
       "r.cells[4].textContent === '409.55').querySelector('.btn-cancel')",
       XK_Return,
       "Enter",
       "/api/orders/cancel",
       "#orders-body",
       {"MSFT", "BUY", "LIMIT", "5.0", "409.55"},
       ".btn-cancel"},
  };
  for (const Case& c : cases) {
    const std::string where = std::string(c.key_name) + " held on " + c.name;
    const std::size_t before = dxtrade().requests_to(c.path).size();
    // The trader scrolls the row into view first.
    if (c.body) row_button(c.body, c.row, c.button_class);
    hold_on(c.button, c.key);
    std::this_thread::sleep_for(700ms);
    expect_held_on_button(c.key_name, where);
    EXPECT_EQ(dxtrade().requests_to(c.path).size(), before + 1) << where;
  }

  // Disconnect: a repeat on the button it turns into would connect again.
  const std::size_t logins = dxtrade().requests_to("/api/auth/login").size();
  hold_on("document.getElementById('connect-btn')", XK_Return);
  wait_text("#connect-btn", "Connect");
  std::this_thread::sleep_for(700ms);
  expect_held_on_button("Enter", "Enter held on Disconnect");
  EXPECT_EQ(text("#status-text"), "Disconnected");
  EXPECT_EQ(dxtrade().requests_to("/api/auth/login").size(), logins) << "no connect after the disconnect";
}

}  // namespace
}  // namespace larkspan_e2e
