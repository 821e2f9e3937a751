// The page's time per state-update, a large account against a small one. The large: 1,000
// instruments with their quotes, 500 positions and 2,000 (then 5,000) orders; the small: 2
// instruments, 1 position, 10 orders. Each is drawn once, then streams of updates: a quote
// (one price changed, nothing else), one order changed in the broker's whole list (the oldest,
// filled or working again at a later time, so that it moves from the last row to the top), one
// new order with the whole list, and one changed order pushed on its own; then the orders
// table is scrolled. For each update: the state-update handler itself, the style and
// layout it leaves to do, and the time until the frame after it is done; then each large
// account's medians as ratios to the small one's. Every stream runs twice: with the changed
// member handed over afresh, every element a new object (as the bridge hands over a member
// whose text changed), and with only the changed elements new (as a bridge that keeps
// unchanged elements hands them over). Not a test; run it by hand:
//   node gui/tests/web/render-bench.mjs                        in headless Chromium
//   unshare -Ur keyctl session - xvfb-run -a node gui/tests/web/render-bench.mjs --window <larkspan-gui-automation>
// The second drives the real window (WebKitGTK) through WebKitWebDriver, with no broker: the
// figures are the page's alone. It also checks that the page's shared formatters write what
// the per-call locale methods write, in that engine.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const UPDATES = { quotes: 100, orders: 30, scroll: 30 };
const ACCOUNTS = [
  { name: "small", instruments: 2, orders: 10, positions: 1 },
  { name: "large, 2,000 orders", instruments: 1000, orders: 2000, positions: 500 },
  { name: "large, 5,000 orders", instruments: 1000, orders: 5000, positions: 500 },
];
const MODES = ["member afresh", "changed elements only"];

function accountState({ instruments: instrumentCount, orders: orderCount, positions: positionCount }) {
  const symbol = (i) => `SYM${i}`;
  const account = { id: "PAPER1", accountCode: "PAPER1", paperMoney: true, cashType: "MARGIN", tradeAssetTypes: ["STOCK"], currency: "USD" };
  const instruments = [];
  const prices = {};
  for (let i = 0; i < instrumentCount; ++i) {
    instruments.push({
      id: String(1000 + i), symbol: symbol(i), description: `Instrument number ${i} Inc.`, type: "STOCK", subtype: null,
      currency: "USD", currencyPrecision: null, precision: 2, pipsSize: null, quantityIncrement: null, quantityPrecision: null,
      priceIncrement: 0.01, lotSize: 1, multiplier: null, open: null, tradingHours: null,
      additionalFields: { VELOCITY_EASY_TO_BORROW: i % 2 ? "true" : "false" },
    });
    prices[symbol(i)] = { symbol: symbol(i), bid: 100 + i * 0.01, ask: 100.02 + i * 0.01, last: 100.01 + i * 0.01, timestamp: 1700000000000 + i };
  }
  const orders = [];
  for (let i = 0; i < orderCount; ++i) {
    const filled = i % 3 !== 0;
    const time = new Date(Date.parse("2024-03-01T13:30:00Z") + i * 1500).toISOString();
    const qty = 100 + (i % 50);
    const instrument = symbol(i % instrumentCount);
    orders.push({
      account: "PAPER1", orderId: String(9000000 + i), orderCode: `OC${i}`, version: 1, clientOrderId: null, actionCode: null,
      legCount: 1, type: "LIMIT", instrument, status: filled ? "FILLED" : "WORKING", finalStatus: filled,
      side: i % 2 ? "BUY" : "SELL", tif: "DAY",
      legs: [{ instrument, positionEffect: i % 4 < 2 ? "OPENING" : "CLOSING", price: null, legRatio: 1, quantity: qty, filledQuantity: filled ? qty : 0, remainingQuantity: filled ? 0 : qty, averagePrice: null }],
      issueTime: time, transactionTime: time, orderChainId: String(8000000 + i), quantity: qty, limitPrice: 100 + (i % 1000) * 0.01,
      averagePrice: filled ? 100 + (i % 997) * 0.01 : null, filledQuantity: filled ? qty : 0, remainingQuantity: filled ? 0 : qty,
      rejectReason: null, timeInForce: null,
    });
  }
  const positions = [];
  for (let i = 0; i < positionCount; ++i) {
    positions.push({
      uid: `pos-${i}`, accountId: "PAPER1", positionKey: { instrumentId: String(1000 + i), positionCode: `PC${i}` }, quantity: 10 + i,
      cost: (10 + i) * 100, costBasis: 100, openCost: null, marginRate: null, time: null, modifiedTime: null, userLogin: null,
      takeProfit: null, stopLoss: null, symbol: symbol(i),
    });
  }
  return {
    current_account: account, accounts: [account],
    metrics: { availableFunds: 50000, openPl: 12.5, equity: 100000, initialMargin: 2000, stockBuyingPower: 200000, dayClosedPl: -3 },
    positions, orders, instruments, prices, connected: true, status: "Connected", short_locate_requests: [],
    order_history: orders,
  };
}

