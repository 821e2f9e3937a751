// larkspan page script. It reaches the back end only through window.larkspan.invoke (a named
// command, answered by a promise) and window.larkspan.listen (named events). Every text that
// comes from the broker, the configuration or an error is put into the page as text, never as
// markup: broker errors carry server reply bodies, and this page places orders.
"use strict";

// ---------------------------------------------------------------------------------------------
// Bridge and small helpers

function invoke(cmd, args) {
  try {
    return Promise.resolve(window.larkspan.invoke(cmd, args || {}));
  } catch (err) {
    return Promise.reject(err);
  }
}

function listen(event, handler) {
  return window.larkspan.listen(event, handler);
}

function $(id) {
  return document.getElementById(id);
}

// Takes the focus out of a part of the page that is being hidden: a hidden field that kept it
// would swallow every key as typing.
function blurInside(node) {
  if (node.contains(document.activeElement)) document.activeElement.blur();
}

function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

// A finite number, or null for anything else (absent, text, NaN).
function num(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function asArray(value) {
  return Array.isArray(value) ? value : [];
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The value as text, or the fallback when it is absent or empty.
function textOr(value, fallback) {
  if (value === null || value === undefined || value === "") return fallback;
  return String(value);
}

function money(value) {
  const n = num(value);
  return n === null ? "--" : n.toFixed(2);
}

function qty1(value) {
  const n = num(value);
  return (n === null ? 0 : n).toFixed(1);
}

// Locale formatting with the web view's default locale, each formatter made once: building one
// costs far more than using it, and a large account formats thousands of cells. They write
// exactly what toLocaleTimeString(), toLocaleString() and localeCompare() write.
const TIME_OF_DAY_FORMAT = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "numeric", second: "numeric" });
const GROUPED_FORMAT = new Intl.NumberFormat();
const COLLATOR = new Intl.Collator();

