// The README against what it describes: the configuration form's fields as the page names them,
// where `make run` puts the program, that it builds nothing else, and what a save from the form
// does with hotkeys.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

const ROOT = new URL("../../../", import.meta.url);
const read = (path) => readFile(new URL(path, ROOT), "utf8");

test("the README names the form's fields as the form does", async () => {
  const [readme, html] = await Promise.all([read("README.md"), read("gui/web/index.html")]);
  const labels = [...html.matchAll(/<label for="cfg-[a-z-]+">([^<]+)<\/label>/g)].map((m) => m[1]);
  assert.ok(labels.includes("Broker URL"), labels.join(", "));
  // The fields the way to try it without a broker fills in.
  for (const field of ["Broker URL", "Username", "Password"]) {
    assert.ok(labels.includes(field), field);
    assert.ok(readme.includes(`${field} to \``), `the README sets ${field}`);
  }
  assert.ok(readme.includes("`hotkeys = []`"), "what a save from the form does with hotkeys");
});

test("make run builds the program alone, where the README says it is", async () => {
  const readme = await read("README.md");
  const dry = execFileSync("make", ["-n", "run", "BUILD_DIR=build", "JOBS=1"], { cwd: ROOT, encoding: "utf8" });
  const builds = dry.split("\n").filter((line) => line.startsWith("cmake --build"));
  assert.deepEqual(builds, ["cmake --build build -j 1 --target larkspan-gui"]);
  const started = dry.split("\n").find((line) => line.startsWith("exec "));
  assert.equal(started, "exec build/gui/larkspan-gui");
  assert.ok(readme.includes("`build/gui/larkspan-gui`"));
});
