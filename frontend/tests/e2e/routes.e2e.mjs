// What the address keeps, and what leaving an editor asks. Every place the
// user can click to (the tabs of the settings and of an agent's settings,
// the open chat, the Files view's project and open files) is in the
// address: a reload comes back to it, and back and forward go through the
// tabs. Leaving an editor with unsaved changes (another tab, "Back to
// chat", the back button, a reload) asks first; staying keeps the edit.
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
let folder;
let project;
let session;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("routes");
  provider = await startMockProvider(() => ({ deltas: [textDelta("Noted.")] }));
  app = await h.startStudio(sandbox);
  agent = await h.setUpAgent(app, provider.url);
  folder = path.join(sandbox.home, "orchard");
  fs.mkdirSync(path.join(folder, "src"), { recursive: true });
  fs.writeFileSync(path.join(folder, "notes.md"), "Prune the apple trees.\n");
  fs.writeFileSync(path.join(folder, "src", "plan.py"), "def plan():\n    return 'pears'\n");
  project = await app.invoke("add_project", { profileId: agent.id, name: null, path: folder });
  const connectionId = agent.embeddedConnectionId;
  for (const words of ["Plant the beans", "Water the tomatoes"]) {
    const id = await h.chatWithPrompt(app, connectionId, words);
    session ??= { id, connectionId, words };
  }
  browser = await h.launchBrowser();
  ui = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

const hash = () => ui.page.evaluate(() => location.hash);

/** Reloads the page and waits until the application is up again. */
async function reload() {
  const { page } = ui;
  await page.reload();
  await page.waitForFunction(() => window.quillmar !== undefined, null, { timeout: h.UI_TIMEOUT });
  await page.evaluate(() => window.quillmar.ready);
}

/** The tab shown as selected in the tab strip `list`, once there is one. */
async function selectedTab(list) {
  const tab = ui.page.getByRole("tablist", { name: list, exact: true }).getByRole("tab", { selected: true });
  await tab.waitFor({ timeout: h.UI_TIMEOUT });
  return tab.innerText();
}

async function toChat() {
  const { page } = ui;
  const back = page.getByRole("button", { name: /Back to chat$/ });
  const chat = page.getByPlaceholder("Ask anything…");
  await back.or(chat).first().waitFor({ timeout: h.UI_TIMEOUT });
  if ((await back.count()) > 0) await back.click();
  await chat.waitFor({ timeout: h.UI_TIMEOUT });
}

async function toAgentSettings() {
  const { page } = ui;
  await toChat();
  await page.getByRole("button", { name: "Switch agent or server" }).click();
  await page.getByRole("menuitem", { name: "Settings for " + agent.name }).click();
  await page.getByRole("tablist", { name: "Agent settings" }).waitFor({ timeout: h.UI_TIMEOUT });
}

async function toSettings() {
  await toChat();
  await ui.page.getByRole("button", { name: "Settings", exact: true }).click();
  await ui.page.getByRole("tablist", { name: "Settings", exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
}

const agentAddress = (tab) => `#/agents/${encodeURIComponent(agent.id)}/settings` + (tab ? `?tab=${tab}` : "");

test("every tab is in the address: a reload comes back to it, back and forward go through the tabs", {
  skip,
  timeout: 300_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    const strips = [
      {
        list: "Settings",
        open: toSettings,
        tabs: [
          ["Servers", "#/settings?tab=servers"],
          ["Notifications", "#/settings?tab=notifications"],
          ["Privacy", "#/settings?tab=privacy"],
          ["Providers", "#/settings?tab=providers"],
        ],
      },
      {
        list: "Agent settings",
        open: toAgentSettings,
        tabs: [
          ["Projects", agentAddress("projects")],
          ["System Prompt", agentAddress("system-prompt")],
          ["Tools", agentAddress("tools")],
          ["Subagents", agentAddress("subagents")],
          ["Skills", agentAddress("skills")],
          ["MCP", agentAddress("mcp")],
          ["Advanced", agentAddress("advanced")],
          ["General", agentAddress(null)],
        ],
      },
    ];
    for (const strip of strips) {
      await strip.open();
      for (const [label, address] of strip.tabs) {
        await page
          .getByRole("tablist", { name: strip.list, exact: true })
          .getByRole("tab", { name: label, exact: true })
          .click();
        await h.eventually(async () => (await hash()) === address, { what: `the address of ${label}` });
        await reload();
        assert.equal(await selectedTab(strip.list), label, `${label} after a reload`);
        assert.equal(await hash(), address);
      }
      // Back and forward step through the tabs clicked before.
      const [before, last] = strip.tabs.slice(-2);
      await page.goBack();
      await h.eventually(async () => (await selectedTab(strip.list)) === before[0], { what: `back to ${before[0]}` });
      assert.equal(await hash(), before[1]);
      await page.goForward();
      await h.eventually(async () => (await selectedTab(strip.list)) === last[0], { what: `forward to ${last[0]}` });
      assert.equal(await hash(), last[1]);
    }
  });
});

