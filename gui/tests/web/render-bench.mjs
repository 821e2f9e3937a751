// The page's time per state-update with a large account: 1,000 instruments with their quotes,
// 500 positions and 2,000 (then 5,000) orders, drawn once, then a stream of quote-only updates
// (one price changed, nothing else) and a stream of updates that each change one order. For
// each update: the state-update handler itself, the style and layout it leaves to do, and the
// time until the frame after it is done. Not a test; run it by hand:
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

const QUOTE_UPDATES = 100;
const ORDER_UPDATES = 30;

function largeState(orderCount) {
  const symbol = (i) => `SYM${i}`;
  const account = { id: "PAPER1", accountCode: "PAPER1", paperMoney: true, cashType: "MARGIN", tradeAssetTypes: ["STOCK"], currency: "USD" };
  const instruments = [];
  const prices = {};
  for (let i = 0; i < 1000; ++i) {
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
    orders.push({
      account: "PAPER1", orderId: String(9000000 + i), orderCode: `OC${i}`, version: 1, clientOrderId: null, actionCode: null,
      legCount: 1, type: "LIMIT", instrument: symbol(i % 1000), status: filled ? "FILLED" : "WORKING", finalStatus: filled,
      side: i % 2 ? "BUY" : "SELL", tif: "DAY",
      legs: [{ instrument: symbol(i % 1000), positionEffect: i % 4 < 2 ? "OPENING" : "CLOSING", price: null, legRatio: 1, quantity: qty, filledQuantity: filled ? qty : 0, remainingQuantity: filled ? 0 : qty, averagePrice: null }],
      issueTime: time, transactionTime: time, orderChainId: String(8000000 + i), quantity: qty, limitPrice: 100 + (i % 1000) * 0.01,
      averagePrice: filled ? 100 + (i % 997) * 0.01 : null, filledQuantity: filled ? qty : 0, remainingQuantity: filled ? 0 : qty,
      rejectReason: null, timeInForce: null,
    });
  }
  const positions = [];
  for (let i = 0; i < 500; ++i) {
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
  };
}

// Runs in the page (Chromium or WebKit): the state arrives as text and each update is parsed
// afresh, as the bridge delivers it; the parse is not timed.
async function benchInPage(text, quoteUpdates, orderUpdates) {
  const afterNextFrame = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      }),
    );
  const timed = async (state) => {
    const t0 = performance.now();
    onStateUpdate({ state });
    const t1 = performance.now();
    void document.body.offsetHeight;
    const t2 = performance.now();
    await afterNextFrame();
    return [t1 - t0, t2 - t1, performance.now() - t0];
  };
  const phase = async (count, change) => {
    const samples = [];
    for (let k = 0; k < count; ++k) {
      const state = JSON.parse(text);
      change(state, k);
      samples.push(await timed(state));
    }
    return samples;
  };
  document.getElementById("ob-symbol").value = "SYM7";
  await afterNextFrame();
  const first = await phase(1, () => {});
  const quotes = await phase(quoteUpdates, (state, k) => {
    const quote = state.prices["SYM" + ((k * 37) % 1000)];
    quote.bid += 0.01 * (k + 1);
    quote.ask += 0.01 * (k + 1);
  });
  // Each fills one more working order, a little later than the last: it moves to the top, and
  // the realised P&L has a new fill to match.
  const orders = await phase(orderUpdates, (state, k) => {
    const working = state.orders.filter((o) => o.status === "WORKING");
    for (let j = 0; j <= k; ++j) {
      const transactionTime = new Date(Date.parse("2024-03-01T20:00:00Z") + j * 1000).toISOString();
      Object.assign(working[j], { status: "FILLED", averagePrice: 101, filledQuantity: working[j].quantity, transactionTime });
    }
  });
  const rows = document.getElementById("orders-body").rows.length;
  return { first, quotes, orders, rows };
}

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

function report(title, result) {
  console.log(`${title} (${result.rows} order rows drawn)`);
  const line = (name, samples) => {
    const cols = ["handler", "style+layout", "to frame done"].map((label, i) => {
      const s = spread(samples.map((x) => x[i]));
      return `${label} ${s.median.toFixed(2).padStart(8)} / ${s.p99.toFixed(2).padStart(8)} / ${s.mean.toFixed(2).padStart(8)}`;
    });
    console.log(`  ${name.padEnd(26)} ${cols.join("   ")}`);
  };
  console.log(`  ${"".padEnd(26)} ms: median / p99 / mean`);
  line("first draw", result.first);
  line(`quote only (${result.quotes.length})`, result.quotes);
  line(`one order changed (${result.orders.length})`, result.orders);
}

async function inChromium() {
  const { test } = await import("node:test");
  const { openPage } = await import("./rig.mjs");
  test("render bench", { timeout: 600000 }, async (t) => {
    for (const count of [2000, 5000]) {
      const rig = await openPage(t, { clock: false });
      await rig.page.evaluate(() => dismissSplash());
      const result = await rig.page.evaluate(
        ([fn, text, q, o]) => new Function(`return (${fn})`)()(text, q, o),
        [benchInPage.toString(), JSON.stringify(largeState(count)), QUOTE_UPDATES, ORDER_UPDATES],
      );
      report(`headless Chromium, ${count} orders`, result);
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
    const ready = () => call("POST", s("/execute/sync"), { script: "return document.readyState === 'complete' && typeof onStateUpdate === 'function';", args: [] });
    for (let i = 0; !(await ready()); ++i) {
      if (i > 400) throw new Error("the page did not load");
      await new Promise((r) => setTimeout(r, 50));
    }
    console.log(`WebKitGTK: shared formatters differ from the locale methods in ${await run(formatterCheckInPage.toString(), [])} of 15000 cases`);
    for (const count of [2000, 5000]) {
      await call("POST", s("/execute/sync"), { script: "dismissSplash();", args: [] });
      const result = await run(benchInPage.toString(), [JSON.stringify(largeState(count)), QUOTE_UPDATES, ORDER_UPDATES]);
      if (result.error) throw new Error(result.error);
      report(`the real window (WebKitGTK under Xvfb), ${count} orders`, result);
      await call("POST", s("/refresh"), {});
      for (let i = 0; !(await ready()); ++i) await new Promise((r) => setTimeout(r, 50));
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
