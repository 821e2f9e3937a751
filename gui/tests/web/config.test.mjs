// The configuration form and theme cycling.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage } from "./rig.mjs";

const STORED = {
  broker_type: "ibkr",
  base_url: "https://trade.example.com",
  username: "trader",
  password: "",
  gateway_address: "127.0.0.1:4002",
  client_id: 7,
  account_id: "ACC-9",
  allow_live: true,
  theme: "metal",
};

const value = (rig, id) => rig.page.inputValue(`#${id}`);

test("Escape opens the form filled from the configuration; the password starts empty", async (t) => {
  const rig = await openPage(t, { answers: { get_config: [{ ok: { ...STORED, theme: null } }, { ok: STORED }, { ok: { ...STORED, broker_type: "dxtrade", username: "", client_id: null, allow_live: false } }] } });
  await rig.press("Escape");
  assert.ok(await rig.visible("config-modal"));
  const fields = {};
  for (const id of ["cfg-broker", "cfg-url", "cfg-user", "cfg-pass", "cfg-gateway", "cfg-client-id", "cfg-account"]) fields[id] = await value(rig, id);
  assert.deepEqual(fields, {
    "cfg-broker": "ibkr",
    "cfg-url": "https://trade.example.com",
    "cfg-user": "trader",
    "cfg-pass": "",
    "cfg-gateway": "127.0.0.1:4002",
    "cfg-client-id": "7",
    "cfg-account": "ACC-9",
  });
  assert.equal(await rig.page.isChecked("#cfg-allow-live"), true);
  assert.match(await rig.page.getAttribute("#cfg-pass", "placeholder"), /stored/);
  assert.ok(await rig.visible("cfg-ibkr-fields"));
  assert.ok(!(await rig.visible("cfg-dxtrade-fields")));
  assert.equal(await rig.page.$eval("#cfg-dxtrade-fields", (g) => g.offsetHeight), 0, "the hidden group takes no space");

  await rig.press("Escape");
  assert.ok(!(await rig.visible("config-modal")));
  await rig.press("Escape");
  assert.equal(await value(rig, "cfg-broker"), "dxtrade");
  assert.ok(await rig.visible("cfg-dxtrade-fields"));
  assert.ok(!(await rig.visible("cfg-ibkr-fields")));
  assert.equal(await value(rig, "cfg-client-id"), "");
  assert.equal(await rig.page.isChecked("#cfg-allow-live"), false);
  assert.equal(await rig.page.getAttribute("#cfg-pass", "placeholder"), "password", "nothing stored, nothing claimed");
  assert.equal(await rig.page.evaluate(() => document.activeElement.id), "cfg-url");
  assert.deepEqual(await rig.calls("save_config"), []);
});

test("a failed read still opens the form with what it held", async (t) => {
  const dxtrade = { ...STORED, broker_type: "dxtrade" };
  const rig = await openPage(t, { answers: { get_config: [{ ok: dxtrade }, { ok: dxtrade }, { err: "boom" }] } });
  await rig.press("Escape");
  await rig.page.fill("#cfg-url", "typed");
  await rig.page.click("#cfg-cancel");
  assert.ok(!(await rig.visible("config-modal")));
  await rig.press("Escape");
  assert.ok(await rig.visible("config-modal"));
  assert.equal(await value(rig, "cfg-url"), "typed");
  assert.ok(rig.console.includes("Failed to load config: boom"));
});

test("Save sends all eight keys, trimmed but for the password, and closes the form", async (t) => {
  const rig = await openPage(t, { answers: { get_config: { ok: STORED }, save_config: [{ err: "Failed to save credentials: config error: no keyring" }, { ok: null }] } });
  await rig.press("Escape");
  await rig.page.fill("#cfg-gateway", "  10.0.0.1:4001 ");
  await rig.page.fill("#cfg-client-id", "");
  await rig.page.selectOption("#cfg-broker", "dxtrade");
  await rig.page.fill("#cfg-url", " https://x.example ");
  await rig.page.fill("#cfg-user", " me ");
  await rig.page.fill("#cfg-pass", "  s3cret ");
  await rig.page.click("#cfg-pass-toggle");
  assert.equal(await rig.page.getAttribute("#cfg-pass", "type"), "text");
  await rig.page.click("#cfg-pass-toggle");
  assert.equal(await rig.page.getAttribute("#cfg-pass", "type"), "password");
  await rig.page.fill("#cfg-account", "");
  await rig.page.click("label[for=cfg-allow-live]");
  await rig.page.click("#cfg-save");
  assert.equal(await rig.text("status-text"), "Save failed: Failed to save credentials: config error: no keyring");
  assert.ok(await rig.visible("config-modal"), "a failed save leaves the form open");

  await rig.page.focus("#cfg-account");
  await rig.press("Enter");
  assert.equal(await rig.text("status-text"), "Config saved");
  assert.ok(!(await rig.visible("config-modal")));
  const sent = await rig.argsOf("save_config");
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1], {
    config: {
      broker_type: "dxtrade",
      base_url: "https://x.example",
      username: "me",
      password: "  s3cret ",
      gateway_address: "10.0.0.1:4001",
      client_id: null,
      account_id: "",
      allow_live: false,
    },
  });
});

