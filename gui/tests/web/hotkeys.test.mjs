// The key handler and the hotkey actions: key texts, the order of the handler's steps, limit
// prices from the quote, buying-power sizing and closing positions.
import assert from "node:assert/strict";
import { test } from "node:test";
import { appState, position } from "./fixtures.mjs";
import { openConnected, openPage } from "./rig.mjs";

const binding = (key, action, quantity = null, price_offset = null) => ({ key, action, quantity, price_offset });

test("key texts: modifiers in fixed order, letters upper-cased, bare modifiers give none", async (t) => {
  const rig = await openPage(t);
  const cases = [
    [{ key: "x" }, "X"],
    [{ key: "X", shiftKey: true }, "Shift+X"],
    [{ key: "!", shiftKey: true }, "Shift+!"],
    [{ key: "1", altKey: true }, "Alt+1"],
    [{ key: "F5", ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }, "Ctrl+Alt+Shift+F5"],
    [{ key: "Enter" }, "Enter"],
    [{ key: "w", ctrlKey: true }, "Ctrl+W"],
    [{ key: "Shift", shiftKey: true }, null],
    [{ key: "Meta", metaKey: true }, null],
  ];
  for (const [init, text] of cases) {
    assert.equal(await rig.page.evaluate((i) => Keys.normalizeKeyEvent(new KeyboardEvent("keydown", i)), init), text, JSON.stringify(init));
  }
});

test("real key presses reach the configured bindings", async (t) => {
  const hotkeys = [binding("Shift+!", "fill_full_bp"), binding("Alt+1", "fill_half_bp"), binding("Shift+X", "close_position")];
  const rig = await openConnected(t, { answers: { get_hotkeys: { ok: hotkeys } }, symbol: "aapl" });
  for (const [press, status] of [["Shift+Digit1", "No buying power data"], ["Alt+Digit1", "No buying power data"], ["Shift+KeyX", "Closed AAPL"]]) {
    await rig.page.evaluate(() => (document.getElementById("ob-status").textContent = ""));
    await rig.press(press);
    assert.equal(await rig.text("ob-status"), status, press);
  }
});

test("a focused field blocks hotkeys and built-in keys but not Escape or Ctrl+W", async (t) => {
  const rig = await openConnected(t, { answers: { get_hotkeys: { ok: [binding("Shift+X", "close_position")] } } });
  await rig.page.click("#ob-qty");
  await rig.page.fill("#ob-symbol", "");
  for (const key of ["b", "s", "t", "r", "l", "d", "Shift+KeyX"]) await rig.press(key);
  assert.equal(await rig.page.inputValue("#ob-symbol"), "bstrldX", "the keys were typed");
  const quiet = ["close_symbol_position", "save_theme", "refresh", "disconnect"];
  assert.deepEqual((await rig.calls()).filter((c) => quiet.includes(c.cmd)), []);
  assert.ok(!(await rig.visible("locate-pane")));

  await rig.press("Control+KeyW");
  assert.equal((await rig.calls("close_window")).length, 1);
  await rig.press("Control+Shift+KeyW");
  assert.equal((await rig.calls("close_window")).length, 1, "Ctrl+Shift+W is not Ctrl+w");
  await rig.press("Escape");
  assert.ok(await rig.visible("config-modal"));
  await rig.press("Escape");
  assert.ok(!(await rig.visible("config-modal")));
});

test("a configured binding takes its key over from the built-in one", async (t) => {
  const rig = await openConnected(t, {
    answers: { get_hotkeys: { ok: [binding("T", "market_buy", 5)] } },
    symbol: "aapl",
  });
  await rig.press("t");
  assert.deepEqual(await rig.argsOf("place_order"), [{ symbol: "AAPL", side: "BUY", orderType: "MARKET", quantity: 5, price: null, tif: "DAY" }]);
  assert.deepEqual(await rig.calls("save_theme"), []);
  assert.equal(await rig.text("ob-status"), "Bought 5 AAPL");
});

