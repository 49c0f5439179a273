// First run: the setup steps through the UI on an empty data directory, with
// a custom provider pointed at the loopback mock, ending in the chat.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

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

test("first run goes through the setup steps to the chat", { skip, timeout: 180_000 }, async () => {
  const sandbox = h.makeSandbox("onboarding");
  const provider = await startMockProvider(() => ({ deltas: [textDelta("Hello from the mock.")] }));
  const app = await h.startStudio(sandbox);
  try {
    const { page, errors } = await h.openPage(browser, app);
    await h.explained(page, app, async () => {
      const main = page.getByRole("button", { name: /^(Get started|Continue|Start chatting)$/ });

      await page.getByRole("heading", { name: "Welcome to Quillmar Studio" }).waitFor();
      // No agent and no provider yet: nothing to skip to.
      assert.equal(await page.getByRole("button", { name: "Skip setup" }).count(), 0);
      await page.getByRole("button", { name: "Get started" }).click();

      // The agent step: the button waits for a name.
      await page.getByText("Step 1 of 5").waitFor();
      await page.getByText("Give your agent a name to continue.").waitFor();
      assert.equal(await main.isDisabled(), true);
      await page.getByPlaceholder("Name").fill("Scout");
      await main.click();

      // The provider step: required, blocked until a provider has a key.
      await page.getByText("Step 2 of 5 · Required").waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByText("Add an API key to at least one provider to continue.").waitFor();
      assert.equal(await main.isDisabled(), true);
      await page.getByRole("button", { name: "Add custom provider" }).click();
      const form = page.getByRole("form", { name: "Custom provider" });
      await form.getByLabel("Name", { exact: true }).fill("  Mock-LLM ");
      await form.getByLabel("API base URL", { exact: true }).fill(provider.url);
      // No key: the engine sends keys over https only, and a keyless local
      // endpoint counts as ready.
      await form.getByLabel("Model name", { exact: true }).fill("mock-model");
      await form.getByRole("button", { name: "Add model" }).click();
      await form.getByRole("button", { name: "Add provider" }).click();
      await page.getByRole("region", { name: "mock-llm" }).waitFor({ timeout: h.UI_TIMEOUT });
      await h.eventually(async () => !(await main.isDisabled()), { what: "the main button to enable" });
      await main.click();

      await page.getByText("Step 3 of 5").waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByRole("button", { name: "Use example" }).click();
      const prompt = await page.getByLabel("System prompt").inputValue();
      assert.match(prompt, /Scout/, "the example prompt names the agent");
      await main.click();

      await page.getByText("Step 4 of 5 · Optional").waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByRole("button", { name: "Skip", exact: true }).click();
      await page.getByText("Step 5 of 5 · Optional").waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByRole("button", { name: "Start chatting" }).click();

      // The chat, with its sidebar; the provider set up above answers.
      await page.getByRole("button", { name: "New session" }).waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByPlaceholder("Ask anything…").fill("Hello there");
      await page.getByPlaceholder("Ask anything…").press("Enter");
      await page.locator(".msg-assistant").getByText("Hello from the mock.").waitFor({ timeout: h.UI_TIMEOUT });
      await page.locator(".session-row").filter({ hasText: "Hello there" }).waitFor();
      assert.equal(provider.requests.length, 1);
      assert.deepEqual(errors, []);

      // What the steps stored.
      assert.equal((await app.invoke("get_onboarding_state", {})).completed, true);
      const agents = await app.invoke("list_profiles", {});
      assert.equal(agents.length, 1);
      assert.equal(agents[0].name, "Scout");
      assert.equal(agents[0].isActive, true);
      const providers = await app.invoke("list_providers", {});
      const mock = providers.find((p) => p.name === "mock-llm");
      assert.ok(mock, JSON.stringify(providers));
      assert.equal(mock.apiBase, provider.url);
      assert.equal(mock.hasApiKey, false);
      const config = await app.invoke("read_config_structured", { profileId: null });
      assert.equal(config.defaultProvider, "mock-llm");
      assert.match(await app.invoke("read_system_prompt", { profileId: null }), /Scout/);

      // A reload stays in the chat: onboarding is done.
      await page.reload();
      await page.getByRole("button", { name: "New session" }).waitFor({ timeout: h.UI_TIMEOUT });
      assert.equal(await page.getByText("Welcome to Quillmar Studio").count(), 0);
    });
  } finally {
    await app.stop();
    await provider.close();
    sandbox.remove();
  }
});

test("a second agent, with a provider already usable, skips the agent and provider steps", {
  skip,
  timeout: 180_000,
}, async () => {
  const sandbox = h.makeSandbox("second-agent");
  const provider = await startMockProvider(() => ({ deltas: [textDelta("Second agent here.")] }));
  const app = await h.startStudio(sandbox);
  try {
    const first = await h.setUpAgent(app, provider.url);
    const { page, errors } = await h.openPage(browser, app);
    await h.explained(page, app, async () => {
      // The dialog asks whether shared memory is offered; held here, its answer
      // comes while the pointer is already on the button.
      const stats = await h.holdCommand(page, "get_shared_memory_stats");
      await page.getByRole("button", { name: "Switch agent or server" }).click();
      await page.getByRole("menuitem", { name: "New agent…" }).click();
      const dialog = page.getByRole("dialog", { name: "New agent" });
      const create = dialog.getByRole("button", { name: "Create agent" });
      await dialog.getByLabel("Name").fill("Helper");
      await h.eventually(async () => stats.asked() > 0, { what: "the dialog to ask about shared memory" });
      const before = await create.boundingBox();
      await stats.release();
      const offered = dialog.getByRole("switch", { name: /Shared memory/ }).and(page.locator(":enabled"));
      await offered.waitFor({ timeout: h.UI_TIMEOUT });
      assert.deepEqual(await create.boundingBox(), before, "the button stays where it was when the answer came");
      await create.click();

      // Straight to the steps of the new agent.
      await page.getByRole("heading", { name: "Welcome to Quillmar Studio" }).waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByRole("button", { name: "Set up later" }).waitFor();
      await page.getByRole("button", { name: "Get started" }).click();
      await page.getByText("Step 1 of 3", { exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByLabel("System prompt").waitFor();
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByText("Step 2 of 3 · Optional").waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByText("Step 3 of 3 · Optional").waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByRole("button", { name: "Start chatting" }).click();

      // The new agent chats through the provider it shares with the first.
      await page.getByRole("button", { name: "New session" }).waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByPlaceholder("Ask anything…").fill("Who are you?");
      await page.getByPlaceholder("Ask anything…").press("Enter");
      await page.locator(".msg-assistant").getByText("Second agent here.").waitFor({ timeout: h.UI_TIMEOUT });
      const agents = await app.invoke("list_profiles", {});
      assert.deepEqual(agents.map((a) => [a.name, a.isActive]).sort(), [
        ["Helper", true],
        ["Scout", false],
      ]);
      assert.ok(agents.some((a) => a.id === first.id));
      assert.equal((await app.invoke("get_onboarding_state", {})).completed, true);
      assert.deepEqual(errors, []);
    });
  } finally {
    await app.stop();
    await provider.close();
    sandbox.remove();
  }
});
