// Events and the account view: connection status, metrics, positions, the session order history
// with its realised profit and loss, the update stamp, and the connect/disconnect/switch flows.
import assert from "node:assert/strict";
import { test } from "node:test";
import { account, appState, fill, position } from "./fixtures.mjs";
import { openPage } from "./rig.mjs";

const PNL_COLUMN = 6;

test("connection-status draws the connected look and a disconnect resets the view", async (t) => {
  const rig = await openPage(t, { answers: { get_config: { ok: { broker_type: "ibkr", theme: null } } } });
  await rig.connect(
    appState({
      current_account: account("A1", { accountCode: "X" }),
      accounts: [account("A1", { accountCode: "X" })],
      metrics: { equity: 1, openPl: 5, dayClosedPl: -5 },
      positions: [position("AAPL", 1)],
      orders: [fill("C1", { price: 1, qty: 1 })],
    }),
  );
  assert.equal(await rig.text("status-text"), "IBKR");
  assert.equal(await rig.className("status-dot"), "connected");
  assert.ok(await rig.visible("order-bar"));
  await rig.page.evaluate(() => (document.getElementById("ob-status").textContent = "Order sent"));
  await rig.run(1000);
  assert.match(await rig.text("last-update"), /^Updated: /);

  await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
  assert.equal(await rig.text("status-text"), "Disconnected");
  assert.equal(await rig.className("status-dot"), "disconnected");
  assert.equal(await rig.text("connect-btn"), "Connect");
  assert.equal(await rig.className("connect-btn"), "");
  assert.ok(!(await rig.visible("order-bar")));
  assert.ok(!(await rig.visible("account-select")));
  assert.equal(await rig.page.locator("#account-select option").count(), 0);
  for (const id of ["ob-status", "account-desc"]) assert.equal(await rig.text(id), "", id);
  for (const id of ["m-equity", "m-openpl", "m-dayrpl", "last-update"]) assert.equal(await rig.text(id), "--", id);
  assert.equal(await rig.className("m-dayrpl"), "metric-value");
  assert.equal(await rig.className("m-openpl"), "metric-value");
  assert.deepEqual([await rig.text("pos-count"), await rig.text("ord-count")], ["0", "0"]);
  assert.ok(await rig.visible("positions-empty"));
  assert.ok(await rig.visible("orders-empty"));

  // The history itself outlives a disconnected status: the next state shows the old order again.
  await rig.connect(appState({ orders: [] }));
  assert.equal(await rig.text("ord-count"), "1");
});

test("metrics: an absent or unknown figure shows --, P&L in plain colour", async (t) => {
  const rig = await openPage(t);
  const cases = [
    [{ equity: 1234.5, stockBuyingPower: 10, openPl: -3.456, dayClosedPl: 0, initialMargin: 7 }, ["1234.50", "10.00", "-3.46", "0.00", "7.00"], ["negative", "positive"]],
    [{ stockBuyingPower: 99 }, ["--", "99.00", "--", "--", "--"], ["", ""]],
    [{ equity: "lots", openPl: 0, dayClosedPl: -0.001 }, ["--", "--", "0.00", "-0.00", "--"], ["positive", "negative"]],
    [{ equity: 5, openPl: null, dayClosedPl: "?" }, ["5.00", "--", "--", "--", "--"], ["", ""]],
  ];
  for (const [metrics, values, [openClass, dayClass]] of cases) {
    await rig.connect(appState({ metrics }));
    const shown = [];
    for (const id of ["m-equity", "m-bp", "m-openpl", "m-dayrpl", "m-margin"]) shown.push(await rig.text(id));
    assert.deepEqual(shown, values, JSON.stringify(metrics));
    assert.equal(await rig.className("m-openpl"), `metric-value ${openClass}`.trim());
    assert.equal(await rig.className("m-dayrpl"), `metric-value ${dayClass}`.trim());
  }
});

