// The page's global keys and menus: it cannot be reloaded from the keyboard,
// and the browser's context menu shows only where text is edited or selected.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let app;
let ui;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("shell");
  app = await h.startStudio(sandbox);
  await h.setUpAgent(app, null);
  browser = await h.launchBrowser();
  ui = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  sandbox?.remove();
});

test("reload keys are swallowed; Alt+R and other keys are not", { skip, timeout: 60_000 }, async () => {
  const { page } = ui;
  await page.getByRole("button", { name: "New session" }).waitFor({ timeout: h.UI_TIMEOUT });
  // Whether the page keeps a key from the browser (the event's default is
  // prevented once the page's listeners have run).
  const prevented = (key, mods = {}) =>
    page.evaluate(
      ([k, m]) => {
        const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...m });
        document.body.dispatchEvent(e);
        return e.defaultPrevented;
      },
      [key, mods],
    );
  const cases = [
    ["F5", {}, true],
    ["r", { ctrlKey: true }, true],
    ["R", { ctrlKey: true, shiftKey: true }, true],
    ["r", { metaKey: true }, true],
    ["r", { ctrlKey: true, altKey: true }, false],
    ["r", {}, false],
    ["F6", {}, false],
  ];
  for (const [key, mods, expected] of cases) {
    assert.equal(await prevented(key, mods), expected, `${key} ${JSON.stringify(mods)}`);
  }
});

test("the context menu shows only in text fields and over selected text", { skip, timeout: 60_000 }, async () => {
  const { page } = ui;
  // Selected and asked in one go: the sidebar may draw its list again in
  // between, and a selection whose text is gone is no selection.
  const menuShown = (selector, { select = null } = {}) =>
    page.evaluate(
      ([sel, selected]) => {
        const target = document.querySelector(sel);
        if (selected !== null) {
          const range = document.createRange();
          range.selectNodeContents(document.querySelector(selected) ?? document.body);
          getSelection().removeAllRanges();
          getSelection().addRange(range);
        }
        const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        target.dispatchEvent(e);
        getSelection().removeAllRanges();
        return !e.defaultPrevented;
      },
      [selector, select],
    );
  await page.getByPlaceholder("Ask anything…").waitFor({ timeout: h.UI_TIMEOUT });
  assert.equal(await menuShown("textarea"), true, "composer");
  assert.equal(await menuShown(".session-group, .no-sessions, body"), false, "sidebar");
  assert.equal(await menuShown(".no-sessions, body", { select: ".no-sessions" }), true, "with text selected");
});
