// The status lines: a text cut in its place is shown whole under the line until the next key or
// click, and again on a click on the line; the texts of a failed load and of a save that kept a
// copy of the file reach the toolbar's line.
import assert from "node:assert/strict";
import { test } from "node:test";
import { account, appState } from "./fixtures.mjs";
import { openPage } from "./rig.mjs";

const LONG =
  "Error: Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001): " +
  "config error: TWS closed the connection \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, " +
  "or handshake failed). Check that TWS is running and API connections are enabled.";

// The line, whether it is cut, and the whole-text box: shown, its text, and whether it is cut or
// outside the window itself.
function look(rig, id) {
  return rig.page.evaluate((i) => {
    const line = document.getElementById(i);
    const box = document.getElementById("status-full");
    const b = box.getBoundingClientRect();
    return {
      text: line.textContent,
      title: line.title,
      cut: line.scrollWidth > line.clientWidth + 1 || line.scrollHeight > line.clientHeight + 1,
      shown: box.checkVisibility(),
      whole: box.textContent,
      boxCut: box.scrollHeight > box.clientHeight + 1 || b.left < 0 || b.right > innerWidth || b.bottom > innerHeight,
    };
  }, id);
}

test("a cut status is shown whole under its line until the next key or click, and again on a click", async (t) => {
  // Opened at its size: a resize reaching the page late (a loaded machine draws late) would take
  // the box away as the trader's own resize does.
  const rig = await openPage(t, {
    viewport: { width: 900, height: 500 },
    answers: { connect: [{ err: LONG.slice("Error: ".length) }, { err: "short" }] },
  });
  await rig.connect(appState({ current_account: account("PAPER1"), accounts: [account("PAPER1"), account("PAPER2")] }));
  await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
  await rig.press("c");
  let seen = await look(rig, "status-text");
  assert.deepEqual(seen, { text: LONG, title: LONG, cut: true, shown: true, whole: LONG, boxCut: false });

  await rig.press("Shift");
  assert.equal((await look(rig, "status-text")).shown, false, "gone at the next key");
  await rig.page.click("#status-text");
  assert.equal((await look(rig, "status-text")).shown, true, "back on a click on the line");
  await rig.page.mouse.click(500, 300);
  assert.equal((await look(rig, "status-text")).shown, false, "gone at the next click");

  await rig.press("c");
  seen = await look(rig, "status-text");
  assert.deepEqual([seen.text, seen.cut, seen.shown], ["Error: short", false, false]);

  // The order bar's line, at its fixed width, the same way.
  await rig.connect(appState());
  await rig.page.evaluate((text) => Status.setOrderBar(text), LONG);
  seen = await look(rig, "ob-status");
  assert.deepEqual(seen, { text: LONG, title: LONG, cut: true, shown: true, whole: LONG, boxCut: false });
  await rig.page.evaluate(() => Status.setOrderBar("Order sent"));
  assert.equal((await look(rig, "ob-status")).shown, false, "a text that fits takes the box away");
});

test("a file that did not load is named on the status line at start", async (t) => {
  const why =
    "No config loaded: config error: Failed to parse /home/trader/.config/larkspan/config.toml: Error while parsing " +
    "string: the string is not closed before the end of its line at line 3, column 28. Press Escape to configure.";
  const rig = await openPage(t, { answers: { get_config: { ok: { broker_type: "dxtrade", theme: null, load_error: why } } } });
  assert.equal(await rig.text("status-text"), why);
  assert.equal((await look(rig, "status-text")).cut, false, "three lines hold it at 1000 px");
});

test("saves that kept a copy of a file that did not load say where; a theme not saved says why", async (t) => {
  const kept = "Config saved. The old file did not load (config error: …); it is kept as /h/.config/larkspan/config.toml.bak";
  const themed = "Theme saved. The old file did not load (config error: …); it is kept as /h/.config/larkspan/config.toml.bak";
  const rig = await openPage(t, {
    answers: { save_config: [{ ok: kept }, { ok: null }], save_theme: [{ ok: themed }, { err: "Failed to save config: disk full" }] },
  });
  await rig.press("Escape");
  await rig.page.click("#cfg-save");
  assert.equal(await rig.text("status-text"), kept);
  await rig.press("Escape");
  await rig.page.click("#cfg-save");
  assert.equal(await rig.text("status-text"), "Config saved");
  await rig.press("t");
  assert.equal(await rig.text("status-text"), themed);
  await rig.press("t");
  assert.equal(await rig.text("status-text"), "Theme not saved: Failed to save config: disk full");
});