test("positions: one row each, Close only for a non-zero quantity", async (t) => {
  const rig = await openPage(t);
  await rig.connect(
    appState({
      positions: [
        position("AAPL", 100, { cost: 18750.5, costBasis: 187.125 }),
        position("MSFT", -20),
        position("", 0, { positionKey: { positionCode: "PC-9" } }),
        { quantity: 5 },
      ],
    }),
  );
  assert.equal(await rig.text("pos-count"), "4");
  assert.ok(!(await rig.visible("positions-empty")));
  assert.deepEqual(await rig.rows("positions-body"), [
    ["AAPL", "100.0", "18750.50", "187.13", "Close"],
    ["MSFT", "-20.0", "1000.00", "10.00", "Close"],
    ["PC-9", "0.0", "1000.00", "10.00", ""],
    ["?", "5.0", "--", "--", "Close"],
  ]);
  const qtyClasses = await rig.page.$$eval("#positions-body tr td:nth-child(2)", (cells) => cells.map((c) => c.className));
  assert.deepEqual(qtyClasses, ["num positive", "num negative", "num positive", "num positive"]);
});

test("orders: one row per key with the newest data, newest first, Cancel only while open", async (t) => {
  const rig = await openPage(t);
  const open = { ...fill("C1", { price: 10, qty: 100, minute: 5 }), status: "WORKING", filledQuantity: 0, averagePrice: null };
  await rig.connect(appState({ orders: [open, { orderId: "O7", instrument: "MSFT", side: "SELL", status: "NEW", issueTime: "2024-03-01T14:01:00Z" }] }));
  assert.equal(await rig.text("ord-count"), "2");
  assert.deepEqual(await rig.rows("orders-body"), [
    ["AAPL", "BUY", "LIMIT", "100.0", "10.00", "--", "--", "WORKING", "2:05:00 PM", "Cancel"],
    ["MSFT", "SELL", "?", "0.0", "--", "--", "--", "NEW", "2:01:00 PM", ""],
  ]);

  await rig.emit("state-update", { state: appState({ orders: [{ ...fill("C1", { price: 10, qty: 100, minute: 6 }) }, { side: "BUY" }] }) });
  assert.deepEqual(await rig.rows("orders-body"), [
    ["AAPL", "BUY", "LIMIT", "100.0", "10.00", "10.00", "--", "FILLED", "2:06:00 PM", ""],
    ["MSFT", "SELL", "?", "0.0", "--", "--", "--", "NEW", "2:01:00 PM", ""],
  ]);
  const classes = await rig.page.$$eval("#orders-body tr", (rows) => rows.map((r) => [r.className, r.cells[1].className]));
  assert.deepEqual(classes, [["final", "buy"], ["", "sell"]]);
});

test("orders without a time come last and equal times keep their first appearance", async (t) => {
  const rig = await openPage(t);
  const o = (id, time) => ({ orderChainId: id, instrument: id, status: "NEW", transactionTime: time });
  await rig.connect(appState({ orders: [o("N1"), o("B", "2024-03-01T14:00:00Z"), o("A", "2024-03-01T14:00:00Z"), o("L", "2024-03-01T14:09:00Z"), o("N2", "")] }));
  assert.deepEqual((await rig.rows("orders-body")).map((r) => r[0]), ["L", "B", "A", "N1", "N2"]);
});

test("Cancel sends the chain id and shows a failure on the order bar", async (t) => {
  const rig = await openPage(t, { answers: { cancel_order: { err: "HTTP error: 409 <b>nope</b>" } } });
  await rig.connect(appState({ orders: [{ orderChainId: 4711, instrument: "AAPL", side: "BUY", status: "WORKING" }] }));
  await rig.page.click("#orders-body .btn-cancel");
  assert.deepEqual(await rig.argsOf("cancel_order"), [{ orderChainId: "4711" }]);
  assert.equal(await rig.text("ob-status"), "Cancel error: HTTP error: 409 <b>nope</b>");
});