function timeOfDay(value) {
  if (value === null || value === undefined || value === "") return "--";
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? "--" : TIME_OF_DAY_FORMAT.format(d);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Text and class written only when they differ: an unchanged write still costs the engine a
// new style and layout pass.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setClass(node, className) {
  if (node.className !== className) node.className = className;
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

// The status lines show what fits in their place; each holds its whole text as its title. A text
// cut in its place is shown whole in #status-full under the line, at once and again on a click on
// the line, until the next key or click anywhere.
let statusFullOf = null;

function writeStatusLine(line, text) {
  line.textContent = text;
  line.title = text;
  const cut = line.scrollWidth > line.clientWidth + 1 || line.scrollHeight > line.clientHeight + 1;
  line.classList.toggle("cut", cut);
  if (cut) showStatusFull(line);
  else if (statusFullOf === line) hideStatusFull();
}

function showStatusFull(line) {
  const box = $("status-full");
  box.textContent = line.textContent;
  box.hidden = false;
  const at = line.getBoundingClientRect();
  box.style.maxWidth = Math.min(640, innerWidth - 16) + "px";
  box.style.maxHeight = Math.max(0, innerHeight - at.bottom - 12) + "px";
  box.style.top = at.bottom + 4 + "px";
  box.style.left = Math.max(8, Math.min(at.left, innerWidth - box.offsetWidth - 8)) + "px";
  statusFullOf = line;
}

function hideStatusFull() {
  if (statusFullOf === null) return;
  $("status-full").hidden = true;
  statusFullOf = null;
}

function wireStatusLines() {
  for (const id of ["status-text", "ob-status"]) {
    const line = $(id);
    line.addEventListener("click", () => {
      if (line.classList.contains("cut")) showStatusFull(line);
    });
  }
  document.addEventListener("keydown", hideStatusFull, true);
  document.addEventListener("mousedown", hideStatusFull, true);
  window.addEventListener("resize", hideStatusFull);
}

function setStatusText(text) {
  writeStatusLine($("status-text"), text);
}

function setObStatus(text) {
  writeStatusLine($("ob-status"), text);
}

const MIDDLE_DOT = " \u00b7 ";

// ---------------------------------------------------------------------------------------------
// Themes

const THEMES = ["default", "terminal", "cyberpunk", "blood", "metal"];
const THEME_LABELS = ["Default", "Terminal Green", "Neon Cyberpunk", "Blood Red", "Metal"];
let currentThemeIndex = 0;

function applyTheme(themeName) {
  const root = document.documentElement;
  if (themeName === undefined || themeName === null || themeName === "" || themeName === "default") {
    root.removeAttribute("data-theme");
  } else {
    root.setAttribute("data-theme", String(themeName));
  }
  const index = THEMES.indexOf(themeName === undefined || themeName === null ? "default" : themeName);
  currentThemeIndex = index < 0 ? 0 : index;
}

// ---------------------------------------------------------------------------------------------
// Page state

let connected = false;
let currentBrokerLabel = brokerLabel("dxtrade");
let hotkeyMap = new Map();
let updatePending = false;
let sessionOrders = new Map();
// The account whose states filled sessionOrders (null: none yet), and the current account of the
// last state drawn.
let historyAccount = null;
let currentAccountId = null;
const currentPrices = new Map();
let currentMetrics = null;
let cachedPositions = new Map();
// The positions list cachedPositions was made from, and the index of each symbol's position in it.
let cachedPositionsFrom = null;
let cachedPositionAt = new Map();
// The prices object last copied into currentPrices.
let currentPricesFrom = null;
let accountIdList = "";

const UPDATE_STAMP_DELAY_MS = 1000;

// The start of the back end's status for a connection that ended without the trader asking.
const LOST_STATUS_PREFIX = "Connection lost: ";

const FINAL_STATUSES = new Set(["FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"]);

function brokerLabel(type) {
  if (type === "dxtrade") return "dxTrade";
  if (type === "ibkr") return "IBKR";
  return String(type);
}

function isFinal(order) {
  return FINAL_STATUSES.has(order.status);
}

const ORDER_KEY_FIELDS = ["orderChainId", "orderId"];

// The key an order is kept under in the session history: its chain id, else its order id.
function orderKey(order) {
  if (!isObject(order)) return null;
  for (const field of ORDER_KEY_FIELDS) {
    const v = order[field];
    if (v !== null && v !== undefined && v !== "") return String(v);
  }
  return null;
}

function orderTime(order) {
  return textOr(order.transactionTime, textOr(order.issueTime, ""));
}

// ---------------------------------------------------------------------------------------------
// Account view

// A figure the broker did not give (or gave as unknown) is "--", never a 0 that looks real.
function setMetricPl(id, value) {
  const node = $(id);
  if (num(value) === null) {
    setText(node, "--");
    setClass(node, "metric-value");
    return;
  }
  setText(node, value.toFixed(2));
  setClass(node, "metric-value " + (value >= 0 ? "positive" : "negative"));
}

function updateMetrics(metrics) {
  if (!isObject(metrics)) {
    for (const id of ["m-equity", "m-bp", "m-openpl", "m-dayrpl", "m-margin"]) setText($(id), "--");
    setClass($("m-dayrpl"), "metric-value");
    setClass($("m-openpl"), "metric-value");
    return;
  }
  setText($("m-equity"), money(metrics.equity));
  setText($("m-bp"), money(metrics.stockBuyingPower));
  setText($("m-margin"), money(metrics.initialMargin));
  setMetricPl("m-dayrpl", metrics.dayClosedPl);
  setMetricPl("m-openpl", metrics.openPl);
}

// A table whose rows are kept by key and drawn only for the part of its list in view. The list
// (`keys`, top to bottom) may hold thousands of rows: the body holds rows for the rows in view
// and a margin of rows around them, and two spacer bodies, above and below it, stand for the
// rows not drawn, at the fixed height every row has (the table's --row-height), so that the
// scroll height and the scroll bar are those of the whole list. The drawn range moves in steps
// of whole row blocks as the table scrolls, and starts on an even row, so that every second row
// keeps its stripe.
//
// A row is drawn from its view (`viewOf(key)`, asked for any key of the list at any time): the
// row's class, each cell's text, class and optional title, and the argument of its action
// button (null: no button). An update names the keys whose view changed, or null for all of
// them: only those rows, if drawn, are written again, and only the cells that differ; a row
// that comes into view is made from its view then. What the rows in view show is what drawing
// the whole list afresh shows.
const WINDOW_MARGIN_ROWS = 10; // drawn above and below those in view, at least (or a view's height)
const WINDOW_STEP_ROWS = 16; // the drawn range starts and ends on a multiple of it: even

const NO_CHANGES = new Set();

class KeyedTable {
  // countId: the count shown in the header (null: none). button: {className, text,
  // onClick(argument)}, or null for a table without an action column.
  constructor(bodyId, emptyId, countId, button, viewOf) {
    this.body = $(bodyId);
    this.empty = $(emptyId);
    this.count = countId === null ? null : $(countId);
    this.button = button;
    this.viewOf = viewOf;
    this.table = this.body.closest("table");
    this.scroller = this.table.parentElement.closest(".table-scroll, .locate-scroll");
    this.above = this.spacer(this.body);
    this.below = this.spacer(this.body.nextSibling);
    this.keys = [];
    this.rows = new Map(); // drawn rows: key -> {tr, action (its last cell, or null), view, button}
    this.start = 0; // the drawn range of keys
    this.end = 0;
    // Where the body's rows lie in the scroller, measured when first needed and again whenever
    // the scroller, the table's head or anything above the table changes size.
    this.geometry = null;
    this.scrollTop = 0; // kept from the scroll events: reading it would force a layout
    // The list the rows were last drawn from. The bridge hands over the same list again when its
    // text did not change, and the table is then left alone.
    this.source = undefined;
    // A click in the table gives the scroller the focus, and with it the keys that scroll (the
    // engine would otherwise scroll from the clicked row, which scrolling may take away).
    this.scroller.tabIndex = -1;
    this.scroller.addEventListener("scroll", () => {
      this.scrollTop = this.scroller.scrollTop;
      this.drawWindow(false, NO_CHANGES);
    }, { passive: true });
    const resized = new ResizeObserver(() => {
      this.geometry = null;
      this.drawWindow(false, NO_CHANGES);
    });
    resized.observe(this.scroller);
    resized.observe(this.table.tHead);
    for (let node = this.table; node !== this.scroller; node = node.parentElement) {
      for (let before = node.previousElementSibling; before !== null; before = before.previousElementSibling) resized.observe(before);
    }
  }

  spacer(next) {
    const body = el("tbody", "row-spacer");
    body.hidden = true;
    const row = el("tr");
    const cell = el("td");
    cell.colSpan = this.table.tHead.rows[0].cells.length;
    row.appendChild(cell);
    body.appendChild(row);
    this.table.insertBefore(body, next);
    return body;
  }

  clear() {
    this.update([], true, null);
    this.source = undefined;
  }

  // keys: the whole list, top to bottom; the table reads it until the next update, so a caller
  // that changes the array calls update before its task ends. reordered: keys were added,
  // removed or moved since the last update. changed: the keys whose view changed (null: any).
  update(keys, reordered, changed) {
    if (this.count !== null) setText(this.count, String(keys.length));
    setHidden(this.empty, keys.length !== 0);
    const moved = reordered || keys !== this.keys;
    this.keys = keys;
    this.drawWindow(moved, changed);
  }

  measure() {
    if (this.geometry === null) {
      // The table's own top: its head sticks to the top of the scroller once scrolled past.
      const scroller = this.scroller.getBoundingClientRect();
      const table = this.table.getBoundingClientRect();
      this.scrollTop = this.scroller.scrollTop;
      this.geometry = {
        rowHeight: parseFloat(getComputedStyle(this.table).getPropertyValue("--row-height")) || 26,
        top: table.top + this.table.tHead.getBoundingClientRect().height - scroller.top - this.scroller.clientTop + this.scrollTop,
        view: this.scroller.clientHeight,
      };
    }
    return this.geometry;
  }

  // The range of keys to draw: those in view, with the margin, widened to whole steps. A scroll
  // position past the end of a list that has just grown shorter is taken where the list's end
  // puts it.
  range() {
    const count = this.keys.length;
    const { rowHeight, top, view } = this.measure();
    const scrolled = Math.min(this.scrollTop, Math.max(0, top + count * rowHeight - view));
    const first = Math.floor((scrolled - top) / rowHeight);
    const last = Math.ceil((scrolled + view - top) / rowHeight);
    const margin = Math.max(WINDOW_MARGIN_ROWS, Math.ceil(view / rowHeight));
    const end = Math.min(count, Math.max(0, Math.ceil((last + margin) / WINDOW_STEP_ROWS) * WINDOW_STEP_ROWS));
    const start = Math.min(end, Math.max(0, Math.floor((first - margin) / WINDOW_STEP_ROWS) * WINDOW_STEP_ROWS));
    return [start - (start % 2), end];
  }

  drawWindow(moved, changed) {
    const [start, end] = this.range();
    if (!moved && start === this.start && end === this.end) {
      if (changed === null) {
        for (const [key, row] of this.rows) this.updateRow(row, this.viewOf(key));
      } else {
        for (const key of changed) {
          const row = this.rows.get(key);
          if (row !== undefined) this.updateRow(row, this.viewOf(key));
        }
      }
      return;
    }
    const keys = this.keys;
    const wanted = new Set();
    for (let i = start; i < end; ++i) wanted.add(keys[i]);
    for (const [key, row] of this.rows) {
      if (wanted.has(key)) continue;
      row.tr.remove();
      this.rows.delete(key);
    }
    const ordered = [];
    for (let i = start; i < end; ++i) {
      const key = keys[i];
      let row = this.rows.get(key);
      if (row === undefined) {
        row = this.makeRow(this.viewOf(key));
        this.rows.set(key, row);
      } else if (changed === null || changed.has(key)) {
        this.updateRow(row, this.viewOf(key));
      }
      ordered.push(row.tr);
    }
    // Rows already in place are passed over and any other is inserted before the first row
    // not yet placed: a new row, or one moved up (a newer order), costs one move. Whatever is
    // left after the last placed row is stale.
    let next = this.body.firstChild;
    for (const tr of ordered) {
      if (tr === next) next = next.nextSibling;
      else this.body.insertBefore(tr, next);
    }
    while (next !== null) {
      const stale = next;
      next = next.nextSibling;
      stale.remove();
    }
    const { rowHeight } = this.measure();
    this.setSpacer(this.above, start * rowHeight);
    this.setSpacer(this.below, (keys.length - end) * rowHeight);
    this.start = start;
    this.end = end;
  }

  setSpacer(body, height) {
    setHidden(body, height === 0);
    const text = height + "px";
    const cell = body.rows[0].cells[0];
    if (cell.style.height !== text) cell.style.height = text;
  }

  makeRow(view) {
    const tr = el("tr", view.className);
    for (const [text, className, title] of view.cells) {
      const td = el("td", className, text);
      if (title) td.title = title;
      tr.appendChild(td);
    }
    const row = { tr, action: null, view, button: null };
    if (this.button !== null) {
      row.action = el("td", "action");
      tr.appendChild(row.action);
      this.setAction(row, view.action);
    }
    return row;
  }

  updateRow(row, view) {
    const old = row.view;
    if (old.className !== view.className) setClassOrNone(row.tr, view.className);
    const cells = row.tr.cells;
    for (let i = 0; i < view.cells.length; ++i) {
      const [text, className, title = ""] = view.cells[i];
      if (text !== old.cells[i][0]) cells[i].textContent = text;
      if (className !== old.cells[i][1]) setClassOrNone(cells[i], className);
      if (title !== (old.cells[i][2] ?? "")) {
        if (title) cells[i].title = title;
        else cells[i].removeAttribute("title");
      }
    }
    row.view = view;
    if (this.button !== null && old.action !== view.action) this.setAction(row, view.action);
  }

  setAction(row, argument) {
    if (argument === null) {
      if (row.button !== null) row.button.remove();
      row.button = null;
      return;
    }
    if (row.button !== null) return;
    const button = el("button", this.button.className, this.button.text);
    button.type = "button";
    // The row's argument at the moment of the click: a kept row may have changed since.
    button.addEventListener("click", () => this.button.onClick(row.view.action));
    row.action.appendChild(button);
    row.button = button;
  }
}

// A row or cell with no class carries no class attribute, as one built afresh.
function setClassOrNone(node, className) {
  if (className === "") node.removeAttribute("class");
  else node.className = className;
}

// The indices at which a list differs from the one before it by identity, or null when there
// was none or the two differ in length. The bridge hands over an element whose text did not
// change as the same object as before: a list with one element changed costs a pass of
// identity checks. Anything else only makes more indices differ.
function changedIndices(list, before) {
  if (!Array.isArray(before) || before.length !== list.length) return null;
  const out = [];
  for (let i = 0; i < list.length; ++i) if (list[i] !== before[i]) out.push(i);
  return out;
}

// The symbol a position's row shows.
function positionSymbol(p) {
  const key = isObject(p.positionKey) ? p.positionKey : {};
  return textOr(p.symbol, textOr(key.positionCode, "?"));
}

function samePositionRow(a, b) {
  return a.quantity === b.quantity && a.cost === b.cost && a.costBasis === b.costBasis;
}

function positionView(p, symbol) {
  const quantity = num(p.quantity) === null ? 0 : p.quantity;
  return {
    className: "",
    cells: [
      [symbol, ""],
      [quantity.toFixed(1), "num " + (quantity >= 0 ? "positive" : "negative")],
      [money(p.cost), "num"],
      [money(p.costBasis), "num"],
    ],
    action: quantity !== 0 ? symbol : null,
  };
}

// The positions list the table was drawn from: its row key at each index (null for an element
// that is no position), and each key's position and shown symbol.
function noPositionsShown() {
  return { list: null, keyAt: [], keys: [], byKey: new Map() };
}
let positionsShown = noPositionsShown();

const positionsTable = new KeyedTable(
  "positions-body",
  "positions-empty",
  "pos-count",
  { className: "btn-close", text: "Close", onClick: (symbol) => handleClosePosition(symbol) },
  (key) => {
    const shown = positionsShown.byKey.get(key);
    return positionView(shown.position, shown.symbol);
  },
);

function clearPositions() {
  positionsTable.clear();
  positionsShown = noPositionsShown();
}

// Rows keyed by the symbol shown and how often it was shown before, so a repeated symbol has
// a row of its own. A list of the same length whose changed elements show the same symbols
// keeps every key: only those elements are looked at.
function updatePositions(positions) {
  if (positions !== undefined && positions === positionsTable.source) return;
  const list = asArray(positions);
  const before = positionsShown;
  const diff = changedIndices(list, before.list);
  const sameKeys =
    diff !== null &&
    diff.every((i) => {
      const [p, old] = [list[i], before.list[i]];
      return isObject(p) ? isObject(old) && positionSymbol(p) === positionSymbol(old) : before.keyAt[i] === null;
    });
  const changed = new Set();
  if (sameKeys) {
    for (const i of diff) {
      const key = before.keyAt[i];
      if (key === null) continue;
      const shown = before.byKey.get(key);
      if (!samePositionRow(shown.position, list[i])) changed.add(key);
      before.byKey.set(key, { position: list[i], symbol: shown.symbol });
    }
    before.list = list;
    positionsTable.update(before.keys, false, changed);
  } else {
    const shown = { list, keyAt: [], keys: [], byKey: new Map() };
    const seen = new Map();
    for (const p of list) {
      if (!isObject(p)) {
        shown.keyAt.push(null);
        continue;
      }
      const symbol = positionSymbol(p);
      const repeat = seen.get(symbol) ?? 0;
      seen.set(symbol, repeat + 1);
      const key = repeat + "\u0000" + symbol;
      shown.keyAt.push(key);
      shown.keys.push(key);
      shown.byKey.set(key, { position: p, symbol });
      const old = before.byKey.get(key);
      if (old === undefined || (old.position !== p && !samePositionRow(old.position, p))) changed.add(key);
    }
    const reordered = shown.keys.length !== before.keys.length || shown.keys.some((key, i) => key !== before.keys[i]);
    positionsShown = shown;
    positionsTable.update(shown.keys, reordered, changed);
  }
  positionsTable.source = positions;
}

// The fields of an order that its row and the realised P&L read.
const DRAWN_ORDER_FIELDS = [
  "orderChainId", "instrument", "side", "type", "status", "quantity", "limitPrice", "averagePrice",
  "filledQuantity", "transactionTime", "issueTime", "rejectReason",
];

function sameDrawnFields(a, b) {
  for (const field of DRAWN_ORDER_FIELDS) if (a[field] !== b[field]) return false;
  return firstLegEffect(a) === firstLegEffect(b);
}

// Why the broker refused the order ("" when it did not say).
function rejectReason(order) {
  return textOr(order.rejectReason, "");
}

// Merges a state's orders into the session history. Answers the keys whose drawn fields
// changed, each with the order it held before this state (undefined for a new key), in order
// of first appearance, and the last reject reason that an order carries now and did not before
// ("" when none). An order handed over again as the same object costs an identity check.
// `whole`: the list is the back end's whole history, which the page mirrors; a kept key it no
// longer holds means the back end started its history afresh, and so does the page.
// The history list last merged whole, and the history it went into: an element handed over
// again in its place is in that history already.
let historyFrom = { list: null, into: null };

function mergeOrders(orders, whole) {
  const list = asArray(orders);
  const before = whole && historyFrom.into === sessionOrders ? historyFrom.list : null;
  let merged = mergeInto(list, before);
  if (whole && sessionOrders.size > merged.keyed) {
    sessionOrders = new Map();
    merged = mergeInto(list, null);
  }
  historyFrom = whole ? { list, into: sessionOrders } : { list: null, into: null };
  return merged;
}

function mergeInto(list, merged) {
  const changes = new Map();
  let rejected = "";
  let keyed = 0;
  for (let i = 0; i < list.length; ++i) {
    const order = list[i];
    if (merged !== null && merged[i] === order && order !== undefined) {
      ++keyed;
      continue;
    }
    const key = orderKey(order);
    if (key === null) continue;
    ++keyed;
    const before = sessionOrders.get(key);
    if (before === order) continue;
    sessionOrders.set(key, order);
    const reason = rejectReason(order);
    if (reason !== "" && (before === undefined || rejectReason(before) !== reason)) rejected = reason;
    if (before !== undefined && sameDrawnFields(before, order)) continue;
    if (!changes.has(key)) changes.set(key, before);
  }
  return { changes, rejected, keyed };
}

// Session orders by time text with the locale's collation. Newest first puts orders without a
// time last; oldest first (for the P&L) compares them as the empty text. Equal times keep the
// order of first appearance, as a stable sort of the history does.
function newestFirst(a, b) {
  if (a === "" || b === "") return (a === "" ? 1 : 0) - (b === "" ? 1 : 0);
  return COLLATOR.compare(b, a);
}

function oldestFirst(a, b) {
  return COLLATOR.compare(a, b);
}

// The realised P&L matches the fills of one instrument: an order takes part under its
// instrument's text, an order without one never does.
function pnlGroup(order) {
  const instrument = order.instrument;
  return instrument === null || instrument === undefined || instrument === "" ? null : String(instrument);
}

function firstLegEffect(order) {
  const legs = asArray(order.legs);
  return isObject(legs[0]) ? legs[0].positionEffect : undefined;
}

function absFilled(order) {
  const n = num(order.filledQuantity);
  return n === null ? 0 : Math.abs(n);
}

// A final fill with a price and a quantity, opening or closing as the first leg says.
function fillEffect(order) {
  if (pnlGroup(order) === null) return null;
  if (num(order.averagePrice) === null || absFilled(order) === 0 || !isFinal(order)) return null;
  const effect = firstLegEffect(order);
  return effect === "OPENING" || effect === "CLOSING" ? effect : null;
}

// Realised profit and loss of each closing order, first in first out against the opening fills
// of the same instrument that came before it in time. Takes the keys oldest first (of one
// instrument or of several) and returns order key -> value.
function computeRealisedPnl(oldestFirstKeys, history = sessionOrders) {
  const openLots = new Map();
  const pnlByChain = new Map();
  for (const key of oldestFirstKeys) {
    const order = history.get(key);
    const effect = fillEffect(order);
    if (effect === null) continue;
    const instrument = String(order.instrument);
    const price = order.averagePrice;
    if (effect === "OPENING") {
      if (!openLots.has(instrument)) openLots.set(instrument, []);
      openLots.get(instrument).push({ price, remaining: absFilled(order) });
      continue;
    }
    const lots = openLots.get(instrument);
    if (!lots || lots.length === 0) continue;
    let left = absFilled(order);
    let total = 0;
    while (left > 0 && lots.length > 0) {
      const lot = lots[0];
      const matched = Math.min(left, lot.remaining);
      total += order.side === "BUY" ? (lot.price - price) * matched : (price - lot.price) * matched;
      left -= matched;
      lot.remaining -= matched;
      if (lot.remaining <= 0.0001) lots.shift();
    }
    pnlByChain.set(key, total);
  }
  return pnlByChain;
}

function orderView(order, pnl) {
  const final = isFinal(order);
  const chain = order.orderChainId;
  const pnlCell =
    pnl === undefined
      ? ["--", "num"]
      : [(pnl >= 0 ? "+" : "") + pnl.toFixed(2), "num pnl " + (pnl >= 0 ? "positive" : "negative")];
  return {
    className: final ? "final" : "",
    cells: [
      [textOr(order.instrument, "?"), ""],
      [textOr(order.side, "?"), order.side === "BUY" ? "buy" : "sell"],
      [textOr(order.type, "?"), ""],
      [Math.abs(num(order.quantity) === null ? 0 : order.quantity).toFixed(1), "num"],
      [money(order.limitPrice), "num"],
      [money(order.averagePrice), "num"],
      pnlCell,
      [textOr(order.status, "?"), "", rejectReason(order)],
      [timeOfDay(orderTime(order)), ""],
    ],
    action: chain !== null && chain !== undefined && chain !== "" && !final ? String(chain) : null,
  };
}

// Rejections shown on the order bar so far. An order's refusal can arrive before the answer to
// its placing: the answer's "Order sent" or "Bought …" then leaves the rejection in place.
let rejectionsShown = 0;

// Writes an order command's success text unless a rejection was shown since `seen`.
function setObStatusUnlessRejected(seen, text) {
  if (rejectionsShown === seen) setObStatus(text);
}

// What the orders table was drawn from: the history it read, each key's place of first
// appearance in it, the keys newest first, the keys of each instrument oldest first (for the
// P&L), and the realised P&L by key. A new history (after a disconnect or an account switch)
// starts over.
let ordersDrawn = { history: null, arrival: new Map(), newestFirst: [], byInstrument: new Map(), pnl: new Map() };

const ordersTable = new KeyedTable(
  "orders-body",
  "orders-empty",
  "ord-count",
  { className: "btn-cancel", text: "Cancel", onClick: (chainId) => handleCancelOrder(chainId) },
  (key) => orderView(ordersDrawn.history.get(key), ordersDrawn.pnl.get(key)),
);

// More changed orders than this in one state sort the history afresh rather than one by one.
function ordersResortAt(size) {
  return Math.max(64, size >> 3);
}

// Orders by time, ties by first appearance: the order a stable sort of the history gives.
function orderRank(compare) {
  const { history, arrival } = ordersDrawn;
  return (a, b) => compare(orderTime(history.get(a)), orderTime(history.get(b))) || arrival.get(a) - arrival.get(b);
}

// Puts a key where the sort puts it, by binary search in keys already in that order.
function insertSorted(keys, key, rank) {
  let lo = 0;
  let hi = keys.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rank(key, keys[mid]) < 0) hi = mid;
    else lo = mid + 1;
  }
  keys.splice(lo, 0, key);
}

