// A text file of megabytes in the Files view, with only the rows in sight
// on the page, and its text whole through the worker that reads large
// answers; a parser's error in a fixed-width block that counts lines as
// the editor does; and forms that save once, however often they are
// submitted while saving.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let provider;
let sandbox;
let app;
let ui;
let agent;
let folder;
let project;
const LINES = 120_000;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("previews");
  folder = path.join(sandbox.home, "yard");
  fs.mkdirSync(folder, { recursive: true });
  // About 8 MB: well past what the page can lay out at once without a stall.
  const lines = [];
  for (let i = 1; i <= LINES; i++) lines.push(`line ${i} ${"lorem ipsum dolor sit amet ".repeat(2)}end`);
  fs.writeFileSync(path.join(folder, "big.log"), lines.join("\n") + "\n");
  // A carriage return alone inside a line of highlighted code.
  fs.writeFileSync(path.join(folder, "cr.ts"), "const a = 1;\rconst b = 2;\nconst c = 3;\n");
  // A running agent lists its skills.
  provider = await startMockProvider(() => ({ deltas: [textDelta("ok")] }));
  app = await h.startStudio(sandbox);
  agent = await h.setUpAgent(app, provider.url);
  project = await app.invoke("add_project", { profileId: agent.id, path: folder, name: "yard" });
  browser = await h.launchBrowser();
  ui = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

const count = (name) => ui.commands.filter((c) => c.name === name).length;

async function openAgentSettings(tab) {
  const { page } = ui;
  await page.evaluate((id) => (location.hash = "#/agents/" + encodeURIComponent(id) + "/settings"), agent.id);
  await page.getByRole("tab", { name: tab, exact: true }).click();
}

test("a text file of megabytes puts only the rows in sight on the page", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "Files", exact: true }).click();
    await page.getByLabel("Project").selectOption({ label: "yard" });
    const tree = page.getByRole("navigation", { name: "Files" });
    await tree.getByRole("button", { name: "big.log", exact: true }).click();
    const rows = page.locator(".files-text .files-line");
    await rows.filter({ hasText: /^line 1 lorem/ }).waitFor({ timeout: h.UI_TIMEOUT });
    const drawn = await rows.count();
    assert.ok(drawn > 10 && drawn < 400, `${drawn} rows on the page`);

    // Scrolled to the end once every row is split, the last line shows, and
    // still only a window of rows.
    await page.locator(".files-text:not([aria-busy])").waitFor({ timeout: h.UI_TIMEOUT });
    await page.locator(".files-text").evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await rows.filter({ hasText: new RegExp(`^line ${LINES} lorem`) }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.ok((await rows.count()) < 400);
    assert.equal(await rows.filter({ hasText: /^line 1 lorem/ }).count(), 0);
  });
});

test("a text of megabytes arrives whole through the worker that reads large answers", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  // Characters of one to four bytes, and what JSON escapes, so that the
  // body's parts end inside characters and escapes alike.
  const pieces = ["plain ascii", "grüße", "€ ≠ 漢字", "😀🎉", '"quoted"', "back\\slash", "tab\tcr\r", "\u2028"];
  const lines = [];
  for (let i = 0; i < 150_000; i++) lines.push(`${i} ${pieces[i % pieces.length]} ${pieces[(i * 7) % pieces.length]}`);
  const text = lines.join("\n") + "\n";
  fs.writeFileSync(path.join(folder, "mixed.txt"), text);
  const sha256 = (s) => createHash("sha256").update(s, "utf8").digest("hex");
  await h.explained(page, app, async () => {
    const got = await page.evaluate(async (projectId) => {
      const content = await window.quillmar.invoke("read_artifact", { projectId, path: "mixed.txt" });
      const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(content.text));
      const hex = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
      return { kind: content.kind, length: content.text.length, sha256: hex, csp: window.quillmar.cspViolations };
    }, project.id);
    assert.deepEqual(got, { kind: "text", length: text.length, sha256: sha256(text), csp: [] });
    // Read by the worker, not by the page's thread after the worker failed.
    const workers = page.workers().map((w) => w.url());
    assert.ok(
      workers.some((url) => /\/assets\/answer_worker-[^/]*\.js$/.test(url)),
      workers.join(", "),
    );
    assert.deepEqual(ui.errors, []);
  });
});

