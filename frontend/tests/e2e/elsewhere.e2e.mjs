// Changes made elsewhere: two pages of one browser on one program, and the
// agent's files changed outside it. An editor saves against what it loaded
// and brings back no file removed meanwhile unasked, a view whose subject is
// gone says so, a chat deleted in one page leaves the other page's address,
// a turn running in one page shows in the other, prompt and all, and ends
// there too when its end came while that page's stream was down, and chats
// made in one page while the other answers are listed there once its reply
// ends, working ones marked so.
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
let agent;
let pageA;
let pageB;
let shed;
let orchard;
const plans = [];

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("elsewhere");
  provider = await startMockProvider(() => plans.shift() ?? { deltas: [textDelta("Noted.")] });
  app = await h.startStudio(sandbox);
  agent = await h.setUpAgent(app, provider.url);
  agent = (await app.invoke("list_profiles", {})).find((p) => p.id === agent.id);
  const folder = (name) => {
    const dir = path.join(sandbox.home, name);
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  };
  shed = await app.invoke("add_project", { profileId: agent.id, name: "Shed", path: folder("shed") });
  fs.writeFileSync(path.join(sandbox.home, "shed", "rakes.txt"), "Two rakes.\n");
  await app.invoke("save_skill_content", {
    profileId: agent.id,
    name: "pruning",
    content: "# Pruning\n\nIn winter.\n",
  });
  orchard = await app.invoke("add_project", { profileId: agent.id, name: "Orchard", path: folder("orchard") });
  browser = await h.launchBrowser();
  pageA = await h.openPage(browser, app);
  pageB = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

/** A promise with its resolve function, to hold a reply until the test lets it go on. */
function gate() {
  let open;
  const promise = new Promise((resolve) => (open = resolve));
  return { promise, open };
}

const go = (ui, address) => ui.page.evaluate((a) => (location.hash = a), address);
const hash = (ui) => ui.page.evaluate(() => location.hash);
const settingsAddress = (id, tab) => `#/agents/${encodeURIComponent(id)}/settings` + (tab ? `?tab=${tab}` : "");
const chatAddress = (connectionId, sessionId) =>
  `#/?connection=${encodeURIComponent(connectionId)}&session=${encodeURIComponent(sessionId)}`;

/** The program's event stream as a script reads it, from now on: its text so far, and its end. */
async function programEvents() {
  const controller = new AbortController();
  let text = "";
  const res = await fetch(`${app.origin}/events`, {
    headers: { Authorization: `Bearer ${app.token}` },
    signal: controller.signal,
  });
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  void (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      text += decoder.decode(value, { stream: true });
    }
  })().catch(() => undefined);
  return { text: () => text, stop: () => controller.abort() };
}

/** A chat of `connectionId` with one exchange in it, stored. */
async function storedChat(connectionId, words) {
  const id = await h.chatWithPrompt(app, connectionId, words);
  const history = path.join(sandbox.data, "profiles", agent.id, "history");
  await h.eventually(() => fs.existsSync(path.join(history, `${id}.jsonl`)), { what: "the chat's files" });
  return id;
}

/**
 * The label of the button that has the focus once it is `expected` (the
 * dialog moves the focus after it shows, later on a busy machine), or
 * whatever has it when that does not happen in time.
 */
async function focusedButton(page, expected = "Cancel") {
  const label = () => (document.activeElement instanceof HTMLButtonElement ? document.activeElement.textContent : null);
  try {
    await page.waitForFunction(
      (want) => document.activeElement instanceof HTMLButtonElement && document.activeElement.textContent === want,
      expected,
      { timeout: h.UI_TIMEOUT / 3 },
    );
  } catch {
    // Reported by the caller's assertion, with what has the focus instead.
  }
  return page.evaluate(label);
}

/** Hides the page and shows it again, as switching to another window and back does. */
async function comeBack(ui) {
  await ui.desktop.setHidden(true);
  await ui.desktop.setHidden(false);
}