function removeKey(keys, key) {
  const at = keys.indexOf(key);
  if (at >= 0) keys.splice(at, 1);
}

function instrumentKeys(group) {
  let keys = ordersDrawn.byInstrument.get(group);
  if (keys === undefined) ordersDrawn.byInstrument.set(group, (keys = []));
  return keys;
}

// The P&L of one instrument again; answers the keys whose value changed.
function repriceInstrument(group, changed) {
  const keys = ordersDrawn.byInstrument.get(group) ?? [];
  if (keys.length === 0) ordersDrawn.byInstrument.delete(group);
  const pnl = computeRealisedPnl(keys, ordersDrawn.history);
  for (const key of keys) {
    const value = pnl.get(key);
    if (ordersDrawn.pnl.get(key) === value) continue;
    changed.add(key);
    if (value === undefined) ordersDrawn.pnl.delete(key);
    else ordersDrawn.pnl.set(key, value);
  }
}

// The whole history sorted and priced afresh.
function redrawAllOrders() {
  const history = sessionOrders;
  const arrival = new Map();
  for (const key of history.keys()) arrival.set(key, arrival.size);
  // In order of first appearance, which the stable sorts keep among equal times.
  const entries = [];
  for (const [key, order] of history) entries.push({ key, time: orderTime(order), group: pnlGroup(order) });
  const newest = [...entries].sort((a, b) => newestFirst(a.time, b.time)).map((e) => e.key);
  ordersDrawn = { history, arrival, newestFirst: newest, byInstrument: new Map(), pnl: new Map() };
  for (const { key, group } of entries.sort((a, b) => oldestFirst(a.time, b.time))) {
    if (group !== null) instrumentKeys(group).push(key);
  }
  for (const keys of ordersDrawn.byInstrument.values()) {
    for (const [key, value] of computeRealisedPnl(keys, history)) ordersDrawn.pnl.set(key, value);
  }
}

// A few changed orders placed and priced one by one: an order whose time or instrument changed
// leaves its places, every order to place goes in by binary search among those in place, and
// only the instruments of changed orders are priced again. Answers whether rows moved, and the
// keys whose row changed.
function redrawChangedOrders(changes) {
  const { history, arrival, newestFirst: newest } = ordersDrawn;
  const changed = new Set();
  const toSort = [];
  const toGroup = [];
  const groups = new Set();
  for (const [key, before] of changes) {
    changed.add(key);
    const order = history.get(key);
    const group = pnlGroup(order);
    if (group !== null) groups.add(group);
    if (before === undefined) {
      arrival.set(key, arrival.size);
      toSort.push(key);
      if (group !== null) toGroup.push([key, group]);
      continue;
    }
    const retimed = orderTime(before) !== orderTime(order);
    const groupBefore = pnlGroup(before);
    if (groupBefore !== null) groups.add(groupBefore);
    if (retimed) {
      removeKey(newest, key);
      toSort.push(key);
    }
    if (retimed || groupBefore !== group) {
      if (groupBefore !== null) removeKey(instrumentKeys(groupBefore), key);
      if (group !== null) toGroup.push([key, group]);
    }
    if (group === null) ordersDrawn.pnl.delete(key);
  }
  for (const key of toSort) insertSorted(newest, key, orderRank(newestFirst));
  const oldest = orderRank(oldestFirst);
  for (const [key, group] of toGroup) insertSorted(instrumentKeys(group), key, oldest);
  for (const group of groups) repriceInstrument(group, changed);
  return { reordered: toSort.length > 0, changed };
}

// The sort and the P&L follow the changed orders only (the whole history is sorted afresh only
// when it is new or most of it changed), and only the rows whose order or P&L changed are
// drawn again, if in view. A reject reason that arrives says on the order bar why the order was
// refused; the first state of a history (what the broker already held) says none.
function updateOrders(orders, whole = false) {
  if (orders !== undefined && orders === ordersTable.source && ordersDrawn.history === sessionOrders) return;
  const { changes, rejected } = mergeOrders(orders, whole);
  if (rejected !== "" && ordersDrawn.history === sessionOrders) {
    setObStatus("Rejected: " + rejected);
    ++rejectionsShown;
  }
  if (ordersDrawn.history !== sessionOrders || changes.size > ordersResortAt(sessionOrders.size)) {
    redrawAllOrders();
    ordersTable.update(ordersDrawn.newestFirst, true, null);
  } else {
    const { reordered, changed } = redrawChangedOrders(changes);
    ordersTable.update(ordersDrawn.newestFirst, reordered, changed);
  }
  ordersTable.source = orders;
}

function updateAccountInfo(account) {
  if (!isObject(account)) return;
  const parts = [];
  if (textOr(account.accountCode, "") !== "") parts.push(String(account.accountCode));
  parts.push(account.paperMoney === true ? "Paper" : "Live");
  const types = asArray(account.tradeAssetTypes);
  if (types.length > 0) parts.push(types.map(String).join("/"));
  if (textOr(account.currency, "") !== "") parts.push(String(account.currency));
  setText($("account-desc"), parts.join(MIDDLE_DOT));
}

