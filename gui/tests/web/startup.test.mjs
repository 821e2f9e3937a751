// Start-up of the page: its markup and look, the order of init, themes and a reload while connected.
import assert from "node:assert/strict";
import { test } from "node:test";
import { account, appState, fill, position } from "./fixtures.mjs";
import { openPage, VERSION } from "./rig.mjs";

const ELEMENT_IDS = [
  "toolbar", "connect-btn", "status-dot", "status-text", "view-mark", "locate-toggle", "account-info", "account-select",
  "account-desc", "metrics-bar", "m-equity", "m-bp", "m-openpl", "m-dayrpl", "m-margin", "order-bar",
  "ob-row-symbol", "ob-symbol-group", "ob-symbol", "ob-borrow", "ob-symbol-name", "ob-quote", "ob-row-controls",
  "ob-side-toggle", "ob-buy", "ob-sell", "ob-type", "ob-qty", "ob-price", "ob-tif", "ob-send", "ob-status",
  "content-area", "main-area", "positions-section", "pos-count", "positions-table", "positions-body",
  "positions-empty", "resize-handle", "orders-section", "ord-count", "orders-table", "orders-body", "orders-empty",
  "locate-pane", "locate-close", "locate-form", "loc-symbol", "loc-qty", "loc-dest", "loc-submit", "loc-status",
  "locate-quote", "lq-symbol", "lq-countdown", "lq-avail", "lq-rate", "lq-total", "lq-accept", "lq-decline",
  "locate-history", "locate-table", "locate-body", "locate-empty", "footer", "last-update", "hotkeys",
  "version-badge", "hotkey-splash", "splash-app-keys", "splash-trade-keys", "config-modal", "config-form",
  "cfg-broker", "cfg-dxtrade-fields", "cfg-url", "cfg-user", "cfg-pass", "cfg-pass-toggle", "cfg-account",
  "cfg-ibkr-fields", "cfg-gateway", "cfg-client-id", "cfg-allow-live", "cfg-cancel", "cfg-save",
];

test("the page loads in its disconnected look under the window's policy", async (t) => {
  const rig = await openPage(t, { splash: true });
  const missing = await rig.page.evaluate((ids) => ids.filter((id) => !document.getElementById(id)), ELEMENT_IDS);
  assert.deepEqual(missing, []);
  assert.equal(await rig.text("version-badge"), "v" + VERSION, "the inline script ran");
  assert.equal(await rig.className("status-dot"), "disconnected");
  assert.equal(await rig.text("status-text"), "Disconnected");
  assert.equal(await rig.text("connect-btn"), "Connect");
  for (const id of ["m-equity", "m-bp", "m-openpl", "m-dayrpl", "m-margin", "last-update"]) assert.equal(await rig.text(id), "--", id);
  for (const id of ["pos-count", "ord-count"]) assert.equal(await rig.text(id), "0", id);
  for (const id of ["positions-empty", "orders-empty", "hotkey-splash"]) assert.ok(await rig.visible(id), `${id} shown`);
  for (const id of ["order-bar", "account-select", "locate-toggle", "locate-pane", "locate-quote", "config-modal"]) {
    assert.ok(!(await rig.visible(id)), `${id} hidden`);
  }
  assert.equal(await rig.page.evaluate(() => document.documentElement.hasAttribute("data-theme")), false);
  assert.equal(await rig.page.evaluate(() => document.getElementById("ob-price").disabled), false);
});

test("a failed version call leaves the badge empty", async (t) => {
  const rig = await openPage(t, { answers: { get_version: { err: "no" } } });
  assert.equal(await rig.text("version-badge"), "");
});

test("init subscribes first, then runs its steps strictly one after the other", async (t) => {
  const rig = await openPage(t, {
    splash: true,
    answers: { get_hotkeys: { hold: true }, get_config: { hold: true }, get_state: { hold: true } },
  });
  const initCalls = async () => (await rig.calls()).map((c) => c.cmd).filter((c) => c !== "get_version");
  assert.deepEqual(
    (await rig.page.evaluate(() => window.__stub.listened())).sort(),
    ["connection-status", "hotkeys-updated", "order-log-status", "short-locate-destinations", "short-locate-update", "state-update"],
  );
  assert.deepEqual(await initCalls(), ["get_hotkeys"]);
  await rig.release("get_hotkeys", { ok: [] });
  assert.deepEqual(await initCalls(), ["get_hotkeys", "get_config"]);
  await rig.release("get_config", { ok: { broker_type: "ibkr", theme: "blood" } });
  assert.deepEqual(await initCalls(), ["get_hotkeys", "get_config", "get_state"]);
  assert.equal(await rig.page.evaluate(() => document.documentElement.dataset.theme), "blood");
  assert.equal(await rig.page.evaluate(() => document.getElementById("cfg-broker").value), "ibkr");
  await rig.release("get_state", { ok: { connected: false, account: null, state: null } });
  assert.equal(await rig.text("status-text"), "Disconnected");
});

test("start-up failures go to the console and the page stays usable", async (t) => {
  const rig = await openPage(t, {
    answers: { get_hotkeys: { err: "h" }, get_config: { err: "c" }, get_state: { err: "s" } },
  });
  for (const line of ["Failed to load hotkeys: h", "Failed to load theme: c", "init failed: s"]) {
    assert.ok(rig.console.includes(line), `console has "${line}": ${JSON.stringify(rig.console)}`);
  }
  assert.equal(await rig.text("status-text"), "Disconnected");
  assert.equal(await rig.page.evaluate(() => document.getElementById("connect-btn").disabled), false);
});

