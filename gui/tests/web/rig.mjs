// Test rig for the page: serves the page as the build embeds it over loopback HTTP under the
// window's content security policy, opens it in headless Chromium with a stub bridge
// (window.larkspan) and a paused clock. The stub records every invoke, answers from a per-test
// table (answers can be held back until the test releases them) and lets the test emit events.
// Any page error or policy violation fails the test that saw it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import http from "node:http";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const ROOT = new URL("../../../", import.meta.url);
const path = (rel) => fileURLToPath(new URL(rel, ROOT));
// The function that reads a table by scrolling it, shared with the end-to-end tests.
const READ_TABLE = await readFile(new URL("./read-table.js", import.meta.url), "utf8");
// The page files as the build embeds them (main.js joined from its parts) and the policy the
// window sends with index.html, made by the build's own embed step: the page runs here under
// exactly the window's policy, script hash included.
const PAGE_SOURCES = ["index.html", "main.js.list", "styles.css"];
const PAGE_TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
export const VERSION = "0.9.137 (f9f35c45)";
// 15:00 UTC, a weekday; the page runs in UTC with the en-US locale.
export const T0 = Date.parse("2024-03-01T15:00:00Z");

// {policy, files: {"/index.html": text, ...}} as the window serves them.
function servedPage() {
  const out = execFileSync(
    "python3",
    [path("cmake/embed_web.py"), "--page", path("gui/web"), path("gui/web/policy.txt"), ...PAGE_SOURCES],
    { encoding: "utf8" },
  );
  return JSON.parse(out);
}

