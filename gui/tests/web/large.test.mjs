// A large account: thousands of orders and hundreds of positions. The tables draw the rows in
// view only; whatever the page went through, at every scroll position they show what a page
// that drew only the last state shows, their buttons send the same, and the rows drawn stay
// few whatever the size of the history.
import assert from "node:assert/strict";
import { test } from "node:test";
import { account, appState, generator, position } from "./fixtures.mjs";
import { openPage } from "./rig.mjs";

const ACCOUNT = account("A1", { accountCode: "ONE" });
const SYMBOLS = 300;
const symbol = (i) => `S${i}`;

// Times with many equal ones, now and then none or one that is no time at all.
function randomTime(g) {
  if (g.chance(0.03)) return g.pick([undefined, "", "not a time"]);
  const s = g.below(3600);
  return `2024-03-01T14:${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}Z`;
}

// Working orders and final fills, opening and closing, so that the realised P&L has work in
// every instrument.
function randomOrder(g, n) {
  const quantity = 10 * (1 + g.below(20));
  const order = {
    orderChainId: String(700000 + n),
    orderId: String(900000 + n),
    instrument: symbol(g.below(SYMBOLS)),
    side: g.pick(["BUY", "SELL"]),
    type: g.pick(["LIMIT", "MARKET"]),
    status: "WORKING",
    quantity,
    limitPrice: 10 + g.below(1000) / 100,
    filledQuantity: 0,
    transactionTime: randomTime(g),
    legs: [{ positionEffect: g.pick(["OPENING", "OPENING", "CLOSING"]) }],
  };
  return g.chance(0.7) ? fillOrder(g, order) : order;
}

function fillOrder(g, order) {
  return { ...order, status: g.pick(["FILLED", "FILLED", "COMPLETED"]), averagePrice: 10 + g.below(1000) / 100, filledQuantity: order.quantity };
}

// One change an order may go through: a fill, a cancel, a refusal, a new time, another
// instrument or position effect.
function changeOrder(g, order) {
  switch (g.below(6)) {
    case 0:
      return fillOrder(g, order);
    case 1:
      return { ...order, status: "CANCELLED" };
    case 2:
      return { ...order, status: "REJECTED", rejectReason: g.pick(["No funds", "Too late"]) };
    case 3:
      return { ...order, transactionTime: randomTime(g) };
    case 4:
      return { ...order, instrument: symbol(g.below(SYMBOLS)) };
    default:
      return { ...order, legs: [{ positionEffect: order.legs[0].positionEffect === "OPENING" ? "CLOSING" : "OPENING" }] };
  }
}

function randomPosition(g, i) {
  const sym = g.chance(0.02) ? g.pick(["", null]) : symbol(g.chance(0.05) ? g.below(20) : i % SYMBOLS);
  return position(sym, g.pick([100, -20, 0, 12.25, 3]), { cost: g.pick([1000, 18750.5, null]), costBasis: g.pick([10, 187.125]) });
}

// The broker's books: every order by key in order of first appearance (what the page's history
// holds), and the positions.
function book(g, orders, positions) {
  const history = new Map();
  for (let n = 0; n < orders; ++n) {
    const order = randomOrder(g, n);
    history.set(order.orderChainId, order);
  }
  return { history, next: orders, positions: Array.from({ length: positions }, (_, i) => randomPosition(g, i)) };
}

function prices(g) {
  const out = {};
  for (let i = 0; i < SYMBOLS; i += 1 + g.below(3)) out[symbol(i)] = { symbol: symbol(i), bid: 10 + i / 100, ask: 10.05 + i / 100, last: 10.02 + i / 100 };
  return out;
}

