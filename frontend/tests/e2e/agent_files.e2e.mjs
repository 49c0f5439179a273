// The agent's files through the agent settings: a skill made, edited, made a
// default and deleted; a subagent's bad name refused where it is typed; the
// system prompt and the configuration saved and discarded; a project renamed
// through its dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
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
let agent;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("agent-files");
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

async function openAgentSettings(tab) {
  const { page } = ui;
  const tabs = page.getByRole("tablist", { name: "Agent settings" });
  await page.getByRole("button", { name: "New session" }).or(tabs).first().waitFor({ timeout: h.UI_TIMEOUT });
  if ((await tabs.count()) === 0) {
    await page.getByRole("button", { name: "Switch agent or server" }).click();
    await page.getByRole("menuitem", { name: "Settings for " + agent.name }).click();
  }
  await page.getByRole("tab", { name: tab, exact: true }).click();
}

const config = () => app.invoke("read_config_structured", { profileId: agent.id });

test("a skill is made, edited, loaded by default and deleted", { skip, timeout: 120_000 }, async () => {
  const { page, errors } = ui;
  await h.explained(page, app, async () => {
    await openAgentSettings("Skills");
    await page.getByRole("button", { name: "New skill" }).click();
    await page.getByRole("heading", { name: "New skill" }).waitFor();
    const name = page.getByLabel("Name", { exact: true });
    await name.fill("a/b");
    await page.getByRole("button", { name: "Save skill" }).click();
    await page.getByText("Name can't contain").waitFor();
    await name.fill("greet");
    await page.getByLabel("Skill instructions").fill("---\nname: greet\ndescription: Greets.\n---\nSay hi.\n");
    await page.getByRole("button", { name: "Save skill" }).click();
    await page.getByRole("button", { name: "Edit greet" }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByText("Name can't contain").count(), 0);

    // An existing skill keeps its name.
    await page.getByRole("button", { name: "Edit greet" }).click();
    await page.getByRole("heading", { name: "greet", exact: true }).waitFor();
    assert.match(await page.getByLabel("Skill instructions").inputValue(), /Say hi\./);
    assert.equal(await name.getAttribute("readonly"), "");
    await page.getByRole("button", { name: "Cancel" }).click();

    // The switch's track covers its box, as a pointer sees it.
    await page.getByRole("switch", { name: "Load greet by default" }).click({ force: true });
    await h.eventually(async () => (await config()).defaultSkills.includes("greet"), { what: "the default skill" });
    const remove = page.getByRole("button", { name: "Delete greet" });
    await h.eventually(async () => !(await remove.isDisabled()), { what: "the buttons after the save" });
    await remove.click();
    await page.locator(".confirm-message").getByText("This deletes the skill's file. It can't be undone.").waitFor();
    await page.locator(".confirm-ok").click();
    await page.getByText("No skills yet.").waitFor({ timeout: h.UI_TIMEOUT });
    assert.deepEqual(errors, []);
  });
});

test("a subagent's refused name shows in its form only, and goes with it", { skip, timeout: 120_000 }, async () => {
  const { page, errors } = ui;
  await h.explained(page, app, async () => {
    await openAgentSettings("Subagents");
    await page.getByText("No subagents yet.").waitFor({ timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "New subagent" }).click();
    await page.getByLabel("Name", { exact: true }).fill("Bad Name");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Name must be lowercase").waitFor();
    assert.equal(await page.getByText("Name must be lowercase").count(), 1);
    await page.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await page.getByText("Name must be lowercase").count(), 0);
    assert.deepEqual(await app.invoke("list_subagents", { profileId: agent.id }), []);
    assert.deepEqual(errors, []);
  });
});

test("the system prompt and the configuration are saved and discarded as text", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page, errors } = ui;
  await h.explained(page, app, async () => {
    await openAgentSettings("System Prompt");
    const prompt = page.getByRole("textbox", { name: "System prompt" });
    const save = page.getByRole("button", { name: "Save", exact: true });
    await h.eventually(async () => !(await prompt.isDisabled()), { what: "the prompt to load" });
    const before = await prompt.inputValue();
    assert.equal(await save.isDisabled(), true);
    await prompt.fill("Be terse.");
    await page.getByRole("button", { name: "Discard" }).click();
    assert.equal(await prompt.inputValue(), before);
    await prompt.fill("Be terse.");
    await save.click();
    await page.getByText("Saved.", { exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await app.invoke("read_system_prompt", { profileId: agent.id }), "Be terse.");

    // A configuration that doesn't parse is stored, and its error shows the line.
    await openAgentSettings("Advanced");
    const editor = page.getByLabel("Configuration");
    await h.eventually(async () => (await editor.inputValue()).includes("default_provider"), {
      what: "the configuration text",
    });
    const good = await editor.inputValue();
    await editor.fill(good + "\n[[[broken\n");
    await save.click();
    await page.locator("pre.error-diagram").getByText("[[[broken").waitFor({ timeout: h.UI_TIMEOUT });
    await editor.fill(good + "\n# unsaved\n");
    await page.getByRole("button", { name: "Discard" }).click();
    assert.equal(await editor.inputValue(), good + "\n[[[broken\n");
    await editor.fill(good);
    await save.click();
    await page.getByText("Saved.", { exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal((await config()).defaultProvider, "mock");
    assert.deepEqual(errors, []);
  });
});

test("a project is renamed through its dialog, which refuses an empty name", { skip, timeout: 120_000 }, async () => {
  const { page, errors } = ui;
  await h.explained(page, app, async () => {
    const dir = path.join(sandbox.home, "alpha");
    fs.mkdirSync(dir);
    await app.invoke("add_project", { profileId: agent.id, name: "Alpha", path: dir });
    await page.reload();
    const back = page.getByRole("button", { name: /Back to chat$/ });
    await back
      .or(page.getByRole("button", { name: "New session" }))
      .first()
      .waitFor({ timeout: h.UI_TIMEOUT });
    if ((await back.count()) > 0) await back.click();
    await page.getByRole("button", { name: "Actions for Alpha" }).click({ timeout: h.UI_TIMEOUT });
    await page.getByRole("menuitem", { name: "Rename…" }).click();
    const dialog = page.getByRole("dialog", { name: "Rename project" });
    await dialog.getByText(dir).waitFor();
    await dialog.getByLabel("Name").fill("  ");
    await dialog.getByRole("button", { name: "Rename" }).click();
    await dialog.getByText("Give the project a name.").waitFor();
    // Typing clears the complaint.
    await dialog.getByLabel("Name").fill("Beta");
    assert.equal(await dialog.getByText("Give the project a name.").count(), 0);
    await dialog.getByRole("button", { name: "Rename" }).click();
    await dialog.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "Actions for Beta" }).waitFor();
    const projects = await app.invoke("list_projects", { profileId: agent.id });
    assert.deepEqual(
      projects.map((p) => [p.name, p.path]),
      [["Beta", dir]],
    );
    assert.deepEqual(errors, []);
  });
});