test("the open chat and the Files view's project and open files come back after a reload", {
  skip,
  timeout: 180_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await toChat();
    await page.locator(".session-row").filter({ hasText: session.words }).locator(".session-open").click();
    const chatAddress = `#/?connection=${encodeURIComponent(session.connectionId)}&session=${session.id}`;
    await h.eventually(async () => (await hash()) === chatAddress, { what: "the open chat in the address" });
    await reload();
    await page.locator(".chat-session-title").filter({ hasText: session.words }).waitFor({ timeout: h.UI_TIMEOUT });
    await page.getByText(session.words, { exact: true }).last().waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByText("No session selected").count(), 0);
    assert.equal(await hash(), chatAddress);

    const tree = page.getByRole("navigation", { name: "Files" });
    const preview = page.getByRole("region", { name: "Preview" });
    await page.getByRole("button", { name: "Files", exact: true }).click();
    await page.getByLabel("Project").selectOption({ label: "orchard" });
    await tree.getByRole("button", { name: "notes.md", exact: true }).click();
    await tree.getByRole("button", { name: "src", exact: true }).click();
    await tree.getByRole("button", { name: "plan.py", exact: true }).click();
    await preview.getByText("'pears'").waitFor({ timeout: h.UI_TIMEOUT });
    // The first tab shown again: the shown file is part of the address too.
    await preview.getByRole("tab", { name: "notes.md" }).click();
    const filesAddress = `#/artifacts?project=${project.id}&active=notes.md&open=notes.md&open=src%2Fplan.py`;
    await h.eventually(async () => (await hash()) === filesAddress, { what: "the Files view in the address" });
    await reload();
    await preview.getByText("Prune the apple trees.").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByLabel("Project").inputValue(), project.id);
    assert.deepEqual(await preview.getByRole("tab").allInnerTexts(), ["notes.md", "plan.py"]);
    assert.equal(await preview.getByRole("tab", { selected: true }).innerText(), "notes.md");
    assert.equal(await hash(), filesAddress);
    await preview.getByRole("tab", { name: "plan.py" }).click();
    await preview.getByText("'pears'").waitFor({ timeout: h.UI_TIMEOUT });

    // The chat stayed open behind the Files view and the settings, a reload on either included.
    const backToTheChat = async () => {
      await page.getByRole("button", { name: /Back to chat$/ }).click();
      await page.locator(".chat-session-title").filter({ hasText: session.words }).waitFor({ timeout: h.UI_TIMEOUT });
      assert.equal(await page.getByText("No session selected").count(), 0);
      await h.eventually(async () => (await hash()) === chatAddress, { what: "the open chat in the address" });
    };
    await backToTheChat();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("tablist", { name: "Settings", exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
    await reload();
    await page.getByRole("tablist", { name: "Settings", exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
    await backToTheChat();
  });
});

/** The question about unsaved changes; answers it with `button` ("Cancel" or "Discard changes"). */
async function answerDiscard(button) {
  const ask = ui.page.getByRole("alertdialog");
  await ask.getByText("Discard unsaved changes?").waitFor({ timeout: h.UI_TIMEOUT });
  await ask.getByRole("button", { name: button, exact: true }).click();
  await ask.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
}

/** Resolves with the dialog the page opens within `ms`, or null. */
function nextDialog(ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      ui.page.off("dialog", seen);
      resolve(null);
    }, ms);
    const seen = (d) => {
      clearTimeout(timer);
      resolve(d);
    };
    ui.page.once("dialog", seen);
  });
}

