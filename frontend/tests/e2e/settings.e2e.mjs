// Settings through the UI: forms that refuse bad input store nothing, a
// failed restart after a save says that the change is stored, notification
// switches outlive a reload, and an unreachable server is reported, not kept.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

import { startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let provider;
let app;
let ui;
let agent;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("settings");
  provider = await startMockProvider(() => ({ deltas: [textDelta("ok")] }));
  app = await h.startStudio(sandbox);
  agent = await h.setUpAgent(app, provider.url);
  browser = await h.launchBrowser();
  ui = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

const providersFile = () => path.join(sandbox.data, "providers.toml");
const read = (file) => fs.readFileSync(file, "utf8");

async function openSettings(tab) {
  const { page } = ui;
  await backToChat();
  if ((await page.getByRole("tablist", { name: "Settings" }).count()) === 0) {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
  }
  await page.getByRole("tab", { name: tab }).click();
}

async function openAgentSettings(tab) {
  const { page } = ui;
  if ((await page.getByRole("tablist", { name: "Agent settings" }).count()) === 0) await backToChat();
  if ((await page.getByRole("tablist", { name: "Agent settings" }).count()) === 0) {
    await page.getByRole("button", { name: "Switch agent or server" }).click();
    await page.getByRole("menuitem", { name: "Settings for " + agent.name }).click();
  }
  await page.getByRole("tab", { name: tab, exact: true }).click();
}

async function backToChat() {
  const back = ui.page.getByRole("button", { name: /Back to chat$/ });
  const chat = ui.page.getByRole("button", { name: "New session" });
  // After a reload the page comes back on the screen it showed (the route is
  // in the address), but only once it has rendered: wait for either screen.
  await back.or(chat).first().waitFor({ timeout: h.UI_TIMEOUT });
  if ((await back.count()) > 0) await back.click();
  await chat.waitFor({ timeout: h.UI_TIMEOUT });
}

test("a custom provider with bad fields is refused and nothing is saved", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await openSettings("Providers");
    const listed = await app.invoke("list_providers", {});
    const stored = read(providersFile());
    await page.getByRole("button", { name: "Add custom provider" }).click();
    const form = page.getByRole("form", { name: "Custom provider" });
    const field = (label) => form.getByLabel(label, { exact: true });
    const errors = () => form.getByRole("alert").allInnerTexts();

    // Nothing filled in.
    await form.getByRole("button", { name: "Add provider" }).click();
    await h.eventually(async () => (await errors()).length >= 3, { what: "the field errors" });
    assert.deepEqual((await errors()).sort(), [
      "API base URL is required",
      "Add at least one model",
      "Name is required",
    ]);

    // Each rule on its own, with the other fields right.
    await field("API base URL").fill(provider.url);
    await field("Model name").fill("mock-model");
    await form.getByRole("button", { name: "Add model" }).click();
    const cases = [
      ["my provider", "Lowercase alphanumeric, hyphens and underscores only"],
      ["dots.not.allowed", "Lowercase alphanumeric, hyphens and underscores only"],
      ["   ", "Name is required"],
      [" MOCK ", "A provider with this name already exists"],
    ];
    for (const [name, message] of cases) {
      await field("Name").fill(name);
      await form.getByRole("button", { name: "Add provider" }).click();
      await h.eventually(async () => JSON.stringify(await errors()) === JSON.stringify([message]), {
        what: `${JSON.stringify(name)} to be refused with ${message}`,
      });
    }
    assert.deepEqual(await app.invoke("list_providers", {}), listed);
    assert.equal(read(providersFile()), stored);
    await form.getByRole("button", { name: "Cancel" }).click();
  });
});

test("a key for a plain-http provider is refused on its field and nothing is saved", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await openSettings("Providers");
    // The agent would not send a key unencrypted and so would not start: the
    // save is refused before anything is written, at the base URL it concerns.
    const stored = read(providersFile());
    const card = page.getByRole("region", { name: "mock", exact: true });
    await card.getByRole("button", { name: "Edit" }).click();
    const form = page.getByRole("form", { name: "Edit mock" });
    await form.getByLabel("New API key").fill("sk-plain-http");
    await form.getByRole("button", { name: /^Save/ }).click();
    await form.getByText(/uses http:\/\/ but has an API key configured/).waitFor({ timeout: h.UI_TIMEOUT });
    const mock = (await app.invoke("list_providers", {})).find((p) => p.name === "mock");
    assert.equal(mock.hasApiKey, false);
    assert.equal(read(providersFile()), stored);
    assert.equal(await card.getByText(/^Saved, but/).count(), 0);
    await form.getByRole("button", { name: "Cancel" }).click();
    await form.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await backToChat();
  });
});