test("a reload while connected draws the back end's state under the configured broker", async (t) => {
  const state = appState({
    current_account: account("A1", { accountCode: "DEMO1" }),
    accounts: [account("A1", { accountCode: "DEMO1" }), account("A2", { paperMoney: false })],
    metrics: { equity: 25000, stockBuyingPower: 50000, openPl: -12.5, dayClosedPl: 40, initialMargin: 300 },
    positions: [position("AAPL", 100)],
    orders: [fill("C1", { price: 10, qty: 100 })],
    prices: { AAPL: { symbol: "AAPL", bid: 10, ask: 10.1, last: 10.05 } },
  });
  const rig = await openPage(t, {
    answers: {
      get_config: { ok: { broker_type: "ibkr", theme: null } },
      get_state: { ok: { connected: true, account: "A1", state } },
    },
  });
  assert.equal(await rig.text("status-text"), "IBKR");
  assert.equal(await rig.className("status-dot"), "connected");
  assert.equal(await rig.text("connect-btn"), "Disconnect");
  assert.equal(await rig.className("connect-btn"), "connected");
  assert.ok(await rig.visible("order-bar"));
  assert.ok(await rig.visible("account-select"));
  assert.equal(await rig.text("m-equity"), "25000.00");
  assert.equal(await rig.text("pos-count"), "1");
  assert.deepEqual((await rig.rows("orders-body")).map((r) => r[0]), ["AAPL"]);
  assert.equal(await rig.text("account-desc"), "DEMO1 \u00b7 Paper");
  assert.equal(await rig.page.evaluate(() => document.getElementById("account-select").value), "A1");
  // The price cache fills only with the next state-update: no quote yet for a typed symbol.
  await rig.page.fill("#ob-symbol", "AAPL");
  assert.equal(await rig.text("ob-quote"), "");
});

test("a reload draws the back end's whole order history, and after a lost connection the last view, marked", async (t) => {
  const history = [fill("C1", { price: 10, qty: 100 }), fill("C2", { instrument: "MSFT", price: 5, qty: 1, minute: 1 })];
  // The current list holds the newest push only; the history holds every order of the session.
  const state = appState({ current_account: account("A1"), positions: [position("AAPL", 100)], orders: [history[1]], order_history: history });
  const cases = [
    [{ connected: true, account: "A1", state }, "dxTrade", false],
    [{ connected: false, account: null, state: { ...state, connected: false, status: "Connection lost: gone" } }, "Connection lost: gone", true],
  ];
  for (const [answer, status, notLive] of cases) {
    const rig = await openPage(t, { answers: { get_state: { ok: answer } } });
    assert.equal(await rig.text("status-text"), status);
    assert.deepEqual((await rig.rows("orders-body")).map((r) => r[0]), ["MSFT", "AAPL"], status);
    assert.equal(await rig.text("pos-count"), "1", status);
    assert.equal(await rig.visible("view-mark"), notLive, status);
  }
});

// The ten colour variables of each theme, as the page must show them.
const THEME_COLOURS = {
  default: ["#0d0d0d", "#161616", "#1c1c1c", "#f0f0f0", "#999", "#2a2a2a", "rgba(255, 255, 255, 0.04)", "#33ff77", "#ff4455", "#5599ff"],
  terminal: ["#000000", "#0a0a0a", "#0d1a0d", "#00ff41", "#33aa33", "#1a3a1a", "rgba(0, 255, 65, 0.03)", "#00ff41", "#ff1744", "#00ff41"],
  cyberpunk: ["#0a0014", "#120020", "#1a0030", "#e0e0ff", "#8080bb", "#2a1050", "rgba(0, 229, 255, 0.03)", "#00e5ff", "#ff4081", "#b388ff"],
  blood: ["#0d0000", "#1a0000", "#200000", "#f0d0d0", "#994444", "#3a1010", "rgba(255, 23, 68, 0.03)", "#4caf50", "#ff1744", "#ff1744"],
  metal: ["#1a1a1a", "#222222", "#2a2a2a", "#d0d0d0", "#808080", "#3a3a3a", "rgba(255, 255, 255, 0.03)", "#66bb6a", "#ef5350", "#90a4ae"],
  "not-a-theme": null, // falls back to the default colours
};
const VARIABLES = ["--bg-primary", "--bg-secondary", "--bg-toolbar", "--text-primary", "--text-muted", "--border-color", "--row-even", "--positive", "--negative", "--accent"];

test("Theme.apply sets each theme's colours and its cycling position", async (t) => {
  const rig = await openPage(t);
  for (const [name, colours] of Object.entries(THEME_COLOURS)) {
    const seen = await rig.page.evaluate(
      ([n, vars]) => {
        Theme.apply(n);
        const style = getComputedStyle(document.documentElement);
        return { values: vars.map((v) => style.getPropertyValue(v).trim()), index: Theme.index(), attr: document.documentElement.getAttribute("data-theme") };
      },
      [name, VARIABLES],
    );
    assert.deepEqual(seen.values, colours ?? THEME_COLOURS.default, name);
    assert.equal(seen.index, colours ? Object.keys(THEME_COLOURS).indexOf(name) : 0, name);
    assert.equal(seen.attr, name === "default" ? null : name);
  }
});