test("an order log that cannot write is said under the toolbar while it lasts, also after a reload", async (t) => {
  const problem =
    "The order log cannot write /h/.config/larkspan/orders.db: database is locked; the orders are kept and written once it can";
  const rig = await openPage(t);
  const banner = () =>
    rig.page.evaluate(() => {
      const b = document.getElementById("order-log-banner");
      return { shown: b.checkVisibility(), text: b.textContent };
    });
  await rig.connect(appState());
  assert.deepEqual(await banner(), { shown: false, text: "" });
  await rig.emit("order-log-status", { problem });
  assert.deepEqual(await banner(), { shown: true, text: problem });
  await rig.press("r");
  assert.equal(await rig.text("status-text"), "Refreshed");
  assert.deepEqual(await banner(), { shown: true, text: problem }, "the status line's news does not take it away");
  await rig.emit("order-log-status", { problem: null });
  assert.deepEqual(await banner(), { shown: false, text: "" });
  await rig.emit("order-log-status", { problem });
  await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
  assert.deepEqual(await banner(), { shown: false, text: "" }, "the session's log ends with it");

  // A page loaded again reads it from the state.
  const again = await openPage(t, {
    answers: { get_state: { ok: { connected: true, account: "ACC-1", state: appState(), order_log_problem: problem } } },
  });
  assert.deepEqual(
    await again.page.evaluate(() => document.getElementById("order-log-banner").textContent),
    problem,
  );
});

test("a refresh whose requests failed says so, not Refreshed", async (t) => {
  const failed = "Refresh failed: request_order_history failed: network error: Operation timed out after 30000 ms";
  const rig = await openPage(t, { answers: { refresh: [{ err: failed }, { err: "Not connected" }] } });
  await rig.connect(appState());
  await rig.press("r");
  assert.equal(await rig.text("status-text"), failed);
  await rig.press("r");
  assert.equal(await rig.text("status-text"), "Refresh error: Not connected");
});

test("a key store that refused the file's credentials is said on the status line at start", async (t) => {
  const notice =
    "The key store refused the credentials in /h/.config/larkspan/config.toml (config error: Failed to save username " +
    "to keyring: No matching entry found in secure storage); the file still holds them, and this run uses them from memory";
  const rig = await openPage(t, { answers: { get_config: { ok: { broker_type: "dxtrade", theme: null, load_error: null, notice } } } });
  assert.equal(await rig.text("status-text"), notice);
});

test("a Broker URL without http:// or https:// is refused by the form and nothing is sent", async (t) => {
  const rig = await openPage(t);
  const cases = [
    { url: "broker.example.com", broker: "dxtrade", sent: false },
    { url: "ftp://broker.example.com", broker: "dxtrade", sent: false },
    { url: "HTTPS://broker.example.com", broker: "dxtrade", sent: true },
    { url: "http://127.0.0.1:8080", broker: "dxtrade", sent: true },
    { url: "", broker: "dxtrade", sent: true },
    { url: "broker.example.com", broker: "ibkr", sent: true },
  ];
  for (const c of cases) {
    const before = (await rig.calls("save_config")).length;
    await rig.press("Escape");
    await rig.page.fill("#cfg-url", c.url);
    await rig.page.selectOption("#cfg-broker", c.broker);
    await rig.page.click("#cfg-save");
    const sent = (await rig.calls("save_config")).length > before;
    assert.equal(sent, c.sent, c.url);
    if (!c.sent) {
      assert.equal(await rig.text("status-text"), "Save failed: Broker URL must start with http:// or https://");
      assert.equal(await rig.page.evaluate(() => Config.isOpen()), true, "the form stays open");
      await rig.press("Escape");
    }
  }
});
