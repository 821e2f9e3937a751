// The account view drawn update by update shows exactly what a page that drew only the last
// state shows; an update touches only what changed; the shared locale formatters write what
// the per-call locale methods write.
import assert from "node:assert/strict";
import { test } from "node:test";
import { account, appState, fill, generator, position } from "./fixtures.mjs";
import { openPage } from "./rig.mjs";

const minute = (m) => `2024-03-01T14:${String(m).padStart(2, "0")}:00Z`;
const ACCOUNTS = [account("A1", { accountCode: "ONE" }), account("A2", { accountCode: "TWO" })];

// Values chosen to hit every branch of the rows: absent and odd values, equal and missing
// times, opening and closing fills, final and working orders, repeated symbols.
const ORDER_FIELDS = {
  instrument: ["AAPL", "AAPL", "AAPL", "MSFT", null],
  side: ["BUY", "SELL", "SELL", undefined],
  type: ["LIMIT", "MARKET", undefined],
  status: ["WORKING", "NEW", "FILLED", "FILLED", "FILLED", "CANCELLED", "REJECTED"],
  quantity: [100, -50, 10.5, null],
  limitPrice: [10, 10.5, null],
  averagePrice: [9.5, 10, 10, 11, 12.25, null],
  filledQuantity: [100, 50, 50, -50, 0.0001, 0, null],
  transactionTime: [minute(1), minute(2), minute(2), minute(5), minute(9), undefined, "", "not a time"],
  issueTime: [minute(0), minute(3), undefined],
  legs: [[{ positionEffect: "OPENING" }], [{ positionEffect: "OPENING" }], [{ positionEffect: "CLOSING" }], [{ positionEffect: "CLOSING" }], [], undefined],
  rejectReason: [undefined, undefined, undefined, "No funds", "Too big", "", null],
};

// Most orders are final fills, opening or closing, so that the realised P&L has work to do.
function randomOrder(g, key) {
  const order = {};
  for (const [field, values] of Object.entries(ORDER_FIELDS)) {
    const value = g.pick(values);
    if (value !== undefined) order[field] = value;
  }
  if (g.chance(0.6)) {
    Object.assign(order, {
      instrument: g.pick(["AAPL", "AAPL", "MSFT"]),
      status: "FILLED",
      averagePrice: g.pick([9.5, 10, 11, 12.25]),
      filledQuantity: g.pick([100, 50, -50, 30]),
      transactionTime: minute(Math.floor(g.next() * 10)),
      legs: [{ positionEffect: g.pick(["OPENING", "CLOSING"]) }],
    });
  }
  if (key.startsWith("C")) order.orderChainId = g.chance(0.2) ? Number(key.slice(1)) + 4700 : key;
  else if (key.startsWith("O")) order.orderId = key;
  return order;
}

// One to three fields changed; an order kept under its order id may gain or lose a chain id
// equal to it, and with it the Cancel button, under the same key.
function changeOrder(g, order) {
  const changed = { ...order };
  if (order.orderId !== undefined && g.chance(0.3)) {
    if (order.orderChainId === undefined) changed.orderChainId = g.pick([order.orderId, ""]);
    else delete changed.orderChainId;
  }
  const fields = Object.keys(ORDER_FIELDS);
  for (let n = 1 + Math.floor(g.next() * 3); n > 0; --n) {
    const field = g.pick(fields);
    const value = g.pick(ORDER_FIELDS[field]);
    if (value === undefined) delete changed[field];
    else changed[field] = value;
  }
  return changed;
}

function randomPosition(g) {
  const symbol = g.pick(["AAPL", "MSFT", "TSLA", "NVDA", "AMD", "AMD", "", null]);
  return position(symbol, g.pick([100, -20, 0, 12.25, null]), {
    cost: g.pick([1000, 18750.5, null]),
    costBasis: g.pick([10, 187.125, null]),
    positionKey: g.chance(0.7) ? { instrumentId: "1", positionCode: `PC-${Math.floor(g.next() * 4)}` } : null,
  });
}

