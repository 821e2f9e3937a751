// The order bar: SEND with its checks, the debounced symbol lookup, the badge and the quote line.
import assert from "node:assert/strict";
import { test } from "node:test";
import { appState } from "./fixtures.mjs";
import { openConnected } from "./rig.mjs";

async function setFields(rig, fields) {
  await rig.page.evaluate((f) => {
    for (const [id, value] of Object.entries(f)) {
      const node = document.getElementById(id);
      node.value = value;
      node.dispatchEvent(new Event("change"));
    }
  }, fields);
}

test("SEND checks symbol, quantity and price in that order before it sends", async (t) => {
  const rig = await openConnected(t);
  const cases = [
    [{ "ob-symbol": "  ", "ob-qty": "0", "ob-price": "" }, "Enter symbol"],
    [{ "ob-symbol": "aapl", "ob-qty": "", "ob-price": "" }, "Enter quantity"],
    [{ "ob-symbol": "aapl", "ob-qty": "-1", "ob-price": "" }, "Enter quantity"],
    [{ "ob-symbol": "aapl", "ob-qty": "10", "ob-price": "" }, "Enter price"],
    [{ "ob-symbol": "aapl", "ob-qty": "10", "ob-price": "0" }, "Enter price"],
  ];
  for (const [fields, status] of cases) {
    await setFields(rig, fields);
    await rig.page.click("#ob-send");
    assert.equal(await rig.text("ob-status"), status, JSON.stringify(fields));
  }
  assert.deepEqual(await rig.calls("place_order"), []);
});

test("SEND places the order as typed and reports the answer", async (t) => {
  const rig = await openConnected(t, { answers: { place_order: [{ hold: true }, { err: "HTTP error: 400 <i>bad</i>" }] } });
  await setFields(rig, { "ob-symbol": " msft ", "ob-qty": "12.5", "ob-price": "101.25", "ob-tif": "GTC" });
  await rig.page.click("#ob-sell");
  await rig.page.click("#ob-send");
  assert.equal(await rig.text("ob-status"), "Sending...");
  assert.equal(await rig.page.evaluate(() => document.getElementById("ob-send").disabled), true);
  await rig.release("place_order", { ok: "order 1 accepted" });
  assert.equal(await rig.text("ob-status"), "Order sent");
  assert.equal(await rig.page.evaluate(() => document.getElementById("ob-send").disabled), false);

  await setFields(rig, { "ob-type": "MARKET", "ob-price": "" });
  await rig.page.click("#ob-buy");
  await rig.page.click("#ob-send");
  assert.equal(await rig.text("ob-status"), "Error: HTTP error: 400 <i>bad</i>");
  assert.deepEqual(await rig.argsOf("place_order"), [
    { symbol: "MSFT", side: "SELL", orderType: "LIMIT", quantity: 12.5, price: 101.25, tif: "GTC" },
    { symbol: "MSFT", side: "BUY", orderType: "MARKET", quantity: 12.5, price: null, tif: "GTC" },
  ]);
});

test("the price field is dimmed and disabled exactly while the type is MARKET", async (t) => {
  const rig = await openConnected(t);
  const look = () => rig.page.$eval("#ob-price", (p) => [p.disabled, getComputedStyle(p).opacity]);
  assert.deepEqual(await look(), [false, "1"]);
  await rig.page.selectOption("#ob-type", "MARKET");
  assert.deepEqual(await look(), [true, "0.4"]);
  await rig.page.selectOption("#ob-type", "LIMIT");
  assert.deepEqual(await look(), [false, "1"]);
});

