// The path of a quote to the page: a quote changes the text of the prices it changed and
// nothing else, and the quote line it leaves reads as one drawn afresh from that quote.
import assert from "node:assert/strict";
import { test } from "node:test";
import { account, appState, position } from "./fixtures.mjs";
import { openConnected } from "./rig.mjs";

const ACCOUNT = account("A1");

function order(n, instrument) {
  return {
    orderChainId: String(500 + n), orderId: String(900 + n), instrument, side: "BUY", type: "LIMIT", status: "WORKING",
    quantity: 10, limitPrice: 100 + n, filledQuantity: 0, transactionTime: "2024-03-01T14:00:00Z", legs: [{ positionEffect: "OPENING" }],
  };
}

function stateWith(prices) {
  return appState({
    current_account: ACCOUNT,
    accounts: [ACCOUNT],
    metrics: { equity: 1000, stockBuyingPower: 5000, openPl: 1, dayClosedPl: 2, initialMargin: 3 },
    positions: [position("AAPL", 10), position("MSFT", -5)],
    orders: [order(1, "AAPL"), order(2, "MSFT"), order(3, "AAPL")],
    instruments: [{ symbol: "AAPL" }, { symbol: "MSFT" }],
    prices,
  });
}

// Every change the page makes from now on, as [type, the changed node's element's class or id].
function recordChanges(rig) {
  return rig.page.evaluate(() => {
    window.__changes = [];
    const name = (node) => {
      const at = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
      return at.id || at.className || at.nodeName;
    };
    window.__observer = new MutationObserver((records) => {
      for (const r of records) window.__changes.push([r.type, name(r.target)]);
    });
    window.__observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

function changes(rig) {
  return rig.page.evaluate(() => window.__changes.splice(0).concat(window.__observer.takeRecords().map((r) => [r.type, "late"])));
}

test("a quote writes the text of the prices it changed and touches nothing else", async (t) => {
  const quote = { bid: 187.41, ask: 187.46, last: 187.4 };
  const msft = { bid: 410, ask: 410.5, last: 410.2 };
  const rig = await openConnected(t, { state: stateWith({ AAPL: quote, MSFT: msft }), symbol: "aapl" });
  await rig.emitState(stateWith({ AAPL: quote, MSFT: msft }));
  await recordChanges(rig);
  const cases = [
    ["the bar's bid", { AAPL: { ...quote, bid: 187.42 }, MSFT: msft }, [["characterData", "bid"]]],
    ["another symbol's quote", { AAPL: { ...quote, bid: 187.42 }, MSFT: { ...msft, bid: 409 } }, []],
    ["a price that reads the same", { AAPL: { ...quote, bid: 187.4201 }, MSFT: msft }, []],
    [
      "all three prices",
      { AAPL: { bid: 187.5, ask: 187.6, last: 187.55 }, MSFT: msft },
      [["characterData", "bid"], ["characterData", "ask"], ["characterData", "last"]],
    ],
  ];
  for (const [name, prices, expected] of cases) {
    await rig.emitState(stateWith(prices));
    assert.deepEqual(await changes(rig), expected, name);
  }
  assert.equal(await rig.text("ob-quote"), "187.50 / 187.60Last: 187.55");
});

test("a quote line rewritten in place reads as the line drawn afresh from its quote", async (t) => {
  const rig = await openConnected(t, { symbol: "aapl" });
  // The quote line as the page draws it from `quote` alone: after a disconnect it holds nothing.
  const drawFresh = async (quote) => {
    await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
    assert.equal(await rig.page.$eval("#ob-quote", (line) => line.childNodes.length), 0);
    await rig.connect(null);
    await rig.emitState(stateWith({ AAPL: quote }));
    return rig.page.$eval("#ob-quote", (line) => line.innerHTML);
  };
  const full = { bid: 10, ask: 10.5, last: 10.25 };
  const transitions = [
    [full, { bid: 10.01, ask: 10.5, last: 10.25 }],
    [full, { bid: 9.99, ask: 10.49, last: 10.3 }],
    [full, { bid: 10, ask: null, last: 10.25 }],
    [full, { bid: null, ask: 10.5, last: 10.25 }],
    [full, { bid: 10, ask: 10.5, last: null }],
    [{ bid: 10, ask: null, last: null }, { bid: 11, ask: null, last: null }],
    [{ bid: null, ask: null, last: 3 }, { bid: null, ask: null, last: 4 }],
    [{ bid: null, ask: 5, last: null }, { bid: 5, ask: null, last: null }],
    [{ bid: null, ask: null, last: 3 }, full],
    [full, { bid: null, ask: null, last: null }],
  ];
  for (const [from, to] of transitions) {
    await drawFresh(from);
    await rig.emitState(stateWith({ AAPL: to }));
    const inPlace = await rig.page.$eval("#ob-quote", (line) => line.innerHTML);
    assert.equal(inPlace, await drawFresh(to), `${JSON.stringify(from)} -> ${JSON.stringify(to)}`);
  }
});
