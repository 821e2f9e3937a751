// The short-locate pane: destinations, requests, the history, the quote countdown with its single
// automatic decline, accept and decline, and the reset on a disconnect.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openConnected, openPage } from "./rig.mjs";


function request(id, status, parts = {}) {
  return { id, symbol: "GME", requestedQuantity: 1500, destination: "ABC_SHORT_LOCATE", status, createdAt: "2024-03-01T14:59:00Z", ...parts };
}

// Sends a QUOTED update whose quote expires that many seconds after the page's present time.
async function sendQuote(rig, id, expiresIn, parts = {}) {
  const expiresAt = expiresIn === undefined ? undefined : new Date((await rig.now()) + expiresIn * 1000).toISOString();
  const quote = { availableQuantity: 1500, ratePerShare: 0.0125, totalCost: 18.75, expiresAt };
  await rig.emit("short-locate-update", request(id, "QUOTED", { quote, ...parts }));
}

async function openLocate(t, answers = {}) {
  const rig = await openConnected(t, { answers });
  await rig.emit("short-locate-destinations", ["ABC_SHORT_LOCATE"]);
  return rig;
}

const countdown = async (rig) => [await rig.text("lq-countdown"), await rig.className("lq-countdown")];

test("destinations fill the selector and show the locate button while there are any", async (t) => {
  const rig = await openConnected(t);
  await rig.emit("short-locate-destinations", ["EAST_WEST_SHORT_LOCATE", "EAST_WEST", "_SHORT_LOCATE", "SHORT_LOCATE_X"]);
  assert.deepEqual(await rig.page.$$eval("#loc-dest option", (os) => os.map((o) => [o.value, o.textContent])), [
    ["EAST_WEST_SHORT_LOCATE", "EAST WEST"],
    ["EAST_WEST", "EAST WEST"],
    ["_SHORT_LOCATE", ""],
    ["SHORT_LOCATE_X", "SHORT LOCATE X"],
  ]);
  assert.ok(await rig.visible("locate-toggle"));
  await rig.page.click("#locate-toggle");
  assert.ok(await rig.visible("locate-pane"));
  assert.equal(await rig.className("locate-toggle"), "toolbar-btn active");
  assert.equal(await rig.page.evaluate(() => document.activeElement.id), "loc-symbol");
  await rig.emit("short-locate-destinations", []);
  assert.ok(!(await rig.visible("locate-toggle")));
  assert.ok(await rig.visible("locate-pane"), "an open pane stays open");
  await rig.page.click("#locate-close");
  assert.ok(!(await rig.visible("locate-pane")));
  assert.equal(await rig.className("locate-toggle"), "toolbar-btn");
});

test("Request Locate checks its fields, then sends the whole number of shares", async (t) => {
  const rig = await openConnected(t, { answers: { request_short_locate: [{ hold: true }, { err: "HTTP error: Short locate issue failed: 403" }] } });
  await rig.press("l");
  const cases = [
    ["", "100", "Enter symbol"],
    ["gme", "0", "Enter quantity"],
    ["gme", "-5", "Enter quantity"],
    ["gme", "", "Enter quantity"],
    ["gme", "150.7", "No destination"],
  ];
  for (const [symbol, qty, status] of cases) {
    await rig.page.fill("#loc-symbol", symbol);
    await rig.page.fill("#loc-qty", qty);
    await rig.page.click("#loc-submit");
    assert.equal(await rig.text("loc-status"), status, `${symbol} ${qty}`);
  }
  await rig.emit("short-locate-destinations", ["ABC_SHORT_LOCATE", "XYZ_SHORT_LOCATE"]);
  await rig.page.selectOption("#loc-dest", "XYZ_SHORT_LOCATE");
  await rig.page.fill("#loc-symbol", " gme ");
  await rig.press("Enter");
  assert.equal(await rig.text("loc-status"), "Requesting...");
  assert.equal(await rig.page.evaluate(() => document.getElementById("loc-submit").disabled), true);
  await rig.press("Enter");
  assert.equal((await rig.calls("request_short_locate")).length, 1, "Enter does nothing while the button is disabled");
  await rig.release("request_short_locate", { ok: null });
  assert.equal(await rig.text("loc-status"), "Locate requested for GME");
  await rig.page.click("#loc-submit");
  assert.equal(await rig.text("loc-status"), "Error: HTTP error: Short locate issue failed: 403");
  assert.deepEqual((await rig.argsOf("request_short_locate"))[0], { symbol: "GME", quantity: 150, destination: "XYZ_SHORT_LOCATE" });
});

