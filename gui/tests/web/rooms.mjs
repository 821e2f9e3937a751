// Loads rooms of the page's script that need no DOM into a context of their own, under plain
// node: the files are joined in the order given, as the build joins the page's script, and
// room(name) answers a name of their scope.
import { readFileSync } from "node:fs";
import vm from "node:vm";

export function loadRooms(files) {
  const text = files.map((f) => readFileSync(new URL(`../../web/script/${f}`, import.meta.url), "utf8")).join("\n");
  const context = vm.createContext({ console });
  vm.runInContext('"use strict";\n' + text, context, { filename: "rooms.js" });
  return (name) => vm.runInContext(name, context);
}