test("typing sends one search 350 ms after the last key; the field keeps the typed case", async (t) => {
  const rig = await openConnected(t, {
    answers: { search_symbol: { ok: { symbol: "AAPL", description: "Apple Inc.", borrow_status: "ETB" } } },
  });
  await rig.page.click("#ob-symbol");
  for (const key of "aapl") {
    await rig.press(key);
    await rig.run(200);
  }
  await rig.run(149);
  assert.deepEqual(await rig.calls("search_symbol"), []);
  await rig.run(1);
  assert.deepEqual(await rig.argsOf("search_symbol"), [{ query: "aapl" }]);
  assert.deepEqual(await rig.argsOf("subscribe_quotes"), [{ symbols: ["AAPL"] }]);
  assert.equal(await rig.page.inputValue("#ob-symbol"), "aapl");
  assert.equal(await rig.page.$eval("#ob-symbol", (i) => getComputedStyle(i).textTransform), "uppercase");
  assert.equal(await rig.text("ob-symbol-name"), "Apple Inc.");
  assert.deepEqual([await rig.text("ob-borrow"), await rig.className("ob-borrow")], ["ETB", "etb"]);
  assert.equal(await rig.text("ob-quote"), "", "no quote yet");
});

test("lookup answers: none clears the badge, a failure only the name, empty parts fall back", async (t) => {
  const rig = await openConnected(t, {
    answers: {
      search_symbol: [
        { ok: { symbol: "GME", description: "GameStop", borrow_status: "HTB" } },
        { err: "Not connected" },
        { ok: null },
        { ok: { symbol: "", description: "" } },
      ],
    },
  });
  const look = async () => [await rig.text("ob-symbol-name"), await rig.text("ob-borrow"), await rig.className("ob-borrow")];
  const lookup = async (text) => {
    await rig.page.fill("#ob-symbol", text);
    await rig.press("Enter");
  };
  await lookup("gme");
  assert.deepEqual(await look(), ["GameStop", "HTB", "htb"]);
  await lookup("gme");
  assert.deepEqual(await look(), ["", "HTB", "htb"]);
  await lookup("zzzz");
  assert.deepEqual(await look(), ["", "", ""]);
  await lookup("brk.b");
  assert.deepEqual(await look(), ["BRK.B", "", ""]);
  assert.deepEqual((await rig.argsOf("subscribe_quotes")).map((a) => a.symbols[0]), ["GME", "BRK.B"]);
  // Enter searched at once; the lookup still pending from the last change runs as well (each
  // change cancelled the one before it).
  await rig.run(350);
  assert.equal((await rig.calls("search_symbol")).length, 5);
  await rig.page.fill("#ob-symbol", "  ");
  await rig.run(1000);
  assert.equal((await rig.calls("search_symbol")).length, 5, "an empty field schedules nothing");
  assert.equal(await rig.text("ob-symbol-name"), "");
});

test("no quote subscription while disconnected", async (t) => {
  const rig = await openConnected(t, { answers: { search_symbol: { ok: { symbol: "AAPL", description: "" } } } });
  await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
  await rig.page.evaluate(() => {
    const field = document.getElementById("ob-symbol");
    field.value = "aapl";
    field.dispatchEvent(new Event("input"));
  });
  await rig.run(350);
  assert.equal((await rig.calls("search_symbol")).length, 1);
  assert.deepEqual(await rig.calls("subscribe_quotes"), []);
});

test("the quote line shows what the quote holds, 0 included", async (t) => {
  const rig = await openConnected(t, { symbol: "aapl" });
  const cases = [
    [{ bid: 187.41, ask: 187.455, last: 187.4 }, [["bid", "187.41"], ["sep", " / "], ["ask", "187.46"], ["last", "Last: 187.40"]]],
    [{ bid: 0, ask: null, last: null }, [["bid", "0.00"]]],
    [{ ask: 5 }, [["ask", "5.00"]]],
    [{ last: 3 }, [["last", "Last: 3.00"]]],
    [{ bid: null, ask: null, last: null }, []],
  ];
  for (const [quote, chips] of cases) {
    await rig.emit("state-update", { state: appState({ prices: { AAPL: { symbol: "AAPL", ...quote } } }) });
    const seen = await rig.page.$$eval("#ob-quote span", (spans) => spans.map((s) => [s.className, s.textContent]));
    assert.deepEqual(seen, chips, JSON.stringify(quote));
  }
});