test("updates keep one history row per request, newest first, and open the pane", async (t) => {
  const rig = await openLocate(t);
  await rig.emit("short-locate-update", request("L1", "PENDING"));
  assert.ok(await rig.visible("locate-pane"), "opened by the first update");
  await rig.emit("short-locate-update", request("L2", "PENDING", { symbol: "AMC", requestedQuantity: null, createdAt: "garbage" }));
  await rig.emit("short-locate-update", request("L1", "ACCEPTED", { quote: { ratePerShare: 0.5 } }));
  await rig.emit("short-locate-update", { status: "QUOTED" });
  await rig.emit("short-locate-update", null);
  assert.ok(!(await rig.visible("locate-empty")));
  assert.deepEqual(await rig.rows("locate-body"), [
    ["AMC", "0", "--", "PENDING", "--"],
    ["GME", "1,500", "$0.5000", "ACCEPTED", "2:59:00 PM"],
  ]);
  const looks = await rig.page.$$eval("#locate-body tr", (rows) => rows.map((r) => [r.className, r.cells[3].className]));
  assert.deepEqual(looks, [["", ""], ["final", "st-accepted"]]);
});

// A long day of locates: the history draws the rows in view, and an update of an old request
// changes its row alone, wherever it is.
test("an offer pushed before the destinations are known opens the pane once they are", async (t) => {
  const rig = await openConnected(t);
  await sendQuote(rig, 7, 60);
  assert.ok(!(await rig.visible("locate-pane")), "no locate button yet, so no pane");
  await rig.emit("short-locate-destinations", ["ABC_SHORT_LOCATE"]);
  assert.ok(await rig.visible("locate-pane"));
  assert.ok(await rig.visible("lq-accept"));
  assert.equal(await rig.text("lq-symbol"), "GME");
  // Destinations that come again leave the pane as the trader has it.
  await rig.page.click("#locate-close");
  await rig.emit("short-locate-destinations", ["ABC_SHORT_LOCATE"]);
  assert.ok(!(await rig.visible("locate-pane")));
});

test("a long history shows every request by scrolling, newest first, each row updated in place", async (t) => {
  const rig = await openLocate(t);
  const statuses = ["PENDING", "ACCEPTED", "DECLINED", "FAILED", "EXPIRED"];
  for (let i = 0; i < 300; ++i) await rig.emit("short-locate-update", request(`L${i}`, statuses[i % 5], { symbol: `S${i}`, requestedQuantity: i }));
  await rig.emit("short-locate-update", request("L7", "ACCEPTED", { symbol: "S7", requestedQuantity: 7, quote: { ratePerShare: 0.02 } }));
  assert.ok((await rig.drawnRows("locate-body")).length < 100, "rows drawn");
  const rows = await rig.everyRow("locate-body");
  assert.equal(rows.length, 300);
  const expected = (i) => [i === 7 ? "ACCEPTED" : statuses[i % 5], i === 7 ? "$0.0200" : "--"];
  assert.deepEqual(rows.map((r) => [r[1][0], r[4][0], r[3][0]]), rows.map((_, n) => [`S${299 - n}`, ...expected(299 - n)]));
  assert.deepEqual(rows[292].map((cell) => (Array.isArray(cell) ? cell[1] : cell)), ["final", "", "num", "num", "st-accepted", ""]);
});