// Runs in the page (Chromium or WebKit). The first state arrives as text and is parsed, as the
// bridge delivers it; each update then changes one member, handed over afresh (`afresh`: a
// copy parsed from its text) or with only its changed elements new. Preparing an update is not
// timed.
async function benchInPage(text, afresh, updates) {
  const afterNextFrame = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      }),
    );
  const timed = async (next) => {
    const t0 = performance.now();
    Account.onStateUpdate({ state: next });
    const t1 = performance.now();
    void document.body.offsetHeight;
    const t2 = performance.now();
    await afterNextFrame();
    return [t1 - t0, t2 - t1, performance.now() - t0];
  };
  let state = JSON.parse(text);
  const copy = (value) => JSON.parse(JSON.stringify(value));
  // The state with one member changed: `change` answers the member's new value, built from a
  // shallow copy, with the elements it changed new objects. `history` answers the back end's
  // order history that goes with it (none: unchanged).
  const phase = async (count, member, change, history = null) => {
    const samples = [];
    for (let k = 0; k < count; ++k) {
      const value = change(Array.isArray(state[member]) ? [...state[member]] : { ...state[member] }, k);
      state = { ...state, [member]: afresh ? copy(value) : value };
      if (history !== null) state.order_history = afresh ? copy(history(value)) : history(value);
      samples.push(await timed(state));
    }
    return samples;
  };
  const symbols = Object.keys(state.prices);
  document.getElementById("ob-symbol").value = symbols[0];
  await afterNextFrame();
  const first = [await timed(state)];
  const quotes = await phase(updates.quotes, "prices", (prices, k) => {
    const symbol = symbols[(k * 37) % symbols.length];
    prices[symbol] = { ...prices[symbol], bid: prices[symbol].bid + 0.01, ask: prices[symbol].ask + 0.01 };
    return prices;
  });
  // Each takes the oldest order (the last row) and fills it, or makes it working again, a
  // little later than the last: it moves to the top, and the realised P&L has a fill more or
  // less to match, in a large account as in a small one.
  let later = Date.parse("2024-03-01T20:00:00Z");
  const moved = (order) => {
    const transactionTime = new Date((later += 1000)).toISOString();
    if (order.status === "WORKING") return { ...order, status: "FILLED", averagePrice: 101, filledQuantity: order.quantity, transactionTime };
    return { ...order, status: "WORKING", averagePrice: null, filledQuantity: 0, transactionTime };
  };
  const oldest = (orders) => orders.reduce((at, o, i) => (o.transactionTime < orders[at].transactionTime ? i : at), 0);
  // The broker's whole list is the whole history here: every order once, as first seen.
  const wholeList = (orders) => orders;
  const changed = await phase(updates.orders, "orders", (orders) => {
    const i = oldest(orders);
    orders[i] = moved(orders[i]);
    return orders;
  }, wholeList);
  const added = await phase(updates.orders, "orders", (orders, k) => {
    orders.push(moved({ ...orders[k % orders.length], orderChainId: `N${k}`, orderId: `N${k}` }));
    return orders;
  }, wholeList);
  let whole = state.orders;
  const alone = await phase(updates.orders, "orders", () => {
    const i = oldest(whole);
    whole = [...whole];
    whole[i] = moved(whole[i]);
    return [whole[i]];
  }, () => whole);
  // The orders table scrolled down a few rows at a time, as a wheel does: each step until the
  // frame that shows it is done.
  const scroller = document.getElementById("orders-body").closest(".table-scroll");
  const scroll = [];
  for (let k = 0; k < updates.scroll; ++k) {
    const t0 = performance.now();
    scroller.scrollTop += 120;
    await afterNextFrame();
    scroll.push([0, 0, performance.now() - t0]);
  }
  const rows = document.getElementById("orders-body").rows.length;
  return { first, quotes, changed, added, alone, scroll, rows };
}

