// An agent whose config.toml does not parse, from a launch on: the chat
// list says that it cannot start and why instead of reading as empty, and
// the failure of a new chat stays on screen only until the file is mended
// and a chat can be made again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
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

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("start-failure");
  provider = await startMockProvider((_body, index) => ({ deltas: [textDelta(`Answer ${index}.`)] }));
  app = await h.startStudio(sandbox);
  agent = await h.setUpAgent(app, provider.url);
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

test("a config.toml that does not parse is named in the chat list, and its banner goes once it is mended", {
  skip,
  timeout: 180_000,
}, async () => {
  // A chat on disk, from a run whose configuration was sound.
  const first = await app.invoke("create_session", {
    model: null,
    provider: null,
    skills: [],
    mode: null,
    effort: null,
    connectionId: null,
  });
  await app.invoke("send_prompt", {
    sessionId: first.id,
    content: "Kept on disk",
    images: [],
    connectionId: null,
  });
  const history = path.join(sandbox.data, "profiles", agent.id, "history");
  await h.eventually(() => fs.existsSync(path.join(history, `${first.id}.jsonl`)), { what: "the chat's files" });
  await app.stop();

  const config = path.join(sandbox.data, "profiles", agent.id, "config.toml");
  const sound = fs.readFileSync(config, "utf8");
  fs.writeFileSync(config, sound.replace(/^max_iterations = \d+$/m, "max_iterations = 10 x"));
  app = await h.startStudio(sandbox);
  ui = await h.openPage(browser, app);
  const { page } = ui;
  await h.explained(page, app, async () => {
    // Asked to start again, the agent answers the parser's report, its words said once.
    const refused = await app.invoke("restart_agent", { profileId: null }).then(
      () => null,
      (e) => e.value,
    );
    assert.equal(refused?.kind, "other");
    assert.match(refused.message, /^TOML parse error at line \d+, column 21\n/);
    assert.equal(refused.message.match(/TOML parse error/g).length, 1, refused.message);

    const list = page.getByRole("region", { name: "General" });
    const why = list.locator(".listing-error");
    await why.waitFor({ timeout: h.UI_TIMEOUT });
    assert.match(await why.innerText(), /^The agent can't start: TOML parse error at line \d+, column 21\n/);
    assert.equal(await list.getByText("No sessions yet").count(), 0);

    await page.getByRole("button", { name: "New session" }).click();
    const banner = page.locator(".banner").filter({ hasText: "Failed to create session" });
    await banner.waitFor({ timeout: h.UI_TIMEOUT });

    // Mended by hand: the next new chat starts the agent, and answers.
    fs.writeFileSync(config, sound);
    await page.getByRole("button", { name: "New session" }).click();
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    await banner.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await why.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await list.getByRole("button", { name: "Kept on disk" }).waitFor({ timeout: h.UI_TIMEOUT });
    const composer = page.getByPlaceholder("Ask anything…");
    await composer.fill("Are you there?");
    await composer.press("Enter");
    await page
      .locator(".msg-assistant")
      .last()
      .getByText(/^Answer \d+\.$/)
      .waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.locator(".banner").count(), 0);
  });
});