test("an order refused with a reason says why on the order bar and in its status cell's title", async (t) => {
  const MARKUP = `<img src=x onerror="window.__ran = 1">`;
  const rig = await openPage(t);
  const order = (id, parts = {}) => ({ orderChainId: id, instrument: "AAPL", side: "BUY", status: "WORKING", ...parts });
  const statusCell = () => rig.page.$$eval("#orders-body tr", (rows) => rows.map((r) => [r.cells[0].textContent, r.cells[7].textContent, r.cells[7].getAttribute("title")]));
  // What the broker already held when the session began is not news.
  const old = order("OLD", { instrument: "MSFT", status: "REJECTED", rejectReason: "Market closed" });
  await rig.connect(appState({ orders: [old, order("C1")] }));
  assert.equal(await rig.text("ob-status"), "");
  assert.deepEqual(await statusCell(), [["MSFT", "REJECTED", "Market closed"], ["AAPL", "WORKING", null]]);

  // An order of the session refused (its reason arrives with the status or after it), and a
  // new order that first shows up refused.
  await rig.emit("state-update", { state: appState({ orders: [old, order("C1", { status: "REJECTED" })] }) });
  assert.equal(await rig.text("ob-status"), "");
  await rig.emit("state-update", { state: appState({ orders: [old, order("C1", { status: "REJECTED", rejectReason: MARKUP })] }) });
  assert.equal(await rig.text("ob-status"), "Rejected: " + MARKUP);
  assert.deepEqual(await statusCell(), [["MSFT", "REJECTED", "Market closed"], ["AAPL", "REJECTED", MARKUP]]);
  await rig.page.evaluate(() => Status.setOrderBar("Order sent"));
  await rig.emit("state-update", { state: appState({ orders: [old, order("C1", { status: "REJECTED", rejectReason: MARKUP })] }) });
  assert.equal(await rig.text("ob-status"), "Order sent", "a reason already shown is not shown again");
  await rig.emit("state-update", { state: appState({ orders: [order("C2", { instrument: "TSLA", status: "REJECTED", rejectReason: "Insufficient buying power" })] }) });
  assert.equal(await rig.text("ob-status"), "Rejected: Insufficient buying power");
  assert.equal(await rig.page.getAttribute("#ob-status", "title"), "Rejected: Insufficient buying power", "the whole text, however cut");

  // The refusal may come before the answer to the placing, which then leaves it shown.
  await rig.answer("place_order", { hold: true });
  await rig.page.fill("#ob-symbol", "nvda");
  await rig.page.selectOption("#ob-type", "MARKET");
  await rig.page.click("#ob-send");
  await rig.emit("state-update", { state: appState({ orders: [order("C3", { instrument: "NVDA", status: "REJECTED", rejectReason: "Short sale not allowed" })] }) });
  await rig.release("place_order", { ok: "submitted" });
  assert.equal(await rig.text("ob-status"), "Rejected: Short sale not allowed");
  await rig.page.click("#ob-send");
  await rig.release("place_order", { ok: "submitted" });
  assert.equal(await rig.text("ob-status"), "Order sent");
  assert.equal(await rig.page.locator("img").count(), 0);
  assert.equal(await rig.page.evaluate(() => window.__ran), undefined);
});

// Realised profit and loss: each case is a session history and the P&L cell of each order's row,
// listed in the order of the orders given (each order at its own minute).
const PNL_CASES = [
  {
    name: "FIFO across two opening fills, the rest stays open for a later close",
    orders: [
      { price: 10, qty: 100 },
      { price: 11, qty: 50 },
      { side: "SELL", effect: "CLOSING", price: 12, qty: 120 },
      { side: "SELL", effect: "CLOSING", price: 13, qty: 30 },
    ],
    pnl: ["--", "--", "+220.00", "+60.00"],
  },
  {
    name: "a short cover gains when bought back lower",
    orders: [{ side: "SELL", price: 10, qty: 50 }, { side: "BUY", effect: "CLOSING", price: 9, qty: 50 }],
    pnl: ["--", "+50.00"],
  },
  {
    name: "a long exit below the opening price loses",
    orders: [{ price: 10, qty: 10 }, { side: "SELL", effect: "CLOSING", price: 9.5, qty: -10 }],
    pnl: ["--", "-5.00"],
  },
  {
    name: "an opening fill left with 0.0001 is dropped",
    orders: [{ price: 10, qty: 1.0001 }, { side: "SELL", effect: "CLOSING", price: 11, qty: 1 }, { side: "SELL", effect: "CLOSING", price: 12, qty: 1 }],
    pnl: ["--", "+1.00", "--"],
  },
  {
    name: "an opening fill left with 0.0002 stays",
    orders: [{ price: 10, qty: 1.0002 }, { side: "SELL", effect: "CLOSING", price: 11, qty: 1 }, { side: "SELL", effect: "CLOSING", price: 12, qty: 1 }],
    pnl: ["--", "+1.00", "+0.00"],
  },
  {
    name: "a close with no opening fill shows --, as do unfilled and open orders",
    orders: [
      { instrument: "MSFT", side: "SELL", effect: "CLOSING", price: 12, qty: 10 },
      { price: 10, qty: 10, status: "WORKING" },
      { side: "SELL", effect: "CLOSING", price: 12, qty: 10 },
    ],
    pnl: ["--", "--", "--"],
  },
  {
    name: "a close that runs out of opening fills keeps what it matched",
    orders: [{ price: 10, qty: 10 }, { side: "SELL", effect: "CLOSING", price: 11, qty: 25 }],
    pnl: ["--", "+10.00"],
  },
  {
    name: "a close is never matched against an opening fill that comes after it",
    orders: [{ side: "SELL", effect: "CLOSING", price: 12, qty: 100 }, { price: 10, qty: 100 }, { side: "SELL", effect: "CLOSING", price: 11, qty: 100 }],
    pnl: ["--", "--", "+100.00"],
  },
];