function changePositions(g, positions) {
  const list = [...positions];
  const steps = Math.floor(g.next() * 4);
  for (let n = 0; n < steps; ++n) {
    const i = Math.floor(g.next() * list.length);
    const op = g.pick(["add", "add", "remove", "move", "change"]);
    if (op === "add" || list.length === 0) list.splice(Math.floor(g.next() * (list.length + 1)), 0, randomPosition(g));
    else if (op === "remove") list.splice(i, 1);
    else if (op === "move") list.splice(Math.floor(g.next() * list.length), 0, ...list.splice(i, 1));
    else list[i] = { ...list[i], quantity: g.pick([100, -20, 0, 7]), cost: g.pick([1000, 2000.255, null]) };
  }
  return list;
}

// The orders of the next state: a few known orders, some changed, some new ones, now and then
// one without any key; either the broker's whole list or a single order, as each adapter sends.
function nextOrders(g, known) {
  const orders = [];
  const count = g.chance(0.3) ? 1 : 1 + Math.floor(g.next() * 6);
  for (let n = 0; n < count; ++n) {
    const keys = [...known.keys()];
    if (keys.length > 0 && g.chance(0.6)) {
      const key = g.pick(keys);
      const order = g.chance(0.7) ? changeOrder(g, known.get(key)) : known.get(key);
      known.set(key, order);
      orders.push(order);
    } else if (g.chance(0.1)) {
      orders.push(randomOrder(g, "none"));
    } else {
      const key = g.pick(["C", "C", "C", "O"]) + Math.floor(g.next() * 20);
      const order = known.has(key) ? changeOrder(g, known.get(key)) : randomOrder(g, key);
      known.set(key, order);
      orders.push(order);
    }
  }
  return orders;
}

function orderKey(order) {
  for (const field of ["orderChainId", "orderId"]) {
    const v = order[field];
    if (v !== null && v !== undefined && v !== "") return String(v);
  }
  return null;
}

// Everything the account view shows, as markup, plus what its buttons send when clicked.
async function snapshot(rig) {
  const shown = await rig.page.evaluate(() => {
    const node = (id) => document.getElementById(id);
    return {
      positions: node("positions-body").innerHTML,
      orders: node("orders-body").innerHTML,
      counts: [node("pos-count").textContent, node("ord-count").textContent],
      emptyHidden: [node("positions-empty").hidden, node("orders-empty").hidden],
      metrics: ["m-equity", "m-bp", "m-openpl", "m-dayrpl", "m-margin"].map((id) => [node(id).textContent, node(id).className]),
      accountDesc: node("account-desc").textContent,
      accountSelect: [node("account-select").innerHTML, node("account-select").value],
    };
  });
  const before = (await rig.calls()).length;
  await rig.page.evaluate(() => {
    for (const button of document.querySelectorAll("#positions-body button, #orders-body button")) button.click();
  });
  shown.clicks = (await rig.calls()).slice(before).map(({ cmd, args }) => [cmd, args.symbol ?? args.orderChainId]);
  return shown;
}

// What happens between two states, by weight: mostly new states and quote-only ones.
const OPS = [...Array(12).fill("state"), ...Array(5).fill("quotes"), "off-and-on", "off-and-on", "switch"];
const SEQUENCES = 10;
const STEPS = 24;
const CHECKPOINTS = new Set([7, 15, 23]);