test("an editor saves against what it loaded, and follows the stored text while untouched", {
  skip,
  timeout: 180_000,
}, async () => {
  const ui = pageB;
  const { page } = ui;
  await h.explained(page, app, async () => {
    const file = await app.invoke("get_system_prompt_path", { profileId: agent.id });
    const original = fs.readFileSync(file, "utf8");
    await go(ui, settingsAddress(agent.id, "system-prompt"));
    const box = page.getByLabel("System prompt", { exact: true });
    await h.eventually(async () => (await box.inputValue()) === original, { what: "the stored prompt" });

    // Untouched: the text changed outside shows once the page is back in view.
    fs.writeFileSync(file, "Outside one.\n");
    await comeBack(ui);
    await h.eventually(async () => (await box.inputValue()) === "Outside one.\n", { what: "the outside text" });

    // Edited, and changed outside meanwhile: saving asks; taking the stored one saves nothing.
    const dialog = page.getByRole("alertdialog");
    await box.fill("Mine.\n");
    fs.writeFileSync(file, "Outside two.\n");
    await comeBack(ui);
    assert.equal(await box.inputValue(), "Mine.\n", "an edit is not replaced by the stored text");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.waitFor({ timeout: h.UI_TIMEOUT });
    assert.match(await dialog.innerText(), /System Prompt changed elsewhere/);
    await dialog.getByRole("button", { name: "Take the stored one" }).click();
    await h.eventually(async () => (await box.inputValue()) === "Outside two.\n", { what: "the stored text taken" });
    assert.equal(fs.readFileSync(file, "utf8"), "Outside two.\n");

    // Keeping mine overwrites it, as asked.
    await box.fill("Mine again.\n");
    fs.writeFileSync(file, "Outside three.\n");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.getByRole("button", { name: "Keep mine" }).click();
    await page.getByText("Saved.").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(fs.readFileSync(file, "utf8"), "Mine again.\n");

    // Nothing changed meanwhile: saving is as it always was, with no question.
    await box.fill("Mine at last.\n");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Saved.").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(fs.readFileSync(file, "utf8"), "Mine at last.\n");
    assert.equal(await dialog.count(), 0);

    // The agent's details: renamed in another page while this one holds a description.
    await go(ui, settingsAddress(agent.id));
    const name = page.getByLabel("Name", { exact: true });
    await h.eventually(async () => (await name.inputValue()) === agent.name, { what: "the agent's name" });
    await page.getByLabel("Description", { exact: true }).fill("Finds things");
    await app.invoke("update_profile", {
      id: agent.id,
      settings: { name: "Scout Renamed", description: agent.description, icon: agent.icon, color: agent.color },
    });
    await page.getByRole("button", { name: "Save details" }).click();
    await dialog.waitFor({ timeout: h.UI_TIMEOUT });
    assert.match(await dialog.innerText(), /The agent's details changed elsewhere/);
    await dialog.getByRole("button", { name: "Take the stored one" }).click();
    await h.eventually(async () => (await name.inputValue()) === "Scout Renamed", { what: "the stored name" });
    const stored = (await app.invoke("list_profiles", {})).find((p) => p.id === agent.id);
    assert.equal(stored.name, "Scout Renamed", "the other page's rename stays");

    // A skill saved from elsewhere while it is open here with an edit.
    await go(ui, settingsAddress(agent.id, "skills"));
    await page.getByRole("button", { name: "Edit pruning" }).click();
    const skill = page.getByLabel("Skill instructions");
    await h.eventually(async () => (await skill.inputValue()) === "# Pruning\n\nIn winter.\n", { what: "the skill" });
    await skill.fill("# Pruning\n\nIn late winter.\n");
    const skillArgs = { profileId: agent.id, name: "pruning" };
    await app.invoke("save_skill_content", { ...skillArgs, content: "# Pruning\n\nIn autumn.\n" });
    await page.getByRole("button", { name: "Save skill" }).click();
    await dialog.waitFor({ timeout: h.UI_TIMEOUT });
    assert.match(await dialog.innerText(), /The skill “pruning” changed elsewhere/);
    // Enter pressed without reading overwrites nothing and drops nothing.
    assert.equal(await focusedButton(page), "Cancel");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(await skill.inputValue(), "# Pruning\n\nIn late winter.\n");
    assert.equal(await app.invoke("get_skill_content", skillArgs), "# Pruning\n\nIn autumn.\n");
    await page.getByRole("button", { name: "Save skill" }).click();
    await dialog.waitFor({ timeout: h.UI_TIMEOUT });
    await dialog.getByRole("button", { name: "Keep mine" }).click();
    await skill.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(await app.invoke("get_skill_content", skillArgs), "# Pruning\n\nIn late winter.\n");
  });
});

test("a skill or subagent file deleted or renamed elsewhere is not brought back by Save without a word", {
  skip,
  timeout: 180_000,
}, async () => {
  const ui = pageB;
  const { page } = ui;
  await h.explained(page, app, async () => {
    const dir = path.join(sandbox.data, "profiles", agent.id);
    const dialog = page.getByRole("alertdialog");

    // A subagent deleted elsewhere while it is open here with an edit.
    const scoutArgs = { profileId: agent.id, name: "scout" };
    await app.invoke("save_subagent_content", { ...scoutArgs, content: "Looks around.\n" });
    await go(ui, settingsAddress(agent.id, "subagents"));
    await page.getByRole("button", { name: "Edit scout" }).click();
    const definition = page.getByLabel("Subagent definition");
    await h.eventually(async () => (await definition.inputValue()) === "Looks around.\n", { what: "the subagent" });
    await definition.fill("Looks around twice.\n");
    fs.rmSync(path.join(dir, "agents", "scout.md"));
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.waitFor({ timeout: h.UI_TIMEOUT });
    assert.match(await dialog.innerText(), /The subagent “scout” was removed elsewhere/);
    assert.equal(await focusedButton(page), "Cancel");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(await definition.inputValue(), "Looks around twice.\n", "cancelling keeps the edit");
    assert.equal(fs.existsSync(path.join(dir, "agents", "scout.md")), false);
    // Letting it go closes the form, and the list no longer names it.
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.getByRole("button", { name: "Let it go" }).click();
    await definition.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "Edit scout" }).waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(fs.existsSync(path.join(dir, "agents", "scout.md")), false);

    // A skill renamed elsewhere: keeping mine saves it again under its name.
    const hedgeArgs = { profileId: agent.id, name: "hedging" };
    await go(ui, settingsAddress(agent.id, "skills"));
    await page.getByRole("button", { name: "New skill" }).click();
    await page.getByLabel("Name", { exact: true }).fill("hedging");
    const skill = page.getByLabel("Skill instructions");
    await skill.fill("Trim in June.\n");
    await page.getByRole("button", { name: "Save skill" }).click();
    await skill.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "Edit hedging" }).click();
    await h.eventually(async () => (await skill.inputValue()) === "Trim in June.\n", { what: "the skill" });
    await skill.fill("Trim in July.\n");
    fs.renameSync(path.join(dir, "skills", "hedging.md"), path.join(dir, "skills", "hedges.md"));
    await page.getByRole("button", { name: "Save skill" }).click();
    await dialog.waitFor({ timeout: h.UI_TIMEOUT });
    assert.match(await dialog.innerText(), /The skill “hedging” was removed elsewhere/);
    assert.equal(fs.existsSync(path.join(dir, "skills", "hedging.md")), false, "nothing written before the answer");
    await dialog.getByRole("button", { name: "Keep mine" }).click();
    await skill.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(await app.invoke("get_skill_content", hedgeArgs), "Trim in July.\n");
    assert.equal(fs.readFileSync(path.join(dir, "skills", "hedges.md"), "utf8"), "Trim in June.\n");
  });
});