test("realised P&L is matched first in, first out per instrument", async (t) => {
  const rig = await openPage(t);
  for (const { name, orders, pnl } of PNL_CASES) {
    await rig.page.evaluate(() => OrderHistory.start());
    // Sent newest first, the way a broker may list them: the page orders them by time itself.
    const sent = orders.map((o, i) => fill(`K${i}`, { ...o, minute: i })).reverse();
    await rig.connect(appState({ orders: sent }));
    const cells = (await rig.rows("orders-body")).map((r) => r[PNL_COLUMN]).reverse();
    assert.deepEqual(cells, pnl, name);
  }
  const colour = await rig.page.$eval("#orders-body tr:first-child td:nth-child(7)", (c) => c.className);
  assert.equal(colour, "num pnl positive");
});

test("the update stamp is written once per burst, one second after its first update", async (t) => {
  const rig = await openPage(t);
  await rig.connect(appState());
  await rig.run(500);
  await rig.emit("state-update", { state: appState() });
  await rig.run(499);
  assert.equal(await rig.text("last-update"), "--");
  await rig.run(1);
  assert.equal(await rig.text("last-update"), "Updated: 3:00:05 PM");
  await rig.run(2000);
  assert.equal(await rig.text("last-update"), "Updated: 3:00:05 PM", "the second update of the burst scheduled nothing");
  await rig.emit("state-update", { state: appState() });
  await rig.run(1000);
  assert.equal(await rig.text("last-update"), "Updated: 3:00:08 PM");
  await rig.emit("state-update", { state: null });
  await rig.run(1000);
  assert.equal(await rig.text("last-update"), "Updated: 3:00:08 PM", "an update without a state is ignored");
});

test("events that arrive before connect answers draw the session; a late failure keeps it", async (t) => {
  const rig = await openPage(t, {
    answers: { connect: { hold: true }, get_short_locate_destinations: { ok: ["ABC_SHORT_LOCATE"] } },
  });
  await rig.page.click("#connect-btn");
  assert.equal(await rig.text("status-text"), "Connecting to dxTrade\u2026");
  assert.equal(await rig.page.evaluate(() => document.getElementById("connect-btn").disabled), true);
  await rig.connect(appState({ positions: [position("AAPL", 5)] }));
  assert.equal(await rig.text("status-text"), "dxTrade");
  assert.equal(await rig.text("connect-btn"), "Disconnect");
  assert.equal(await rig.page.evaluate(() => document.getElementById("connect-btn").disabled), false);
  assert.equal(await rig.text("pos-count"), "1");
  assert.deepEqual(await rig.calls("get_short_locate_destinations"), []);

  await rig.release("connect", { err: "Failed to start order logger: disk full" });
  assert.equal(await rig.text("status-text"), "Error: Failed to start order logger: disk full");
  assert.equal(await rig.text("connect-btn"), "Disconnect");
  assert.equal(await rig.page.evaluate(() => document.getElementById("connect-btn").disabled), false);
});