test("states drawn one after another show what a page drawing only the last one shows", async (t) => {
  for (let seed = 1; seed <= SEQUENCES; ++seed) {
    const g = generator(seed);
    const rig = await openPage(t);
    await rig.emit("connection-status", { connected: true, account: "A1", status: "Connected" });
    const known = new Map(); // every order sent so far, by key, for making changed copies
    let history = new Map(); // the page's session history as it should be
    let positions = [];
    let last = null;
    for (let step = 0; step < STEPS; ++step) {
      const op = CHECKPOINTS.has(step) || step === 0 ? "state" : g.pick(OPS);
      if (op === "off-and-on") {
        // The tables are emptied on screen, the history kept: the next state draws it all again.
        await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
        await rig.emit("connection-status", { connected: true, account: "A1", status: "Connected" });
        continue;
      }
      if (op === "switch") {
        if ((await rig.page.locator("#account-select option[value=A2]").count()) === 0) continue;
        await rig.page.selectOption("#account-select", "A2");
        history = new Map();
        continue;
      }
      if (op === "quotes") {
        last = { ...last, prices: { AAPL: { symbol: "AAPL", bid: 10 + step, ask: 10.02 + step, last: 10.01 + step } } };
      } else {
        positions = changePositions(g, positions);
        last = appState({
          current_account: ACCOUNTS[0],
          accounts: g.chance(0.8) ? ACCOUNTS : [ACCOUNTS[0]],
          metrics: g.chance(0.2) ? null : { equity: g.pick([1000, 1000.5, null]), openPl: g.pick([-3.456, 5, null]), dayClosedPl: g.pick([0, -1]), stockBuyingPower: 99, initialMargin: 7 },
          positions,
          orders: nextOrders(g, known),
        });
      }
      for (const order of last.orders) if (orderKey(order) !== null) history.set(orderKey(order), order);
      await rig.emit("state-update", { state: last });
      if (!CHECKPOINTS.has(step)) continue;
      const reference = await openPage(t);
      await reference.connect({ ...last, orders: [...history.values()] });
      assert.deepEqual(await snapshot(rig), await snapshot(reference), `seed ${seed}, step ${step}`);
      await reference.page.context().close();
    }
    await rig.page.context().close();
  }
});

// One field of one order changed, each field that the rows or the realised P&L read: several
// change only the P&L of another row, or only the order of the rows.
const ONE_FIELD_ORDERS = [
  fill("OPEN", { price: 10, qty: 100, minute: 1 }),
  { ...fill("WORK", { price: 10, qty: 100, minute: 2 }), status: "WORKING", averagePrice: null, filledQuantity: 0, transactionTime: undefined, issueTime: minute(2) },
  fill("CLOSE", { side: "SELL", effect: "CLOSING", price: 12, qty: 50, minute: 3 }),
  { orderId: "BYID", instrument: "MSFT", side: "BUY", status: "NEW", transactionTime: minute(4) },
];
const ONE_FIELD_CASES = [
  ["BYID", { orderChainId: "BYID" }],
  ["OPEN", { instrument: "MSFT" }],
  ["CLOSE", { side: "BUY" }],
  ["WORK", { type: "MARKET" }],
  ["OPEN", { status: "WORKING" }],
  ["WORK", { quantity: 200 }],
  ["WORK", { limitPrice: 11 }],
  ["OPEN", { averagePrice: 11 }],
  ["OPEN", { filledQuantity: 20 }],
  ["OPEN", { transactionTime: minute(5) }],
  ["WORK", { rejectReason: "Outside trading hours" }],
  ["WORK", { issueTime: minute(0) }],
  ["OPEN", { legs: [{ positionEffect: "CLOSING" }] }],
];

test("a change to any one field an order's row or the P&L reads is drawn", async (t) => {
  const rig = await openPage(t);
  const base = appState({ orders: ONE_FIELD_ORDERS });
  await rig.connect(base);
  for (const [key, change] of ONE_FIELD_CASES) {
    const orders = ONE_FIELD_ORDERS.map((o) => (orderKey(o) === key ? { ...o, ...change } : o));
    await rig.emit("state-update", { state: { ...base, orders } });
    const reference = await openPage(t);
    await reference.connect({ ...base, orders });
    assert.deepEqual(await snapshot(rig), await snapshot(reference), `${key} ${JSON.stringify(change)}`);
    await reference.page.context().close();
    await rig.emit("state-update", { state: base });
  }
});