test("leaving the system prompt with unsaved changes asks, by tab, back to chat, the back button and a reload", {
  skip,
  timeout: 180_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    const promptFile = path.join(sandbox.data, "profiles", agent.id, "system.md");
    const stored = fs.existsSync(promptFile) ? fs.readFileSync(promptFile, "utf8") : null;
    await toAgentSettings();
    await page.getByRole("tab", { name: "System Prompt", exact: true }).click();
    const box = page.getByRole("textbox", { name: "System prompt" });
    await box.click();
    await box.press("End");
    await page.keyboard.type(" Always answer in verse.");
    const edited = await box.inputValue();
    assert.match(edited, /Always answer in verse\.$/);
    const address = await hash();

    const leaves = [
      ["another tab", () => page.getByRole("tab", { name: "Tools", exact: true }).click()],
      ["back to chat", () => page.getByRole("button", { name: /Back to chat$/ }).click()],
      ["the back button", () => page.goBack()],
    ];
    for (const [how, leave] of leaves) {
      await leave();
      await answerDiscard("Cancel");
      assert.equal(await box.inputValue(), edited, `the edit stays after ${how}`);
      assert.equal(await hash(), address, `the address stays after ${how}`);
      assert.equal(await selectedTab("Agent settings"), "System Prompt");
    }

    // A reload: the browser's own question; staying keeps the page and the edit.
    const asked = nextDialog(15_000);
    await page.evaluate(() => setTimeout(() => location.reload(), 0));
    const dialog = await asked;
    assert.ok(dialog, "a reload with unsaved changes asks");
    assert.equal(dialog.type(), "beforeunload");
    await dialog.dismiss();
    assert.equal(await box.inputValue(), edited);

    // Leaving after all drops the edit; nothing was saved.
    await page.getByRole("tab", { name: "Tools", exact: true }).click();
    await answerDiscard("Discard changes");
    assert.equal(await selectedTab("Agent settings"), "Tools");
    assert.equal(fs.existsSync(promptFile) ? fs.readFileSync(promptFile, "utf8") : null, stored);
    // With nothing unsaved a reload asks nothing.
    const none = nextDialog(3_000);
    await reload();
    assert.equal(await none, null);
  });
});

test("every editor asks before its unsaved changes are left behind", { skip, timeout: 300_000 }, async () => {
  const { page } = ui;
  const agentTab = (tab) => async () => {
    if ((await page.getByRole("tablist", { name: "Agent settings" }).count()) === 0) await toAgentSettings();
    await page.getByRole("tab", { name: tab, exact: true }).click();
  };
  const editors = [
    {
      name: "the agent's name",
      open: agentTab("General"),
      field: () => page.getByRole("textbox", { name: "Name", exact: true }),
      edit: (f) => f.fill("Gardener"),
      leaveTo: "Tools",
    },
    {
      name: "the agent's description",
      open: agentTab("General"),
      field: () => page.getByRole("textbox", { name: "Description", exact: true }),
      edit: (f) => f.fill("Keeps the orchard."),
      leaveTo: "Tools",
    },
    {
      name: "the maximum of iterations",
      open: agentTab("General"),
      field: () => page.getByRole("spinbutton", { name: "Max iterations" }),
      edit: (f) => f.fill("7"),
      leaveTo: "Tools",
    },
    {
      name: "a project's new name",
      open: async () => {
        await agentTab("Projects")();
        await page.getByRole("button", { name: "Rename", exact: true }).click();
      },
      field: () => page.getByRole("textbox", { name: "New name for orchard" }),
      edit: (f) => f.fill("Orchard by the river"),
      leaveTo: "Tools",
    },
    {
      name: "the configuration file",
      open: agentTab("Advanced"),
      field: () => page.getByRole("textbox", { name: "Configuration" }),
      edit: (f) => f.fill("# a note\n"),
      leaveTo: "Tools",
    },
    {
      name: "a new skill",
      open: async () => {
        await agentTab("Skills")();
        await page.getByRole("button", { name: "New skill" }).click();
      },
      field: () => page.getByRole("textbox", { name: "Skill instructions" }),
      edit: (f) => f.fill("Sing while you work."),
      leaveTo: "Tools",
    },
    {
      name: "a new subagent",
      open: async () => {
        await agentTab("Subagents")();
        await page.getByRole("button", { name: "New subagent" }).click();
      },
      field: () => page.getByRole("textbox", { name: "Subagent definition" }),
      edit: (f) => f.fill('+++\ndescription = "x"\n+++\nYou prune.\n'),
      leaveTo: "Tools",
    },
    {
      name: "a new MCP server",
      open: async () => {
        await agentTab("MCP")();
        await page.getByRole("button", { name: "Add server" }).click();
      },
      field: () => page.locator(".as-subform").getByRole("textbox", { name: "Name" }),
      edit: (f) => f.fill("weather"),
      leaveTo: "Tools",
    },
    {
      name: "a provider",
      open: async () => {
        if ((await page.getByRole("tablist", { name: "Settings", exact: true }).count()) === 0) await toSettings();
        await page.getByRole("tab", { name: "Providers", exact: true }).click();
        await page.getByRole("region", { name: "mock" }).getByRole("button", { name: "Edit" }).click();
      },
      field: () => page.getByRole("form", { name: "Edit mock" }).getByLabel("API base URL", { exact: true }),
      edit: (f) => f.fill("http://127.0.0.1:9/v1"),
      leaveTo: "Privacy",
    },
  ];
  await h.explained(page, app, async () => {
    const configFile = path.join(sandbox.data, "profiles", agent.id, "config.toml");
    const storedConfig = fs.readFileSync(configFile, "utf8");
    const storedProviders = fs.readFileSync(path.join(sandbox.data, "providers.toml"), "utf8");
    for (const editor of editors) {
      await editor.open();
      const field = editor.field();
      await editor.edit(field);
      const edited = await field.inputValue();
      const address = await hash();
      const tab = () => page.getByRole("tab", { name: editor.leaveTo, exact: true });

      await tab().click();
      await answerDiscard("Cancel");
      assert.equal(await field.inputValue(), edited, `${editor.name}: the edit stays`);
      assert.equal(await hash(), address, `${editor.name}: the address stays`);

      await tab().click();
      await answerDiscard("Discard changes");
      await h.eventually(async () => (await hash()) !== address, { what: `${editor.name}: the next tab` });
      assert.equal(await field.count(), 0, `${editor.name}: the editor is gone`);
    }
    assert.equal(fs.readFileSync(configFile, "utf8"), storedConfig);
    assert.equal(fs.readFileSync(path.join(sandbox.data, "providers.toml"), "utf8"), storedProviders);
  });
});