test("a view whose subject was removed elsewhere says so by name and keeps what was typed", {
  skip,
  timeout: 180_000,
}, async () => {
  const ui = pageB;
  const { page } = ui;
  await h.explained(page, app, async () => {
    // An agent deleted elsewhere while its prompt holds an unsaved edit.
    const templates = await app.invoke("list_profile_templates", {});
    const wren = await app.invoke("create_profile", {
      template: templates[0].id,
      settings: { name: "Wren", description: "", icon: templates[0].icon, color: "" },
      sharedMemory: false,
      defaultProviderFrom: null,
    });
    await go(ui, settingsAddress(wren.id, "system-prompt"));
    const box = page.getByLabel("System prompt", { exact: true });
    await h.eventually(async () => (await box.isEnabled()) && (await box.inputValue()) !== "", {
      what: "Wren's prompt",
    });
    await box.fill("Words worth keeping.");
    await app.invoke("delete_profile", { id: wren.id });
    await page.getByRole("button", { name: "Save", exact: true }).click();
    const note = page.getByRole("alert").filter({ hasText: "The agent “Wren” was deleted" });
    await note.waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await box.inputValue(), "Words worth keeping.", "the unsaved text stays to copy");
    assert.doesNotMatch(await page.locator("body").innerText(), /not found/);
    await note.getByRole("button", { name: "Back to chat" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Discard changes" }).click();
    await page.getByPlaceholder("Ask anything…").waitFor({ timeout: h.UI_TIMEOUT });

    // A project removed elsewhere while the Files view shows it.
    await go(ui, `#/artifacts?project=${encodeURIComponent(shed.id)}`);
    await page.getByRole("button", { name: "rakes.txt", exact: true }).waitFor({ timeout: h.UI_TIMEOUT });
    await app.invoke("remove_project", { id: shed.id });
    const gone = page.getByRole("alert").filter({ hasText: "The project “Shed” was removed" });
    await gone.waitFor({ timeout: h.UI_TIMEOUT });
    assert.doesNotMatch(await page.locator("body").innerText(), /not found/);

    // Nothing is asked for it anymore, not even when the page comes back into view.
    const askedForShed = () =>
      ui.commands.filter((c) => c.name === "list_artifacts" && c.args?.projectId === shed.id).length;
    const asked = askedForShed();
    await comeBack(ui);
    await page.waitForTimeout(1_000);
    assert.equal(askedForShed(), asked, "the removed project was listed again");

    await gone.getByRole("button", { name: "Show the General files" }).click();
    await gone.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
  });
});

test("a chat deleted in one page: the other drops it from its address and starts the next chat where its footer says", {
  skip,
  timeout: 180_000,
}, async () => {
  const ui = pageB;
  const { page } = ui;
  await h.explained(page, app, async () => {
    const own = agent.embeddedConnectionId;
    const chat = await storedChat(own, "Plant the beans");
    for (const each of [pageA, pageB]) {
      await go(each, chatAddress(own, chat));
      await each.page.locator(".msg-user").getByText("Plant the beans").waitFor({ timeout: h.UI_TIMEOUT });
    }

    await app.invoke("delete_session", { id: chat, connectionId: own });
    await h.eventually(async () => !(await hash(ui)).includes(encodeURIComponent(chat)), {
      what: "the deleted chat to leave the address",
    });

    const footerProject = await page.locator(".footer-project").allInnerTexts();
    // The agent's newest project is the current place once no chat is open.
    assert.deepEqual(footerProject, ["Orchard"]);
    const footerConnection = orchard.connectionId;
    await page.getByPlaceholder("Ask anything…").fill("Where am I?");
    await page.getByPlaceholder("Ask anything…").press("Enter");
    await page.locator(".msg-assistant").getByText("Noted.").waitFor({ timeout: h.UI_TIMEOUT });
    const address = new URLSearchParams((await hash(ui)).split("?")[1] ?? "");
    assert.equal(address.get("connection"), footerConnection, "the new chat went where the footer said");
    assert.deepEqual(await page.locator(".footer-project").allInnerTexts(), footerProject);
  });
});

test("a turn running in one page shows in the other, and a message sent there meanwhile is kept", {
  skip,
  timeout: 180_000,
}, async () => {
  // A failure shows both pages (A's account, then B's), and the last
  // commands A sent.
  const bothPages = async (fn) => {
    try {
      return await h.explained(pageA.page, app, () => h.explained(pageB.page, app, fn));
    } catch (e) {
      const sent = pageA.commands.slice(-12).map((c) => `${c.name} ${JSON.stringify(c.args)?.slice(0, 160)}`);
      e.message += `\n--- the last commands A sent ---\n${sent.join("\n")}`;
      throw e;
    }
  };
  await bothPages(async () => {
    const own = agent.embeddedConnectionId;
    const chat = await storedChat(own, "Hello there");
    await go(pageA, chatAddress(own, chat));
    await pageA.page.locator(".msg-user").getByText("Hello there").waitFor({ timeout: h.UI_TIMEOUT });

    // A starts a turn that holds after its first words; B opens the chat meanwhile.
    const first = gate();
    plans.push({ deltas: [textDelta("Early words. ")], more: first.promise });
    // A's own part is explained, should it fail, by what the provider was
    // last asked, which chunks A's page was handed and which the program
    // sent a listener of its own.
    const asked = provider.requests.length;
    const heard = await programEvents();
    await pageA.page.evaluate(() => {
      window.__qmChunks = [];
      window.quillmar.listen("stream:chunk", (p) => window.__qmChunks.push(p.text));
    });
    try {
      await pageA.page.getByPlaceholder("Ask anything…").fill("Tell me a story");
      await pageA.page.getByPlaceholder("Ask anything…").press("Enter");
      await pageA.page.locator(".msg-assistant").getByText("Early words.").waitFor({ timeout: h.UI_TIMEOUT });
    } catch (e) {
      const last = provider.requests.at(-1)?.body?.messages?.at(-1);
      const handed = await pageA.page.evaluate(() => window.__qmChunks).catch(() => "(unknown)");
      e.message +=
        `\n--- provider ---\n${provider.requests.length - asked} request(s) since the prompt; last message: ${JSON.stringify(last)?.slice(0, 300)}` +
        `\n--- chunks handed to the page ---\n${JSON.stringify(handed)}` +
        `\n--- events the program sent meanwhile ---\n${heard.text().slice(-3000)}`;
      throw e;
    } finally {
      heard.stop();
    }

    const { page } = pageB;
    await go(pageB, chatAddress(own, chat));
    await page.locator(".msg-user").getByText("Tell me a story").waitFor({ timeout: h.UI_TIMEOUT });
    await page.locator(".msg-assistant.streaming").waitFor({ timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "Stop" }).waitFor({ timeout: h.UI_TIMEOUT });
    first.open([textDelta("Later words.")]);
    await page.locator(".msg-assistant").last().getByText("Later words.").waitFor({ timeout: h.UI_TIMEOUT });
    // Once it ends, the whole reply (the part before B opened it too) and Send again.
    await page
      .locator(".msg-assistant")
      .last()
      .getByText(/Early words\.\s*Later words\./)
      .waitFor({ timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: h.UI_TIMEOUT });

    // A starts another turn that streams nothing yet; B, not told, sends into it.
    const second = gate();
    const requests = provider.requests.length;
    plans.push({ deltas: [], more: second.promise });
    await pageA.page.getByPlaceholder("Ask anything…").fill("And another");
    await pageA.page.getByPlaceholder("Ask anything…").press("Enter");
    await h.eventually(() => provider.requests.length > requests, { what: "the second turn to reach the provider" });
    await page.getByPlaceholder("Ask anything…").fill("From B");
    await page.getByPlaceholder("Ask anything…").press("Enter");
    const banner = page.getByRole("alert").filter({ hasText: "still answering" });
    await banner.waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(
      await banner.locator(".banner-text").innerText(),
      "This chat is still answering. Send your message again once the reply is done.",
    );
    assert.equal(await page.getByPlaceholder("Ask anything…").inputValue(), "From B", "the message stays");
    assert.equal(await page.locator(".msg-user").getByText("From B").count(), 0);
    // B now knows the chat is working.
    await page.locator(".msg-assistant.streaming").waitFor({ timeout: h.UI_TIMEOUT });
    second.open([textDelta("Done now.")]);
    await page.locator(".msg-assistant").last().getByText("Done now.").waitFor({ timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByPlaceholder("Ask anything…").inputValue(), "From B");

    // A turn started in A while B shows the chat: B shows its prompt above
    // the reply while it streams, and so does B reloaded meanwhile.
    await page.getByPlaceholder("Ask anything…").fill("");
    const third = gate();
    plans.push({ deltas: [textDelta("Third words. ")], more: third.promise, hang: true });
    await pageA.page.getByPlaceholder("Ask anything…").fill("One more, please");
    await pageA.page.getByPlaceholder("Ask anything…").press("Enter");
    const streamingShown = async () => {
      await h.eventually(
        async () => {
          const shown = await page
            .locator(".msg-user, .msg-assistant")
            .evaluateAll((els) => els.map((el) => ({ text: el.textContent, streaming: el.matches(".streaming") })));
          const prompt = shown.findIndex((m) => m.text.includes("One more, please"));
          return prompt > 0 && shown.slice(prompt + 1).some((m) => m.streaming);
        },
        { what: "the running turn's prompt above its reply" },
      );
      // What came before the turn stays too.
      await page.locator(".msg-user").getByText("Tell me a story").waitFor({ timeout: h.UI_TIMEOUT });
    };
    await page.locator(".msg-assistant.streaming").getByText("Third words.").waitFor({ timeout: h.UI_TIMEOUT });
    await streamingShown();

    // Reloaded while the reply streams: more of it arrives before the
    // transcript the page asked for.
    const transcript = await h.holdCommand(page, "get_session_messages");
    await page.reload();
    await h.eventually(() => transcript.asked() > 0, { what: "the reloaded page to ask for the transcript" });
    third.open([textDelta("Middle words.")]);
    await page.locator(".msg-assistant.streaming").getByText("Middle words.").waitFor({ timeout: h.UI_TIMEOUT });
    await transcript.release();
    await streamingShown();

    // Stopped in A, the turn ends in B too, its prompt shown once.
    await pageA.page.getByRole("button", { name: "Stop" }).click();
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: h.UI_TIMEOUT });
    await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(await page.locator(".msg-user").getByText("One more, please").count(), 1);
  });
});

