// The served page and the program behind it coming and going: a stopped
// program is said to be one, a restart on the same address is picked up (and
// survives a reload), a restart with a new token needs only the new address
// opened in the same tab, and a made-up token in a link locks no one out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let app;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("restart");
  app = await h.startStudio(sandbox);
  await h.setUpAgent(app, null);
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  sandbox?.remove();
});

const TOKEN_KEY = "quillmar-studio.token";

/** The application is drawn and its commands are answered. */
async function works(page) {
  await page.getByRole("button", { name: "New session" }).waitFor({ timeout: h.UI_TIMEOUT });
  const profiles = await page.evaluate(() => window.quillmar.invoke("list_profiles"));
  assert.ok(Array.isArray(profiles) && profiles.length > 0, JSON.stringify(profiles));
}

test("a stopped program is said to be one; restarted, the open page goes on, reloaded or not", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page, errors } = await h.openPage(browser, app);
  await h.explained(page, app, async () => {
    await works(page);
    const port = Number(new URL(app.origin).port);
    const token = app.token;

    // Stopped: the page says so by itself, with the command that starts it.
    const stoppedAt = Date.now();
    await app.stop();
    const notRunning = page.getByRole("alert").filter({ hasText: "Quillmar Studio is not running" });
    await notRunning.waitFor({ timeout: 15_000 });
    console.log(`"not running" shown ${Date.now() - stoppedAt} ms after the program stopped`);
    assert.match(await notRunning.innerText(), /quillmar-studio --serve/);

    // Started again on the same address: the same token, the page connects
    // again by itself, and a reload works.
    app = await h.startStudio(sandbox, {}, { port });
    assert.equal(app.token, token);
    await notRunning.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await works(page);
    await page.reload();
    await works(page);
    assert.deepEqual(errors, []);
  });
});

test("after a restart with a new token, the newly printed address works at once in the same tab", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = await h.openPage(browser, app);
  await h.explained(page, app, async () => {
    await works(page);
    const port = Number(new URL(app.origin).port);
    const old = app.token;
    await app.stop();
    fs.rmSync(path.join(sandbox.data, "serve-token"));
    app = await h.startStudio(sandbox, {}, { port });
    assert.notEqual(app.token, old);

    // The open page, and the page reloaded, say what to do, styled.
    const newAddress = page.getByRole("alert").filter({ hasText: "started again with a new address" });
    await newAddress.waitFor({ timeout: h.UI_TIMEOUT });
    await page.reload();
    await newAddress.waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await newAddress.evaluate((el) => getComputedStyle(el).position), "fixed");
    assert.doesNotMatch(await page.locator("body").innerText(), /could not reach/);

    // The new address opened in the same tab changes only the fragment:
    // taken at once, without a reload, and kept for the next one.
    await page.evaluate(() => (window.__qmSameDocument = true));
    await page.goto(app.pageUrl);
    await works(page);
    assert.equal(await page.evaluate(() => window.__qmSameDocument), true);
    await newAddress.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await h.eventually(() => !page.url().includes("token="), { what: "the address to show the route again" });
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY), app.token);
    await page.reload();
    await works(page);
  });
});

test("a link with a made-up token does not replace the token the tab keeps", { skip, timeout: 120_000 }, async () => {
  const { page } = await h.openPage(browser, app);
  await h.explained(page, app, async () => {
    await works(page);
    const made = "0".repeat(64);
    // Opened as a new page, and then as a new fragment of the open one.
    for (const address of [`${app.origin}/?x#token=${made}`, `${app.origin}/?x#token=${made.replace(/0$/, "1")}`]) {
      await page.goto(address);
      await works(page);
      assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY), app.token);
      await h.eventually(() => !page.url().includes("token="), { what: "the address to show the route again" });
      await page.reload();
      await works(page);
    }
    assert.equal(await page.getByRole("alert").count(), 0);
  });
});