function startServer() {
  const served = servedPage();
  const server = http.createServer((req, res) => {
    const at = new URL(req.url, "http://localhost").pathname;
    const body = Object.hasOwn(served.files, at) ? served.files[at] : undefined;
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    const type = PAGE_TYPES[at.slice(at.lastIndexOf("."))] + "; charset=utf-8";
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (at === "/index.html") headers["content-security-policy"] = served.policy;
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const DEFAULT_ANSWERS = {
  get_hotkeys: { ok: [] },
  get_config: {
    ok: {
      broker_type: "dxtrade",
      base_url: "",
      username: "",
      password: "",
      gateway_address: "",
      client_id: null,
      account_id: "",
      allow_live: false,
      theme: null,
    },
  },
  get_state: { ok: { connected: false, account: null, state: null } },
  get_version: { ok: VERSION },
  get_short_locate_destinations: { ok: [] },
};

// Runs in the page before its scripts. Answer specs: {ok: value}, {err: text}, {hold: true};
// a list of specs is used in turn, its last one repeating. Commands without a spec answer null.
function installStub(table) {
  const answers = new Map(Object.entries(table));
  const calls = [];
  const held = [];
  const handlers = new Map();
  const violations = [];
  let lastState = null; // the last state handed over as the bridge does (see emitState)
  document.addEventListener("securitypolicyviolation", (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const next = (cmd) => {
    const spec = answers.get(cmd);
    if (!Array.isArray(spec)) return spec ?? { ok: null };
    return spec.length > 1 ? spec.shift() : spec[0];
  };
  const settle = (spec, resolve, reject) => ("err" in spec ? reject(spec.err) : resolve(copy(spec.ok)));
  window.larkspan = {
    invoke(cmd, args) {
      calls.push({ cmd, args: copy(args) });
      const spec = next(cmd);
      return new Promise((resolve, reject) => {
        if (spec.hold) held.push({ cmd, args: JSON.stringify(copy(args)), resolve, reject });
        else settle(spec, resolve, reject);
      });
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return Promise.resolve(() => {
        const list = handlers.get(event);
        list.splice(list.indexOf(handler), 1);
      });
    },
  };
  window.__stub = {
    calls,
    violations,
    listened: () => [...handlers.keys()],
    answer(cmd, spec) {
      answers.set(cmd, spec);
    },
    emit(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload: copy(payload) });
    },
    // A state-update as the window's bridge hands it over: a member, or an element of a list
    // or of a map member, whose text did not change since the last state handed over so is the
    // very same object as then.
    emitState(state) {
      const next = copy(state);
      const text = (v) => JSON.stringify(v);
      for (const [name, value] of Object.entries(next)) {
        const old = lastState?.[name];
        if (old === undefined) continue;
        if (text(old) === text(value)) {
          next[name] = old;
        } else if (Array.isArray(value) && Array.isArray(old)) {
          const kept = new Map(old.map((e) => [text(e), e]));
          next[name] = value.map((e) => kept.get(text(e)) ?? e);
        } else if (value !== null && typeof value === "object" && old !== null && typeof old === "object") {
          for (const key of Object.keys(value)) if (Object.hasOwn(old, key) && text(old[key]) === text(value[key])) value[key] = old[key];
        }
      }
      lastState = next;
      for (const handler of handlers.get("state-update") ?? []) handler({ event: "state-update", payload: { state: next } });
    },
    // The oldest held answer of cmd, or the one whose call had exactly these args.
    release(cmd, spec, args) {
      const index = held.findIndex((h) => h.cmd === cmd && (args === undefined || h.args === JSON.stringify(args)));
      if (index < 0) throw new Error(`no held answer for ${cmd} ${args === undefined ? "" : JSON.stringify(args)}`);
      const [h] = held.splice(index, 1);
      settle(spec, h.resolve, h.reject);
    },
  };
}

let browser = null;
let server = null;
let origin = "";

// A new context's first page costs a renderer process of its own, most of a short test's time on
// a loaded machine. So the next en-US context with its empty page is made while a test runs;
// each test still takes a context that no other test used.
const CONTEXT_OPTIONS = { timezoneId: "UTC", viewport: { width: 1000, height: 620 } };
let spare = null;

// A context and its empty page; fakeClock: the clock paused at T0, set before the page's first
// document (a pause in a live document finds its time already past T0).
async function blankPage(locale, fakeClock) {
  const context = await browser.newContext({ ...CONTEXT_OPTIONS, locale });
  // Generous: a loaded machine can take many seconds to load a page.
  context.setDefaultTimeout(30000);
  if (fakeClock) {
    await context.clock.install({ time: T0 });
    await context.clock.pauseAt(T0);
  }
  return { context, page: await context.newPage() };
}

function takeBlankPage(locale, fakeClock) {
  if (locale !== "en-US" || !fakeClock) return blankPage(locale, fakeClock);
  const taken = spare ?? blankPage(locale, fakeClock);
  spare = blankPage(locale, fakeClock);
  // A spare that failed fails the test that takes it, not the run.
  spare.catch(() => {});
  return taken;
}

// One browser and one server per test file; every test gets a fresh context.
before(async () => {
  server = await startServer();
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: process.env.LARKSPAN_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Playwright gives the browser a fresh temporary --user-data-dir of its own.
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

// Opens the page for test t. options.answers overrides the stub's table; options.splash keeps
// the start-up splash (by default the clock runs past its automatic dismissal); options.clock
// false leaves the page the real clock (for timing it), and the splash to the caller;
// options.locale replaces the page's en-US; options.viewport ({width, height}) its 1000 by 620
// px, from its start, so that no resize reaches the page's handlers after it loaded.
export async function openPage(t, options = {}) {
  const fakeClock = options.clock !== false;
  const { context, page } = await takeBlankPage(options.locale ?? "en-US", fakeClock);
  await context.addInitScript(installStub, { ...DEFAULT_ANSWERS, ...(options.answers ?? {}) });
  const errors = [];
  const consoleLines = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => consoleLines.push(msg.text()));
  page.on("dialog", (dialog) => {
    errors.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  t.after(async () => {
    const violations = await page.evaluate(() => window.__stub.violations).catch(() => []);
    await context.close();
    assert.deepEqual(errors, [], "page errors");
    assert.deepEqual(violations, [], "content security policy violations");
  });
  if (options.viewport) await page.setViewportSize(options.viewport);
  await page.goto(`${origin}/index.html`);
  const rig = new PageRig(page, consoleLines);
  if (!options.splash && fakeClock) await rig.run(4300);
  return rig;
}

export class PageRig {
  constructor(page, consoleLines) {
    this.page = page;
    this.console = consoleLines;
  }

  // Every invoke so far, or those of one command, as {cmd, args}.
  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__stub.calls);
    return cmd === undefined ? all : all.filter((c) => c.cmd === cmd);
  }

  async argsOf(cmd) {
    return (await this.calls(cmd)).map((c) => c.args);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload ?? null]);
  }

  // A state-update whose unchanged members and elements keep their identity, as the bridge
  // hands them over.
  emitState(state) {
    return this.page.evaluate((s) => window.__stub.emitState(s), state);
  }

  answer(cmd, spec) {
    return this.page.evaluate(([c, s]) => window.__stub.answer(c, s), [cmd, spec]);
  }

  // args picks the held call to answer when several of cmd wait (by default the oldest).
  release(cmd, spec, args) {
    return this.page.evaluate(([c, s, a]) => window.__stub.release(c, s, a ?? undefined), [cmd, spec, args ?? null]);
  }

  run(ms) {
    return this.page.clock.runFor(ms);
  }

  // The page's clock, in epoch milliseconds.
  now() {
    return this.page.evaluate(() => Date.now());
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  className(id) {
    return this.page.evaluate((i) => document.getElementById(i).className, id);
  }

  visible(id) {
    return this.page.evaluate((i) => document.getElementById(i).checkVisibility(), id);
  }

  // The text of every cell of a table body, one array per row, as the trader reads them by
  // scrolling the table from its top to its end (null for a row not drawn where it should be).
  async rows(bodyId) {
    return (await this.everyRow(bodyId)).map((row) => row && row.slice(1).map((cell) => cell[0]));
  }

  // Every row of a table body, read by scrolling (see read-table.js): [row class, ...cells as
  // [text, class, title, button class]], null for a row not drawn where it should be.
  everyRow(bodyId) {
    return this.page.evaluate(`(${READ_TABLE})(${JSON.stringify(bodyId)})`);
  }

  // The rows drawn in a table body now: the text of every cell, one array per row.
  drawnRows(bodyId) {
    return this.page.evaluate(
      (i) => [...document.getElementById(i).rows].map((r) => [...r.cells].map((c) => c.textContent)),
      bodyId,
    );
  }

  // Scrolls the table of a body to `top` px ("end": its end) and waits until the page has seen
  // the scroll.
  scrollTable(bodyId, top) {
    return this.page.evaluate(async ([id, to]) => {
      const scroller = document.getElementById(id).closest("table").parentElement.closest(".table-scroll, .locate-scroll");
      const before = scroller.scrollTop;
      const seen = new Promise((resolve) => scroller.addEventListener("scroll", resolve, { once: true }));
      scroller.scrollTop = to === "end" ? scroller.scrollHeight : to;
      if (scroller.scrollTop !== before) await seen;
      return scroller.scrollTop;
    }, [bodyId, top]);
  }

  press(key) {
    return this.page.keyboard.press(key);
  }

  // Connected look and a state drawn, as the back end announces a session.
  async connect(state, account = "ACC-1") {
    await this.emit("connection-status", { connected: true, account, status: "Connected" });
    if (state) await this.emit("state-update", { state });
  }
}

// The page connected with a state drawn; options.symbol is typed into the order bar (its lookup
// left pending) and the focus taken off the field so that keys reach the key handler.
export async function openConnected(t, { state = {}, symbol, ...options } = {}) {
  const { appState } = await import("./fixtures.mjs");
  const rig = await openPage(t, options);
  await rig.connect(appState(state));
  if (symbol !== undefined) {
    await rig.page.fill("#ob-symbol", symbol);
    await rig.page.evaluate(() => document.activeElement.blur());
  }
  return rig;
}