test("a quote counts down, turns amber then red, and at zero is declined exactly once", async (t) => {
  const rig = await openLocate(t);
  await sendQuote(rig, "L1", 25);
  assert.ok(await rig.visible("locate-quote"));
  assert.deepEqual(
    [await rig.text("lq-symbol"), await rig.text("lq-avail"), await rig.text("lq-rate"), await rig.text("lq-total")],
    ["GME", "1,500", "$0.0125", "$18.75"],
  );
  assert.deepEqual(await countdown(rig), ["25s", "warning"]);
  await rig.run(14000);
  assert.deepEqual(await countdown(rig), ["11s", "warning"]);
  await rig.run(1000);
  assert.deepEqual(await countdown(rig), ["10s", "urgent"]);
  await rig.run(9000);
  assert.deepEqual(await countdown(rig), ["1s", "urgent"]);
  assert.deepEqual(await rig.calls("decline_short_locate"), []);
  await rig.run(1000);
  assert.deepEqual(await countdown(rig), ["Expired", "urgent"]);
  assert.ok(!(await rig.visible("locate-quote")));
  await rig.run(10000);
  assert.deepEqual(await rig.argsOf("decline_short_locate"), [{ locateId: "L1" }]);
});

test("quote edge cases: long expiry, already expired, no expiry, a newer quote", async (t) => {
  const rig = await openLocate(t);
  await sendQuote(rig, "L0", 45);
  assert.deepEqual(await countdown(rig), ["45s", ""]);

  await sendQuote(rig, "L1", -3);
  assert.ok(!(await rig.visible("locate-quote")), "hidden again at once");
  assert.deepEqual(await rig.argsOf("decline_short_locate"), [{ locateId: "L1" }]);

  await sendQuote(rig, "L2", undefined, { symbol: "AMC" });
  assert.ok(await rig.visible("locate-quote"));
  assert.equal(await rig.text("lq-symbol"), "AMC");
  assert.deepEqual(await countdown(rig), ["Expired", "urgent"], "no count runs; the old text stays");
  await rig.run(60000);
  assert.equal((await rig.calls("decline_short_locate")).length, 1);

  await sendQuote(rig, "L3", 20, { symbol: "BB" });
  await sendQuote(rig, "L4", 50, { symbol: "NOK" });
  assert.equal(await rig.text("lq-symbol"), "NOK");
  assert.deepEqual((await rig.rows("locate-body")).map((r) => [r[0], r[3]]).slice(0, 2), [["NOK", "QUOTED"], ["BB", "QUOTED"]]);
  await rig.run(20000);
  assert.equal((await rig.calls("decline_short_locate")).length, 1, "the replaced quote is not declined");
  await rig.emit("short-locate-update", request("L4", "DECLINED"));
  assert.ok(!(await rig.visible("locate-quote")));
});

test("Accept stops the countdown: an accepted quote is never declined, even re-sent", async (t) => {
  const rig = await openLocate(t, { accept_short_locate: { hold: true } });
  await sendQuote(rig, "L1", 5);
  await rig.page.click("#lq-accept");
  assert.equal(await rig.page.evaluate(() => document.getElementById("lq-accept").disabled), true);
  // The broker re-sends the quote while the accept is on its way.
  await sendQuote(rig, "L1", 5, { symbol: "GME" });
  await rig.run(10000);
  assert.deepEqual(await rig.calls("decline_short_locate"), []);
  assert.ok(await rig.visible("locate-quote"), "the quote stays until its status changes");
  await rig.release("accept_short_locate", { ok: null });
  assert.equal(await rig.text("loc-status"), "Accepted GME");
  assert.equal(await rig.page.evaluate(() => document.getElementById("lq-accept").disabled), false);
  await rig.emit("short-locate-update", request("L1", "ACCEPTED"));
  assert.ok(!(await rig.visible("locate-quote")));
  assert.deepEqual(await rig.argsOf("accept_short_locate"), [{ locateId: "L1" }]);
  assert.deepEqual(await rig.calls("decline_short_locate"), []);
});

