// Conversations changed by other processes: a conversation file written
// from outside shows up in the list (though not while a turn streams), and a
// session whose lease another process holds answers a prompt with "Busy".
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let provider;
let app;
let ui;
let history;
let connectionId;
let seeded; // { id, meta, messages } of a conversation the program wrote
const plans = [];

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("sessions");
  provider = await startMockProvider(() => plans.shift() ?? { deltas: [textDelta("Noted.")] });
  app = await h.startStudio(sandbox);
  const agent = await h.setUpAgent(app, provider.url);
  history = path.join(sandbox.data, "profiles", agent.id, "history");
  connectionId = (await app.invoke("list_profiles", {})).find((p) => p.id === agent.id).embeddedConnectionId;
  const id = await h.chatWithPrompt(app, connectionId, "First words");
  await h.eventually(() => fs.existsSync(path.join(history, `${id}.jsonl`)), { what: "the conversation's files" });
  seeded = {
    id,
    meta: JSON.parse(fs.readFileSync(path.join(history, `${id}.json`), "utf8")),
    messages: fs.readFileSync(path.join(history, `${id}.jsonl`), "utf8"),
  };
  browser = await h.launchBrowser();
  ui = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

const row = (title) => ui.page.locator(".session-row").filter({ hasText: title });

/** Writes a conversation as another process would: a copy of the seeded one. */
function writeConversation(title) {
  const id = randomUUID();
  const now = new Date().toISOString();
  const meta = { meta: { ...seeded.meta.meta, id, title, created_at: now, updated_at: now } };
  fs.writeFileSync(path.join(history, `${id}.jsonl`), seeded.messages);
  fs.writeFileSync(path.join(history, `${id}.json`), JSON.stringify(meta, null, 2));
  return id;
}

test("a conversation written from outside joins the list, though not while a turn streams", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await row("First words").waitFor({ timeout: h.UI_TIMEOUT });
    const started = Date.now();
    writeConversation("Written elsewhere");
    await row("Written elsewhere").waitFor({ timeout: h.UI_TIMEOUT });
    const latency = Date.now() - started;

    // A turn that streams holds the list as it is.
    await page.getByRole("button", { name: "New session" }).click();
    plans.push({ deltas: [textDelta("Still going")], hang: true });
    await page.getByPlaceholder("Ask anything…").fill("Keep streaming");
    await page.getByPlaceholder("Ask anything…").press("Enter");
    await page.locator(".msg-assistant").last().getByText("Still going").waitFor({ timeout: h.UI_TIMEOUT });
    writeConversation("Written mid-turn");
    await page.waitForTimeout(Math.max(2_000, 3 * latency));
    assert.equal(await row("Written mid-turn").count(), 0, "the list was reloaded during the turn");
    assert.equal(await page.locator(".msg-assistant").last().getByText("Still going").count(), 1);

    // Once the turn is over, the next change brings it in.
    await page.getByRole("button", { name: "Stop" }).click();
    await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    writeConversation("Written after");
    await row("Written after").waitFor({ timeout: h.UI_TIMEOUT });
    await row("Written mid-turn").waitFor({ timeout: h.UI_TIMEOUT });
  });
});

test('a session whose lease another process holds answers with "Busy"', { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    const lease = path.join(history, `${seeded.id}.lock`);
    const now = new Date().toISOString();
    fs.writeFileSync(
      lease,
      JSON.stringify({ pid: 4242, hostname: "build-box-2", acquired_at: now, process_start: now }, null, 2),
    );
    await row("First words").locator(".session-open").click();
    await page.locator(".msg-user").getByText("First words").waitFor({ timeout: h.UI_TIMEOUT });
    const asked = provider.requests.length;
    await page.getByPlaceholder("Ask anything…").fill("Are you there?");
    await page.getByPlaceholder("Ask anything…").press("Enter");
    const banner = page.getByRole("alert").filter({ hasText: "Busy" });
    await banner.waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(
      await banner.locator(".banner-text").innerText(),
      "Busy — this session is mid-turn in another process (pid 4242 on build-box-2). Try again once it finishes.",
    );
    assert.equal(provider.requests.length, asked, "nothing reached the provider");
    assert.equal(fs.existsSync(lease), true, "the other process's lease stays");

    // Once the other process lets go, the same session takes prompts again.
    fs.rmSync(lease);
    await banner.getByRole("button", { name: "Dismiss error" }).click();
    const replies = await page.locator(".msg-assistant").count();
    await page.getByPlaceholder("Ask anything…").fill("Now?");
    await page.getByPlaceholder("Ask anything…").press("Enter");
    await page.locator(".msg-assistant").nth(replies).getByText("Noted.").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(provider.requests.length, asked + 1);
  });
});
