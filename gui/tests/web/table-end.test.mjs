// The tables stand for the rows they do not draw with spacers of --row-height each: every row
// drawn must be exactly that high, or the rows drift from where the spacers put them and the
// table's end leaves its last row cut off, one that a trader scrolled to the end never sees whole.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fill, position } from "./fixtures.mjs";
import { openConnected } from "./rig.mjs";

const SYMBOLS = ["AAPL", "MSFT", "\u00C4PFEL\u2013AG", "\u682A\u5F0F", "\u{1F680}MOON", "\u0395\u03BB\u03BB\u03AC\u03C2"];

// Every drawn row's box against where its place in the list puts it, below the table's head.
function misplacedRows(bodyId) {
  const body = document.getElementById(bodyId);
  const table = body.closest("table");
  const rowHeight = parseFloat(getComputedStyle(table).getPropertyValue("--row-height"));
  const above = body.previousElementSibling;
  const start = above.hidden ? 0 : parseFloat(above.rows[0].cells[0].style.height) / rowHeight;
  const first = table.getBoundingClientRect().top + table.tHead.getBoundingClientRect().height;
  const out = [];
  [...body.rows].forEach((row, i) => {
    const box = row.getBoundingClientRect();
    const top = first + (start + i) * rowHeight;
    if (Math.abs(box.top - top) > 0.01 || Math.abs(box.height - rowHeight) > 0.01)
      out.push({ row: start + i, top: box.top - first, height: box.height });
  });
  return out;
}

test("every row of a table is one row high at its place, and the last one is read whole at the end", async (t) => {
  // Working orders (a Cancel button) between final ones, newest first in the table.
  const orders = Array.from({ length: 40 }, (_, i) => ({
    ...fill(`C${i}`, { instrument: SYMBOLS[i % SYMBOLS.length], side: i % 3 ? "BUY" : "SELL", price: 10 + i, qty: 1 + i, minute: i }),
    ...(i % 4 === 1 ? { status: "WORKING", filledQuantity: 0, averagePrice: undefined } : {}),
  }));
  const positions = SYMBOLS.map((s, i) => position(s, i % 2 ? 100 : -20));
  const rig = await openConnected(t, { state: { orders, positions } });
  for (const bodyId of ["orders-body", "positions-body"]) {
    for (const top of [0, 200, "end"]) {
      await rig.scrollTable(bodyId, top);
      assert.deepEqual(await rig.page.evaluate(misplacedRows, bodyId), [], `${bodyId} scrolled to ${top}`);
    }
  }
  const read = await rig.rows("orders-body");
  assert.equal(read.length, orders.length);
  assert.deepEqual(read.map((row) => row && row[0]), orders.map((o) => o.instrument).reverse());
});

// The reading scrolls a view's height less a row at a time; here its second step stops a pixel
// short of the end (a 12-row table in a view 121 px taller than the head, as the window's
// Orders table is with the order bar shown): the last row is read at the end itself.
test("the reading of a table whose steps stop a pixel short of its end takes its last row", async (t) => {
  const orders = Array.from({ length: 12 }, (_, i) => fill(`C${i}`, { instrument: SYMBOLS[i % SYMBOLS.length], price: 10 + i, qty: 1 + i, minute: i }));
  const rig = await openConnected(t, { state: { orders } });
  const [clientHeight, scrollHeight] = await rig.page.evaluate(() => {
    const table = document.getElementById("orders-table");
    const scroller = table.parentElement;
    scroller.style.flex = "none";
    scroller.style.height = `${Math.round(table.tHead.getBoundingClientRect().height) + 121}px`;
    return [scroller.clientHeight, scroller.scrollHeight];
  });
  assert.equal(scrollHeight - clientHeight, 2 * (clientHeight - (scrollHeight - 12 * 26) - 26) + 1, "the second step ends a pixel short");
  assert.deepEqual((await rig.rows("orders-body")).map((row) => row && row[0]), orders.map((o) => o.instrument).reverse());
});