const PHASES = [
  ["first", "first draw"],
  ["quotes", "quote only"],
  ["changed", "one order changed, whole list"],
  ["added", "one new order, whole list"],
  ["alone", "one order changed, on its own"],
  ["scroll", "orders scrolled 120 px"],
];

// Runs in the page: the shared formatters against the per-call locale methods.
function formatterCheckInPage() {
  let differences = 0;
  const times = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "numeric", second: "numeric" });
  const numbers = new Intl.NumberFormat();
  const collator = new Intl.Collator();
  for (let i = 0; i < 5000; ++i) {
    const d = new Date(Date.UTC(2024, 0, 1) + i * 7919333);
    if (times.format(d) !== d.toLocaleTimeString()) ++differences;
    const n = (i - 2500) * 1234.5678;
    if (numbers.format(n) !== n.toLocaleString()) ++differences;
    const a = d.toISOString(), b = new Date(d.getTime() + (i % 7) * 1000 - 3000).toISOString();
    if (Math.sign(collator.compare(a, b)) !== Math.sign(a.localeCompare(b))) ++differences;
  }
  return differences;
}

function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const rank = (p) => sorted[Math.max(0, Math.ceil(p * sorted.length) - 1)];
  return { median: rank(0.5), p99: rank(0.99), mean: values.reduce((a, b) => a + b, 0) / values.length };
}

const COLUMNS = ["handler", "style+layout", "to frame done"];

function report(title, result) {
  console.log(`${title} (${result.rows} order rows drawn)`);
  console.log(`  ${"".padEnd(32)} ms: median / p99 / mean`);
  for (const [phase, name] of PHASES) {
    const samples = result[phase];
    const cols = COLUMNS.map((label, i) => {
      const s = spread(samples.map((x) => x[i]));
      return `${label} ${s.median.toFixed(2).padStart(8)} / ${s.p99.toFixed(2).padStart(8)} / ${s.mean.toFixed(2).padStart(8)}`;
    });
    console.log(`  ${`${name} (${samples.length})`.padEnd(32)} ${cols.join("   ")}`);
  }
}

// Each large account's means against the small account's, in one engine and mode: the page's
// work (handler, style and layout) and the time to the frame done. Means, as WebKit's clock
// reads whole milliseconds; work under half a millisecond on both sides is no ratio. A scroll
// step's frame is set against the small account's, whose short table scrolls a little at first
// and then not at all: against a frame with next to nothing to draw.
function ratios(title, results) {
  const small = results[0].result;
  const mean = (result, phase, pick) => spread(result[phase].map(pick)).mean;
  const work = (x) => x[0] + x[1];
  const frame = (x) => x[2];
  console.log(`${title}: large against small, means (page work = handler + style and layout)`);
  for (const { account, result } of results.slice(1)) {
    const cells = PHASES.map(([phase, name]) => {
      const ratio = (pick) => {
        const [large, base] = [mean(result, phase, pick), mean(small, phase, pick)];
        return large < 0.5 && base < 0.5 ? "both < 0.5 ms" : `${(large / Math.max(base, 0.5)).toFixed(1)}x`;
      };
      return phase === "scroll" ? `scroll step: frame ${ratio(frame)}` : `${name}: work ${ratio(work)}, frame ${ratio(frame)}`;
    });
    console.log(`  ${account.name}: ${cells.join("; ")}`);
  }
}