test("an untouched password is sent empty, which keeps the stored one; the client id is whole", async (t) => {
  const rig = await openPage(t, { answers: { get_config: { ok: STORED } } });
  for (const [clientId, sent] of [["2001.9", 2001], ["-3", -3], ["", null]]) {
    await rig.press("Escape");
    await rig.page.fill("#cfg-client-id", clientId);
    await rig.page.click("#cfg-save");
    assert.ok(!(await rig.visible("config-modal")), `saved with client id "${clientId}"`);
    const { config } = (await rig.argsOf("save_config")).at(-1);
    assert.deepEqual([config.password, config.client_id, config.broker_type, config.base_url], ["", sent, "ibkr", "https://trade.example.com"]);
  }
});

test("while the form is open only Escape and Ctrl+W act", async (t) => {
  const rig = await openPage(t, { answers: { get_hotkeys: { ok: [{ key: "Shift+X", action: "close_position" }] } } });
  await rig.press("Escape");
  await rig.page.focus("#cfg-allow-live");
  for (const key of ["t", "?", "c", "Shift+KeyX"]) await rig.press(key);
  const acted = ["save_theme", "connect", "close_symbol_position"];
  assert.deepEqual((await rig.calls()).filter((c) => acted.includes(c.cmd)), []);
  assert.ok(!(await rig.visible("hotkey-splash")));
  await rig.press("Control+KeyW");
  assert.equal((await rig.calls("close_window")).length, 1);
});

test("t cycles the five themes, saving each and naming it on the order bar", async (t) => {
  const rig = await openPage(t, { answers: { get_config: { ok: { ...STORED, theme: "cyberpunk" } }, save_theme: [{ ok: null }, { err: "disk full" }, { ok: null }] } });
  const seen = [];
  for (let i = 0; i < 5; i++) {
    await rig.press("t");
    seen.push([await rig.page.evaluate(() => document.documentElement.getAttribute("data-theme")), await rig.text("ob-status")]);
  }
  assert.deepEqual(seen, [
    ["blood", "Theme: Blood Red"],
    ["metal", "Theme: Metal"],
    [null, "Theme: Default"],
    ["terminal", "Theme: Terminal Green"],
    ["cyberpunk", "Theme: Neon Cyberpunk"],
  ]);
  assert.deepEqual((await rig.argsOf("save_theme")).map((a) => a.theme), ["blood", "metal", "default", "terminal", "cyberpunk"]);
  assert.ok(rig.console.includes("Failed to save theme: disk full"));
});

test("an unknown theme shows the default colours and cycles on from the first theme", async (t) => {
  const rig = await openPage(t, { answers: { get_config: { ok: { ...STORED, theme: "neon-pink" } } } });
  assert.equal(await rig.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg-primary").trim()), "#0d0d0d");
  await rig.press("t");
  assert.deepEqual((await rig.argsOf("save_theme")).map((a) => a.theme), ["terminal"]);
});

test("Escape while the form is still loading closes it; keys work again once it is closed", async (t) => {
  const rig = await openPage(t, { answers: { get_config: { ok: STORED } } });
  await rig.answer("get_config", { hold: true });
  await rig.press("Escape");
  await rig.press("Escape");
  await rig.release("get_config", { ok: STORED });
  assert.ok(!(await rig.visible("config-modal")), "the second Escape closed the form that was loading");
  // Open, close, open again while loading: the last opening wins, whichever answer comes first.
  await rig.press("Escape");
  await rig.press("Escape");
  await rig.press("Escape");
  await rig.release("get_config", { ok: { ...STORED, base_url: "second" } });
  assert.ok(!(await rig.visible("config-modal")), "the answer of the cancelled opening shows nothing");
  await rig.release("get_config", { ok: { ...STORED, base_url: "third" } });
  assert.ok(await rig.visible("config-modal"));
  assert.equal(await value(rig, "cfg-url"), "third");
  await rig.press("Escape");
  assert.ok(!(await rig.visible("config-modal")));
  await rig.press("t");
  assert.equal((await rig.calls("save_theme")).length, 1, "the closed form's field does not keep the keys");
});

// What a field shows when empty must not read as a value: its placeholder is slanted and, as
// drawn over the field's background, far from the colour of a typed value, in every theme.
test("placeholders never look like values", async (t) => {
  const rig = await openPage(t);
  await rig.press("Escape");
  for (const theme of ["default", "terminal", "cyberpunk", "blood", "metal"]) {
    const fields = await rig.page.evaluate((name) => {
      Theme.apply(name);
      const rgb = (css) => css.match(/[\d.]+/g).map(Number);
      return [...document.querySelectorAll("input[placeholder]")].map((input) => {
        const value = getComputedStyle(input);
        const hint = getComputedStyle(input, "::placeholder");
        const [r, g, b, a = 1] = rgb(hint.color);
        const alpha = a * Number(hint.opacity);
        const back = rgb(value.backgroundColor);
        const drawn = [r, g, b].map((c, i) => back[i] + (c - back[i]) * alpha);
        const distance = Math.max(...rgb(value.color).slice(0, 3).map((c, i) => Math.abs(c - drawn[i])));
        return { id: input.id, distance: Math.round(distance), hint: hint.fontStyle, value: value.fontStyle };
      });
    }, theme);
    const ids = fields.map((f) => f.id);
    for (const id of ["cfg-gateway", "cfg-client-id", "cfg-user", "ob-symbol"]) assert.ok(ids.includes(id), id);
    for (const f of fields) {
      assert.ok(f.distance >= 80, `${theme} #${f.id}: placeholder ${f.distance} from the value colour`);
      assert.deepEqual([f.hint, f.value], ["italic", "normal"], `${theme} #${f.id}`);
    }
  }
});