// The accounts list of the last state, and its options' ids and labels (an unchanged list is not
// read again).
let accountIdsFrom = null;
let accountIds = "";

function accountOptionLabel(account) {
  const parts = [String(account.id), textOr(account.accountCode, ""), account.paperMoney === true ? "Paper" : "Live"];
  return parts.filter((p) => p !== "").join(MIDDLE_DOT);
}

// The options are made again when an id or a label changed: an account the broker now reports
// live must not go on reading "Paper".
function updateAccountSelect(accounts, current) {
  const list = asArray(accounts).filter(isObject);
  if (list.length === 0) return;
  const select = $("account-select");
  if (accounts !== accountIdsFrom) {
    accountIdsFrom = accounts;
    accountIds = JSON.stringify(list.map((a) => [String(a.id), accountOptionLabel(a)]));
  }
  const ids = accountIds;
  if (ids !== accountIdList) {
    const fragment = document.createDocumentFragment();
    for (const account of list) {
      const option = el("option");
      option.value = String(account.id);
      option.textContent = accountOptionLabel(account);
      fragment.appendChild(option);
    }
    select.replaceChildren(fragment);
    accountIdList = ids;
  }
  if (isObject(current) && select.value !== String(current.id)) select.value = String(current.id);
}

// A new history: after a disconnect, for a new session, when the trader picks another account.
function startHistory() {
  sessionOrders = new Map();
  historyAccount = null;
}

// The history holds one account's orders only. The old account's states go on arriving while a
// switch runs (the back end is still on it), so the first state of another account starts the
// history afresh; a state that names no account cannot tell, and is merged.
function followAccount(account) {
  const id = isObject(account) && textOr(account.id, "") !== "" ? String(account.id) : null;
  if (id === null) return;
  if (historyAccount !== null && historyAccount !== id) sessionOrders = new Map();
  historyAccount = id;
  currentAccountId = id;
}

// Draws the parts of a state that start-up and every state-update draw alike.
function drawState(state) {
  followAccount(state.current_account);
  updateMetrics(state.metrics);
  updatePositions(state.positions);
  // The back end's history of the session's orders, which outlives the lists that replace one
  // another in `orders` (and states folded on their way here, and a reload); a state without one
  // has its orders merged into the page's.
  if (Array.isArray(state.order_history)) updateOrders(state.order_history, true);
  else updateOrders(state.orders);
  updateAccountInfo(state.current_account);
  updateAccountSelect(state.accounts, state.current_account);
  followLocateAccount(state);
}

function scheduleUpdateStamp() {
  if (updatePending) return;
  updatePending = true;
  setTimeout(() => {
    $("last-update").textContent = "Updated: " + TIME_OF_DAY_FORMAT.format(new Date());
    updatePending = false;
  }, UPDATE_STAMP_DELAY_MS);
}

// A position's symbol as cachedPositions keys it ("" for none).
function cachedSymbol(p) {
  return isObject(p) ? textOr(p.symbol, "") : "";
}

function cachedQuantity(p) {
  return num(p.quantity) === null ? 0 : p.quantity;
}

// cachedPositions from a state's positions: the quantity of the last position of each symbol.
// A list whose changed elements keep their symbols changes only their quantities.
function cachePositions(list) {
  if (list === cachedPositionsFrom) return;
  const before = cachedPositionsFrom;
  const diff = changedIndices(list, before);
  cachedPositionsFrom = list;
  if (diff !== null && diff.every((i) => cachedSymbol(list[i]) === cachedSymbol(before[i]))) {
    for (const i of diff) {
      const symbol = cachedSymbol(list[i]);
      if (symbol !== "" && cachedPositionAt.get(symbol) === i) cachedPositions.set(symbol, cachedQuantity(list[i]));
    }
    return;
  }
  cachedPositions = new Map();
  cachedPositionAt = new Map();
  list.forEach((p, i) => {
    const symbol = cachedSymbol(p);
    if (symbol === "") return;
    cachedPositions.set(symbol, cachedQuantity(p));
    cachedPositionAt.set(symbol, i);
  });
}

// The prices of a state into currentPrices: a quote handed over as the same object as before
// costs an identity check.
function takePrices(prices) {
  if (prices === currentPricesFrom) return;
  currentPricesFrom = prices;
  for (const symbol in prices) {
    if (!Object.hasOwn(prices, symbol)) continue;
    const quote = prices[symbol];
    if (currentPrices.get(symbol) !== quote) currentPrices.set(symbol, quote);
  }
}

// The data of a state is taken at once, for the keys that read it; what is drawn follows.
function onStateUpdate(payload) {
  const state = isObject(payload) ? payload.state : null;
  if (!isObject(state)) return;
  if (isObject(state.metrics)) currentMetrics = state.metrics;
  if (Array.isArray(state.positions)) cachePositions(state.positions);
  drawState(state);
  const symbol = orderBarSymbol();
  if (isObject(state.prices)) {
    takePrices(state.prices);
    if (symbol !== "" && currentPrices.has(symbol)) {
      updateQuoteDisplay(symbol);
      fillAwaitedPrice(symbol);
    }
  }
  if (Array.isArray(state.instruments) && symbol !== "") updateBorrowFromInstruments(state.instruments, symbol);
  scheduleUpdateStamp();
}

// The view drawn is the last one known, not live: the connection was lost, or a fetch failed.
// It stays on screen, marked, until a live session draws it again.
function markNotLive(on, why = "") {
  document.body.classList.toggle("not-live", on);
  const mark = $("view-mark");
  mark.hidden = !on;
  mark.title = on ? why : "";
}

// A status that the back end gives a connection it did not end on the trader's asking.
function isLostStatus(status) {
  return typeof status === "string" && status.startsWith(LOST_STATUS_PREFIX);
}

function showConnectedLook(isConnected) {
  closeSelectList();
  $("status-dot").className = isConnected ? "connected" : "disconnected";
  const button = $("connect-btn");
  button.textContent = isConnected ? "Disconnect" : "Connect";
  button.className = isConnected ? "connected" : "";
  $("order-bar").classList.toggle("hidden", !isConnected);
  $("account-select").hidden = !isConnected;
}

// Connected: the status names the session's broker (set where the session began, never from
// the form's selector, which the trader may have changed without saving). Not connected: the
// back end's text, which tells a lost connection and its reason from a disconnect.
function onConnectionStatus(payload) {
  const wasConnected = connected;
  connected = isObject(payload) && payload.connected === true;
  // A session that begins or ends takes the quotes of the one before with it.
  if (connected !== wasConnected) endQuotes();
  if (connected) {
    setStatusText(currentBrokerLabel);
  } else {
    setStatusText(isObject(payload) ? textOr(payload.status, "Disconnected") : "Disconnected");
  }
  showConnectedLook(connected);
  $("connect-btn").disabled = false;
  if (connected) {
    markNotLive(false);
    return;
  }
  showOrderLogProblem(null);  // the session's log is over with it
  setObStatus("");
  // A lost connection leaves the account as it was last seen, marked; a disconnect clears it.
  if (isObject(payload) && isLostStatus(payload.status)) {
    markNotLive(true, payload.status);
    resetLocate();
    return;
  }
  markNotLive(false);
  $("account-select").replaceChildren();
  accountIdList = "";
  $("account-desc").textContent = "";
  updateMetrics(null);
  clearPositions();
  ordersTable.clear();
  resetLocate();
  $("last-update").textContent = "--";
}

async function loadHotkeys() {
  try {
    const bindings = await invoke("get_hotkeys");
    const map = new Map();
    for (const binding of asArray(bindings)) {
      if (isObject(binding) && typeof binding.key === "string") map.set(binding.key, binding);
    }
    hotkeyMap = map;
  } catch (err) {
    console.error("Failed to load hotkeys:", errorText(err));
  }
}

// ---------------------------------------------------------------------------------------------
// Session flows

async function handleConnect() {
  const button = $("connect-btn");
  button.disabled = true;
  // A new session: orders kept from one whose connection was lost are not shown as current, and
  // no quote of it prices anything.
  startHistory();
  endQuotes();
  try {
    const config = await invoke("get_config");
    const type = isObject(config) && textOr(config.broker_type, "") !== "" ? String(config.broker_type) : "dxtrade";
    setBrokerSelect(type);
    currentBrokerLabel = brokerLabel(type);
    setStatusText("Connecting to " + currentBrokerLabel + "\u2026");
    await invoke("connect");
  } catch (err) {
    setStatusText("Error: " + errorText(err));
    button.disabled = false;
    return;
  }
  invoke("get_short_locate_destinations").then(
    (codes) => {
      if (Array.isArray(codes) && codes.length > 0) updateLocateDestinations(codes);
    },
    () => {},
  );
}

async function handleDisconnect() {
  const button = $("connect-btn");
  button.disabled = true;
  startHistory();
  try {
    await invoke("disconnect");
  } catch (err) {
    setStatusText("Error: " + errorText(err));
  }
  button.disabled = false;
}

async function handleRefresh() {
  setStatusText("Refreshing\u2026");
  try {
    await invoke("refresh");
    setStatusText("Refreshed");
    if (connected) markNotLive(false);
  } catch (err) {
    // The back end says which of its requests failed ("Refresh failed: …").
    const text = errorText(err);
    setStatusText(text.startsWith("Refresh failed: ") ? text : "Refresh error: " + text);
    // What was fetched before stays; it is not what the broker holds now.
    if (connected) markNotLive(true, text);
  }
}

// An order log that cannot write, or that let orders go, is said under the toolbar for as long
// as that lasts, whatever the status line says meanwhile.
function showOrderLogProblem(problem) {
  const banner = $("order-log-banner");
  const text = typeof problem === "string" ? problem : "";
  banner.textContent = text;
  banner.title = text;
  banner.hidden = text === "";
}

async function handleCancelOrder(chainId) {
  try {
    await invoke("cancel_order", { orderChainId: chainId });
  } catch (err) {
    setObStatus("Cancel error: " + errorText(err));
  }
}

async function onAccountSelected() {
  const id = $("account-select").value;
  if (id === "") return;
  startHistory();
  setStatusText("Switching\u2026");
  try {
    await invoke("switch_account", { accountId: id });
  } catch (err) {
    setStatusText("Switch failed: " + errorText(err));
    // The session stays on its account: the selector says so at once, not at the next state.
    if (currentAccountId !== null) $("account-select").value = currentAccountId;
  }
}

function setBrokerSelect(type) {
  $("cfg-broker").value = type;
}

// ---------------------------------------------------------------------------------------------
// Order bar and symbol lookup

const SYMBOL_LOOKUP_DELAY_MS = 350;
let symbolTimer = null;

// The order bar's symbol as orders, hotkeys and the quote line use it.
function orderBarSymbol() {
  return $("ob-symbol").value.trim().toUpperCase();
}

function getOrderSide() {
  return $("ob-buy").classList.contains("active") ? "BUY" : "SELL";
}

function setOrderSide(side) {
  $("ob-buy").classList.toggle("active", side === "BUY");
  $("ob-sell").classList.toggle("active", side !== "BUY");
}

