// A remote agent server: added through the dialog once it answers, chatted
// with, then unreachable. Its error is shown and the app keeps only the entry.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import * as h from "./studio_harness.mjs";

const skip = h.skipReason || (!process.env.QM_ACP_AGENT ? "QM_ACP_AGENT is not set (ctest sets it)" : false);
let browser;
let sandbox;
let app;
let ui;
let remote;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("servers");
  remote = await h.startRemoteServer({ token: "lab-token" });
  app = await h.startStudio(sandbox);
  await h.setUpAgent(app, null);
  browser = await h.launchBrowser();
  ui = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await remote?.stop();
  sandbox?.remove();
});

test("a server that stops answering shows its error and keeps only its entry", { skip, timeout: 180_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "Switch agent or server" }).click();
    await page.getByRole("menuitem", { name: "Connect server…" }).click();
    const dialog = page.getByRole("dialog", { name: "Connect server" });
    await dialog.getByLabel("Name").fill("Lab");
    await dialog.getByLabel("URL").fill(remote.url);
    await dialog.getByLabel("Auth token (optional)").fill("lab-token");
    await dialog.getByRole("button", { name: "Connect", exact: true }).click();
    await dialog.waitFor({ state: "detached", timeout: 60_000 });

    const [added] = await app.invoke("list_servers", {});
    assert.equal(added.name, "Lab");
    assert.equal(added.url, remote.url);
    assert.equal(added.hasAuthToken, true);
    assert.equal(added.isActive, false, "adding does not select it");

    // On the server: one group named after it, no projects, and its agent answers.
    await page.getByRole("button", { name: "Switch agent or server" }).click();
    await page.getByRole("menuitem", { name: /^Lab/ }).click();
    await page.getByRole("region", { name: "Lab", exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByRole("button", { name: "Add project…" }).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Files", exact: true }).count(), 0);
    await page.getByRole("button", { name: "New session" }).click();
    await page.getByPlaceholder("Ask anything…").fill("Say hello.");
    await page.getByPlaceholder("Ask anything…").press("Enter");
    await page.locator(".msg-assistant").getByText("Hello, world.").waitFor({ timeout: 60_000 });
    const selected = await app.invoke("list_servers", {});
    assert.equal(selected[0].isActive, true);
    added.isActive = true;

    await remote.stop();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("tab", { name: "Servers" }).click();
    const card = page.getByRole("region", { name: "Lab", exact: true });
    await card.waitFor({ timeout: h.UI_TIMEOUT });
    const dial = card.getByRole("button", { name: /^(Reconnect|Connect)$/ });
    await dial.click();
    const error = card.getByRole("alert");
    await error.waitFor({ timeout: 60_000 });
    assert.match(await error.innerText(), /\S/);
    await card.getByRole("button", { name: /^(Reconnect|Connect)$/ }).waitFor();

    // The entry as it was: nothing else is stored.
    assert.deepEqual(await app.invoke("list_servers", {}), [added]);
  });
});

// The program keeps the earlier connection registered when a new dial
// fails; the card must still let the failure win and read "Offline".
test('a server whose connect failed reads "Offline"', { skip, timeout: 60_000 }, async () => {
  const card = ui.page.getByRole("region", { name: "Lab", exact: true });
  await card.getByRole("alert").waitFor({ timeout: h.UI_TIMEOUT });
  await card.getByText("Offline", { exact: true }).waitFor({ timeout: 5_000 });
});