// What the account view shows at the tables' scroll positions: each table's drawn rows and
// spacers, its height and count; whether the rows drawn cover the table's view, each one row
// high at its place; and what every button drawn sends.
async function snapshot(rig) {
  const shown = await rig.page.evaluate(() => {
    const table = (bodyId, countId) => {
      const body = document.getElementById(bodyId);
      const element = body.closest("table");
      const scroller = element.parentElement;
      const rowHeight = parseFloat(getComputedStyle(element).getPropertyValue("--row-height"));
      const spacer = (node) => (node.hidden ? 0 : parseFloat(node.rows[0].cells[0].style.height));
      const above = spacer(body.previousElementSibling);
      const start = above / rowHeight;
      // The head's cells stick to the top of the view; the head itself stays in its place.
      const head = element.tHead.getBoundingClientRect();
      const stuck = element.tHead.rows[0].cells[0].getBoundingClientRect();
      const first = element.getBoundingClientRect().top + head.height;
      const view = scroller.getBoundingClientRect();
      const rows = [...body.rows].map((r) => r.getBoundingClientRect());
      const count = Number(document.getElementById(countId).textContent);
      // The list's rows below the head, less what their first row has of the head's border.
      const height = element.getBoundingClientRect().height - head.height;
      const edge = count === 0 ? 0 : height - count * rowHeight;
      const bottom = (i) => first + edge + (i + 1) * rowHeight;
      return {
        html: body.innerHTML,
        spacers: [above, spacer(body.nextElementSibling)],
        rows: Math.round(height / rowHeight),
        count,
        scrollTop: scroller.scrollTop,
        covered: rows.length === 0 ? count === 0 : rows[0].top <= Math.max(view.top, stuck.bottom) + 0.5 && rows.at(-1).bottom >= Math.min(view.bottom, bottom(count - 1)) - 0.5,
        placed: edge >= 0 && edge <= 1 && rows.every((b, i) => Math.abs(b.bottom - bottom(start + i)) < 0.5 && Math.abs(b.height - rowHeight - (start + i === 0 ? edge : 0)) < 0.5),
        drawn: rows.length,
      };
    };
    return { positions: table("positions-body", "pos-count"), orders: table("orders-body", "ord-count") };
  });
  const before = (await rig.calls()).length;
  await rig.page.evaluate(() => {
    for (const button of document.querySelectorAll("#positions-body button, #orders-body button")) button.click();
  });
  shown.clicks = (await rig.calls()).slice(before).map(({ cmd, args }) => [cmd, args.symbol ?? args.orderChainId, args.price]);
  return shown;
}

async function scrollBoth(rig, at) {
  for (const id of ["positions-body", "orders-body"]) await rig.scrollTable(id, at[id]);
}

// What happens between two states, by weight.
const OPS = [...Array(5).fill("new"), ...Array(6).fill("change"), "many", "quotes", "quotes", "positions", "positions", "scroll", "scroll", "scroll", "off-and-on"];
const STEPS = 22;
const CHECKPOINTS = new Set([9, 21]);

test("with thousands of rows, states drawn one after another show at every scroll position what a fresh page shows", { timeout: 1200000 }, async (t) => {
  for (let seed = 1; seed <= 4; ++seed) {
    const g = generator(seed);
    // Odd seeds: unchanged members and elements keep their identity, as the bridge hands them
    // over; even seeds: every state a fresh copy. The page must draw the same either way.
    const keeping = seed % 2 === 1;
    const books = book(g, 3000, 500);
    const rig = await openPage(t);
    const send = (state) => (keeping ? rig.emitState(state) : rig.emit("state-update", { state }));
    await rig.emit("connection-status", { connected: true, account: "A1", status: "Connected" });
    let last = appState({ current_account: ACCOUNT, accounts: [ACCOUNT], positions: books.positions, orders: [...books.history.values()], prices: prices(g) });
    await send(last);
    // The page keeps every quote it was sent in the session: a fresh page is sent them all at
    // once. A session's end takes its quotes with it.
    let quotes = { ...last.prices };
    for (let step = 0; step < STEPS; ++step) {
      const op = CHECKPOINTS.has(step) ? "change" : g.pick(OPS);
      const where = `seed ${seed}, step ${step} (${op})`;
      if (op === "scroll") {
        await rig.scrollTable("orders-body", g.below(3000 * 26));
        await rig.scrollTable("positions-body", g.below(500 * 26));
      } else if (op === "off-and-on") {
        await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
        await rig.emit("connection-status", { connected: true, account: "A1", status: "Connected" });
        quotes = {};
      } else {
        let orders = null;
        if (op === "new" || op === "change" || op === "many") {
          const keys = [...books.history.keys()];
          const changed = [];
          const count = op === "many" ? 400 + g.below(200) : 1 + g.below(3);
          for (let n = 0; n < count; ++n) {
            let order;
            if (op === "new") order = randomOrder(g, books.next++);
            else order = changeOrder(g, books.history.get(g.pick(keys)));
            books.history.set(order.orderChainId, order);
            changed.push(order);
          }
          // The broker's whole list after each change, or the changed orders alone.
          orders = g.chance(0.5) ? [...books.history.values()] : changed;
        }
        if (op === "positions") {
          const list = [...books.positions];
          for (let n = 1 + g.below(2); n > 0; --n) {
            const i = g.below(list.length);
            const kind = g.below(6);
            if (kind === 0) list.splice(i, 1);
            else if (kind === 1) list.splice(i, 0, randomPosition(g, g.below(SYMBOLS)));
            else list[i] = { ...list[i], quantity: g.pick([100, -20, 0, 7]), cost: g.pick([1000, 2000.255, null]) };
          }
          books.positions = list;
        }
        last = { ...last, positions: books.positions, orders: orders ?? last.orders, prices: op === "quotes" ? prices(g) : last.prices };
        Object.assign(quotes, last.prices);
        await send(last);
      }
      if (!CHECKPOINTS.has(step)) continue;
      const reference = await openPage(t);
      await reference.connect({ ...last, orders: [...books.history.values()], prices: quotes });
      const current = await rig.page.evaluate(() => ({ "orders-body": document.getElementById("orders-body").closest(".table-scroll").scrollTop, "positions-body": document.getElementById("positions-body").closest(".table-scroll").scrollTop }));
      const positions = [current, { "orders-body": 0, "positions-body": 0 }, { "orders-body": "end", "positions-body": "end" }, { "orders-body": 1000 * 26 + 13, "positions-body": 250 * 26 + 7 }];
      for (const at of positions) {
        await scrollBoth(rig, at);
        await scrollBoth(reference, at);
        const live = await snapshot(rig);
        assert.deepEqual(live, await snapshot(reference), `${where} at ${JSON.stringify(at)}`);
        for (const part of [live.orders, live.positions]) {
          assert.ok(part.covered && part.placed, `${where}: the rows drawn cover the view, each at its place`);
          assert.equal(part.rows, part.count, `${where}: the table stands for every row`);
        }
      }
      await reference.page.context().close();
    }
    await rig.page.context().close();
  }
});