test("built-in keys: their own letters only, trading keys only while connected", async (t) => {
  const rig = await openPage(t, { answers: { connect: { hold: true } } });
  for (const key of ["b", "s", "l", "r", "d", "Shift+KeyT", "Shift+KeyC"]) await rig.press(key);
  const acted = ["refresh", "disconnect", "save_theme", "connect"];
  assert.deepEqual((await rig.calls()).filter((c) => acted.includes(c.cmd)), []);
  assert.ok(!(await rig.visible("locate-pane")));
  await rig.press("c");
  await rig.press("c");
  assert.equal((await rig.calls("connect")).length, 1, "c does nothing while the connect runs");
  await rig.release("connect", { ok: null });
  await rig.connect(appState({ prices: { AAPL: { bid: 9.5, ask: 10.25, last: 10 } } }));

  await rig.page.fill("#ob-symbol", "aapl");
  await rig.page.evaluate(() => document.activeElement.blur());
  await rig.press("s");
  assert.deepEqual(await rig.page.evaluate(() => [OrderBar.side(), document.getElementById("ob-price").value, document.activeElement.id]), ["SELL", "9.50", "ob-symbol"]);
  await rig.page.evaluate(() => document.activeElement.blur());
  await rig.press("b");
  assert.deepEqual(await rig.page.evaluate(() => [OrderBar.side(), document.getElementById("ob-price").value]), ["BUY", "10.25"]);
  await rig.page.evaluate(() => document.activeElement.blur());
  await rig.press("Control+KeyR");
  assert.equal(await rig.text("status-text"), "Refreshed");
  await rig.press("l");
  assert.ok(await rig.visible("locate-pane"));
  await rig.page.evaluate(() => document.activeElement.blur());
  await rig.press("l");
  assert.ok(!(await rig.visible("locate-pane")));
  await rig.press("d");
  assert.equal((await rig.calls("disconnect")).length, 1);
});

// Each case: the binding, the quote and position of AAPL, what the bar shows and the one command.
const AAPL = "AAPL";
const HOTKEY_CASES = [
  {
    name: "limit buy from last when the bid is 0, plus the offset",
    binding: binding("F2", "limit_buy", 1, 0.05),
    quote: { bid: 0, ask: 51, last: 50 },
    status: "Bought 1 AAPL @ 50.05",
    sent: ["place_order", { symbol: AAPL, side: "BUY", orderType: "LIMIT", quantity: 1, price: 50.05, tif: "DAY" }],
  },
  {
    name: "limit buy rounds to cents",
    binding: binding("F2", "limit_buy", 100),
    quote: { bid: 10.004, ask: 10.1, last: 10 },
    status: "Bought 100 AAPL @ 10",
    sent: ["place_order", { symbol: AAPL, side: "BUY", orderType: "LIMIT", quantity: 100, price: 10, tif: "DAY" }],
  },
  {
    name: "limit sell from the ask less the offset",
    binding: binding("F2", "limit_sell", 100, 0.05),
    quote: { bid: 187.4, ask: 187.51, last: 187.45 },
    status: "Sold 100 AAPL @ 187.46",
    sent: ["place_order", { symbol: AAPL, side: "SELL", orderType: "LIMIT", quantity: 100, price: 187.46, tif: "DAY" }],
  },
  {
    name: "limit order without a quote",
    binding: binding("F2", "limit_buy", 1),
    quote: null,
    status: "No price data",
    sent: null,
  },
  {
    name: "limit sell when the last price is 0 and there is no ask",
    binding: binding("F2", "limit_sell", 1, 0.05),
    quote: { bid: 1, ask: 0, last: 0 },
    status: "No price data",
    sent: null,
  },
  {
    name: "the quantity field when the binding has none",
    binding: binding("F2", "market_sell", 0),
    qty: "7.5",
    quote: null,
    status: "Sold 7.5 AAPL",
    sent: ["place_order", { symbol: AAPL, side: "SELL", orderType: "MARKET", quantity: 7.5, price: null, tif: "DAY" }],
  },
  {
    name: "no quantity anywhere",
    binding: binding("F2", "market_buy"),
    qty: "",
    quote: null,
    status: "No quantity",
    sent: null,
  },
  {
    name: "close a long position at the ask less the offset",
    binding: binding("F2", "close_position", null, 0.05),
    quote: { bid: 9, ask: 10, last: 9.5 },
    position: 100,
    status: "Closed AAPL",
    sent: ["close_symbol_position", { symbol: AAPL, fraction: 1, price: 9.95 }],
  },
  {
    name: "close half of a short position at the bid plus the offset",
    binding: binding("F2", "close_half", null, 0.05),
    quote: { bid: 9, ask: 10, last: 9.5 },
    position: -100,
    status: "Closed half AAPL",
    sent: ["close_symbol_position", { symbol: AAPL, fraction: 0.5, price: 9.05 }],
  },
  {
    name: "close at market without a quote",
    binding: binding("F2", "close_position"),
    quote: null,
    position: 100,
    status: "Closed AAPL",
    sent: ["close_symbol_position", { symbol: AAPL, fraction: 1, price: null }],
  },
  {
    name: "an unknown action",
    binding: binding("F2", "launch"),
    quote: null,
    status: "Unknown action: launch",
    sent: null,
  },
];

