// The hotkey splash: its content, its timings and the key that dismisses it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage } from "./rig.mjs";

const HOTKEYS = [
  { key: "Shift+!", action: "limit_buy", quantity: 100, price_offset: null },
  { key: "Alt+1", action: "limit_sell", quantity: 1, price_offset: 0.05 },
  { key: "Shift+C", action: "close_half", quantity: null, price_offset: null },
  { key: "F9", action: "<b>teleport</b>", quantity: 0, price_offset: null },
];

const columnRows = (rig, id) =>
  rig.page.$$eval(`#${id} .splash-row`, (rows) => rows.map((r) => [...r.children].map((c) => c.textContent).join(" = ") || r.textContent));

test("the splash lists the app keys and the configured bindings", async (t) => {
  const rig = await openPage(t, { splash: true, answers: { get_hotkeys: { ok: HOTKEYS } } });
  assert.equal(await rig.page.$eval("#splash-app-keys .splash-col-title", (n) => n.textContent), "App");
  assert.deepEqual(await columnRows(rig, "splash-app-keys"), [
    "Esc = Config", "c = Connect", "d = Disconnect", "b = Buy mode", "s = Sell mode",
    "l = Locate pane", "r = Refresh", "t = Cycle theme", "? = This screen",
  ]);
  assert.deepEqual(await columnRows(rig, "splash-trade-keys"), [
    "Shift+! = Limit Buy (100)", "Alt+1 = Limit Sell (1)", "Shift+C = Close Half", "F9 = <b>teleport</b>",
  ]);
  await rig.answer("get_hotkeys", { ok: [] });
  await rig.emit("hotkeys-updated");
  await rig.run(4300);
  await rig.press("Shift+Slash");
  assert.deepEqual(await columnRows(rig, "splash-trade-keys"), ["No hotkeys configured"]);
});

test("a key under the splash dismisses it and does nothing else, also just as start-up shows it", async (t) => {
  const rig = await openPage(t, { splash: true });
  // Start-up has read the hotkeys and shown the splash again over the one displayed at load.
  await rig.page.waitForSelector("#splash-app-keys .splash-col-title");
  await rig.press("t");
  assert.deepEqual(await rig.calls("save_theme"), [], "the dismissing key did not cycle the theme");
  assert.match(await rig.className("hotkey-splash"), /fade-out/);
  await rig.press("t");
  assert.equal((await rig.calls("save_theme")).length, 1, "keys work from the start of the fade");
  await rig.run(299);
  assert.ok(await rig.visible("hotkey-splash"));
  await rig.run(1);
  assert.ok(!(await rig.visible("hotkey-splash")));
  assert.equal(await rig.className("hotkey-splash"), "modal-overlay");
  await rig.run(5000);
  await rig.press("t");
  assert.equal((await rig.calls("save_theme")).length, 2, "the automatic dismissal did not fire later on");
});

test("shown by ?, the splash takes keys from 50 ms on", async (t) => {
  const rig = await openPage(t);
  await rig.press("Shift+Slash");
  await rig.run(40);
  await rig.press("t");
  assert.ok(await rig.visible("hotkey-splash"), "too early: ignored");
  assert.doesNotMatch(await rig.className("hotkey-splash"), /fade-out/);
  await rig.run(10);
  await rig.press("t");
  assert.match(await rig.className("hotkey-splash"), /fade-out/);
  assert.deepEqual(await rig.calls("save_theme"), []);
});

test("the splash leaves by itself after 4 s, and the next key is handled normally", async (t) => {
  const rig = await openPage(t, { splash: true });
  await rig.run(3999);
  assert.doesNotMatch(await rig.className("hotkey-splash"), /fade-out/);
  await rig.run(1);
  assert.match(await rig.className("hotkey-splash"), /fade-out/);
  await rig.run(300);
  assert.ok(!(await rig.visible("hotkey-splash")));
  await rig.press("t");
  assert.equal((await rig.calls("save_theme")).length, 1);
});

test("? during the fade shows the splash again and it stays", async (t) => {
  const rig = await openPage(t, { splash: true });
  await rig.run(4100);
  await rig.press("Shift+Slash");
  assert.equal(await rig.className("hotkey-splash"), "modal-overlay");
  await rig.run(1000);
  assert.ok(await rig.visible("hotkey-splash"), "the old fade's hide was cancelled");
  await rig.run(3000);
  assert.match(await rig.className("hotkey-splash"), /fade-out/, "the new 4 s ran out");
});

test("a key under the splash while the page is still starting dismisses it and does nothing else", async (t) => {
  const rig = await openPage(t, { splash: true, answers: { get_hotkeys: { hold: true } } });
  assert.ok(await rig.visible("hotkey-splash"));
  await rig.press("c");
  assert.deepEqual(await rig.calls("connect"), []);
  assert.match(await rig.className("hotkey-splash"), /fade-out/);
  await rig.release("get_hotkeys", { ok: [] });
  await rig.run(300);
  assert.ok(!(await rig.visible("hotkey-splash")), "start-up does not bring back a splash already dismissed");
  assert.equal(await rig.page.$eval("#splash-app-keys .splash-col-title", (n) => n.textContent), "App", "it is filled for ?");
  await rig.press("c");
  assert.equal((await rig.calls("connect")).length, 1);
});