// Rows of the orders table that a mutation touched since the last call, by their place in the
// whole list, and the rows drawn.
function watchOrders(rig) {
  return rig.page.evaluate(() => {
    const body = document.getElementById("orders-body");
    const records = [];
    const observer = new MutationObserver((list) => records.push(...list));
    observer.observe(body, { subtree: true, childList: true, characterData: true, attributes: true });
    window.__touched = () => {
      records.push(...observer.takeRecords());
      const above = body.previousElementSibling;
      const start = above.hidden ? 0 : parseFloat(above.rows[0].cells[0].style.height) / 26;
      const rows = new Set();
      for (const r of records.splice(0)) {
        const node = r.target.nodeType === 1 ? r.target : r.target.parentNode;
        const row = node.closest("tr");
        rows.add(row === null ? "body" : start + row.sectionRowIndex);
      }
      return { rows: [...rows], drawn: body.rows.length };
    };
  });
}

test("whatever the history's size, the rows drawn stay few and an update touches only rows in view", async (t) => {
  const g = generator(99);
  const books = book(g, 5000, 500);
  const rig = await openPage(t);
  let state = appState({ current_account: ACCOUNT, accounts: [ACCOUNT], positions: books.positions, orders: [...books.history.values()], prices: prices(g) });
  await rig.connect(state);
  assert.equal(await rig.text("ord-count"), "5000");
  await watchOrders(rig);
  // The view holds a few rows: the page draws them, a margin around them, and no more.
  const inView = await rig.page.evaluate(() => Math.ceil(document.getElementById("orders-body").closest(".table-scroll").clientHeight / 26));
  const bound = 3 * Math.max(inView, 10) + 32;
  for (const at of [0, 2500 * 26, "end"]) {
    await rig.scrollTable("orders-body", at);
    const { drawn } = await rig.page.evaluate(() => window.__touched());
    assert.ok(drawn > inView && drawn <= bound, `${drawn} rows drawn at ${at}, ${inView} in view`);
    assert.ok((await rig.page.$$eval("#positions-body tr", (rows) => rows.length)) <= bound);
  }
  // The orders shown at rows 2500 to 2510 (newest first), in view: one of them changes.
  await rig.scrollTable("orders-body", 2500 * 26);
  await rig.page.evaluate(() => window.__touched());
  const shownKeys = await rig.page.evaluate(() => {
    const body = document.getElementById("orders-body");
    const start = parseFloat(body.previousElementSibling.rows[0].cells[0].style.height) / 26;
    return [...body.rows].map((r, i) => [start + i, r.querySelector("button") !== null, r.cells[0].textContent]);
  });
  const [index, , instrument] = shownKeys.find(([i, working]) => i >= 2500 && working);
  const key = await rig.page.evaluate((i) => OrderHistory.drawnKeys()[i], index);
  const cancel = (list) => list.map((o) => (o.orderChainId === key ? { ...o, status: "CANCELLED" } : o));
  state = { ...state, orders: cancel(state.orders) };
  await rig.emit("state-update", { state });
  const touched = await rig.page.evaluate(() => window.__touched());
  // Its row, and those of its instrument's closing orders whose P&L it changed, if in view.
  const sameInstrument = shownKeys.filter(([, , s]) => s === instrument).map(([i]) => i);
  assert.ok(touched.rows.includes(index) && touched.rows.every((r) => sameInstrument.includes(r)), JSON.stringify(touched));
  // A new order, at the top, out of view: the rows drawn move down one, none is written.
  const order = { ...randomOrder(g, 5000), transactionTime: "2024-03-01T15:30:00Z" };
  state = { ...state, orders: [...state.orders, order] };
  await rig.emit("state-update", { state });
  assert.deepEqual(await rig.page.evaluate(() => window.__touched()), { rows: ["body"], drawn: touched.drawn }, "a row in above, one out below");
  assert.equal(await rig.text("ord-count"), "5001");
  // Scrolled to it, it is the newest but for the orders whose time text sorts after any time.
  const after = [...books.history.values()].filter((o) => o.transactionTime === "not a time").length;
  await rig.scrollTable("orders-body", after * 26);
  const shown = await rig.page.evaluate((i) => {
    const body = document.getElementById("orders-body");
    const above = body.previousElementSibling;
    const start = above.hidden ? 0 : parseFloat(above.rows[0].cells[0].style.height) / 26;
    return [...body.rows[i - start].cells].map((c) => c.textContent);
  }, after);
  assert.deepEqual([shown[0], shown[8]], [order.instrument, "3:30:00 PM"]);
});