test("hotkey actions price, size and send exactly one command", async (t) => {
  const rig = await openConnected(t, { answers: { place_order: { ok: "ok" } } });
  for (const c of HOTKEY_CASES) {
    const symbol = c.quote ? AAPL : "NOQ" + HOTKEY_CASES.indexOf(c);
    await rig.answer("get_hotkeys", { ok: [c.binding] });
    await rig.emit("hotkeys-updated");
    await rig.emit("state-update", {
      state: appState({ positions: c.position ? [position(symbol, c.position)] : [], prices: c.quote ? { [AAPL]: c.quote } : {} }),
    });
    await rig.page.fill("#ob-symbol", symbol.toLowerCase());
    if (c.qty !== undefined) await rig.page.fill("#ob-qty", c.qty);
    await rig.page.evaluate(() => document.activeElement.blur());
    const before = (await rig.calls()).length;
    await rig.press("F2");
    const sent = (await rig.calls()).slice(before).filter((x) => x.cmd === "place_order" || x.cmd === "close_symbol_position");
    const expected = c.sent ? [{ cmd: c.sent[0], args: { ...c.sent[1], symbol } }] : [];
    assert.deepEqual(sent, expected, c.name);
    assert.equal(await rig.text("ob-status"), c.status.replace(AAPL, symbol), c.name);
  }
});

test("a hotkey shows what it does while the command runs, then its answer", async (t) => {
  const rig = await openConnected(t, {
    answers: { get_hotkeys: { ok: [binding("F2", "limit_sell", 100, 0.05), binding("F3", "close_half")] }, place_order: { hold: true }, close_symbol_position: { err: "No position found for AAPL" } },
    state: { prices: { AAPL: { bid: 187.4, ask: 187.51, last: 187.45 } } },
    symbol: "aapl",
  });
  await rig.press("F2");
  assert.equal(await rig.text("ob-status"), "Selling 100 AAPL @ 187.46...");
  await rig.release("place_order", { err: "HTTP error: 400" });
  assert.equal(await rig.text("ob-status"), "Error: HTTP error: 400");
  await rig.press("F3");
  assert.equal(await rig.text("ob-status"), "Error: No position found for AAPL");
});

// Writing the status line makes the engine lay out what is pending (the line measures whether
// its text fits): a state drawn just before would hold the order up. Every order goes out first.
test("hotkeys and SEND send their order before they write the status line", async (t) => {
  const rig = await openConnected(t, {
    answers: { get_hotkeys: { ok: [binding("F2", "limit_buy", 100), binding("F3", "market_sell", 5), binding("F4", "close_position")] } },
    state: { prices: { AAPL: { bid: 187.4, ask: 187.51, last: 187.45 } } },
    symbol: "aapl",
  });
  await rig.page.evaluate(() => {
    const send = window.larkspan.invoke;
    window.__statusWhenSent = [];
    window.larkspan.invoke = (cmd, args) => {
      if (cmd === "place_order" || cmd === "close_symbol_position") window.__statusWhenSent.push([cmd, document.getElementById("ob-status").textContent]);
      return send(cmd, args);
    };
  });
  for (const key of ["F2", "F3", "F4"]) {
    await rig.page.evaluate(() => (document.getElementById("ob-status").textContent = "before"));
    await rig.press(key);
  }
  await rig.page.fill("#ob-price", "187");
  await rig.page.evaluate(() => (document.getElementById("ob-status").textContent = "before"));
  await rig.page.click("#ob-send");
  const sent = await rig.page.evaluate(() => window.__statusWhenSent);
  assert.deepEqual(sent, [["place_order", "before"], ["place_order", "before"], ["close_symbol_position", "before"], ["place_order", "before"]]);
});

test("a hotkey needs a symbol and a connection", async (t) => {
  const rig = await openConnected(t, { answers: { get_hotkeys: { ok: [binding("F2", "market_buy", 1)] } } });
  await rig.press("F2");
  assert.equal(await rig.text("ob-status"), "Enter symbol first");
  await rig.page.fill("#ob-symbol", "aapl");
  await rig.page.evaluate(() => document.activeElement.blur());
  await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
  await rig.press("F2");
  assert.equal(await rig.text("ob-status"), "Not connected");
  assert.deepEqual(await rig.calls("place_order"), []);
});