test("a carriage return alone in a highlighted line stays within its row", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    // The Files view may still be open from the test before.
    const files = page.getByRole("button", { name: "Files", exact: true });
    if ((await files.count()) > 0) await files.click();
    await page.getByLabel("Project").selectOption({ label: "yard" });
    const tree = page.getByRole("navigation", { name: "Files" });
    await tree.getByRole("button", { name: "cr.ts", exact: true }).click();
    const rows = page.locator(".files-text .files-line");
    const first = rows.filter({ hasText: "const a" });
    await first.locator("span").first().waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await first.textContent(), "const a = 1; const b = 2;");
    assert.equal(await rows.filter({ hasText: /^const c = 3;$/ }).count(), 1);
  });
});

test("a parser's error shows fixed-width, with the line numbers of the editor", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await openAgentSettings("Subagents");
    await page.getByRole("button", { name: "New subagent" }).click();
    await page.getByLabel("Name", { exact: true }).fill("checker");
    // The empty model and provider lines are left out of what is saved;
    // the error still names the line the editor shows.
    const text = '+++\ndescription = "d"\nmodel = ""\nprovider = ""\nmax_iterations = = 3\n+++\nCheck things.\n';
    await page.getByLabel("Subagent definition").fill(text);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    const block = page.locator("pre.error-diagram").filter({ hasText: "TOML parse error" });
    await block.waitFor({ timeout: h.UI_TIMEOUT });
    const shown = await block.innerText();
    assert.match(shown, /TOML parse error at line 5, column 18\n/);
    const lines = shown.split("\n");
    const quoted = lines.findIndex((l) => l.startsWith("5 | "));
    assert.equal(lines[quoted], "5 | max_iterations = = 3");
    // The marker stands under the second "=", in a font where it can.
    assert.equal(lines[quoted + 1].indexOf("^"), lines[quoted].lastIndexOf("="));
    const look = await block.evaluate((el) => {
      const style = getComputedStyle(el);
      return { whiteSpace: style.whiteSpace, font: style.fontFamily };
    });
    assert.equal(look.whiteSpace, "pre");
    assert.match(look.font, /monospace/);
    await page.getByRole("button", { name: "Cancel" }).click();

    // The same block for the providers' file, in the app's settings.
    const providers = path.join(sandbox.data, "providers.toml");
    const before = fs.existsSync(providers) ? fs.readFileSync(providers) : null;
    fs.writeFileSync(providers, '[providers.mock]\napi_base = = "x"\n');
    try {
      await page.evaluate(() => (location.hash = "#/settings?tab=providers"));
      const providersBlock = page.locator("pre.error-diagram").filter({ hasText: "TOML parse error at line 2" });
      await providersBlock.waitFor({ timeout: h.UI_TIMEOUT });
      assert.match(await providersBlock.innerText(), /\n2 \| api_base = = "x"\n/);
    } finally {
      if (before === null) fs.rmSync(providers, { force: true });
      else fs.writeFileSync(providers, before);
    }
  });
});

/** Checks a parser's error block: under the line quoting `quotedLine`, the "^" stands under its last `markedText`. */
async function assertDiagram(block, quotedLine, markedText) {
  const shown = await block.innerText();
  assert.equal(shown.match(/TOML parse error/g)?.length, 1, shown);
  const lines = shown.split("\n");
  const quoted = lines.findIndex((l) => l.endsWith(" | " + quotedLine));
  assert.ok(quoted > 0, shown);
  // The marker stands under the text it names, in a font where it can.
  assert.equal(lines[quoted + 1].indexOf("^"), lines[quoted].lastIndexOf(markedText), shown);
  const look = await block.evaluate((el) => {
    const style = getComputedStyle(el);
    return { whiteSpace: style.whiteSpace, font: style.fontFamily };
  });
  assert.equal(look.whiteSpace, "pre");
  assert.match(look.font, /monospace/);
  return shown;
}