test("chats made in the other page while this page's own chat answers are listed once it ends, and one that works shows so", {
  skip,
  timeout: 180_000,
}, async () => {
  await h.explained(pageA.page, app, () =>
    h.explained(pageB.page, app, async () => {
      const own = agent.embeddedConnectionId;
      const chat = await storedChat(own, "A's own chat");
      await go(pageA, chatAddress(own, chat));
      await pageA.page.locator(".msg-user").getByText("A's own chat").waitFor({ timeout: h.UI_TIMEOUT });
      const heldA = gate();
      plans.push({ deltas: [textDelta("A is answering. ")], more: heldA.promise });
      await pageA.page.getByPlaceholder("Ask anything…").fill("Keep answering");
      await pageA.page.getByPlaceholder("Ask anything…").press("Enter");
      await pageA.page.locator(".msg-assistant.streaming").getByText("A is answering.").waitFor({
        timeout: h.UI_TIMEOUT,
      });

      // B makes a chat that is answered at once, then one whose reply runs on.
      const { page } = pageB;
      await go(pageB, chatAddress(own, chat));
      await page.locator(".msg-user").getByText("A's own chat").waitFor({ timeout: h.UI_TIMEOUT });
      const newChat = async (words) => {
        await page.getByRole("button", { name: "New chat in General" }).click();
        await page.getByPlaceholder("Ask anything…").fill(words);
        await page.getByPlaceholder("Ask anything…").press("Enter");
      };
      await newChat("Made in B");
      await page.locator(".msg-assistant").getByText("Noted.").waitFor({ timeout: h.UI_TIMEOUT });
      const heldB = gate();
      plans.push({ deltas: [textDelta("B is answering. ")], more: heldB.promise });
      await newChat("Running in B");
      await page.locator(".msg-assistant.streaming").getByText("B is answering.").waitFor({ timeout: h.UI_TIMEOUT });

      // A's reply ends: what B made meanwhile is listed with no further
      // change, the chat still working in B marked so.
      heldA.open([textDelta("Done in A.")]);
      await pageA.page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
      await pageA.page.locator(".msg-assistant").last().getByText("Done in A.").waitFor({ timeout: h.UI_TIMEOUT });
      const rowA = (title) => h.sessionRow(pageA.page, title);
      await rowA("Made in B").waitFor({ timeout: h.UI_TIMEOUT });
      assert.equal(await rowA("Made in B").locator(".mark.working").count(), 0);
      const working = rowA("Running in B").locator(".mark.working");
      await working.waitFor({ timeout: h.UI_TIMEOUT });
      assert.equal(await working.innerText(), "Generating response…");

      // Ended in B, it works no more in A.
      heldB.open([textDelta("Done in B.")]);
      await working.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    }),
  );
});

