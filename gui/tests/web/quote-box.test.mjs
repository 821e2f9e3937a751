// The box a quote repaints: the window's engine repaints the whole box of the quote line for
// every quote, so the line is as wide as its prices, not as the bar, in both layouts of the
// order bar, and still sits where the prices were centred before.
import assert from "node:assert/strict";
import { test } from "node:test";
import { account, appState } from "./fixtures.mjs";
import { openConnected } from "./rig.mjs";

const ACCOUNT = account("A1");

function stateWith(quote) {
  return appState({ current_account: ACCOUNT, accounts: [ACCOUNT], instruments: [{ symbol: "AAPL" }], prices: { AAPL: quote } });
}

// The quote line's box, its prices' extent and the order bar's content box, in page pixels.
function boxes(rig) {
  return rig.page.evaluate(() => {
    const line = document.getElementById("ob-quote").getBoundingClientRect();
    let left = Infinity, right = -Infinity;
    for (const span of document.querySelectorAll("#ob-quote span")) {
      const r = span.getBoundingClientRect();
      left = Math.min(left, r.left);
      right = Math.max(right, r.right);
    }
    const bar = document.getElementById("order-bar");
    const style = getComputedStyle(bar);
    const outer = bar.getBoundingClientRect();
    return {
      line: { left: line.left, right: line.right },
      prices: { left, right },
      bar: { left: outer.left + parseFloat(style.paddingLeft), right: outer.right - parseFloat(style.paddingRight) },
    };
  });
}

test("the quote line is as wide as its prices in either layout of the order bar", async (t) => {
  const layouts = [
    ["the default window", { width: 1000, height: 620 }, true],
    ["a low window", { width: 1000, height: 500 }, false],
  ];
  for (const [name, viewport, centred] of layouts) {
    const rig = await openConnected(t, { symbol: "aapl", viewport });
    for (const quote of [{ bid: 187.5, ask: 187.6, last: 187.55 }, { bid: 9.5, ask: null, last: null }, { bid: 12345.67, ask: 12345.69, last: 12345.68 }]) {
      await rig.emitState(stateWith(quote));
      const { line, prices, bar } = await boxes(rig);
      const what = `${name}, ${JSON.stringify(quote)}`;
      assert.ok(prices.right > prices.left, `${what}: prices shown`);
      assert.ok(line.left >= prices.left - 1 && line.right <= prices.right + 1, `${what}: line ${JSON.stringify(line)}, prices ${JSON.stringify(prices)}`);
      assert.ok(line.right - line.left < (bar.right - bar.left) / 2, `${what}: the line is not the bar's width`);
      if (centred) assert.ok(Math.abs((line.left + line.right) / 2 - (bar.left + bar.right) / 2) <= 1, `${what}: centred in the bar`);
    }
  }
});