test("the toolbar names the broker of the session, not the one picked in the form", async (t) => {
  const dxtrade = { broker_type: "dxtrade", theme: null };
  const ibkr = { broker_type: "ibkr", theme: null };
  const rig = await openPage(t, { answers: { get_config: { ok: dxtrade }, connect: { hold: true } } });
  await rig.page.click("#connect-btn");
  assert.equal(await rig.text("status-text"), "Connecting to dxTrade\u2026");
  await rig.connect(appState());
  await rig.release("connect", { ok: null });
  assert.equal(await rig.text("status-text"), "dxTrade");

  // IBKR picked in the form and the form cancelled; then saved, which takes effect at the next
  // connect. The session's status (an account switch announces one) still names dxTrade.
  await rig.answer("get_config", { ok: ibkr });
  for (const leave of ["#cfg-cancel", "#cfg-save"]) {
    await rig.press("Escape");
    await rig.page.selectOption("#cfg-broker", "ibkr");
    await rig.page.click(leave);
    assert.ok(!(await rig.visible("config-modal")), leave);
    await rig.emit("connection-status", { connected: true, account: "ACC-2", status: "Connected" });
    assert.equal(await rig.text("status-text"), "dxTrade", leave);
  }

  await rig.page.click("#connect-btn");
  await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
  await rig.answer("connect", { ok: null });
  await rig.page.click("#connect-btn");
  assert.equal(await rig.text("status-text"), "Connecting to IBKR\u2026");
  await rig.emit("connection-status", { connected: true, account: "U1", status: "Connected" });
  assert.equal(await rig.text("status-text"), "IBKR");
});

test("a lost connection shows its reason and keeps the last view, marked; c connects again", async (t) => {
  const rig = await openPage(t);
  const working = fill("C1", { status: "WORKING", price: 1, qty: 1 });
  await rig.connect(
    appState({ metrics: { equity: 7, openPl: 1 }, orders: [working], order_history: [working], positions: [position("AAPL", 1)] }),
  );
  assert.ok(!(await rig.visible("view-mark")));
  const lost = "Connection lost: WebSocket error: closed by the server (1001)";
  await rig.emit("connection-status", { connected: false, account: null, status: lost });
  assert.equal(await rig.text("status-text"), lost);
  assert.equal(await rig.className("status-dot"), "disconnected");
  assert.equal(await rig.text("connect-btn"), "Connect");
  assert.ok(!(await rig.visible("order-bar")));
  // Not an empty account: the last positions, orders and figures, shown as not live.
  assert.deepEqual([await rig.text("pos-count"), await rig.text("ord-count"), await rig.text("m-equity")], ["1", "1", "7.00"]);
  assert.ok(await rig.visible("view-mark"));
  assert.equal(await rig.text("view-mark"), "Not live: last known view");
  assert.ok(await rig.page.evaluate(() => document.body.classList.contains("not-live")));
  // Without a text of its own the status reads as a plain disconnect, which clears the view.
  await rig.emit("connection-status", { connected: false, account: null });
  assert.equal(await rig.text("status-text"), "Disconnected");
  assert.equal(await rig.text("pos-count"), "0");
  assert.ok(!(await rig.visible("view-mark")));
  await rig.emit("connection-status", { connected: false, account: null, status: lost });

  await rig.press("c");
  assert.equal((await rig.calls("connect")).length, 1);
  // The back end's history goes on from the lost session's: both orders are shown, live.
  const next = fill("C2", { instrument: "MSFT", price: 1, qty: 1, minute: 1 });
  await rig.connect(appState({ orders: [next], order_history: [working, next] }));
  assert.deepEqual((await rig.rows("orders-body")).map((r) => r[0]), ["MSFT", "AAPL"]);
  assert.ok(!(await rig.visible("view-mark")));
});

