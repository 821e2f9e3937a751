// The order history on its own (no page, no browser): folding states into it, its sort and its
// realised P&L. The orders table draws exactly what it answers.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fill, generator } from "./fixtures.mjs";
import { loadRooms } from "./rooms.mjs";

const history = () => loadRooms(["format.js", "history.js"])("OrderHistory");
// Values made in the rooms' context compare by content, not by their prototypes.
const plain = (v) => JSON.parse(JSON.stringify(v));
const rows = (h) => plain(h.drawnKeys().map((key) => [key, ...h.view(key).cells.map((c) => c[0])]));

test("folded one state at a time, the history shows what folding the last state afresh shows", () => {
  const INSTRUMENTS = ["AAPL", "MSFT", ""];
  for (let seed = 1; seed <= 40; ++seed) {
    const random = generator(seed);
    const live = history();
    const fresh = history();
    let orders = [];
    for (let step = 0; step < 30; ++step) {
      // Orders come, fill, change time or instrument, or leave the back end's history.
      const next = orders.map((o) => {
        if (!random.chance(0.2)) return o;
        const minute = random.below(60);
        return random.chance(0.5)
          ? { ...o, transactionTime: `2024-03-01T14:${String(minute).padStart(2, "0")}:00Z` }
          : { ...o, instrument: random.pick(INSTRUMENTS) };
      });
      if (random.chance(0.6)) {
        const key = `K${step}`;
        next.push(fill(key, {
          instrument: random.pick(INSTRUMENTS),
          side: random.pick(["BUY", "SELL"]),
          effect: random.pick(["OPENING", "CLOSING"]),
          price: 10 + random.below(5),
          qty: 1 + random.below(3),
          minute: random.below(60),
          status: random.pick(["FILLED", "WORKING"]),
        }));
      }
      if (random.chance(0.05) && next.length > 0) next.splice(random.below(next.length), 1);
      orders = next;
      const { keys } = live.fold(orders, true);
      assert.equal(keys, live.drawnKeys());
      fresh.start();
      fresh.fold(orders, true);
      assert.deepEqual(rows(live), rows(fresh), `seed ${seed}, step ${step}`);
    }
  }
});

test("a history starts afresh for another account, and when the back end's history lost a key", () => {
  const h = history();
  const a = fill("A1", { price: 10, qty: 1, minute: 1 });
  const b = fill("B1", { price: 11, qty: 1, minute: 2 });
  h.followAccount("ACC-1");
  h.fold([a], true);
  // The orders of a list (not the whole history) are merged into what is kept.
  h.fold([b], false);
  assert.deepEqual(plain(h.drawnKeys()), ["B1", "A1"]);
  // The old account's states still arriving during a switch are merged; another account's
  // first state starts over.
  h.followAccount("ACC-1");
  h.fold([b], false);
  assert.deepEqual(plain(h.drawnKeys()), ["B1", "A1"]);
  h.followAccount("ACC-2");
  const c = fill("C1", { price: 12, qty: 1, minute: 3 });
  assert.deepEqual(plain(h.fold([c], false)), { keys: ["C1"], reordered: true, changed: null, rejected: "" });
  // A whole history without a kept key: the back end began a new one.
  h.fold([a, c], true);
  assert.deepEqual(plain(h.drawnKeys()), ["C1", "A1"]);
  h.fold([a], true);
  assert.deepEqual(plain(h.drawnKeys()), ["A1"]);
});

test("a reject reason is said once, as it arrives, never for what the first state held", () => {
  const h = history();
  const refused = (key, reason) => ({ ...fill(key, { price: 10, qty: 1, status: "REJECTED" }), rejectReason: reason });
  assert.equal(h.fold([refused("R1", "No margin")], true).rejected, "", "the broker held it already");
  assert.equal(h.fold([refused("R1", "No margin"), refused("R2", "Halted")], true).rejected, "Halted");
  assert.equal(h.fold([refused("R1", "No margin"), refused("R2", "Halted")], true).rejected, "");
  assert.equal(h.fold([refused("R1", "Closed"), refused("R2", "Halted")], true).rejected, "Closed");
});

test("the realised P&L walks opening fills first in, first out, per instrument", () => {
  const h = history();
  const orders = new Map(
    [
      fill("O1", { price: 10, qty: 100 }),
      fill("O2", { instrument: "MSFT", price: 50, qty: 10 }),
      fill("O3", { price: 12, qty: 50 }),
      fill("C1", { side: "SELL", effect: "CLOSING", price: 13, qty: 120 }),
      fill("C2", { instrument: "MSFT", side: "SELL", effect: "CLOSING", price: 49, qty: 10 }),
      fill("C3", { side: "SELL", effect: "CLOSING", price: 20, qty: 50 }),
    ].map((o) => [o.orderChainId, o]),
  );
  // C1: 100 at 10 and 20 at 12 sold at 13; C3: the 30 left at 12, then nothing more to match.
  assert.deepEqual(plain([...h.computeRealisedPnl([...orders.keys()], orders)]), [
    ["C1", 100 * 3 + 20 * 1],
    ["C2", -10],
    ["C3", 30 * 8],
  ]);
});