function onOrderTypeChange() {
  $("ob-price").disabled = $("ob-type").value !== "LIMIT";
}

async function handlePlaceOrder() {
  followQuotePrice();
  const symbol = orderBarSymbol();
  const side = getOrderSide();
  const orderType = $("ob-type").value;
  const quantity = parseFloat($("ob-qty").value);
  const price = orderType === "LIMIT" ? parseFloat($("ob-price").value) : null;
  const tif = $("ob-tif").value;
  if (symbol === "") return setObStatus("Enter symbol");
  if (!(quantity > 0 && Number.isFinite(quantity))) return setObStatus("Enter quantity");
  if (orderType === "LIMIT" && !(price > 0 && Number.isFinite(price))) return setObStatus("Enter price");
  const send = $("ob-send");
  const seen = rejectionsShown;
  // The order goes out before anything is written: the status line measures itself, which
  // makes the engine lay out whatever drawing is pending first.
  const placed = invoke("place_order", { symbol, side, orderType, quantity, price, tif });
  setObStatus("Sending...");
  send.disabled = true;
  try {
    await placed;
    setObStatusUnlessRejected(seen, "Order sent");
  } catch (err) {
    setObStatus("Error: " + errorText(err));
  }
  send.disabled = false;
}

function onSymbolInput() {
  followQuotePrice();
  if (symbolTimer !== null) {
    clearTimeout(symbolTimer);
    symbolTimer = null;
  }
  const query = $("ob-symbol").value.trim();
  if (query === "") {
    $("ob-symbol-name").textContent = "";
    return;
  }
  symbolTimer = setTimeout(() => {
    symbolTimer = null;
    lookupSymbol(query);
  }, SYMBOL_LOOKUP_DELAY_MS);
}

function onSymbolKeyDown(event) {
  if (event.key !== "Enter") return;
  event.preventDefault();
  const query = $("ob-symbol").value.trim();
  if (query !== "") lookupSymbol(query);
}

// Answers come back in any order: one for a symbol the field no longer holds is dropped, so it
// cannot show (or subscribe) another symbol than the one orders would go to.
async function lookupSymbol(query) {
  const stillTyped = () => orderBarSymbol() === query.toUpperCase();
  let info;
  try {
    info = await invoke("search_symbol", { query });
  } catch (err) {
    if (!stillTyped()) return;
    $("ob-symbol-name").textContent = "";
    // The line may still show the symbol the field held before: only this one's quote stays.
    updateQuoteDisplay(query.toUpperCase());
    return;
  }
  if (!stillTyped()) return;
  if (!isObject(info)) {
    $("ob-symbol-name").textContent = "";
    setBorrowBadge(null);
    showQuoteLine(null);
    return;
  }
  const symbol = textOr(info.symbol, query.toUpperCase());
  updateSymbolDisplay(symbol, info.description, info.borrow_status);
  if (connected) invoke("subscribe_quotes", { symbols: [symbol] }).catch(() => {});
}

function setBorrowBadge(status) {
  const badge = $("ob-borrow");
  if (status === null || status === undefined || status === "") {
    setText(badge, "");
    setClass(badge, "");
    return;
  }
  setText(badge, String(status));
  setClass(badge, status === "ETB" ? "etb" : "htb");
}

function updateSymbolDisplay(symbol, description, borrowStatus) {
  $("ob-symbol-name").textContent = textOr(description, symbol);
  setBorrowBadge(borrowStatus);
  updateQuoteDisplay(symbol);
}

function updateQuoteDisplay(symbol) {
  const quote = quoteFor(symbol);
  showQuoteLine(quote ? [num(quote.bid), num(quote.ask), num(quote.last)] : null);
}

// What the quote line shows: its prices as written, and the first node it was given. A state
// whose quote for the symbol did not change leaves the line alone.
let quoteLineShown = { text: "", first: null };

// prices: [bid, ask, last], each a number or null; null (or all three null) empties the line.
function showQuoteLine(prices) {
  const line = $("ob-quote");
  const [bid, ask, last] = prices ?? [null, null, null];
  const text = bid === null && ask === null && last === null ? "" : [bid, ask, last].map((p) => (p === null ? "-" : p.toFixed(2))).join(" ");
  if (text === quoteLineShown.text && line.firstChild === quoteLineShown.first) return;
  const fragment = document.createDocumentFragment();
  if (bid !== null) fragment.appendChild(el("span", "bid", bid.toFixed(2)));
  if (bid !== null && ask !== null) fragment.appendChild(el("span", "sep", " / "));
  if (ask !== null) fragment.appendChild(el("span", "ask", ask.toFixed(2)));
  if (last !== null) {
    const lastLine = el("div", "last-line");
    lastLine.appendChild(el("span", "last", "Last: " + last.toFixed(2)));
    fragment.appendChild(lastLine);
  }
  quoteLineShown = { text, first: fragment.firstChild };
  line.replaceChildren(fragment);
}

// The instruments list the index was made from, and each symbol's first instrument in it by
// index. A list that kept the symbols of its first elements (the same objects, most often) and
// maybe grew only indexes what it gained.
let instrumentsIndexed = null;
let instrumentAt = new Map();

function instrumentSymbol(instrument) {
  return isObject(instrument) && typeof instrument.symbol === "string" ? instrument.symbol : null;
}

function instrumentFor(instruments, symbol) {
  if (instruments !== instrumentsIndexed) {
    const before = instrumentsIndexed;
    let kept = Array.isArray(before) && instruments.length >= before.length;
    for (let i = 0; kept && i < before.length; ++i) {
      if (instruments[i] !== before[i] && instrumentSymbol(instruments[i]) !== instrumentSymbol(before[i])) kept = false;
    }
    if (!kept) instrumentAt = new Map();
    for (let i = kept ? before.length : 0; i < instruments.length; ++i) {
      const s = instrumentSymbol(instruments[i]);
      if (s !== null && !instrumentAt.has(s)) instrumentAt.set(s, i);
    }
    instrumentsIndexed = instruments;
  }
  const at = instrumentAt.get(symbol);
  return at === undefined ? undefined : instruments[at];
}

// The badge from the instruments of a state: ETB when either easy-to-borrow flag says so.
function updateBorrowFromInstruments(instruments, symbol) {
  const instrument = instrumentFor(instruments, symbol);
  if (!instrument || !isObject(instrument.additionalFields)) return;
  const fields = instrument.additionalFields;
  const easy = fields.VELOCITY_EASY_TO_BORROW === "true" || fields.VISION_EASY_TO_BORROW === "true";
  setBorrowBadge(easy ? "ETB" : "HTB");
}

// ---------------------------------------------------------------------------------------------
// Prices and quantities

function quoteFor(symbol) {
  const quote = currentPrices.get(symbol);
  return isObject(quote) ? quote : null;
}

// The quote's bid or ask when present and not 0, else its last price; none unless positive.
function quoteSide(quote, field) {
  const primary = num(quote[field]);
  const value = primary !== null && primary !== 0 ? primary : num(quote.last);
  return value !== null && value > 0 ? value : null;
}

function getLimitPrice(symbol, side, offset) {
  const quote = quoteFor(symbol);
  if (quote === null) return null;
  const off = num(offset) === null ? 0 : offset;
  const base = quoteSide(quote, side === "BUY" ? "bid" : "ask");
  if (base === null) return null;
  const price = side === "BUY" ? base + off : base - off;
  return Math.round(price * 100) / 100;
}

function getPositionSide(symbol) {
  return cachedPositions.get(symbol) > 0 ? "SELL" : "BUY";
}

// The price the page last wrote into the order bar from a quote: its symbol, its side and the
// text written ("" while the symbol's quote is awaited). null once the trader types a price.
let quotePrice = null;

// The side's price from the symbol's own quote, as the field shows it; "" without one.
function quotePriceText(symbol, side) {
  const quote = symbol === "" ? null : quoteFor(symbol);
  const price = quote === null ? null : quoteSide(quote, side === "BUY" ? "ask" : "bid");
  return price === null ? "" : price.toFixed(2);
}

function autoFillPrice(side) {
  const symbol = orderBarSymbol();
  if (symbol === "") return;
  const text = quotePriceText(symbol, side);
  if (text === "") return;
  $("ob-price").value = text;
  quotePrice = { symbol, side, text };
}

// A price filled from a quote belongs to that quote's symbol: when the symbol changes it is
// filled again from the new symbol's quote, or emptied until that quote comes.
function followQuotePrice() {
  if (quotePrice === null) return;
  const field = $("ob-price");
  if (field.value !== quotePrice.text) {
    quotePrice = null;
    return;
  }
  const symbol = orderBarSymbol();
  if (symbol === quotePrice.symbol) return;
  const text = quotePriceText(symbol, quotePrice.side);
  field.value = text;
  quotePrice = { symbol, side: quotePrice.side, text };
}

// The awaited quote of the symbol whose price was emptied has come.
function fillAwaitedPrice(symbol) {
  if (quotePrice === null || quotePrice.text !== "" || quotePrice.symbol !== symbol) return;
  const field = $("ob-price");
  if (field.value !== "") {
    quotePrice = null;
    return;
  }
  const text = quotePriceText(symbol, quotePrice.side);
  field.value = text;
  quotePrice.text = text;
}

// The quotes of a session that ended or is replaced: none is shown, kept or left in the price.
function endQuotes() {
  currentPrices.clear();
  currentPricesFrom = null;
  showQuoteLine(null);
  if (quotePrice !== null && $("ob-price").value === quotePrice.text) $("ob-price").value = "";
  quotePrice = null;
}

function fillQtyFromBP(fraction) {
  const symbol = orderBarSymbol();
  if (symbol === "") return setObStatus("Enter symbol first");
  const power = isObject(currentMetrics) ? num(currentMetrics.stockBuyingPower) : null;
  if (power === null || power <= 0) return setObStatus("No buying power data");
  const quote = quoteFor(symbol);
  const price = quote === null ? null : quoteSide(quote, "ask");
  if (price === null) return setObStatus("No price data");
  const quantity = Math.floor((power * fraction) / price);
  if (quantity <= 0) return setObStatus("Qty too small");
  $("ob-qty").value = String(quantity);
  setObStatus(Math.round(fraction * 100) + "% BP = " + quantity + " shares @ $" + price.toFixed(2));
}

async function handleClosePosition(symbol) {
  const side = cachedPositions.get(symbol.toUpperCase()) > 0 ? "SELL" : "BUY";
  const price = getLimitPrice(symbol, side, 0.05);
  const seen = rejectionsShown;
  try {
    await invoke("close_symbol_position", { symbol, fraction: 1.0, price });
    setObStatusUnlessRejected(seen, "Closed " + symbol);
  } catch (err) {
    setObStatus("Close error: " + errorText(err));
  }
}

// ---------------------------------------------------------------------------------------------
// Keys and hotkeys

