// A new user of the served program, which has no display: the setup, a
// project added through the page's own folder chooser, a chat in it, and
// everything still there after a reload, the back button and a restart of
// the program.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;

before(async () => {
  if (!skip) browser = await h.launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** The setup through the UI: an agent "Scout" and a keyless provider at `url`. */
async function setUp(page, url) {
  const main = page.getByRole("button", { name: /^(Get started|Continue|Start chatting)$/ });
  await page.getByRole("heading", { name: "Welcome to Quillmar Studio" }).waitFor({ timeout: h.UI_TIMEOUT });
  // No usage-analytics service in this build: nothing to share, nothing offered.
  assert.equal(await page.getByText("Share anonymous usage data").count(), 0);
  await page.getByRole("button", { name: "Get started" }).click();
  await page.getByPlaceholder("Name").fill("Scout");
  await main.click();
  await page.getByText("Step 2 of 5 · Required").waitFor({ timeout: h.UI_TIMEOUT });
  await page.getByRole("button", { name: "Add custom provider" }).click();
  const form = page.getByRole("form", { name: "Custom provider" });
  await form.getByLabel("Name", { exact: true }).fill("mock-llm");
  await form.getByLabel("API base URL", { exact: true }).fill(url);
  await form.getByLabel("Model name", { exact: true }).fill("mock-model");
  await form.getByRole("button", { name: "Add model" }).click();
  await form.getByRole("button", { name: "Add provider" }).click();
  await page.getByRole("region", { name: "mock-llm" }).waitFor({ timeout: h.UI_TIMEOUT });
  await h.eventually(async () => !(await main.isDisabled()), { what: "the main button to enable" });
  await main.click();
  await page.getByText("Step 3 of 5").waitFor({ timeout: h.UI_TIMEOUT });
  await page.getByRole("button", { name: "Use example" }).click();
  await main.click();
  await page.getByText("Step 4 of 5 · Optional").waitFor({ timeout: h.UI_TIMEOUT });
  await page.getByRole("button", { name: "Skip", exact: true }).click();
  await page.getByText("Step 5 of 5 · Optional").waitFor({ timeout: h.UI_TIMEOUT });
  await page.getByRole("button", { name: "Start chatting" }).click();
}

test("without a display: setup, a project chosen in the page, and it all outlives a reload and a restart", { skip, timeout: 300_000 }, async () => {
  const sandbox = h.makeSandbox("journey");
  const provider = await startMockProvider(() => ({ deltas: [textDelta("Hello from the mock.")] }));
  const home = fs.realpathSync(sandbox.home);
  const folder = path.join(home, "code", "site");
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(home, "notes.txt"), "not a folder");
  let app = await h.startStudio(sandbox);
  try {
    let { page, errors } = await h.openPage(browser, app);
    await h.explained(page, app, async () => {
      await setUp(page, provider.url);
      await page.getByRole("button", { name: "Add project…" }).waitFor({ timeout: h.UI_TIMEOUT });
      assert.equal(await page.getByRole("button", { name: "Send feedback" }).count(), 0);

      // No folder dialog on this machine: the page asks, starting at home.
      await page.getByRole("button", { name: "Add project…" }).click();
      const chooser = page.getByRole("dialog", { name: "Choose a project folder" });
      const field = chooser.getByRole("textbox", { name: "Folder" });
      await h.eventually(async () => (await field.inputValue()) === home + "/", { what: "the home folder" });
      // A file is refused in place, with the application's own check.
      await field.fill(path.join(home, "notes.txt"));
      await chooser.getByRole("button", { name: "Choose" }).click();
      await chooser.getByRole("alert").filter({ hasText: "isn't a folder" }).waitFor({ timeout: h.UI_TIMEOUT });
      // Tab completes a folder's name; a click goes into a folder.
      await field.fill("~/co");
      await field.press("Tab");
      await h.eventually(async () => (await field.inputValue()) === home + "/code/", { what: "the completion" });
      await chooser.getByRole("button", { name: "site/" }).click();
      await h.eventually(async () => (await field.inputValue()) === folder + "/", { what: "the folder to open" });
      await chooser.getByRole("button", { name: "Choose" }).click();
      await chooser.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
      await page.getByRole("status").filter({ hasText: "Added site" }).waitFor({ timeout: h.UI_TIMEOUT });

      // A chat in the project.
      await page.getByRole("button", { name: "Actions for site" }).click();
      await page.getByRole("menuitem", { name: "New chat in site" }).click();
      await page.getByPlaceholder("Ask anything…").fill("Hello there");
      await page.getByPlaceholder("Ask anything…").press("Enter");
      await page.locator(".msg-assistant").getByText("Hello from the mock.").waitFor({ timeout: h.UI_TIMEOUT });

      // The settings have an address: a reload stays there, back returns.
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("heading", { name: "Settings" }).waitFor({ timeout: h.UI_TIMEOUT });
      assert.match(new URL(page.url()).hash, /^#\/settings/);
      await page.reload();
      await page.getByRole("heading", { name: "Settings" }).waitFor({ timeout: h.UI_TIMEOUT });
      await page.goBack();
      await page.locator(".session-row").filter({ hasText: "Hello there" }).waitFor({ timeout: h.UI_TIMEOUT });
      assert.deepEqual(errors, []);
    });

    // The program stops: the page says so instead of a network error.
    await app.stop();
    const stopped = await page.evaluate(() =>
      window.quillmar.invoke("list_profiles").then(
        () => "answered",
        (e) => e.message,
      ),
    );
    assert.match(stopped, /^Quillmar Studio is not running/);

    // Started again (a new address and token): everything is still there.
    app = await h.startStudio(sandbox);
    ({ page, errors } = await h.openPage(browser, app));
    await h.explained(page, app, async () => {
      await page.getByRole("region", { name: "site" }).waitFor({ timeout: h.UI_TIMEOUT });
      await page.locator(".session-row").filter({ hasText: "Hello there" }).click({ timeout: h.UI_TIMEOUT });
      await page.locator(".msg-assistant").getByText("Hello from the mock.").waitFor({ timeout: h.UI_TIMEOUT });
      const projects = await app.invoke("list_projects", {});
      assert.deepEqual(projects.map((p) => [p.name, p.path]), [["site", folder]]);
      assert.deepEqual(errors, []);
    });
  } finally {
    await app.stop();
    await provider.close();
    sandbox.remove();
  }
});