// Buying-power sizing: metrics, AAPL's quote, the fraction's action, and the outcome.
const BP_CASES = [
  [{ stockBuyingPower: 10000 }, { bid: 1, ask: 0, last: 333.33 }, "fill_full_bp", "100% BP = 30 shares @ $333.33", "30"],
  [{ stockBuyingPower: 10000 }, { ask: 110.25 }, "fill_half_bp", "50% BP = 45 shares @ $110.25", "45"],
  [{ stockBuyingPower: 100 }, { ask: 333.33 }, "fill_full_bp", "Qty too small", "1"],
  [{ stockBuyingPower: 0 }, { ask: 10 }, "fill_full_bp", "No buying power data", "1"],
  [{ equity: 5 }, { ask: 10 }, "fill_full_bp", "No buying power data", "1"],
  [{ stockBuyingPower: 1000 }, { bid: 10, ask: 0, last: 0 }, "fill_full_bp", "No price data", "1"],
];

test("buying-power sizing fills the quantity from the ask", async (t) => {
  const rig = await openConnected(t, { symbol: "aapl" });
  for (const [metrics, quote, action, status, qty] of BP_CASES) {
    await rig.page.fill("#ob-qty", "1");
    await rig.page.evaluate(() => document.activeElement.blur());
    await rig.answer("get_hotkeys", { ok: [binding("F4", action)] });
    await rig.emit("hotkeys-updated");
    await rig.emit("state-update", { state: appState({ metrics, prices: { AAPL: quote } }) });
    await rig.press("F4");
    assert.deepEqual([await rig.text("ob-status"), await rig.page.inputValue("#ob-qty")], [status, qty], `${JSON.stringify(metrics)} ${JSON.stringify(quote)}`);
  }
  assert.deepEqual((await rig.calls()).filter((c) => c.cmd === "place_order"), []);
});

test("the Close button of a position closes it all at the quote's far side by 0.05", async (t) => {
  const rig = await openConnected(t, {
    answers: { close_symbol_position: [{ ok: "ok" }, { ok: "ok" }, { err: "Position for MSFT has zero quantity" }] },
    state: {
      positions: [position("AAPL", 100), position("TSLA", -20), position("MSFT", 3)],
      prices: { AAPL: { bid: 9, ask: 0, last: 9.5 }, TSLA: { bid: 180, ask: 181, last: 180.5 } },
    },
  });
  const close = (row) => rig.page.click(`#positions-body tr:nth-child(${row}) .btn-close`);
  await close(1);
  assert.equal(await rig.text("ob-status"), "Closed AAPL");
  await close(2);
  await close(3);
  assert.equal(await rig.text("ob-status"), "Close error: Position for MSFT has zero quantity");
  assert.deepEqual(await rig.argsOf("close_symbol_position"), [
    { symbol: "AAPL", fraction: 1, price: 9.45 },
    { symbol: "TSLA", fraction: 1, price: 180.05 },
    { symbol: "MSFT", fraction: 1, price: null },
  ]);
});

// A held key: its first press acts, the auto-repeats that follow (keydown with repeat set) do not.
async function hold(rig, key, repeats = 5) {
  await rig.page.keyboard.down(key);
  for (let i = 0; i < repeats; i++) await rig.page.keyboard.down(key);
  await rig.page.keyboard.up(key);
}

test("a held hotkey sends one order or close, whatever its action", async (t) => {
  const hotkeys = [
    binding("F2", "limit_buy", 10, 0.05),
    binding("F3", "limit_sell", 10),
    binding("F4", "market_buy", 10),
    binding("F6", "market_sell", 10),
    binding("F7", "close_position"),
    binding("F8", "close_half"),
  ];
  const rig = await openConnected(t, {
    answers: { get_hotkeys: { ok: hotkeys } },
    state: { positions: [position("AAPL", 100)], prices: { AAPL: { bid: 10, ask: 10.1, last: 10.05 } } },
    symbol: "aapl",
  });
  for (const { key } of hotkeys) await hold(rig, key);
  const sent = (await rig.calls()).filter((c) => c.cmd === "place_order" || c.cmd === "close_symbol_position");
  assert.deepEqual(
    sent.map((c) => [c.cmd, c.args.side ?? c.args.fraction, c.args.orderType ?? c.args.price]),
    [
      ["place_order", "BUY", "LIMIT"],
      ["place_order", "SELL", "LIMIT"],
      ["place_order", "BUY", "MARKET"],
      ["place_order", "SELL", "MARKET"],
      ["close_symbol_position", 1, 10.1],
      ["close_symbol_position", 0.5, 10.1],
    ],
  );
  // A repeat that arrives as a bare keydown with its flag set is ignored the same way.
  await rig.page.evaluate(() =>
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "F4", code: "F4", repeat: true, bubbles: true, cancelable: true })),
  );
  assert.equal((await rig.calls("place_order")).length, 4);
});