const ACTION_LABELS = {
  limit_buy: "Limit Buy",
  limit_sell: "Limit Sell",
  market_buy: "Market Buy",
  market_sell: "Market Sell",
  close_position: "Close Position",
  close_half: "Close Half",
  fill_half_bp: "50% Buying Power",
  fill_full_bp: "100% Buying Power",
};

// A binding's quantity or offset; absent and 0 both mean not set.
function bindingNumber(value) {
  const n = num(value);
  return n === null || n === 0 ? null : n;
}

function normalizeKeyEvent(event) {
  const key = event.key;
  if (typeof key !== "string" || key === "" || ["Control", "Alt", "Shift", "Meta"].includes(key)) return null;
  const parts = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  parts.push(/^[a-zA-Z]$/.test(key) ? key.toUpperCase() : key);
  return parts.join("+");
}

const NON_TEXT_INPUTS = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"]);

function isTypingTarget(node) {
  if (!node || typeof node.tagName !== "string") return false;
  if (node.tagName === "TEXTAREA" || node.tagName === "SELECT") return true;
  if (node.tagName === "INPUT") return !NON_TEXT_INPUTS.has(node.type);
  return node.isContentEditable === true;
}

async function dispatchHotkey(binding) {
  const symbol = orderBarSymbol();
  if (symbol === "") return setObStatus("Enter symbol first");
  if (!connected) return setObStatus("Not connected");
  const action = binding.action;
  const offset = bindingNumber(binding.price_offset);
  try {
    switch (action) {
      case "close_position":
      case "close_half": {
        const half = action === "close_half";
        const side = getPositionSide(symbol);
        const price = getLimitPrice(symbol, side, offset);
        const seen = rejectionsShown;
        // Sent before the status is written, as below.
        const closed = invoke("close_symbol_position", { symbol, fraction: half ? 0.5 : 1.0, price });
        setObStatus((half ? "Closing half " : "Closing ") + symbol + (price === null ? "" : " @ " + price) + "...");
        await closed;
        setObStatusUnlessRejected(seen, (half ? "Closed half " : "Closed ") + symbol);
        break;
      }
      case "limit_buy":
      case "limit_sell":
      case "market_buy":
      case "market_sell": {
        const buy = action.endsWith("_buy");
        const limit = action.startsWith("limit_");
        const side = buy ? "BUY" : "SELL";
        let quantity = bindingNumber(binding.quantity);
        if (quantity === null) {
          const typed = parseFloat($("ob-qty").value);
          quantity = Number.isFinite(typed) ? typed : 0;
        }
        if (quantity <= 0) return setObStatus("No quantity");
        let price = null;
        if (limit) {
          price = getLimitPrice(symbol, side, offset);
          if (price === null) return setObStatus("No price data");
        }
        const what = " " + quantity + " " + symbol + (limit ? " @ " + price : "");
        const seen = rejectionsShown;
        // The order goes out before the status is written: writing it lays out whatever drawing
        // is pending, and a hotkey's order must not wait for that.
        const placed = invoke("place_order", { symbol, side, orderType: limit ? "LIMIT" : "MARKET", quantity, price, tif: "DAY" });
        setObStatus((buy ? "Buying" : "Selling") + what + "...");
        await placed;
        setObStatusUnlessRejected(seen, (buy ? "Bought" : "Sold") + what);
        break;
      }
      case "fill_half_bp":
        fillQtyFromBP(0.5);
        break;
      case "fill_full_bp":
        fillQtyFromBP(1.0);
        break;
      default:
        setObStatus("Unknown action: " + String(action));
    }
  } catch (err) {
    setObStatus("Error: " + errorText(err));
  }
}

// Keys held down, by code, with whether their first press had its default prevented. An
// auto-repeat of a held key never acts again: a held hotkey would otherwise send an order per
// repeat. It keeps the first press's default, so a held b does not type into the field it focused.
const heldKeys = new Map();

function onKeyDown(event) {
  if (event.repeat) {
    if (heldKeys.get(event.code) === true) event.preventDefault();
    return;
  }
  handleKeyPress(event);
  heldKeys.set(event.code, event.defaultPrevented);
}

function onKeyUp(event) {
  heldKeys.delete(event.code);
}

// Enter and Space activate what has the focus (a button clicks, a field's Enter submits or
// looks up), and the web view does it again on every auto-repeat: a held Enter on SEND or
// Close would send an order per repeat. Their repeats do nothing, stopped on their way down to
// the focused element, before its own handlers; Space still repeats into a text field, where it
// types.
function onActivationRepeat(event) {
  if (!event.repeat) return;
  if (event.key === "Enter" || (event.key === " " && !isTypingTarget(document.activeElement))) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
}