test("the badge follows the instruments of a state", async (t) => {
  const rig = await openConnected(t, { symbol: " aapl" });
  const cases = [
    [[{ symbol: "AAPL", additionalFields: { VISION_EASY_TO_BORROW: "true" } }], "ETB", "etb"],
    [[{ symbol: "AAPL", additionalFields: { VELOCITY_EASY_TO_BORROW: "false" } }], "HTB", "htb"],
    [[{ symbol: "AAPL", additionalFields: { VELOCITY_EASY_TO_BORROW: "true" } }], "ETB", "etb"],
    [[{ symbol: "AAPL" }], "ETB", "etb"],
    [[{ symbol: "aapl", additionalFields: {} }], "ETB", "etb"],
    [[{ symbol: "AAPL", additionalFields: { OTHER_EASY_TO_BORROW: "true" } }], "HTB", "htb"],
  ];
  for (const [instruments, text, className] of cases) {
    await rig.emit("state-update", { state: appState({ instruments }) });
    assert.deepEqual([await rig.text("ob-borrow"), await rig.className("ob-borrow")], [text, className], JSON.stringify(instruments));
  }
});

test("markup in a symbol description is shown literally", async (t) => {
  const markup = `<img src=x onerror="window.__ran = 1">`;
  const rig = await openConnected(t, { answers: { search_symbol: { ok: { symbol: markup, description: markup, borrow_status: markup } } } });
  await rig.page.fill("#ob-symbol", "x");
  await rig.press("Enter");
  assert.equal(await rig.text("ob-symbol-name"), markup);
  assert.equal(await rig.text("ob-borrow"), markup);
  assert.equal(await rig.page.locator("img").count(), 0);
});

test("a lookup answer for a symbol no longer in the field is dropped, whatever it says", async (t) => {
  const rig = await openConnected(t, { answers: { search_symbol: { hold: true } } });
  const lookup = async (text) => {
    await rig.page.fill("#ob-symbol", text);
    await rig.press("Enter");
  };
  const look = async () => [await rig.text("ob-symbol-name"), await rig.text("ob-borrow"), await rig.text("ob-quote")];
  await rig.emit("state-update", { state: appState({ prices: { AAPL: { bid: 190, ask: 190.1 }, MSFT: { bid: 410, ask: 410.5 } } }) });
  await lookup("aapl");
  await lookup("msft");
  await rig.release("search_symbol", { ok: { symbol: "MSFT", description: "Microsoft", borrow_status: "HTB" } }, { query: "msft" });
  const msft = ["Microsoft", "HTB", "410.00 / 410.50"];
  assert.deepEqual(await look(), msft);
  await rig.release("search_symbol", { ok: { symbol: "AAPL", description: "Apple Inc", borrow_status: "ETB" } }, { query: "aapl" });
  assert.deepEqual(await look(), msft, "the late answer for aapl changed nothing");
  assert.deepEqual(await rig.argsOf("subscribe_quotes"), [{ symbols: ["MSFT"] }]);

  // Late failures and empty answers are dropped too; the query still matches when only case
  // and surrounding spaces differ.
  await lookup("aapl");
  await lookup("tsla");
  await lookup(" MSFT ");
  await rig.page.fill("#ob-symbol", "msft");
  await rig.release("search_symbol", { err: "Not connected" }, { query: "aapl" });
  await rig.release("search_symbol", { ok: null }, { query: "tsla" });
  assert.deepEqual(await look(), msft);
  await rig.release("search_symbol", { ok: { symbol: "MSFT", description: "Microsoft Corp", borrow_status: "HTB" } }, { query: "MSFT" });
  assert.equal(await rig.text("ob-symbol-name"), "Microsoft Corp", "an answer for MSFT still holds for msft");
});