/**
 * Lets the test cut the event stream of the pages of `ui`'s context, as a
 * lost connection does: `window.__qmCutEvents()` ends the stream now (the
 * worker reading its socket failing, its socket closed where the page
 * reads it itself, or a plain request's read failed with a network error).
 * Takes effect from the next load of a page.
 */
async function cuttableEvents(ui) {
  await ui.context.addInitScript(() => {
    const plain = window.fetch.bind(window);
    window.__qmCutEvents = () => undefined;
    const PlainSocket = window.WebSocket;
    window.WebSocket = class extends PlainSocket {
      constructor(url, protocols) {
        super(url, protocols);
        if (new URL(url, location.href).pathname.startsWith("/events")) window.__qmCutEvents = () => this.close();
      }
    };
    const PlainWorker = window.Worker;
    window.Worker = class extends PlainWorker {
      constructor(url, options) {
        super(url, options);
        if (!new URL(url, location.href).pathname.includes("event_socket_worker")) return;
        window.__qmCutEvents = () => this.dispatchEvent(new ErrorEvent("error", { message: "cut" }));
      }
    };
    window.fetch = async (input, init) => {
      const res = await plain(input, init);
      const url = typeof input === "string" ? input : input.url;
      if (!new URL(url, location.href).pathname.startsWith("/events") || !res.body) return res;
      const reader = res.body.getReader();
      let cut;
      const cutting = new Promise((resolve) => (cut = resolve));
      window.__qmCutEvents = () => cut("cut");
      const body = new ReadableStream({
        async pull(controller) {
          const next = await Promise.race([reader.read(), cutting]);
          if (next === "cut") {
            void reader.cancel().catch(() => undefined);
            controller.error(new TypeError("network error"));
          } else if (next.done) controller.close();
          else controller.enqueue(next.value);
        },
      });
      return new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers });
    };
  });
}