test("an MCP entry with a variable listed twice is refused and nothing is saved", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    const configPath = await app.invoke("get_config_path", { profileId: agent.id });
    const stored = read(configPath);
    await openAgentSettings("MCP");
    await page.getByRole("button", { name: "Add server" }).click();
    await page.getByLabel("Name", { exact: true }).fill("helper");
    await page.getByRole("textbox", { name: "Command", exact: true }).fill("node");
    await page.getByRole("button", { name: "Add variable" }).click();
    await page.getByRole("button", { name: "Add variable" }).click();
    const names = page.getByLabel("Environment variable name");
    const values = page.getByLabel("Environment variable value");
    await names.nth(0).fill("TOKEN");
    await values.nth(0).fill("a");
    await names.nth(1).fill(" TOKEN ");
    await values.nth(1).fill("b");
    await page.getByRole("button", { name: "Save server" }).click();
    await page.getByText("Environment variable 'TOKEN' is listed twice").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(read(configPath), stored);
    await page.getByRole("button", { name: "Cancel" }).click();
  });
});

test("a configuration saved whose restart fails says it is saved", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    const configPath = await app.invoke("get_config_path", { profileId: agent.id });
    const stored = read(configPath);
    await openAgentSettings("Advanced");
    const editor = page.getByLabel("Configuration");
    await h.eventually(async () => (await editor.inputValue()).includes("default_provider"), {
      what: "the configuration text",
    });
    // A key for the plain-http provider: the agent refuses to start with it.
    const broken = (await editor.inputValue()).replace(
      /^\[providers\.mock\]$/m,
      '[providers.mock]\napi_key = "sk-plain"',
    );
    assert.notEqual(broken, await editor.inputValue());
    await editor.fill(broken);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page
      .getByText(/^Saved, but the agent failed to restart with the new config: ./)
      .waitFor({ timeout: h.UI_TIMEOUT });
    assert.match(read(configPath), /^api_key = "sk-plain"$/m);
    // Put back, so the agent runs again for the tests after this one.
    await editor.fill(stored);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Saved.", { exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
    await backToChat();
  });
});

test("notification switches are stored and survive a reload", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await openSettings("Notifications");
    const turn = page.getByRole("switch", { name: "Turn finished" });
    const approval = page.getByRole("switch", { name: "Approval needed" });
    await turn.waitFor();
    assert.equal(await turn.isChecked(), true);
    assert.equal(await approval.isChecked(), true);
    await turn.click();
    await h.eventually(async () => (await app.invoke("get_notification_settings", {})).turnFinished === false, {
      what: "the switch to be saved",
    });
    await page.reload();
    await openSettings("Notifications");
    await h.eventually(async () => !(await page.getByRole("switch", { name: "Turn finished" }).isChecked()), {
      what: "the stored switch after the reload",
    });
    assert.equal(await page.getByRole("switch", { name: "Approval needed" }).isChecked(), true);
    assert.deepEqual(await app.invoke("get_notification_settings", {}), { turnFinished: false, approvalNeeded: true });
    await backToChat();
  });
});

// A loopback port with nothing listening on it.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test("an unreachable server is reported in its dialog and not stored", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "Switch agent or server" }).click();
    await page.getByRole("menuitem", { name: "Connect server…" }).click();
    const dialog = page.getByRole("dialog", { name: "Connect server" });
    await dialog.waitFor();
    const submit = dialog.getByRole("button", { name: "Connect", exact: true });

    await submit.click();
    await dialog.getByText("Give the server a name.").waitFor();
    await dialog.getByLabel("Name").fill("Lab box");
    await submit.click();
    await dialog.getByText("Enter the server’s URL.").waitFor();

    const url = `ws://127.0.0.1:${await closedPort()}/acp`;
    await dialog.getByLabel("URL").fill(url);
    await dialog.getByLabel("Auth token (optional)").fill("secret-token");
    await submit.click();
    const error = dialog.getByRole("alert");
    await error.waitFor({ timeout: 30_000 });
    assert.notEqual((await error.innerText()).trim(), "");
    assert.equal(await dialog.getByLabel("URL").inputValue(), url, "the form keeps what was typed");
    assert.deepEqual(await app.invoke("list_servers", {}), []);
    assert.deepEqual(
      (await app.invoke("list_connections", {})).filter((c) => String(c.id).startsWith("remote:")),
      [],
    );
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
  });
});