function handleKeyPress(event) {
  if (splashOpen) return;
  if (event.key === "Escape") {
    event.preventDefault();
    if (configModalShownOrOpening()) closeConfigModal();
    else openConfigModal();
    return;
  }
  if (event.ctrlKey && event.key === "w") {
    event.preventDefault();
    invoke("close_window").catch(() => {});
    return;
  }
  if (configModalOpen || isTypingTarget(document.activeElement)) return;
  const keyText = normalizeKeyEvent(event);
  if (keyText !== null && hotkeyMap.has(keyText)) {
    event.preventDefault();
    dispatchHotkey(hotkeyMap.get(keyText));
    return;
  }
  const connectIdle = !$("connect-btn").disabled;
  switch (event.key) {
    case "?":
      event.preventDefault();
      showSplash();
      break;
    case "t":
      event.preventDefault();
      cycleTheme();
      break;
    case "c":
      // The key does what the button does, and the button is disabled while a connect runs.
      if (!connected && connectIdle) handleConnect();
      break;
    case "d":
      if (connected && connectIdle) handleDisconnect();
      break;
    case "b":
    case "s":
      if (!connected) break;
      event.preventDefault();
      setOrderSide(event.key === "b" ? "BUY" : "SELL");
      autoFillPrice(event.key === "b" ? "BUY" : "SELL");
      $("ob-symbol").focus();
      break;
    case "l":
      if (!connected) break;
      event.preventDefault();
      toggleLocatePane();
      break;
    case "r":
      if (!connected) break;
      event.preventDefault();
      handleRefresh();
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Short-locate pane

const LOCATE_TICK_MS = 1000;
const LOCATE_DONE_STATUSES = new Set(["ACCEPTED", "DECLINED", "EXPIRED", "FAILED"]);
let locatePaneOpen = false;
let activeLocate = null;
let locateHistory = []; // request ids, newest first
const locateById = new Map();
let locateCountdownTimer = null;
// Requests the trader has accepted or declined: their quote is never declined automatically.
const locateAnswered = new Set();

function setLocStatus(text) {
  $("loc-status").textContent = text;
}

function toggleLocatePane() {
  locatePaneOpen = !locatePaneOpen;
  $("locate-pane").hidden = !locatePaneOpen;
  $("locate-toggle").classList.toggle("active", locatePaneOpen);
  if (locatePaneOpen) $("loc-symbol").focus();
  else blurInside($("locate-pane"));
}

function destinationLabel(code) {
  return code.replace(/_/g, " ").replace(/SHORT LOCATE$/, "").trim();
}

function updateLocateDestinations(codes) {
  const list = asArray(codes).map(String);
  const fragment = document.createDocumentFragment();
  for (const code of list) {
    const option = el("option", "", destinationLabel(code));
    option.value = code;
    fragment.appendChild(option);
  }
  $("loc-dest").replaceChildren(fragment);
  $("locate-toggle").hidden = list.length === 0;
}

function onLocateDestinations(payload) {
  updateLocateDestinations(payload);
}

async function handleRequestLocate() {
  const symbol = $("loc-symbol").value.trim().toUpperCase();
  const quantity = parseInt($("loc-qty").value, 10);
  const destination = $("loc-dest").value;
  if (symbol === "") return setLocStatus("Enter symbol");
  if (!(quantity > 0 && Number.isSafeInteger(quantity))) return setLocStatus("Enter quantity");
  if (destination === "") return setLocStatus("No destination");
  const button = $("loc-submit");
  button.disabled = true;
  setLocStatus("Requesting...");
  try {
    await invoke("request_short_locate", { symbol, quantity, destination });
    setLocStatus("Locate requested for " + symbol);
  } catch (err) {
    setLocStatus("Error: " + errorText(err));
  }
  button.disabled = false;
}

function onLocateUpdate(request) {
  if (!isObject(request) || textOr(request.id, "") === "") return;
  const id = String(request.id);
  const known = locateById.has(id);
  locateById.set(id, request);
  if (!known) locateHistory.unshift(id);
  if (request.status === "QUOTED" && isObject(request.quote)) {
    activeLocate = request;
    showLocateQuote(request);
  } else if (activeLocate !== null && String(activeLocate.id) === id) {
    activeLocate = null;
    hideLocateQuote();
  }
  locateTable.update(locateHistory, !known, new Set([id]));
  if (!locatePaneOpen && !$("locate-toggle").hidden) toggleLocatePane();
}

function grouped(value) {
  const n = num(value);
  return n === null ? "--" : GROUPED_FORMAT.format(n);
}

function dollars(value, decimals) {
  const n = num(value);
  return n === null ? "--" : "$" + n.toFixed(decimals);
}

function showLocateQuote(request) {
  const quote = request.quote;
  $("locate-quote").hidden = false;
  $("lq-symbol").textContent = textOr(request.symbol, "");
  $("lq-avail").textContent = grouped(quote.availableQuantity);
  $("lq-rate").textContent = dollars(quote.ratePerShare, 4);
  $("lq-total").textContent = dollars(quote.totalCost, 2);
  if (locateAnswered.has(String(request.id))) stopCountdown();
  else startCountdown(quote.expiresAt);
}

function hideLocateQuote() {
  $("locate-quote").hidden = true;
  stopCountdown();
}

function startCountdown(expiresAt) {
  stopCountdown();
  if (expiresAt === null || expiresAt === undefined || expiresAt === "") return;
  const expiry = new Date(expiresAt).getTime();
  if (Number.isNaN(expiry)) return;
  const countdown = $("lq-countdown");
  const tick = () => {
    const remaining = Math.max(0, Math.ceil((expiry - Date.now()) / 1000));
    if (remaining > 0) {
      countdown.textContent = remaining + "s";
      countdown.className = remaining <= 10 ? "urgent" : remaining <= 30 ? "warning" : "";
      return;
    }
    countdown.textContent = "Expired";
    countdown.className = "urgent";
    stopCountdown();
    if (activeLocate === null) return;
    const id = String(activeLocate.id);
    if (!locateAnswered.has(id)) invoke("decline_short_locate", { locateId: id }).catch(() => {});
    activeLocate = null;
    hideLocateQuote();
  };
  locateCountdownTimer = setInterval(tick, LOCATE_TICK_MS);
  tick();
}

function stopCountdown() {
  if (locateCountdownTimer === null) return;
  clearInterval(locateCountdownTimer);
  locateCountdownTimer = null;
}

// Accept or Decline of the quote shown. The countdown stops at the press, so the automatic
// decline at expiry can never follow an accept; a failed answer lets it run again.
async function answerLocate(command, buttonId, donePrefix, errorPrefix) {
  if (activeLocate === null) return;
  const id = String(activeLocate.id);
  const symbol = textOr(activeLocate.symbol, "");
  stopCountdown();
  locateAnswered.add(id);
  const button = $(buttonId);
  button.disabled = true;
  try {
    await invoke(command, { locateId: id });
    setLocStatus(donePrefix + symbol);
  } catch (err) {
    locateAnswered.delete(id);
    setLocStatus(errorPrefix + errorText(err));
    if (activeLocate !== null && String(activeLocate.id) === id) startCountdown(activeLocate.quote.expiresAt);
  }
  button.disabled = false;
}

function locateView(request) {
  const status = textOr(request.status, "?");
  let statusClass = "";
  if (status === "ACCEPTED") statusClass = "st-accepted";
  else if (status === "DECLINED" || status === "FAILED" || status === "EXPIRED") statusClass = "st-bad";
  else if (status === "QUOTED") statusClass = "st-quoted";
  return {
    className: LOCATE_DONE_STATUSES.has(status) ? "final" : "",
    cells: [
      [textOr(request.symbol, "?"), ""],
      [GROUPED_FORMAT.format(num(request.requestedQuantity) === null ? 0 : request.requestedQuantity), "num"],
      [isObject(request.quote) ? dollars(request.quote.ratePerShare, 4) : "--", "num"],
      [status, statusClass],
      [timeOfDay(request.createdAt), ""],
    ],
    action: null,
  };
}

// The history keeps the newest request first, each row updated in place as its request moves on.
const locateTable = new KeyedTable("locate-body", "locate-empty", null, null, (id) => locateView(locateById.get(id)));

// The account whose requests the history shows (null: none yet this session).
let locateAccount = null;

// The history is the current account's: when the state names another account, it is drawn
// afresh from that account's requests; the first account of a session takes those it lacks.
function followLocateAccount(state) {
  const account = state.current_account;
  const id = isObject(account) && textOr(account.id, "") !== "" ? String(account.id) : null;
  if (id === null || id === locateAccount) return;
  const fresh = locateAccount !== null;
  locateAccount = id;
  const requests = asArray(state.short_locate_requests).filter((r) => isObject(r) && textOr(r.id, "") !== "");
  if (fresh) {
    activeLocate = null;
    hideLocateQuote();
    locateHistory = [];
    locateById.clear();
  }
  for (const request of requests) {
    const key = String(request.id);
    if (!locateById.has(key)) locateHistory.unshift(key);
    locateById.set(key, request);
  }
  locateTable.update(locateHistory, true, null);
}

function resetLocate() {
  locateAccount = null;
  activeLocate = null;
  locateHistory = [];
  locateById.clear();
  locateAnswered.clear();
  stopCountdown();
  $("locate-quote").hidden = true;
  locateTable.clear();
  $("locate-toggle").hidden = true;
  if (locatePaneOpen) toggleLocatePane();
}

// ---------------------------------------------------------------------------------------------
// Configuration form

const PASSWORD_STORED_HINT = "stored (leave empty to keep)";
let configModalOpen = false;

function updateBrokerFields() {
  const dxtrade = $("cfg-broker").value === "dxtrade";
  $("cfg-dxtrade-fields").hidden = !dxtrade;
  $("cfg-ibkr-fields").hidden = dxtrade;
}

// The stored password never comes to the page: the field starts empty, and an empty field
// keeps the stored one. A user name is only answered when both credentials could be read.
function fillConfigForm(config) {
  setBrokerSelect(textOr(config.broker_type, "dxtrade"));
  updateBrokerFields();
  $("cfg-url").value = textOr(config.base_url, "");
  $("cfg-user").value = textOr(config.username, "");
  $("cfg-pass").value = "";
  $("cfg-pass").placeholder = textOr(config.username, "") !== "" ? PASSWORD_STORED_HINT : "password";
  $("cfg-gateway").value = textOr(config.gateway_address, "");
  $("cfg-client-id").value = config.client_id === null || config.client_id === undefined ? "" : String(config.client_id);
  $("cfg-account").value = textOr(config.account_id, "");
  $("cfg-allow-live").checked = config.allow_live === true;
}

// The opening that waits for get_config, or null. The form shows only once the answer came,
// so an Escape meanwhile (the form is opening as far as the trader knows) cancels the opening.
let configOpening = null;

function configModalShownOrOpening() {
  return configModalOpen || configOpening !== null;
}

async function openConfigModal() {
  const opening = {};
  configOpening = opening;
  try {
    const config = await invoke("get_config");
    if (configOpening !== opening) return;
    if (isObject(config)) fillConfigForm(config);
  } catch (err) {
    if (configOpening !== opening) return;
    console.error("Failed to load config:", errorText(err));
  }
  configOpening = null;
  $("config-modal").hidden = false;
  configModalOpen = true;
  $("cfg-url").focus();
}

function closeConfigModal() {
  configOpening = null;
  blurInside($("config-modal"));
  $("config-modal").hidden = true;
  configModalOpen = false;
  $("cfg-pass").value = "";
}

function togglePasswordShown() {
  const field = $("cfg-pass");
  field.type = field.type === "password" ? "text" : "password";
}

async function onConfigSubmit(event) {
  event.preventDefault();
  const clientText = $("cfg-client-id").value;
  const clientId = parseInt(clientText, 10);
  const config = {
    broker_type: $("cfg-broker").value,
    base_url: $("cfg-url").value.trim(),
    username: $("cfg-user").value.trim(),
    password: $("cfg-pass").value,
    gateway_address: $("cfg-gateway").value.trim(),
    client_id: clientText === "" || !Number.isSafeInteger(clientId) ? null : clientId,
    account_id: $("cfg-account").value.trim(),
    allow_live: $("cfg-allow-live").checked,
  };
  // The DXtrade login would send the user name and password to it: never as plain HTTP.
  if (config.broker_type !== "ibkr" && config.base_url !== "" && !/^https?:\/\//i.test(config.base_url)) {
    setStatusText("Save failed: Broker URL must start with http:// or https://");
    return;
  }
  try {
    // A save that kept a copy of a file that did not load answers the line that says where.
    const said = await invoke("save_config", { config });
    closeConfigModal();
    setStatusText(typeof said === "string" && said !== "" ? said : "Config saved");
  } catch (err) {
    setStatusText("Save failed: " + errorText(err));
  }
}

// ---------------------------------------------------------------------------------------------
// Theme cycling

function cycleTheme() {
  currentThemeIndex = (currentThemeIndex + 1) % THEMES.length;
  const name = THEMES[currentThemeIndex];
  applyTheme(name);
  invoke("save_theme", { theme: name }).then(
    (said) => {
      if (typeof said === "string" && said !== "") setStatusText(said);
    },
    (err) => {
      console.error("Failed to save theme:", errorText(err));
      setStatusText("Theme not saved: " + errorText(err));
    },
  );
  setObStatus("Theme: " + THEME_LABELS[currentThemeIndex]);
}

// ---------------------------------------------------------------------------------------------
// Hotkey splash

const SPLASH_AUTO_DISMISS_MS = 4000;
const SPLASH_ARM_MS = 50;
const SPLASH_FADE_MS = 300;
const APP_KEYS = [
  ["Esc", "Config"],
  ["c", "Connect"],
  ["d", "Disconnect"],
  ["b", "Buy mode"],
  ["s", "Sell mode"],
  ["l", "Locate pane"],
  ["r", "Refresh"],
  ["t", "Cycle theme"],
  ["?", "This screen"],
];
let splashOpen = false;
let splashAutoTimer = null;
let splashArmTimer = null;
let splashHideTimer = null;
let splashKeyListener = null;

function splashColumn(id, title, rows) {
  const fragment = document.createDocumentFragment();
  fragment.appendChild(el("div", "splash-col-title", title));
  for (const [key, label] of rows) {
    const row = el("div", "splash-row");
    row.appendChild(el("span", "splash-key", key));
    row.appendChild(el("span", "splash-action", label));
    fragment.appendChild(row);
  }
  $(id).replaceChildren(fragment);
}

function fillSplash() {
  splashColumn("splash-app-keys", "App", APP_KEYS);
  const trade = [];
  for (const [key, binding] of hotkeyMap) {
    const label = ACTION_LABELS[binding.action] ?? String(binding.action);
    const quantity = bindingNumber(binding.quantity);
    trade.push([key, quantity === null ? label : label + " (" + quantity + ")"]);
  }
  if (trade.length === 0) {
    splashColumn("splash-trade-keys", "Trading", []);
    $("splash-trade-keys").appendChild(el("div", "splash-row splash-action", "No hotkeys configured"));
  } else {
    splashColumn("splash-trade-keys", "Trading", trade);
  }
}

function clearSplashTimers() {
  for (const timer of [splashAutoTimer, splashArmTimer, splashHideTimer]) if (timer !== null) clearTimeout(timer);
  splashAutoTimer = splashArmTimer = splashHideTimer = null;
}

function disarmSplashKey() {
  if (splashKeyListener === null) return;
  window.removeEventListener("keydown", splashKeyListener, true);
  splashKeyListener = null;
}

// A splash shown over one still open (start-up showing the one displayed at load) keeps its
// armed key: a key pressed under a splash in view always dismisses it.
function showSplash() {
  fillSplash();
  clearSplashTimers();
  const keepKey = splashOpen && splashKeyListener !== null;
  if (!keepKey) disarmSplashKey();
  const overlay = $("hotkey-splash");
  overlay.hidden = false;
  overlay.classList.remove("fade-out");
  splashOpen = true;
  splashAutoTimer = setTimeout(() => {
    splashAutoTimer = null;
    disarmSplashKey();
    dismissSplash();
  }, SPLASH_AUTO_DISMISS_MS);
  if (keepKey) return;
  splashArmTimer = setTimeout(() => {
    splashArmTimer = null;
    armSplashKey();
  }, SPLASH_ARM_MS);
}

// The next key press dismisses the splash. It is caught before the page's own key handler, so
// the key that dismisses does nothing else.
function armSplashKey() {
  splashKeyListener = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    disarmSplashKey();
    if (splashAutoTimer !== null) clearTimeout(splashAutoTimer);
    splashAutoTimer = null;
    dismissSplash();
  };
  window.addEventListener("keydown", splashKeyListener, true);
}

// The splash is displayed from the moment the page loads, before start-up has read the hotkeys
// to fill it: it is open from then on, and a key pressed under it dismisses it as it says.
// Start-up then shows it only when it is still open.
function openSplashAtLoad() {
  splashOpen = true;
  armSplashKey();
}

function showStartupSplash() {
  if (splashOpen) showSplash();
  else fillSplash();
}

function dismissSplash() {
  if (!splashOpen) return;
  splashOpen = false;
  const overlay = $("hotkey-splash");
  overlay.classList.add("fade-out");
  splashHideTimer = setTimeout(() => {
    splashHideTimer = null;
    overlay.hidden = true;
    overlay.classList.remove("fade-out");
  }, SPLASH_FADE_MS);
}

// ---------------------------------------------------------------------------------------------
// Wiring

function wireOrderBar() {
  $("ob-buy").addEventListener("click", () => setOrderSide("BUY"));
  $("ob-sell").addEventListener("click", () => setOrderSide("SELL"));
  $("ob-type").addEventListener("change", onOrderTypeChange);
  $("ob-send").addEventListener("click", handlePlaceOrder);
  $("ob-symbol").addEventListener("input", onSymbolInput);
  $("ob-symbol").addEventListener("keydown", onSymbolKeyDown);
}

function wireLocatePane() {
  $("locate-toggle").addEventListener("click", toggleLocatePane);
  $("locate-close").addEventListener("click", toggleLocatePane);
  $("loc-submit").addEventListener("click", handleRequestLocate);
  $("loc-symbol").addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    if (!$("loc-submit").disabled) $("loc-submit").click();
  });
  $("lq-accept").addEventListener("click", () => answerLocate("accept_short_locate", "lq-accept", "Accepted ", "Accept error: "));
  $("lq-decline").addEventListener("click", () => answerLocate("decline_short_locate", "lq-decline", "Declined ", "Decline error: "));
}

