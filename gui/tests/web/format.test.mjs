// The page's formatting on its own (no page, no browser): a value the broker did not give, or
// gave in the wrong type, is shown as missing, never as a figure that looks real.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadRooms } from "./rooms.mjs";

const name = loadRooms(["format.js"]);

test("figures, texts and errors as the page writes them", () => {
  const CASES = [
    ["money", [12.345], "12.35"],
    ["money", [0], "0.00"],
    ["money", ["12.5"], "--"],
    ["money", [NaN], "--"],
    ["money", [null], "--"],
    ["money", [Infinity], "--"],
    ["dollars", [0.01234, 4], "$0.0123"],
    ["dollars", [undefined, 2], "--"],
    ["grouped", ["1000"], "--"],
    ["textOr", [0, "?"], "0"],
    ["textOr", [false, "?"], "false"],
    ["textOr", ["", "?"], "?"],
    ["textOr", [null, "?"], "?"],
    ["timeOfDay", ["not a time"], "--"],
    ["timeOfDay", [""], "--"],
    ["errorText", ["Broker said no"], "Broker said no"],
    ["errorText", [new Error("HTTP error: 502")], "HTTP error: 502"],
    ["errorText", [{ code: 1 }], "[object Object]"],
    ["errorText", [undefined], "undefined"],
  ];
  for (const [fn, args, expected] of CASES) assert.equal(name(fn)(...args), expected, `${fn}(${args.map(String).join(", ")})`);
});