test("opening another skill in the form asks before the open one's changes go", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    for (const name of ["alpha", "beta"]) {
      await app.invoke("save_skill_content", { profileId: agent.id, name, content: `The ${name} skill.\n` });
    }
    if ((await page.getByRole("tablist", { name: "Agent settings" }).count()) === 0) await toAgentSettings();
    // Shown afresh, so that the list holds the new skills.
    await page.getByRole("tab", { name: "Tools", exact: true }).click();
    await page.getByRole("tab", { name: "Skills", exact: true }).click();
    const box = page.getByRole("textbox", { name: "Skill instructions" });
    await page.getByRole("button", { name: "Edit alpha" }).click();
    await h.eventually(async () => (await box.inputValue()) === "The alpha skill.\n", { what: "alpha in the form" });
    await box.fill("The alpha skill, changed.\n");

    await page.getByRole("button", { name: "Edit beta" }).click();
    await answerDiscard("Cancel");
    assert.equal(await box.inputValue(), "The alpha skill, changed.\n");

    await page.getByRole("button", { name: "Edit beta" }).click();
    await answerDiscard("Discard changes");
    await h.eventually(async () => (await box.inputValue()) === "The beta skill.\n", { what: "beta in the form" });
    // Unchanged, beta's form goes without a question.
    await page.getByRole("tab", { name: "Tools", exact: true }).click();
    await box.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    const skills = path.join(sandbox.data, "profiles", agent.id, "skills");
    assert.equal(fs.readFileSync(path.join(skills, "alpha.md"), "utf8"), "The alpha skill.\n");
  });
});

test("editing another provider asks before the open editor's changes go", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await h.saveMockProvider(app, provider.url, { name: "spare", model: "spare-model" });
    await toSettings();
    await page.getByRole("tab", { name: "Privacy", exact: true }).click();
    await page.getByRole("tab", { name: "Providers", exact: true }).click();
    const base = page.getByRole("form", { name: "Edit mock" }).getByLabel("API base URL", { exact: true });
    await page.getByRole("region", { name: "mock" }).getByRole("button", { name: "Edit" }).click();
    await base.fill("http://127.0.0.1:9/v1");

    const editSpare = () => page.getByRole("region", { name: "spare" }).getByRole("button", { name: "Edit" }).click();
    await editSpare();
    await answerDiscard("Cancel");
    assert.equal(await base.inputValue(), "http://127.0.0.1:9/v1");

    await editSpare();
    await answerDiscard("Discard changes");
    await page.getByRole("form", { name: "Edit spare" }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await base.count(), 0);
    // Unchanged, the spare's editor goes without a question.
    await page.getByRole("region", { name: "mock" }).getByRole("button", { name: "Edit" }).click();
    await page.getByRole("form", { name: "Edit mock" }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    assert.equal(await base.inputValue(), provider.url);
  });
});