test("a failed refresh keeps the view, marked, until one succeeds", async (t) => {
  const rig = await openPage(t, { answers: { refresh: [{ err: "Refresh failed: positions: timed out" }, { ok: null }] } });
  await rig.connect(appState({ positions: [position("AAPL", 1)] }));
  await rig.press("r");
  assert.equal(await rig.text("status-text"), "Refresh failed: positions: timed out");
  assert.equal(await rig.text("pos-count"), "1");
  assert.ok(await rig.visible("view-mark"));
  await rig.press("r");
  assert.equal(await rig.text("status-text"), "Refreshed");
  assert.ok(!(await rig.visible("view-mark")));
});

test("the orders table is the back end's history: states folded on the way lose nothing", async (t) => {
  const rig = await openPage(t);
  const orders = [1, 2, 3].map((n) => fill("C" + n, { instrument: "S" + n, price: 1, qty: 1, minute: n }));
  await rig.connect(appState({ current_account: account("A1"), orders: [orders[0]], order_history: [orders[0]] }));
  // The states that carried C2 alone were replaced before they left: the next one has all three.
  await rig.emit("state-update", { state: appState({ current_account: account("A1"), orders: [orders[2]], order_history: orders }) });
  assert.deepEqual((await rig.rows("orders-body")).map((r) => r[0]), ["S3", "S2", "S1"]);
  // A history started afresh (another account) leaves none of the old orders.
  const other = fill("D1", { instrument: "X", price: 1, qty: 1 });
  await rig.emit("state-update", { state: appState({ current_account: account("A1"), orders: [other], order_history: [other] }) });
  assert.deepEqual((await rig.rows("orders-body")).map((r) => r[0]), ["X"]);
});

test("a successful connect asks for the locate destinations", async (t) => {
  const rig = await openPage(t, { answers: { get_short_locate_destinations: { ok: ["ABC_SHORT_LOCATE"] } } });
  await rig.page.click("#connect-btn");
  assert.equal((await rig.calls("get_short_locate_destinations")).length, 1);
  assert.ok(await rig.visible("locate-toggle"));
});

test("connect failures re-enable the button with the error", async (t) => {
  for (const answers of [{ get_config: { err: "no keyring" } }, { connect: { err: "Connection failed: refused" } }]) {
    const rig = await openPage(t, { answers });
    await rig.page.click("#connect-btn");
    const error = Object.values(answers)[0].err;
    assert.equal(await rig.text("status-text"), "Error: " + error);
    assert.equal(await rig.page.evaluate(() => document.getElementById("connect-btn").disabled), false);
  }
});

test("disconnect empties the history; its failure is shown and the button comes back", async (t) => {
  const rig = await openPage(t, { answers: { disconnect: [{ ok: null }, { err: "stuck" }] } });
  await rig.connect(appState({ orders: [fill("C1", { price: 1, qty: 1 })] }));
  await rig.page.click("#connect-btn");
  assert.equal((await rig.calls("disconnect")).length, 1);
  await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
  await rig.connect(appState({ orders: [fill("C2", { instrument: "MSFT", price: 1, qty: 1 })] }));
  assert.deepEqual((await rig.rows("orders-body")).map((r) => r[0]), ["MSFT"]);

  await rig.page.click("#connect-btn");
  assert.equal(await rig.text("status-text"), "Error: stuck");
  assert.equal(await rig.page.evaluate(() => document.getElementById("connect-btn").disabled), false);
});

