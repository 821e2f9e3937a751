// The page runs under the window's own content security policy: the same header, to the
// character, that the window sends with index.html (app_window_test pins the window's), its
// script-src admitting the one inline script by hash.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage } from "./rig.mjs";

test("the page is served with the window's policy, which admits only its own scripts", async (t) => {
  const rig = await openPage(t);
  const [policy, hash] = await rig.page.evaluate(async () => {
    const header = (await fetch("/index.html")).headers.get("content-security-policy");
    const inline = [...document.scripts].filter((s) => !s.src);
    const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(inline[0].textContent));
    return [header, "sha256-" + btoa(String.fromCharCode(...new Uint8Array(digest)))];
  });
  assert.equal(policy, `default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' '${hash}'`);
  // Another inline script, or one from elsewhere, is refused (and seen as a violation, which
  // the rig would otherwise report as a fault of the page: taken off the list here).
  const refused = await rig.page.evaluate(async () => {
    const seen = new Promise((resolve) => document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true }));
    const script = document.createElement("script");
    script.textContent = "window.injected = true;";
    document.body.appendChild(script);
    const directive = await seen;
    window.__stub.violations.length = 0;
    return [directive, window.injected === undefined];
  });
  assert.deepEqual(refused, ["script-src-elem", true]);
});