test("a turn that ends while the other page's stream is down ends there too, opened or reloaded mid-turn", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = pageB;
  await h.explained(page, app, async () => {
    const own = agent.embeddedConnectionId;
    const chat = await storedChat(own, "Count the apples");
    // Nothing answering at its address, B takes its run for ended until the
    // same run answers again.
    const notRunning = page.getByRole("alert").filter({ hasText: "This run of Quillmar Studio has ended" });
    await cuttableEvents(pageB);
    await page.reload();
    for (const round of ["open", "reloaded"]) {
      for (const each of [pageA, pageB]) {
        await go(each, chatAddress(own, chat));
        await each.page.locator(".msg-user").getByText("Count the apples").waitFor({ timeout: h.UI_TIMEOUT });
      }
      // A starts a turn; B, which holds no call of it, shows it working.
      const turn = gate();
      plans.push({ deltas: [textDelta(`Counting (${round}). `)], more: turn.promise });
      await pageA.page.getByPlaceholder("Ask anything…").fill(`How many? (${round})`);
      await pageA.page.getByPlaceholder("Ask anything…").press("Enter");
      const joined = page.locator(".msg-assistant.streaming").getByText(`Counting (${round}).`);
      await joined.waitFor({ timeout: h.UI_TIMEOUT });
      if (round === "reloaded") {
        // What streamed before the reload is read once the turn ends.
        await page.reload();
        await page.locator(".msg-user").getByText(`How many? (${round})`).waitFor({ timeout: h.UI_TIMEOUT });
        await page.locator(".msg-assistant.streaming").waitFor({ timeout: h.UI_TIMEOUT });
      }

      // B loses its stream and cannot reach the program while the turn ends.
      const refuse = (route) => route.abort("connectionrefused");
      await page.route("**/challenge*", refuse);
      await page.evaluate(() => window.__qmCutEvents());
      await notRunning.waitFor({ timeout: h.UI_TIMEOUT });
      turn.open([textDelta("Forty-two.")]);
      await pageA.page.locator(".msg-assistant").last().getByText("Forty-two.").waitFor({ timeout: h.UI_TIMEOUT });
      await pageA.page.getByRole("button", { name: "Send" }).waitFor({ timeout: h.UI_TIMEOUT });
      await page.unroute("**/challenge*", refuse);
      await notRunning.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });

      // Back in reach, B shows the whole reply and is ready for the next
      // message, without a reload.
      await page
        .locator(".msg-assistant")
        .last()
        .getByText(new RegExp(`Counting \\(${round}\\)\\.\\s*Forty-two\\.`))
        .waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByRole("button", { name: "Send" }).waitFor({ timeout: h.UI_TIMEOUT });
      assert.equal(await page.locator(".msg-assistant.streaming").count(), 0);
      assert.equal(await page.getByText("Generating response").count(), 0);
      assert.equal(await page.locator(".msg-user").getByText(`How many? (${round})`).count(), 1);
    }
  });
});