test("the account selector is rebuilt only when its accounts change; picking one switches", async (t) => {
  const rig = await openPage(t, { answers: { switch_account: [{ ok: null }, { err: "HTTP error: 500" }] } });
  const accounts = [account("A1", { accountCode: "ONE" }), account("A2", { accountCode: "", paperMoney: false })];
  const state = appState({
    current_account: account("A1", { accountCode: "ONE", tradeAssetTypes: ["STOCK", "ETF"], currency: "USD" }),
    accounts,
    orders: [fill("C1", { price: 1, qty: 1 })],
  });
  await rig.connect(state);
  assert.deepEqual(await rig.page.$$eval("#account-select option", (os) => os.map((o) => [o.value, o.textContent])), [
    ["A1", "A1 \u00b7 ONE \u00b7 Paper"],
    ["A2", "A2 \u00b7 Live"],
  ]);
  assert.equal(await rig.text("account-desc"), "ONE \u00b7 Paper \u00b7 STOCK/ETF \u00b7 USD");
  await rig.page.evaluate(() => (document.querySelector("#account-select option").dataset.mark = "kept"));
  await rig.emit("state-update", { state: { ...state, current_account: null } });
  assert.equal(await rig.page.$eval("#account-select option", (o) => o.dataset.mark), "kept");
  assert.equal(await rig.text("account-desc"), "ONE \u00b7 Paper \u00b7 STOCK/ETF \u00b7 USD", "no current account leaves it");

  await rig.page.selectOption("#account-select", "A2");
  assert.deepEqual(await rig.argsOf("switch_account"), [{ accountId: "A2" }]);
  assert.equal(await rig.text("status-text"), "Switching\u2026");
  assert.equal(await rig.text("ord-count"), "1", "the old rows stay until the next state");
  await rig.emit("state-update", { state: appState({ current_account: account("A2"), accounts: [...accounts, account("A3")] }) });
  assert.equal(await rig.text("ord-count"), "0");
  assert.equal(await rig.page.locator("#account-select option").count(), 3);
  assert.equal(await rig.page.evaluate(() => document.getElementById("account-select").value), "A2");

  await rig.page.selectOption("#account-select", "A1");
  assert.equal(await rig.text("status-text"), "Switch failed: HTTP error: 500");
});

test("the history holds one account's orders, whatever arrives while a switch runs", async (t) => {
  const rig = await openPage(t, { answers: { switch_account: { hold: true } } });
  const accounts = [account("A1"), account("A2")];
  const of = (id, orders) => ({ state: appState({ current_account: account(id), accounts, orders }) });
  const opened = fill("C1", { price: 10, qty: 100, minute: 1 });
  await rig.connect(of("A1", [opened]).state);
  await rig.page.selectOption("#account-select", "A2");
  // The back end is still on A1 while it switches: A1's states go on arriving.
  await rig.emit("state-update", of("A1", [opened, fill("C2", { side: "SELL", effect: "CLOSING", price: 12, qty: 40, minute: 2 })]));
  assert.deepEqual((await rig.rows("orders-body")).map((r) => [r[0], r[PNL_COLUMN]]), [["AAPL", "+80.00"], ["AAPL", "--"]]);
  await rig.emit("state-update", of("A2", [fill("D1", { instrument: "MSFT", price: 5, qty: 1, minute: 3 })]));
  assert.deepEqual((await rig.rows("orders-body")).map((r) => [r[0], r[PNL_COLUMN]]), [["MSFT", "--"]]);
  // A2's own closing fill finds no opening fill of A1 to match.
  await rig.emit("state-update", of("A2", [fill("D2", { side: "SELL", effect: "CLOSING", price: 12, qty: 40, minute: 4 })]));
  assert.deepEqual((await rig.rows("orders-body")).map((r) => [r[0], r[PNL_COLUMN]]), [["AAPL", "--"], ["MSFT", "--"]]);
  await rig.release("switch_account", { ok: null });

  // The same on a page loaded afresh: the history start-up fills is the account's own.
  const reloaded = await openPage(t, { answers: { get_state: { ok: { connected: true, account: "A1", ...of("A1", [opened]) } } } });
  await reloaded.emit("state-update", of("A2", [fill("D1", { instrument: "MSFT", price: 5, qty: 1, minute: 3 })]));
  assert.deepEqual((await reloaded.rows("orders-body")).map((r) => r[0]), ["MSFT"]);
});

test("a refused or failed switch puts the selector back on the session's account at once", async (t) => {
  const blocked = "Blocked: A2 is a live account (enable Allow Live Accounts in config)";
  const rig = await openPage(t, { answers: { switch_account: [{ err: blocked }, { err: "Switch failed: HTTP error: 500" }] } });
  await rig.connect(appState({ current_account: account("A1"), accounts: [account("A1"), account("A2", { paperMoney: false }), account("A3")] }));
  const selected = () => rig.page.evaluate(() => document.getElementById("account-select").value);
  for (const [target, why] of [["A2", blocked], ["A3", "Switch failed: HTTP error: 500"]]) {
    await rig.page.selectOption("#account-select", target);
    assert.equal(await rig.text("status-text"), "Switch failed: " + why);
    assert.equal(await selected(), "A1", target);
  }
});