// A table of orders with fills and times, and positions: enough rows for a stray write to show.
function busyState() {
  const orders = [];
  for (let i = 0; i < 40; ++i) {
    const key = `K${i}`;
    if (i % 4 === 3) orders.push({ ...fill(key, { price: 10 + i, qty: 10, minute: i }), status: "WORKING", averagePrice: null, filledQuantity: 0 });
    else orders.push(fill(key, { instrument: i % 2 ? "AAPL" : "MSFT", side: i % 3 ? "SELL" : "BUY", effect: i % 3 ? "CLOSING" : "OPENING", price: 10 + i / 4, qty: 10, minute: i }));
  }
  const positions = ["AAPL", "MSFT", "TSLA", "NVDA", "AMD"].map((s, i) => position(s, (i - 2) * 10));
  return appState({
    current_account: ACCOUNTS[0],
    accounts: ACCOUNTS,
    metrics: { equity: 1000, openPl: 5, dayClosedPl: -2, stockBuyingPower: 50, initialMargin: 3 },
    positions,
    orders,
    prices: { AAPL: { symbol: "AAPL", bid: 10, ask: 10.02, last: 10.01 } },
  });
}

// Records from here on the writes to the account view, each as "<kind> in <body> row <n>" (n
// counting from the top of the whole list) or "<kind> on <id>", and the orders the realised
// P&L walked; __writes() answers and resets both.
function watchView(rig) {
  return rig.page.evaluate(() => {
    window.__pnlOrders = 0;
    const compute = OrderHistory.computeRealisedPnl;
    OrderHistory.computeRealisedPnl = (keys, ...rest) => ((window.__pnlOrders += keys.length), compute(keys, ...rest));
    // A row's place in the whole list: the rows above those drawn are a spacer's height.
    const place = (row) => {
      const above = row.parentNode.previousElementSibling;
      const rowHeight = parseFloat(getComputedStyle(row.closest("table")).getPropertyValue("--row-height"));
      return row.sectionRowIndex + (above.hidden ? 0 : parseFloat(above.rows[0].cells[0].style.height) / rowHeight);
    };
    const records = [];
    const observer = new MutationObserver((list) => records.push(...list));
    for (const id of ["metrics-bar", "positions-section", "orders-section", "account-info"]) {
      observer.observe(document.getElementById(id), { subtree: true, childList: true, characterData: true, attributes: true });
    }
    for (const tr of document.querySelectorAll("tbody tr")) tr.kept = true;
    // Rows made since the last call are new; from then on they are kept.
    window.__writes = () => {
      records.push(...observer.takeRecords());
      const writes = records.splice(0).map((r) => {
        const node = r.target.nodeType === 1 ? r.target : r.target.parentNode;
        const row = node.closest("tr");
        return row ? `${r.type} in ${row.parentNode.id} row ${place(row)}` : `${r.type} on ${node.id}`;
      });
      const pnlOrders = window.__pnlOrders;
      window.__pnlOrders = 0;
      const rows = [...document.querySelectorAll("tbody:not(.row-spacer) tr")];
      const newRows = rows.filter((tr) => !tr.kept).length;
      for (const tr of rows) tr.kept = true;
      return { writes: [...new Set(writes)].sort(), pnlOrders, newRows };
    };
  });
}

