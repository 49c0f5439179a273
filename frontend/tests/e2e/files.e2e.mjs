// The files of a project: added through the folder picker, listed, previewed
// and deleted; and the listing's refresh, which stops while the window is
// hidden.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let app;
let ui;
let folder;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("files");
  folder = path.join(sandbox.home, "garden");
  fs.mkdirSync(path.join(folder, "src"), { recursive: true });
  fs.writeFileSync(path.join(folder, "notes.md"), "# Notes\n\nWater the <b>tomatoes</b>.\n");
  fs.writeFileSync(path.join(folder, "src", "plan.py"), "def plan():\n    return 'beans'\n");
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

const tree = () => ui.page.getByRole("navigation", { name: "Files" });
const preview = () => ui.page.getByRole("region", { name: "Preview" });
const listings = () => ui.commands.filter((c) => c.name === "list_artifacts");

test("a project added through the picker: listed, previewed, deleted", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    // A click while the agents are still loading waits for them: it must not
    // be lost.
    let releaseAgents;
    const agentsHeld = new Promise((resolve) => (releaseAgents = resolve));
    await ui.context.route("**/ipc/list_profiles", async (route) => {
      await agentsHeld;
      await route.continue();
    });
    await page.reload();
    await page.waitForFunction(() => window.quillmar !== undefined, null, { timeout: h.UI_TIMEOUT });
    await page.evaluate(() => window.quillmar.ready);
    assert.equal(await app.invoke("test:queue_dialog_answers", { answers: [folder] }), 1);
    const clicked = page.getByRole("button", { name: "Add project…" }).click();
    setTimeout(releaseAgents, 500);
    await clicked;
    await ui.context.unroute("**/ipc/list_profiles");
    await page.getByText("Added garden").waitFor({ timeout: h.UI_TIMEOUT });
    const projects = await app.invoke("list_projects", { profileId: null });
    assert.deepEqual(
      projects.map((p) => [p.name, p.path]),
      [["garden", folder]],
    );

    await page.getByRole("button", { name: "Files", exact: true }).click();
    await page.getByLabel("Project").selectOption({ label: "garden" });
    await page.getByText(folder, { exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
    await tree()
      .getByRole("treeitem", { name: /notes\.md/ })
      .waitFor({ timeout: h.UI_TIMEOUT });

    // Markdown previews as text: its markup is shown, not applied.
    await tree().getByRole("button", { name: "notes.md", exact: true }).click();
    await preview().getByText("Water the <b>tomatoes</b>.", { exact: false }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await preview().locator("b").count(), 0);

    await tree().getByRole("button", { name: "src", exact: true }).click();
    await tree().getByRole("button", { name: "plan.py", exact: true }).click();
    await preview().getByRole("tab", { name: "plan.py" }).waitFor({ timeout: h.UI_TIMEOUT });
    await preview().getByText("'beans'").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await preview().getByRole("tab").count(), 2);

    // A file: its own question, then gone from disk, the tree and the tabs.
    await tree().getByRole("button", { name: "Delete notes.md" }).click();
    const ask = page.getByRole("alertdialog");
    await ask.getByText("Delete “notes.md”?").waitFor();
    assert.match(
      await ask.locator("#confirm-message").innerText(),
      /^This deletes .*notes\.md from disk\. It can't be undone\.$/,
    );
    await ask.getByRole("button", { name: "Delete" }).click();
    await tree()
      .getByRole("button", { name: "notes.md", exact: true })
      .waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(fs.existsSync(path.join(folder, "notes.md")), false);
    assert.equal(await preview().getByRole("tab", { name: "notes.md" }).count(), 0);

    // A folder: everything under it goes, the open file's tab too.
    await tree().getByRole("button", { name: "Delete src" }).click();
    await ask.getByText("Delete “src”?").waitFor();
    assert.match(
      await ask.locator("#confirm-message").innerText(),
      /^This deletes the folder .*src and everything in it from disk\. It can't be undone\.$/,
    );
    await ask.getByRole("button", { name: "Delete" }).click();
    await tree()
      .getByRole("button", { name: "src", exact: true })
      .waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(fs.existsSync(path.join(folder, "src")), false);
    assert.equal(await preview().getByRole("tab").count(), 0);
    await page.getByText("This folder is empty.").waitFor({ timeout: h.UI_TIMEOUT });
    // The project's folder itself stays.
    assert.equal(fs.existsSync(folder), true);
  });
});

test("the listing is refreshed while the window shows and not while it is hidden", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page, desktop } = ui;
  await h.explained(page, app, async () => {
    // Still on the files view of the project from above.
    await tree().waitFor({ timeout: h.UI_TIMEOUT });
    const shown = listings().length;
    await h.eventually(() => listings().length > shown, { timeout: 12_000, what: "a refresh while visible" });

    await desktop.setHidden(true);
    // A refresh already on its way when the window went may still land.
    await page.waitForTimeout(1_000);
    const since = Date.now();
    // A file appears meanwhile; nothing looks until the window is back.
    fs.writeFileSync(path.join(folder, "later.txt"), "sown later\n");
    await page.waitForTimeout(9_000); // more than two refresh intervals
    const during = listings().filter((c) => c.at >= since);
    assert.deepEqual(
      during.map((c) => c.args),
      [],
      "no listing while hidden",
    );
    assert.equal(await tree().getByRole("button", { name: "later.txt", exact: true }).count(), 0);

    // Nothing is armed while hidden, so only the return itself can list
    // again: a slow machine may take its time over it.
    await desktop.setHidden(false);
    await tree().getByRole("button", { name: "later.txt", exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
  });
});

test("the page's folder chooser lists every folder the program answers for a folder of more", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    // The program answers the first 1,000 by name ("d0000" to "d0999") and says that more were left out.
    const crowded = path.join(sandbox.home, "crowded");
    for (let i = 0; i < 1_234; i++)
      fs.mkdirSync(path.join(crowded, "d" + String(i).padStart(4, "0")), { recursive: true });
    const shown = fs.realpathSync(crowded);
    // The test before may leave the Files view open.
    const back = page.getByRole("button", { name: /Back to chat$/ });
    if ((await back.count()) > 0) await back.click();
    await page.getByRole("button", { name: "Add project…" }).click();
    const chooser = page.getByRole("dialog", { name: "Choose a project folder" });
    await chooser.getByRole("textbox", { name: "Folder" }).fill(shown + "/");
    const list = chooser.getByRole("list", { name: "Folders" });
    await list.getByRole("button", { name: "d0000/" }).waitFor({ timeout: h.UI_TIMEOUT });
    await chooser.getByText("Only the first 1,000 folders by name are listed here").waitFor();
    const names = await list.getByRole("button").allInnerTexts();
    assert.equal(names[0], "..");
    assert.equal(names.length, 1 + 1_000);
    assert.equal(names.at(-1), "d0999/");
    // The last one is there to be opened, like any other.
    await list.getByRole("button", { name: "d0999/" }).click();
    await h.eventually(
      async () => (await chooser.getByRole("textbox", { name: "Folder" }).inputValue()) === shown + "/d0999/",
      { what: "the last listed folder to open" },
    );
    await chooser.getByRole("button", { name: "Cancel" }).click();
    await chooser.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
  });
});