test("a lookup that finds nothing clears the last symbol's quote; a failure keeps only the typed symbol's", async (t) => {
  const rig = await openConnected(t, {
    answers: {
      search_symbol: [
        { ok: { symbol: "MSFT", description: "Microsoft" } },
        { ok: null },
        { ok: { symbol: "MSFT", description: "Microsoft" } },
        { err: "HTTP error: 503" },
        { err: "HTTP error: 503" },
      ],
    },
  });
  await rig.emit("state-update", { state: appState({ prices: { MSFT: { bid: 409.5, ask: 410.5, last: 410 }, AAPL: { bid: 190, ask: 190.1 } } }) });
  const lookup = async (text) => {
    await rig.page.fill("#ob-symbol", text);
    await rig.press("Enter");
  };
  const msft = "409.50 / 410.50Last: 410.00";
  await lookup("msft");
  assert.equal(await rig.text("ob-quote"), msft);
  await lookup("zzzz");
  assert.deepEqual([await rig.text("ob-symbol-name"), await rig.text("ob-quote")], ["", ""]);
  await lookup("msft");
  await lookup("aapl");
  assert.deepEqual([await rig.text("ob-symbol-name"), await rig.text("ob-quote")], ["", "190.00 / 190.10"]);
  await lookup("qqqq");
  assert.equal(await rig.text("ob-quote"), "");
});

test("a price filled from a quote follows the symbol; a price the trader typed is kept", async (t) => {
  const prices = { MSFT: { symbol: "MSFT", bid: 410, ask: 410.5 }, AAPL: { symbol: "AAPL", bid: 190, ask: 190.1 } };
  const rig = await openConnected(t, { state: { prices }, symbol: "msft" });
  const price = () => rig.page.$eval("#ob-price", (p) => p.value);
  await rig.press("b");
  assert.equal(await price(), "410.50");
  const rows = [
    ["aapl", "190.10", "the new symbol's own ask"],
    ["tsla", "", "no quote of TSLA: no price"],
  ];
  for (const [symbol, shown, why] of rows) {
    await rig.page.fill("#ob-symbol", symbol);
    assert.equal(await price(), shown, why);
  }
  await rig.emitState(appState({ prices: { ...prices, TSLA: { symbol: "TSLA", bid: 250, ask: 250.25 } } }));
  assert.equal(await price(), "250.25", "filled once TSLA's quote comes");

  await rig.page.fill("#ob-symbol", "aapl");
  await rig.page.fill("#ob-qty", "1");
  await rig.page.click("#ob-send");
  await rig.page.fill("#ob-price", "123.45");
  await rig.page.fill("#ob-symbol", "msft");
  assert.equal(await price(), "123.45", "typed: kept");
  await rig.page.click("#ob-send");
  assert.deepEqual((await rig.argsOf("place_order")).map((a) => [a.symbol, a.price]), [["AAPL", 190.1], ["MSFT", 123.45]]);
});

test("quotes end with their session: none is shown or priced after a lost connection or a new connect", async (t) => {
  const hotkeys = [{ key: "F2", action: "limit_buy", quantity: 1, price_offset: null }];
  const old = { AAPL: { symbol: "AAPL", bid: 150, ask: 150.5 } };
  const rig = await openConnected(t, { state: { prices: old }, symbol: "aapl", answers: { get_hotkeys: { ok: hotkeys } } });
  const price = () => rig.page.$eval("#ob-price", (p) => p.value);
  await rig.emitState(appState({ prices: old }));
  await rig.press("b");
  assert.equal(await price(), "150.50");
  assert.equal(await rig.text("ob-quote"), "150.00 / 150.50");

  for (const end of [{ connected: false, account: null, status: "Connection lost: server closed" }, null]) {
    if (end) await rig.emit("connection-status", end);
    else await rig.press("c");  // a new connect
    await rig.connect(appState({ prices: {} }));
    assert.equal(await rig.text("ob-quote"), "", JSON.stringify(end));
    assert.equal(await price(), "", "the old session's price is gone");
    await rig.page.evaluate(() => document.activeElement.blur());
    await rig.press("F2");
    assert.equal(await rig.text("ob-status"), "No price data");
    assert.deepEqual(await rig.calls("place_order"), []);
  }
});
