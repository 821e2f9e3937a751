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
  const rig = await openPage(t, { answers: { connect: [{ err: LONG.slice("Error: ".length) }, { err: "short" }] } });
  await rig.page.setViewportSize({ width: 900, height: 500 });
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
  await rig.page.evaluate((text) => setObStatus(text), LONG);
  seen = await look(rig, "ob-status");
  assert.deepEqual(seen, { text: LONG, title: LONG, cut: true, shown: true, whole: LONG, boxCut: false });
  await rig.page.evaluate(() => setObStatus("Order sent"));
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