test("an update writes only what it changes and is in view: nothing for a quote, one row for one order or position", async (t) => {
  const rig = await openPage(t);
  let state = busyState();
  await rig.connect(state);
  await rig.page.fill("#ob-symbol", "AAPL");
  await watchView(rig);
  // Each update is the last state with the given parts changed.
  const update = async (parts) => {
    state = { ...state, ...parts };
    await rig.emit("state-update", { state });
    return rig.page.evaluate(() => window.__writes());
  };
  const withOrder = (key, change) => state.orders.map((o) => (o.orderChainId === key ? { ...o, ...change } : o));

  const nothing = { writes: [], pnlOrders: 0, newRows: 0 };
  assert.deepEqual(await update({ prices: { AAPL: { symbol: "AAPL", bid: 11, ask: 11.02, last: 11.01 } } }), nothing, "a quote");
  assert.equal(await rig.page.$eval("#ob-quote .ask", (n) => n.textContent), "11.02", "the quote line shows it");
  assert.deepEqual(await update({}), nothing, "the same state again");
  // A pushed equity, the most common frame: its figure alone, the tables left alone.
  assert.deepEqual(await update({ metrics: { ...state.metrics, equity: 1001 } }), { ...nothing, writes: ["childList on m-equity"] }, "new metrics");
  assert.equal(await rig.page.$eval("#m-equity", (n) => n.textContent), "1001.00");

  // The working order K3, fourth from the bottom, out of view, is cancelled: nothing in view
  // changes, and the P&L walks the 20 orders of its instrument (AAPL) only.
  assert.deepEqual(await update({ orders: withOrder("K3", { status: "CANCELLED" }) }), { ...nothing, pnlOrders: 20 }, "out of view");
  // Scrolled to the end, its row comes into view final, without its Cancel button.
  await rig.scrollTable("orders-body", "end");
  await rig.page.evaluate(() => window.__writes());
  const k3 = () => rig.page.$$eval("#orders-body tr", (rows) => rows.map((r) => [r.className, r.cells[7].textContent, r.cells[7].title, r.cells[9].childElementCount]).find((r, i, all) => i === all.length - 4));
  assert.deepEqual(await k3(), ["final", "CANCELLED", "", 0]);
  // In view, its refusal is written in place, its row alone.
  assert.deepEqual(await update({ orders: withOrder("K3", { status: "REJECTED", rejectReason: "Too late" }) }), {
    writes: ["attributes in orders-body row 36", "childList in orders-body row 36"],
    pnlOrders: 20,
    newRows: 0,
  });
  assert.deepEqual(await k3(), ["final", "REJECTED", "Too late", 0]);
  await rig.scrollTable("orders-body", 0);
  await rig.page.evaluate(() => window.__writes());
  // The working order K7, below the rows drawn, is changed at a later time: it moves to the
  // top, drawn afresh, and the rows drawn move down one.
  assert.deepEqual(await update({ orders: withOrder("K7", { transactionTime: "2024-03-01T14:59:00Z" }) }), {
    writes: ["childList on orders-body"],
    pnlOrders: 20,
    newRows: 1,
  });
  assert.equal((await rig.rows("orders-body"))[0][8], "2:59:00 PM");
  await rig.page.evaluate(() => window.__writes());
  // TSLA's position goes from 0 to 5: its row gains a Close button, the others stay as they are.
  const positions = state.positions.map((p) => (p.symbol === "TSLA" ? { ...p, quantity: 5 } : p));
  assert.deepEqual(await update({ positions }), { ...nothing, writes: ["childList in positions-body row 2"] });
  await rig.page.click("#positions-body tr:nth-child(3) .btn-close");
  assert.equal((await rig.argsOf("close_symbol_position"))[0].symbol, "TSLA");
});

// The locale's own formats, whatever the locale: times of day, grouped numbers (the locate
// history's) and the collation that orders the table.
test("times, numbers and the orders' sort follow the locale as the per-call methods do", async (t) => {
  for (const locale of ["en-US", "de-DE", "ar-EG", "sv-SE"]) {
    const rig = await openPage(t, { locale });
    const times = ["b", "B", "a", "\u00e4", "10", "9", minute(1), "2024-03-01T14:01:00.000Z", "2024-03-01T02:00:00Z", "Z", "z"];
    const orders = times.map((time, i) => ({ orderChainId: `K${i}`, instrument: time, status: "NEW", transactionTime: time }));
    await rig.connect(appState({ orders }));
    const expected = await rig.page.evaluate((list) => {
      const byTime = [...list].sort((a, b) => b.localeCompare(a));
      const time = (text) => (Number.isNaN(new Date(text).getTime()) ? "--" : new Date(text).toLocaleTimeString());
      const numbers = [0, -1234567.891, 1e21, 0.5, 12345];
      return { rows: byTime.map((text) => [text, time(text)]), numbers: numbers.map((n) => n.toLocaleString()) };
    }, times);
    const shown = (await rig.rows("orders-body")).map((r) => [r[0], r[8]]);
    assert.deepEqual(shown, expected.rows, locale);
    assert.deepEqual(await rig.page.evaluate(() => [0, -1234567.891, 1e21, 0.5, 12345].map(grouped)), expected.numbers, locale);
    await rig.page.context().close();
  }
});
