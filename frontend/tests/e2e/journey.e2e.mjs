// A new user of the served program, which has no display: the setup, a
// project added through the page's own folder chooser, a chat in it, and
// everything still there after a reload, the back button and a restart of
// the program.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

import { lastUserText, startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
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

/** Settings → Providers → Add custom provider, keyless, with one model. */
async function addProvider(page, name, url, model) {
  await page.getByRole("button", { name: "Add custom provider" }).click();
  const form = page.getByRole("form", { name: "Custom provider" });
  await form.getByLabel("Name", { exact: true }).fill(name);
  await form.getByLabel("API base URL", { exact: true }).fill(url);
  await form.getByLabel("Model name", { exact: true }).fill(model);
  await form.getByRole("button", { name: "Add model" }).click();
  await form.getByRole("button", { name: "Add provider" }).click();
  await form.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
  await page.getByRole("region", { name, exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
}

/** A loopback port with nothing listening on it. */
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test("without a display: setup, a project chosen in the page, and it all outlives a reload and a restart", {
  skip,
  timeout: 300_000,
}, async () => {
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

    // The program stops: the page says so instead of a network error (that
    // the program does not answer, or, once the page found that nothing
    // listens at its address any more, that its run has ended).
    await app.stop();
    const stopped = await page.evaluate(() =>
      window.quillmar.invoke("list_profiles").then(
        () => "answered",
        (e) => e.message,
      ),
    );
    assert.match(stopped, /^(Quillmar Studio is not running|This run of Quillmar Studio has ended)/);

    // Started again (a new address and token): everything is still there.
    app = await h.startStudio(sandbox);
    ({ page, errors } = await h.openPage(browser, app));
    await h.explained(page, app, async () => {
      await page.getByRole("region", { name: "site" }).waitFor({ timeout: h.UI_TIMEOUT });
      await page.locator(".session-row").filter({ hasText: "Hello there" }).click({ timeout: h.UI_TIMEOUT });
      await page.locator(".msg-assistant").getByText("Hello from the mock.").waitFor({ timeout: h.UI_TIMEOUT });
      const projects = await app.invoke("list_projects", {});
      assert.deepEqual(
        projects.map((p) => [p.name, p.path]),
        [["site", folder]],
      );
      // The project chosen in the page is still its choice: the new origin
      // has a new local storage, so the program kept it.
      const kept = await app.invoke("page:kept_values", {});
      assert.deepEqual(Object.values(JSON.parse(kept["quillmar-studio.activeProjects"] ?? "{}")), [projects[0].id]);
      assert.deepEqual(errors, []);
    });
  } finally {
    await app.stop();
    await provider.close();
    sandbox.remove();
  }
});

test("a second provider with the same model, a provider that is down, and a subagent that doesn't parse", {
  skip,
  timeout: 300_000,
}, async () => {
  const sandbox = h.makeSandbox("journey-providers");
  const provider = await startMockProvider(() => ({ deltas: [textDelta("Hello from the mock.")] }));
  // Listed first (its name sorts before "mock-llm"), and refuses everyone.
  const badkey = await startMockProvider(() => ({
    status: 401,
    error: { message: "Incorrect API key provided", type: "invalid_request_error" },
  }));
  const downPort = await closedPort();
  const app = await h.startStudio(sandbox);
  try {
    const { page, errors } = await h.openPage(browser, app);
    await h.explained(page, app, async () => {
      await setUp(page, provider.url);
      const newSession = page.getByRole("button", { name: "New session" });
      await newSession.waitFor({ timeout: h.UI_TIMEOUT });
      const chip = page.getByTitle("Model", { exact: true });
      const send = async (text) => {
        await page.getByPlaceholder("Ask anything…").fill(text);
        await page.getByPlaceholder("Ask anything…").press("Enter");
      };
      // The picker changes the session on screen: wait until the new one is.
      const startSession = async () => {
        await newSession.click({ timeout: h.UI_TIMEOUT });
        await page
          .locator(".chat-header .chat-session-title")
          .filter({ hasText: /^New session$/ })
          .waitFor({ timeout: h.UI_TIMEOUT });
      };
      const asked = (mock, text) => mock.requests.filter((r) => lastUserText(r.body) === text).length;

      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.getByRole("tab", { name: "Providers" }).click();
      await addProvider(page, "badkey", badkey.url, "mock-model");
      await addProvider(page, "offline", `http://127.0.0.1:${downPort}/v1`, "offline-model");
      await page.getByRole("button", { name: /Back to chat$/ }).click();

      // Two providers list the model: a new chat runs on the agent's default,
      // and says so, before and after a reload.
      for (const when of ["added", "reloaded"]) {
        if (when === "reloaded") {
          // Until the agents are listed there is nowhere for a new session to start.
          const listing = await h.holdCommand(page, "list_profiles");
          await page.reload();
          await newSession.waitFor({ timeout: h.UI_TIMEOUT });
          assert.equal(await newSession.isDisabled(), true, "New session before the agents are known");
          await listing.release();
        }
        // As a user would, with the chip on screen: a session started before
        // the models are listed has none to show in the header.
        const named = async (what) =>
          h.eventually(async () => (await chip.innerText()) === "mock-model · mock-llm", {
            what: `the model chip to name the default provider (${what}, ${when})`,
          });
        await named("the composer");
        await startSession();
        await named("the new session");
        const prompt = `Which provider? (${when})`;
        await send(prompt);
        await page
          .locator(".msg-assistant")
          .nth(0)
          .getByText("Hello from the mock.")
          .waitFor({ timeout: h.UI_TIMEOUT });
        assert.equal(asked(provider, prompt), 1, `the default provider got the prompt (${when})`);
        assert.equal(badkey.requests.length, 0, `the other provider got nothing (${when})`);
        await h.eventually(
          async () => (await page.locator(".chat-header .chat-model").innerText()) === "mock-model · mock-llm",
          { what: `the header to name the provider (${when})` },
        );
      }

      // A provider that is down, picked in the picker: where it was looked for.
      await startSession();
      await chip.click();
      await page
        .getByRole("menu", { name: "Model" })
        .getByRole("group", { name: "offline" })
        .getByRole("menuitemradio", { name: "offline-model" })
        .click();
      await h.eventually(async () => (await chip.innerText()) === "offline-model", { what: "the picked model" });
      await send("Anyone there?");
      const banner = page.getByRole("alert").filter({ hasText: "Couldn't reach" });
      await banner.waitFor({ timeout: 2 * h.UI_TIMEOUT });
      assert.equal(
        (await banner.locator(".banner-text").innerText()).trim(),
        `Couldn't reach the provider at 127.0.0.1:${downPort}`,
      );
      assert.equal(asked(provider, "Anyone there?") + asked(badkey, "Anyone there?"), 0);

      // A subagent whose front matter doesn't parse is refused on save.
      const profiles = await app.invoke("list_profiles", {});
      const agent = profiles.find((p) => p.name === "Scout");
      assert.ok(agent, JSON.stringify(profiles));
      await page.getByRole("button", { name: "Switch agent or server" }).click();
      await page.getByRole("menuitem", { name: "Settings for Scout" }).click();
      await page.getByRole("tab", { name: "Subagents", exact: true }).click();
      await page.getByText("No subagents yet.").waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByRole("button", { name: "New subagent" }).click();
      await page.getByRole("textbox", { name: "Name", exact: true }).fill("reviewer");
      const definition = page.getByLabel("Subagent definition");
      await definition.fill((await definition.inputValue()).replace('description = ""', 'description = "unfinished'));
      await page.getByRole("button", { name: "Save", exact: true }).click();
      const refusal = page.getByRole("alert").filter({ hasText: "invalid frontmatter" });
      await refusal.waitFor({ timeout: h.UI_TIMEOUT });
      // The line as the editor counts it: the opening "+++" is line 1.
      assert.match(await refusal.innerText(), /^invalid frontmatter: TOML parse error at line 2,/);
      assert.equal(await definition.count(), 1, "the editor stays open with the text");
      assert.equal(await page.getByText("No subagents yet.").count(), 1);
      assert.deepEqual(await app.invoke("list_subagents", { profileId: agent.id }), []);
      await page.getByRole("button", { name: "Cancel" }).click();
      await definition.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
      assert.equal(await page.getByText("No subagents yet.").count(), 1);
      assert.deepEqual(errors, []);
    });
  } finally {
    await app.stop();
    await provider.close();
    await badkey.close();
    sandbox.remove();
  }
});