// Wheel and keys scroll the table as the trader does it, and the rows in view are drawn.
test("the wheel and the keys scroll a long table, and the rows in view are there", async (t) => {
  const g = generator(7);
  const books = book(g, 2000, 50);
  const rig = await openPage(t);
  await rig.connect(appState({ current_account: ACCOUNT, accounts: [ACCOUNT], positions: books.positions, orders: [...books.history.values()] }));
  const scrolled = async () => {
    // Until the scroll has settled (it may be animated).
    let last = -1;
    for (let i = 0; i < 100; ++i) {
      const now = await rig.page.evaluate(() => document.getElementById("orders-body").closest(".table-scroll").scrollTop);
      if (now === last) return now;
      last = now;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return last;
  };
  const coverage = () =>
    rig.page.evaluate(() => {
      const body = document.getElementById("orders-body");
      const view = body.closest(".table-scroll").getBoundingClientRect();
      const head = body.closest("table").tHead.rows[0].cells[0].getBoundingClientRect();
      const rows = [...body.rows].map((r) => r.getBoundingClientRect());
      return rows.length > 0 && rows[0].top <= head.bottom + 0.5 && rows[rows.length - 1].bottom >= view.bottom - 0.5;
    });
  const box = await rig.page.locator("#orders-section .table-scroll").boundingBox();
  await rig.page.mouse.move(box.x + 40, box.y + box.height / 2);
  for (let n = 0; n < 12; ++n) await rig.page.mouse.wheel(0, 400);
  const wheeled = await scrolled();
  assert.ok(wheeled >= 2000, `the wheel scrolled to ${wheeled}`);
  assert.ok(await coverage(), "rows in view after the wheel");
  // A click on a row, then the keys: Page Down goes on, End to the oldest order.
  await rig.page.mouse.click(box.x + 40, box.y + box.height / 2);
  await rig.press("PageDown");
  assert.ok((await scrolled()) > wheeled, "Page Down scrolls on");
  assert.ok(await coverage(), "rows in view after Page Down");
  await rig.press("End");
  await scrolled();
  assert.ok(await coverage(), "rows in view at the end");
  const oldest = await rig.page.evaluate(() => OrderHistory.order(OrderHistory.drawnKeys().at(-1)).instrument);
  assert.equal((await rig.drawnRows("orders-body")).at(-1)[0], oldest);
  await rig.press("Home");
  assert.equal(await scrolled(), 0);
  assert.ok(await coverage(), "rows in view at the top");
});