function wireConfigForm() {
  $("cfg-broker").addEventListener("change", updateBrokerFields);
  $("cfg-pass-toggle").addEventListener("click", togglePasswordShown);
  $("cfg-cancel").addEventListener("click", closeConfigModal);
  $("config-form").addEventListener("submit", onConfigSubmit);
}

// ---------------------------------------------------------------------------------------------
// Selector lists. The web view opens a select's options in a native pop-up that ignores the
// page's colours (a light list on the dark page), so the page draws the list itself: a press
// on a selector, or Space, Enter or Alt+Down while it has the focus, opens #select-list under it.
// Picking an option sets the selector's value and fires its change event, as the native list
// would; the selectors stay ordinary select elements for everything else.

let selectList = null; // {select, items, index, observer} while a list is open

function openSelectList(select) {
  closeSelectList();
  const options = Array.from(select.options);
  if (options.length === 0) return;
  const list = $("select-list");
  const items = options.map((option, i) => {
    const item = el("div", "select-item" + (i === select.selectedIndex ? " current" : ""), option.textContent);
    item.setAttribute("role", "option");
    item.addEventListener("mousedown", (event) => {
      event.preventDefault();
      pickSelectItem(i);
    });
    item.addEventListener("mousemove", () => highlightSelectItem(i));
    return item;
  });
  list.replaceChildren(...items);
  list.hidden = false;
  const box = select.getBoundingClientRect();
  const below = window.innerHeight - box.bottom - 4;
  const above = box.top - 4;
  const height = Math.min(list.scrollHeight + 2, Math.max(below, above));
  list.style.minWidth = box.width + "px";
  list.style.maxHeight = height + "px";
  list.style.left = Math.max(0, Math.min(box.left, window.innerWidth - list.offsetWidth)) + "px";
  list.style.top = (below >= height || below >= above ? box.bottom + 2 : box.top - 2 - height) + "px";
  // A list whose options change under it (the account selector is rebuilt when the accounts
  // change) would pick the wrong one: it closes instead.
  const observer = new MutationObserver(closeSelectList);
  observer.observe(select, { childList: true, subtree: true, characterData: true });
  selectList = { select, items, index: -1, observer };
  highlightSelectItem(Math.max(0, select.selectedIndex));
}

function closeSelectList() {
  if (selectList === null) return;
  selectList.observer.disconnect();
  selectList = null;
  $("select-list").hidden = true;
  $("select-list").replaceChildren();
}

function highlightSelectItem(index) {
  if (selectList === null || index < 0 || index >= selectList.items.length) return;
  if (selectList.index >= 0) selectList.items[selectList.index].classList.remove("highlighted");
  selectList.index = index;
  const item = selectList.items[index];
  item.classList.add("highlighted");
  // Scrolls the list alone (scrollIntoView could move the page itself).
  const list = $("select-list");
  if (item.offsetTop < list.scrollTop) list.scrollTop = item.offsetTop;
  else if (item.offsetTop + item.offsetHeight > list.scrollTop + list.clientHeight) list.scrollTop = item.offsetTop + item.offsetHeight - list.clientHeight;
}

function pickSelectItem(index) {
  if (selectList === null) return;
  const select = selectList.select;
  closeSelectList();
  select.focus();
  if (index === select.selectedIndex || index < 0 || index >= select.options.length) return;
  select.selectedIndex = index;
  select.dispatchEvent(new Event("input", { bubbles: true }));
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

function onSelectMouseDown(event) {
  const select = event.target instanceof Element ? event.target.closest("select") : null;
  if (select !== null && event.button === 0) {
    event.preventDefault();
    if (select.disabled) return;
    const open = selectList !== null && selectList.select === select;
    closeSelectList();
    select.focus();
    if (!open) openSelectList(select);
    return;
  }
  if (selectList !== null && !$("select-list").contains(event.target)) closeSelectList();
}

// Caught before the page's own key handler: while a list is open its keys are the list's (an
// Escape closes the list, not the configuration form behind it).
function onSelectKeyDown(event) {
  const picks = event.key === " " || event.key === "Enter";
  if (selectList === null) {
    const select = document.activeElement;
    if (!(select instanceof HTMLSelectElement) || select.disabled) return;
    if (picks || (event.altKey && event.key === "ArrowDown")) {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (!event.repeat) openSelectList(select);
    }
    return;
  }
  if (picks && event.repeat) {
    event.preventDefault();
    event.stopImmediatePropagation();
    return;
  }
  const last = selectList.items.length - 1;
  const moves = { ArrowDown: selectList.index + 1, ArrowUp: selectList.index - 1, Home: 0, End: last, PageDown: last, PageUp: 0 };
  if (event.key in moves) highlightSelectItem(Math.max(0, Math.min(last, moves[event.key])));
  else if (event.key === "Enter" || event.key === " ") pickSelectItem(selectList.index);
  else if (event.key === "Escape" || event.key === "Tab") closeSelectList();
  else return;
  if (event.key !== "Tab") event.preventDefault();
  event.stopImmediatePropagation();
}

function wireSelectLists() {
  document.addEventListener("mousedown", onSelectMouseDown, true);
  window.addEventListener("keydown", onSelectKeyDown, true);
  window.addEventListener("blur", closeSelectList);
  window.addEventListener("resize", closeSelectList);
  document.addEventListener("scroll", (event) => {
    if (selectList !== null && !$("select-list").contains(event.target)) closeSelectList();
  }, true);
}

// ---------------------------------------------------------------------------------------------
// Drag-resize between the positions and orders tables

const MIN_SHARE = 0.15;
let drag = null;

function onResizeStart(event) {
  event.preventDefault();
  const main = $("main-area");
  const handle = $("resize-handle");
  const style = getComputedStyle(main);
  const inner = main.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
  const usable = inner - handle.offsetHeight;
  if (!(usable > 0)) return;
  drag = {
    startY: event.clientY,
    usable,
    positions: $("positions-section").getBoundingClientRect().height / usable,
    orders: $("orders-section").getBoundingClientRect().height / usable,
  };
  handle.classList.add("dragging");
  document.body.classList.add("resizing");
}

function onResizeMove(event) {
  if (drag === null) return;
  const delta = (event.clientY - drag.startY) / drag.usable;
  let positions = drag.positions + delta;
  let orders = drag.orders - delta;
  if (positions < MIN_SHARE) {
    positions = MIN_SHARE;
    orders = 1 - MIN_SHARE;
  }
  if (orders < MIN_SHARE) {
    orders = MIN_SHARE;
    positions = 1 - MIN_SHARE;
  }
  $("positions-section").style.flex = String(positions) + " 1 0px";
  $("orders-section").style.flex = String(orders) + " 1 0px";
}

function onResizeEnd() {
  if (drag === null) return;
  drag = null;
  $("resize-handle").classList.remove("dragging");
  document.body.classList.remove("resizing");
}

// ---------------------------------------------------------------------------------------------
// Start-up

async function init() {
  await loadHotkeys();
  try {
    const config = await invoke("get_config");
    if (isObject(config)) {
      if (config.theme !== null && config.theme !== undefined) applyTheme(config.theme);
      const type = textOr(config.broker_type, "") !== "" ? String(config.broker_type) : "dxtrade";
      setBrokerSelect(type);
      currentBrokerLabel = brokerLabel(type);
      // The file is there but did not load: the line says why and where.
      if (typeof config.load_error === "string" && config.load_error !== "" && !connected) setStatusText(config.load_error);
      // Start-up's other news: the key store refused the file's credentials.
      else if (typeof config.notice === "string" && config.notice !== "" && !connected) setStatusText(config.notice);
    }
  } catch (err) {
    console.error("Failed to load theme:", errorText(err));
  }
  showStartupSplash();
  try {
    const answer = await invoke("get_state");
    if (isObject(answer) && answer.connected === true && isObject(answer.state)) {
      connected = true;
      setStatusText(currentBrokerLabel);
      showConnectedLook(true);
      drawState(answer.state);
      showOrderLogProblem(answer.order_log_problem);
    } else if (isObject(answer) && isObject(answer.state) && isLostStatus(answer.state.status)) {
      // Reloaded after the connection was lost: the last known view, marked, as before.
      setStatusText(answer.state.status);
      markNotLive(true, answer.state.status);
      drawState(answer.state);
    }
  } catch (err) {
    console.error("init failed:", errorText(err));
  }
}

function wire() {
  $("connect-btn").addEventListener("click", () => (connected ? handleDisconnect() : handleConnect()));
  $("account-select").addEventListener("change", onAccountSelected);
  $("resize-handle").addEventListener("mousedown", onResizeStart);
  document.addEventListener("mousemove", onResizeMove);
  document.addEventListener("mouseup", onResizeEnd);
  wireOrderBar();
  wireLocatePane();
  wireConfigForm();
  wireStatusLines();
  document.addEventListener("keydown", onActivationRepeat, true);
  wireSelectLists();
  document.addEventListener("keydown", onKeyDown);
  document.addEventListener("keyup", onKeyUp);
  window.addEventListener("blur", () => heldKeys.clear());
}

async function start() {
  openSplashAtLoad();
  wire();
  const subscriptions = [
    ["connection-status", (e) => onConnectionStatus(e.payload)],
    ["state-update", (e) => onStateUpdate(e.payload)],
    ["hotkeys-updated", () => loadHotkeys()],
    ["short-locate-destinations", (e) => onLocateDestinations(e.payload)],
    ["short-locate-update", (e) => onLocateUpdate(e.payload)],
    ["order-log-status", (e) => showOrderLogProblem(isObject(e.payload) ? e.payload.problem : null)],
  ];
  await Promise.all(
    subscriptions.map(([name, handler]) =>
      Promise.resolve(listen(name, handler)).catch((err) => console.error("Failed to listen to " + name + ":", errorText(err))),
    ),
  );
  await init();
}

start();