async function inChromium() {
  const { test } = await import("node:test");
  const { openPage } = await import("./rig.mjs");
  test("render bench", { timeout: 1800000 }, async (t) => {
    for (const mode of MODES) {
      const results = [];
      for (const account of ACCOUNTS) {
        const rig = await openPage(t, { clock: false });
        await rig.page.evaluate(() => Splash.dismiss());
        const result = await rig.page.evaluate(
          ([fn, text, afresh, updates]) => new Function(`return (${fn})`)()(text, afresh, updates),
          [benchInPage.toString(), JSON.stringify(accountState(account)), mode === MODES[0], UPDATES],
        );
        report(`headless Chromium, ${account.name}, ${mode}`, result);
        results.push({ account, result });
        await rig.page.context().close();
      }
      ratios(`headless Chromium, ${mode}`, results);
    }
  });
}

// A minimal WebDriver client: WebKitWebDriver starts the program and drives its window.
async function inWindow(binary) {
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
  const home = mkdtempSync(join(tmpdir(), "larkspan-bench-"));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_CACHE_HOME: join(home, "cache"), XDG_DATA_HOME: join(home, "data") };
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore", detached: true });
  const base = `http://127.0.0.1:${port}`;
  // Plain node:http: one bench script may run for many minutes, longer than fetch waits.
  const call = (method, path, body) =>
    new Promise((resolve, reject) => {
      const request = http.request(base + path, { method, headers: { "content-type": "application/json" } }, (reply) => {
        let text = "";
        reply.setEncoding("utf8");
        reply.on("data", (chunk) => (text += chunk));
        reply.on("end", () => {
          try {
            const answer = JSON.parse(text);
            if (reply.statusCode !== 200) reject(new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`));
            else resolve(answer.value);
          } catch (err) {
            reject(err);
          }
        });
      });
      request.on("error", reject);
      request.end(body ? JSON.stringify(body) : undefined);
    });
  let session = null;
  try {
    for (let i = 0; ; ++i) {
      try {
        if ((await call("GET", "/status")).ready) break;
      } catch {
        if (i > 200) throw new Error("WebKitWebDriver did not start");
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    const caps = { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: [] } } } };
    session = (await call("POST", "/session", caps)).sessionId;
    const s = (path) => `/session/${session}${path}`;
    await call("POST", s("/timeouts"), { script: 600000 });
    const run = (fn, args) =>
      call("POST", s("/execute/async"), {
        script: `const done = arguments[arguments.length - 1]; Promise.resolve((${fn})(...Array.from(arguments).slice(0, -1))).then(done, (e) => done({ error: String(e) }));`,
        args,
      });
    const ready = () => call("POST", s("/execute/sync"), { script: "return document.readyState === 'complete' && typeof Account === 'object';", args: [] });
    for (let i = 0; !(await ready()); ++i) {
      if (i > 400) throw new Error("the page did not load");
      await new Promise((r) => setTimeout(r, 50));
    }
    console.log(`WebKitGTK: shared formatters differ from the locale methods in ${await run(formatterCheckInPage.toString(), [])} of 15000 cases`);
    for (const mode of MODES) {
      const results = [];
      for (const account of ACCOUNTS) {
        await call("POST", s("/execute/sync"), { script: "Splash.dismiss();", args: [] });
        const result = await run(benchInPage.toString(), [JSON.stringify(accountState(account)), mode === MODES[0], UPDATES]);
        if (result.error) throw new Error(result.error);
        report(`the real window (WebKitGTK under Xvfb), ${account.name}, ${mode}`, result);
        results.push({ account, result });
        await call("POST", s("/refresh"), {});
        for (let i = 0; !(await ready()); ++i) await new Promise((r) => setTimeout(r, 50));
      }
      ratios(`the real window, ${mode}`, results);
    }
  } finally {
    if (session) await call("DELETE", `/session/${session}`).catch(() => {});
    try {
      process.kill(-driver.pid, "SIGTERM");
    } catch {}
    rmSync(home, { recursive: true, force: true });
  }
}

const windowIndex = process.argv.indexOf("--window");
if (windowIndex >= 0) await inWindow(process.argv[windowIndex + 1]);
else await inChromium();