test("a failed Accept or Decline lets the countdown run on to its automatic decline", async (t) => {
  const rig = await openLocate(t, { accept_short_locate: { err: "HTTP error: Short locate accept failed: 410" }, decline_short_locate: [{ err: "HTTP error: x" }, { ok: null }] });
  await sendQuote(rig, "L1", 8);
  await rig.page.click("#lq-accept");
  assert.equal(await rig.text("loc-status"), "Accept error: HTTP error: Short locate accept failed: 410");
  await rig.page.click("#lq-decline");
  assert.equal(await rig.text("loc-status"), "Decline error: HTTP error: x");
  await rig.run(8000);
  assert.equal((await rig.calls("decline_short_locate")).length, 2, "the trader's decline, then the automatic one");
  await sendQuote(rig, "L2", 8, { symbol: "AMC" });
  await rig.page.click("#lq-decline");
  assert.equal(await rig.text("loc-status"), "Declined AMC");
  await rig.run(8000);
  assert.deepEqual((await rig.argsOf("decline_short_locate")).map((a) => a.locateId), ["L1", "L1", "L2"]);
  // The back end says L2 is declined: no request is on offer, and a press of the hidden
  // Accept sends nothing.
  await rig.emit("short-locate-update", request("L2", "DECLINED", { symbol: "AMC" }));
  await rig.page.evaluate(() => document.getElementById("lq-accept").click());
  assert.equal((await rig.calls("accept_short_locate")).length, 1, "no active request, nothing sent");
});

test("a disconnect resets the pane and stops the countdown", async (t) => {
  const rig = await openLocate(t);
  await sendQuote(rig, "L1", 5);
  await rig.emit("connection-status", { connected: false, account: null, status: "Disconnected" });
  assert.ok(!(await rig.visible("locate-pane")));
  assert.ok(!(await rig.visible("locate-toggle")));
  assert.ok(!(await rig.visible("locate-quote")));
  assert.deepEqual(await rig.rows("locate-body"), []);
  assert.equal(await rig.page.evaluate(() => document.getElementById("locate-empty").hidden), false, "No locate requests");
  await rig.run(10000);
  assert.deepEqual(await rig.calls("decline_short_locate"), []);
  assert.equal(await rig.page.locator("#loc-dest option").count(), 1, "the destinations stay");
});

test("markup in a locate request is shown literally", async (t) => {
  const markup = `<img src=x onerror="window.__ran = 1">`;
  const rig = await openLocate(t, { accept_short_locate: { err: markup } });
  await sendQuote(rig, "L1", 50, { symbol: markup });
  await rig.emit("short-locate-update", request("L2", markup, { symbol: markup }));
  await rig.page.click("#lq-accept");
  assert.equal(await rig.text("lq-symbol"), markup);
  assert.deepEqual((await rig.rows("locate-body"))[0].slice(0, 4), [markup, "1,500", "--", markup]);
  assert.equal(await rig.text("loc-status"), "Accept error: " + markup);
  assert.equal(await rig.page.locator("img").count(), 0);
});

test("the history and the offer follow the account; a reloaded page shows the account's requests", async (t) => {
  const { appState, account } = await import("./fixtures.mjs");
  const rig = await openLocate(t);
  const stateOf = (id, requests) => appState({ current_account: account(id), accounts: [account("A1"), account("A2")], short_locate_requests: requests });
  await rig.emitState(stateOf("A1", []));
  await sendQuote(rig, "L1", 60, { symbol: "TSLA" });
  assert.ok(await rig.visible("locate-quote"));
  const a1 = request("L1", "QUOTED", { symbol: "TSLA", quote: { availableQuantity: 1500, ratePerShare: 0.0125, totalCost: 18.75 } });
  await rig.emitState(stateOf("A1", [a1]));
  await rig.emitState(stateOf("A2", [request("L2", "PENDING", { symbol: "AMC" })]));
  assert.deepEqual((await rig.rows("locate-body")).map((r) => r[0]), ["AMC"], "A1's rows are gone");
  assert.ok(!(await rig.visible("locate-quote")), "A1's offer is gone");
  await rig.page.click("#lq-accept").catch(() => {});
  assert.deepEqual(await rig.calls("accept_short_locate"), []);
  await rig.emitState(stateOf("A1", [a1, request("L3", "ACCEPTED", { symbol: "GME" })]));
  assert.deepEqual((await rig.rows("locate-body")).map((r) => r[0]), ["GME", "TSLA"]);

  const reloaded = await openPage(t, { answers: { get_state: { ok: { connected: true, account: "A1", state: stateOf("A1", [a1]) } } } });
  assert.deepEqual(await reloaded.page.evaluate(() => Locate.requestIds()), ["L1"]);
});