test("held built-in keys act once", async (t) => {
  const rig = await openConnected(t, { symbol: "aapl", answers: { disconnect: { ok: null }, connect: { hold: true } } });
  await hold(rig, "t");
  assert.equal((await rig.calls("save_theme")).length, 1, "t");
  assert.equal(await rig.page.evaluate(() => document.documentElement.dataset.theme), "terminal");
  await hold(rig, "r");
  assert.equal((await rig.calls("refresh")).length, 1, "r");
  await hold(rig, "l");
  assert.ok(await rig.visible("locate-pane"), "l opened the pane and its repeats did not close it");
  await rig.page.evaluate(() => document.activeElement.blur());
  await hold(rig, "l");
  assert.ok(!(await rig.visible("locate-pane")));
  // b moves the focus into the symbol field; its repeats neither act nor type there.
  await hold(rig, "s");
  await rig.page.evaluate(() => document.activeElement.blur());
  await hold(rig, "b");
  assert.equal(await rig.page.evaluate(() => OrderBar.side()), "BUY");
  assert.equal(await rig.page.inputValue("#ob-symbol"), "aapl");
  await rig.page.evaluate(() => document.activeElement.blur());
  await hold(rig, "Escape");
  assert.ok(await rig.visible("config-modal"), "Escape opened the form and its repeats did not close it");
  assert.equal((await rig.calls("get_config")).length, 2, "one opening (and start-up's read)");
  await rig.press("Escape");
  await hold(rig, "?");

  assert.ok(await rig.visible("hotkey-splash"));
  await rig.run(4300);
  await hold(rig, "d");
  assert.equal((await rig.calls("disconnect")).length, 1, "d");
  await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
  await hold(rig, "c");
  assert.equal((await rig.calls("connect")).length, 1, "c");
});

test("keys held while typing in a field keep typing", async (t) => {
  const rig = await openConnected(t);
  await rig.page.click("#ob-symbol");
  await hold(rig, "x", 3);
  assert.equal(await rig.page.inputValue("#ob-symbol"), "xxxx");
});

// Enter and Space on what has the focus: the web view activates it again on every auto-repeat
// unless the page stops it. Each case: what has the focus, its command, and how often a held
// Space sends it (a focused field's Space types instead). In this order on one page: the locate
// cases need the pane open, the form's covers the page, Disconnect ends the session.
const ACTIVATION_CASES = [
  { name: "SEND", focus: "#ob-send", command: "place_order" },
  { name: "a position's Close", focus: "#positions-body .btn-close", command: "close_symbol_position" },
  { name: "an order's Cancel", focus: "#orders-body .btn-cancel", command: "cancel_order" },
  { name: "the symbol field", focus: "#ob-symbol", command: "search_symbol", space: 0 },
  { name: "the locate symbol field", focus: "#loc-symbol", command: "request_short_locate", space: 0 },
  { name: "the locate button", focus: "#loc-submit", command: "request_short_locate" },
  { name: "a field of the configuration form", focus: "#cfg-url", command: "save_config", space: 0 },
  { name: "Disconnect", focus: "#connect-btn", command: "disconnect" },
];

test("a held Enter or Space on a focused button or field acts once", async (t) => {
  const answers = {
    place_order: { ok: "ok" },
    close_symbol_position: { ok: "ok" },
    cancel_order: { ok: "ok" },
    disconnect: { ok: null },
    search_symbol: { ok: null },
    request_short_locate: { ok: "ok" },
    save_config: { hold: true },
  };
  const state = {
    positions: [position("AAPL", 100)],
    orders: [{ orderChainId: 4711, instrument: "AAPL", side: "BUY", status: "WORKING" }],
    prices: { AAPL: { bid: 10, ask: 10.1, last: 10.05 } },
  };
  for (const key of ["Enter", "Space"]) {
    const rig = await openConnected(t, { answers, state, symbol: "aapl" });
    await rig.page.selectOption("#ob-type", "MARKET");
    await rig.emit("short-locate-destinations", ["ABC_SHORT_LOCATE"]);
    await rig.press("l");
    await rig.page.fill("#loc-symbol", "gme");
    for (const c of ACTIVATION_CASES) {
      if (c.command === "save_config") {
        await rig.page.evaluate(() => document.activeElement.blur());
        await rig.press("Escape");
      }
      await rig.page.focus(c.focus);
      const before = (await rig.calls(c.command)).length;
      await hold(rig, key);
      const sent = (await rig.calls(c.command)).length - before;
      assert.equal(sent, key === "Space" && c.space !== undefined ? c.space : 1, `${key} held on ${c.name}`);
    }
    await rig.page.context().close();
  }
});