test("a chat banner and the footer show a parser's error fixed-width, its prefix once", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    // An agent whose configuration does not parse: its first session cannot start.
    const templates = await app.invoke("list_profile_templates", {});
    const broken = await app.invoke("create_profile", {
      template: templates[0].id,
      settings: { name: "Broken", description: "", icon: "robot", color: "" },
      sharedMemory: false,
      defaultProviderFrom: null,
    });
    const config = path.join(sandbox.data, "profiles", broken.id, "config.toml");
    fs.writeFileSync(
      config,
      fs.readFileSync(config, "utf8").replace(/^max_iterations = \d+$/m, "max_iterations = 10 x"),
    );
    await app.invoke("set_active_profile", { id: broken.id });
    await app.invoke("complete_onboarding", {});
    try {
      await page.evaluate(() => (location.hash = "#/"));
      await page.reload();
      await page.evaluate(() => window.quillmar.ready);
      await page.getByRole("button", { name: "New session" }).click();
      const banner = page.locator(".banner").filter({ hasText: "Failed to create session" });
      await banner.waitFor({ timeout: h.UI_TIMEOUT });
      const shown = await assertDiagram(banner.locator("pre.error-diagram"), "max_iterations = 10 x", "x");
      assert.match(shown, /^Failed to create session: TOML parse error at line \d+, column 21\n/);
      await banner.getByRole("button", { name: "Dismiss error" }).click();

      // The footer, where the agent's folder would be, says why it has none the same way.
      const footer = page.locator(".chat-footer pre.error-diagram");
      await footer.waitFor({ timeout: h.UI_TIMEOUT });
      assert.match(
        await assertDiagram(footer, "max_iterations = 10 x", "x"),
        /^TOML parse error at line \d+, column 21\n/,
      );
    } finally {
      await app.invoke("set_active_profile", { id: agent.id });
      await page.reload();
      await page.evaluate(() => window.quillmar.ready);
    }
  });
});

test("a form submitted again while it saves saves once", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  // Twice in one go, as Enter pressed again before the page shows the save
  // running: only the form's own guard stands between them.
  const submitTwice = (form) =>
    form.evaluate((f) => {
      f.requestSubmit();
      f.requestSubmit();
    });
  await h.explained(page, app, async () => {
    await openAgentSettings("System Prompt");
    const prompt = page.getByLabel("System prompt", { exact: true });
    await prompt.fill("Be terse.");
    await submitTwice(prompt.locator("xpath=ancestor::form"));
    await page.getByText("Saved.").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(count("save_system_prompt"), 1);

    await page.getByRole("tab", { name: "Skills", exact: true }).click();
    await page.getByRole("button", { name: "New skill" }).click();
    const name = page.getByLabel("Name", { exact: true });
    await name.fill("once");
    await submitTwice(name.locator("xpath=ancestor::form"));
    await page.getByRole("button", { name: "Edit once" }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(count("save_skill_content"), 1);

    await page.getByRole("tab", { name: "Projects", exact: true }).click();
    await page.getByRole("button", { name: "Rename" }).click();
    const newName = page.getByLabel("New name for yard");
    await newName.fill("orchard");
    await submitTwice(newName.locator("xpath=ancestor::form"));
    await page.getByText("orchard", { exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
    await page.waitForTimeout(500);
    assert.equal(count("rename_project"), 1);

    await page.getByRole("tab", { name: "General", exact: true }).click();
    const description = page.getByLabel("Description", { exact: true });
    await description.fill("Keeps the yard");
    await submitTwice(description.locator("xpath=ancestor::form"));
    await page.getByText("Saved.").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(count("update_profile"), 1);
  });
});