test("dragging the handle shares the height between the tables, each keeping at least 15 %", async (t) => {
  const rig = await openPage(t);
  const handle = await rig.page.locator("#resize-handle").boundingBox();
  const shares = () => rig.page.evaluate(() => ["positions-section", "orders-section"].map((id) => document.getElementById(id).style.flexGrow));
  const y = handle.y + 2;
  await rig.page.mouse.move(handle.x + 50, y);
  await rig.page.mouse.down();
  assert.equal(await rig.className("resize-handle"), "dragging");
  const before = await rig.page.evaluate(() => document.getElementById("positions-section").getBoundingClientRect().height);
  await rig.page.mouse.move(handle.x + 50, y + 40);
  const [pos, ord] = (await shares()).map(Number);
  assert.ok(Math.abs(pos + ord - 1) < 1e-9 && pos > 0.5, `${pos} ${ord}`);
  await rig.page.mouse.move(handle.x + 50, y - 2000);
  assert.deepEqual(await shares(), ["0.15", "0.85"]);
  await rig.page.mouse.move(handle.x + 50, y + 2000);
  assert.deepEqual(await shares(), ["0.85", "0.15"]);
  await rig.page.mouse.up();
  assert.equal(await rig.className("resize-handle"), "");
  await rig.page.mouse.move(handle.x + 50, y);
  assert.deepEqual(await shares(), ["0.85", "0.15"], "moves after the release change nothing");
  const after = await rig.page.evaluate(() => document.getElementById("positions-section").getBoundingClientRect().height);
  assert.ok(after > before * 1.5, `${before} -> ${after}`);
});

// Markup from outside (broker records, error texts) must show as text and never run.
const MARKUP = `<img src=x onerror="window.__ran = 1">`;

test("markup in broker texts and errors is shown literally", async (t) => {
  const rig = await openPage(t, { answers: { switch_account: { err: MARKUP } } });
  await rig.connect(
    appState({
      current_account: account("A1", { accountCode: MARKUP, currency: MARKUP }),
      accounts: [account("A1", { accountCode: MARKUP }), account(MARKUP)],
      positions: [position(MARKUP, 1)],
      orders: [{ orderChainId: MARKUP, instrument: MARKUP, side: MARKUP, type: MARKUP, status: MARKUP }],
    }),
  );
  assert.equal((await rig.rows("positions-body"))[0][0], MARKUP);
  assert.deepEqual((await rig.rows("orders-body"))[0].slice(0, 3), [MARKUP, MARKUP, MARKUP]);
  assert.equal((await rig.rows("orders-body"))[0][7], MARKUP);
  assert.ok((await rig.text("account-desc")).startsWith(MARKUP));
  await rig.page.selectOption("#account-select", MARKUP);
  assert.equal(await rig.text("status-text"), "Switch failed: " + MARKUP);
  assert.equal(await rig.page.locator("img").count(), 0);
  assert.equal(await rig.page.evaluate(() => window.__ran), undefined);
});

test("the selector's labels follow pushed account changes", async (t) => {
  const rig = await openPage(t);
  const paper = account("A1", { accountCode: "ONE" });
  await rig.connect(appState({ current_account: paper, accounts: [paper, account("A2")] }));
  const labels = () => rig.page.$$eval("#account-select option", (os) => os.map((o) => o.textContent));
  assert.deepEqual(await labels(), ["A1 \u00b7 ONE \u00b7 Paper", "A2 \u00b7 Paper"]);
  const live = account("A1", { accountCode: "ONE", paperMoney: false });
  await rig.emitState(appState({ current_account: live, accounts: [live, account("A2", { accountCode: "TWO" })] }));
  assert.deepEqual(await labels(), ["A1 \u00b7 ONE \u00b7 Live", "A2 \u00b7 TWO \u00b7 Paper"]);
  assert.equal(await rig.text("account-desc"), "ONE \u00b7 Live");
  assert.equal(await rig.page.$eval("#account-select", (s) => s.value), "A1");
});
