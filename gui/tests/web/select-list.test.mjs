// The selectors' lists, which the page draws itself (the web view's own pop-up ignores the
// theme): opened by the mouse or the keyboard, a pick sets the value and fires the change.
import assert from "node:assert/strict";
import { test } from "node:test";
import { account, appState } from "./fixtures.mjs";
import { openConnected } from "./rig.mjs";

const listItems = (rig) => rig.page.$$eval("#select-list .select-item", (items) => items.map((i) => [i.textContent, i.className]));

test("a click opens the selector's list; a pick sets the value and runs its change", async (t) => {
  const rig = await openConnected(t);
  await rig.page.click("#ob-type");
  assert.ok(await rig.visible("select-list"));
  assert.deepEqual(await listItems(rig), [["LIMIT", "select-item current highlighted"], ["MARKET", "select-item"]]);
  await rig.page.click("#select-list .select-item:nth-child(2)");
  assert.ok(!(await rig.visible("select-list")));
  assert.deepEqual(await rig.page.evaluate(() => [document.getElementById("ob-type").value, document.getElementById("ob-price").disabled, document.activeElement.id]), ["MARKET", true, "ob-type"]);
  // A second click on the selector closes its list; a click elsewhere too, and neither changes it.
  await rig.page.click("#ob-tif");
  await rig.page.click("#ob-tif");
  assert.ok(!(await rig.visible("select-list")));
  await rig.page.click("#ob-tif");
  await rig.page.click("#ob-qty");
  assert.ok(!(await rig.visible("select-list")));
  assert.equal(await rig.page.inputValue("#ob-tif"), "DAY");
});

test("the keyboard opens, moves in and picks from the list; Escape closes only the list", async (t) => {
  const rig = await openConnected(t);
  await rig.press("Escape");
  assert.ok(await rig.visible("config-modal"));
  await rig.page.focus("#cfg-broker");
  await rig.press("Space");
  assert.ok(await rig.visible("select-list"));
  await rig.press("ArrowDown");
  await rig.press("Enter");
  assert.equal(await rig.page.inputValue("#cfg-broker"), "ibkr");
  assert.ok(await rig.visible("cfg-ibkr-fields"), "the change showed the IBKR fields");
  await rig.press("Alt+ArrowDown");
  assert.deepEqual((await listItems(rig)).map((i) => i[1]), ["select-item", "select-item current highlighted"]);
  await rig.press("Escape");
  assert.ok(!(await rig.visible("select-list")));
  assert.ok(await rig.visible("config-modal"), "the form stays open");
  assert.equal(await rig.page.inputValue("#cfg-broker"), "ibkr");
});

test("a list whose options change under it closes without picking", async (t) => {
  const accounts = [account("A1"), account("A2")];
  const rig = await openConnected(t, { state: { accounts, current_account: accounts[0] } });
  await rig.page.click("#account-select");
  assert.equal((await listItems(rig)).length, 2);
  await rig.emit("state-update", { state: appState({ accounts: [account("A3"), ...accounts], current_account: accounts[0] }) });
  assert.ok(!(await rig.visible("select-list")));
  assert.deepEqual(await rig.calls("switch_account"), []);
  await rig.page.click("#account-select");
  await rig.page.click("#select-list .select-item:nth-child(1)");
  assert.deepEqual(await rig.argsOf("switch_account"), [{ accountId: "A3" }]);
});
