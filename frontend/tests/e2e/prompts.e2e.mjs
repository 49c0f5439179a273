// A prompt's life in the served page while the program comes and goes, as
// a busy user meets it: a prompt that cannot go once the program's run has
// ended comes back to its own chat's composer whatever chat is opened
// meanwhile; a prompt typed right after "New session" never goes into the
// chat open before, nor stops a chat that works, and one typed in a chat
// opened while the new chat is made goes into the chat opened; a turn cut by
// the end of the program's run leaves no chat working, and a reply cut after
// its words showed says that none of it was kept; within the program's own
// restart the page says it restarts, and a prompt the program took as it
// restarted is kept.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { lastUserText, startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let provider;
// Replies held open until the test lets them end, by the prompt's text.
const finishers = new Map();
const sandboxes = [];
const apps = [];

before(async () => {
  if (skip) return;
  provider = await startMockProvider((body) => {
    const text = lastUserText(body);
    // No reply at all until the program goes away: whatever cuts its turn
    // comes before any reply, however slowly the program runs.
    if (text.startsWith("unanswered ")) return { deltas: [], hang: true };
    if (!text.startsWith("hold ")) return { deltas: [textDelta("Noted: " + text)] };
    let finish;
    const more = new Promise((resolve) => (finish = resolve));
    finishers.set(text, () => finish([textDelta(" (done)")]));
    return { deltas: [textDelta("working on " + text)], more };
  });
  browser = await h.launchBrowser();
});

after(async () => {
  for (const finish of finishers.values()) finish();
  await browser?.close();
  for (const app of apps) await app.stop();
  await provider?.close();
  for (const sandbox of sandboxes) sandbox.remove();
});

/** A served program of its own (with `env` added) with chats titled by `firsts`, and its page; the chats' ids by title. */
async function studioWithChats(label, firsts, env = {}) {
  const sandbox = h.makeSandbox(label);
  sandboxes.push(sandbox);
  const app = await h.startStudio(sandbox, env);
  apps.push(app);
  const agent = await h.setUpAgent(app, provider.url);
  const connectionId = (await app.invoke("list_profiles", {})).find((p) => p.id === agent.id).embeddedConnectionId;
  const ids = {};
  for (const first of firsts) {
    const id = await h.chatWithPrompt(app, connectionId, first);
    ids[first] = id;
  }
  const ui = await h.openPage(browser, app);
  return { app, ui, ids, connectionId, sandbox, agent };
}

/** How many requests the provider received whose prompt is `text`. */
const reached = (text) => provider.requests.filter((r) => lastUserText(r.body) === text).length;

const { composerOf, sessionRow: row, openedChat: opened } = h;

/** Opens a chat by its sidebar row. */
async function open(page, title, id) {
  await row(page, title).first().click();
  await opened(page, id);
}

test("a prompt that cannot go once the run has ended comes back to its own chat, whatever chat is opened meanwhile", {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids, connectionId } = await studioWithChats("ended-switch", [
    "Alpha plans",
    "Beta plans",
    "Gamma plans",
  ]);
  const { page } = ui;
  await h.explained(page, app, async () => {
    await open(page, "Alpha plans", ids["Alpha plans"]);
    await page.locator(".msg-user", { hasText: "Alpha plans" }).waitFor({ timeout: h.UI_TIMEOUT });
    await app.stop();
    await page.getByRole("alert").filter({ hasText: "This run of Quillmar Studio has ended" }).waitFor({
      timeout: h.UI_TIMEOUT,
    });

    // Sent in one chat, another opened at once by the sidebar; then,
    // sent in that one, a third opened by the address.
    await composerOf(page).fill("for alpha");
    await composerOf(page).press("Enter");
    await open(page, "Beta plans", ids["Beta plans"]);
    await composerOf(page).fill("for beta");
    await composerOf(page).press("Enter");
    await page.evaluate(
      ({ connection, session }) =>
        (location.hash = `#/?connection=${encodeURIComponent(connection)}&session=${encodeURIComponent(session)}`),
      { connection: connectionId, session: ids["Gamma plans"] },
    );
    await opened(page, ids["Gamma plans"]);

    // Neither went anywhere else: each waits in its own chat's composer.
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    assert.equal(await composerOf(page).inputValue(), "");
    await open(page, "Alpha plans", ids["Alpha plans"]);
    await h.eventually(async () => (await composerOf(page).inputValue()) === "for alpha", {
      what: "the first prompt back in its own chat's composer",
    });
    await composerOf(page).fill("");
    await open(page, "Beta plans", ids["Beta plans"]);
    await h.eventually(async () => (await composerOf(page).inputValue()) === "for beta", {
      what: "the second prompt back in its own chat's composer",
    });
    // Nor is either shown as sent.
    assert.equal(await page.locator(".msg-user", { hasText: "for beta" }).count(), 0);
    assert.equal(reached("for alpha") + reached("for beta"), 0);
  });
});

test("what each chat's composer holds is there again after a reload of the page, once", {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids } = await studioWithChats("drafts-reload", ["Alpha plans", "Beta plans"]);
  const { page } = ui;
  await h.explained(page, app, async () => {
    // Typed in one chat and left there for another, typed in that one too.
    await open(page, "Alpha plans", ids["Alpha plans"]);
    await composerOf(page).fill("half a thought for alpha");
    await open(page, "Beta plans", ids["Beta plans"]);
    await composerOf(page).fill("half a thought for beta");

    for (let load = 1; load <= 2; load++) {
      await page.reload();
      await opened(page, ids["Beta plans"]);
      await h.eventually(async () => (await composerOf(page).inputValue()) === "half a thought for beta", {
        what: `the open chat's words back in its composer (load ${load})`,
      });
      await open(page, "Alpha plans", ids["Alpha plans"]);
      await h.eventually(async () => (await composerOf(page).inputValue()) === "half a thought for alpha", {
        what: `the other chat's words back in its composer (load ${load})`,
      });
      await open(page, "Beta plans", ids["Beta plans"]);
      await h.eventually(async () => (await composerOf(page).inputValue()) === "half a thought for beta", {
        what: `the open chat's words back in its composer as it is opened again (load ${load})`,
      });
    }
    // Sent, and the page loaded again at once: the prompt reached its chat
    // before, or is back in its composer; never both, never neither.
    const sent = "half a thought for beta";
    const stored = async () =>
      (await app.invoke("get_session_messages", { id: ids["Beta plans"], connectionId: null })).messages.filter(
        (m) => m.role === "user" && m.content === sent,
      ).length;
    await composerOf(page).press("Enter");
    await page.locator(".msg-user", { hasText: sent }).waitFor({ timeout: h.UI_TIMEOUT });
    await page.reload();
    await opened(page, ids["Beta plans"]);
    const back = await h.eventually(
      async () => ((await composerOf(page).inputValue()) === sent ? "back" : (await stored()) === 1 ? "stored" : null),
      { what: "the prompt in its chat or back in its composer" },
    );
    if (back === "back") {
      assert.equal(await stored(), 0, "back in its composer and in its chat");
      await composerOf(page).press("Enter");
    }
    // Sent, it is kept no more.
    await page.locator(".msg-user", { hasText: sent }).waitFor({ timeout: h.UI_TIMEOUT });
    await h.eventually(async () => (await stored()) === 1, { what: "the prompt stored" });
    await page.reload();
    await opened(page, ids["Beta plans"]);
    await page.locator(".msg-user", { hasText: sent }).waitFor({ timeout: h.UI_TIMEOUT });
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    assert.equal(await composerOf(page).inputValue(), "");
    assert.equal(await stored(), 1);
    assert.equal(reached(sent), 1);
  });
});

test('a prompt sent right after "New session" whose creation the program never answered goes back, never into the chat open before, and stays there as a new chat is made', {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids } = await studioWithChats("caught-creation", ["Older chat"]);
  const { page } = ui;
  await h.explained(page, app, async () => {
    await open(page, "Older chat", ids["Older chat"]);
    await page.locator(".msg-user", { hasText: "Older chat" }).waitFor({ timeout: h.UI_TIMEOUT });
    // The creation is caught as the program goes (its own restart): its
    // request is on its way when the prompt is sent, and never answered.
    let asked = 0;
    let cut;
    const caught = new Promise((resolve) => (cut = resolve));
    const catchIt = async (route) => {
      asked++;
      await caught;
      await route.abort("connectionrefused");
    };
    await page.route("**/ipc/create_session", catchIt);
    await page.getByRole("button", { name: "New session" }).click();
    await composerOf(page).fill("for the new chat");
    await composerOf(page).press("Enter");
    await h.eventually(() => asked === 1, { what: "the creation on its way" });
    cut();
    await page.getByRole("alert").filter({ hasText: "Failed to create session" }).waitFor({ timeout: h.UI_TIMEOUT });

    // Back in the composer where it was typed, and in no chat.
    await h.eventually(async () => (await composerOf(page).inputValue()) === "for the new chat", {
      what: "the prompt back in its composer",
    });
    await opened(page, ids["Older chat"]);
    assert.equal(await page.locator(".msg-user", { hasText: "for the new chat" }).count(), 0);
    await page.evaluate(() => window.quillmar.invoke("list_profiles"));
    assert.equal(reached("for the new chat"), 0, "the prompt went into the chat open before");
    const stored = await app.invoke("get_session_messages", { id: ids["Older chat"], connectionId: null });
    assert.deepEqual(
      stored.messages.filter((m) => m.role === "user").map((m) => m.content),
      ["Older chat"],
    );
    await page.unroute("**/ipc/create_session", catchIt);

    // "New session" again, the program answering this time once the user
    // has typed for the new chat: what the composer held stays the older
    // chat's, what is typed from the click on is the new chat's.
    let release;
    const released = new Promise((resolve) => (release = resolve));
    const holdIt = async (route) => {
      await released;
      await route.continue();
    };
    await page.route("**/ipc/create_session", holdIt);
    await page.getByRole("button", { name: "New session" }).click();
    await composerOf(page).pressSequentially("typed for the newest");
    release();
    await page.waitForFunction((older) => !location.hash.includes(encodeURIComponent(older)), ids["Older chat"], {
      timeout: h.UI_TIMEOUT,
    });
    const newest = await page.evaluate(() => new URLSearchParams(location.hash.split("?")[1]).get("session"));
    assert.equal(await composerOf(page).inputValue(), "typed for the newest");
    await page.unroute("**/ipc/create_session", holdIt);
    await composerOf(page).press("Enter");
    await page.getByText("Noted: typed for the newest").waitFor({ timeout: h.UI_TIMEOUT });

    await open(page, "Older chat", ids["Older chat"]);
    await h.eventually(async () => (await composerOf(page).inputValue()) === "for the new chat", {
      what: "the given-back prompt still the older chat's",
    });
    const userTexts = async (id) =>
      (await app.invoke("get_session_messages", { id, connectionId: null })).messages
        .filter((m) => m.role === "user")
        .map((m) => m.content);
    assert.deepEqual(await userTexts(newest), ["typed for the newest"]);
    assert.deepEqual(await userTexts(ids["Older chat"]), ["Older chat"]);
  });
});

test('a prompt sent as "New session" is under way while another chat works goes into the new chat; the working chat goes on', {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids } = await studioWithChats("new-while-working", ["Working chat"]);
  const { page, commands } = ui;
  await h.explained(page, app, async () => {
    await open(page, "Working chat", ids["Working chat"]);
    await page.locator(".msg-user", { hasText: "Working chat" }).waitFor({ timeout: h.UI_TIMEOUT });
    const long = "hold the working reply";
    await composerOf(page).fill(long);
    await composerOf(page).press("Enter");
    await page.getByText("working on " + long).waitFor({ timeout: h.UI_TIMEOUT });

    // "New session", and the prompt typed and sent before the program has
    // made the chat.
    const creation = await h.holdCommand(page, "create_session");
    await page.getByRole("button", { name: "New session" }).click();
    await h.eventually(() => creation.asked() === 1, { what: "the creation on its way" });
    await composerOf(page).pressSequentially("for the new chat");
    await composerOf(page).press("Enter");
    // A round trip of the page's own, so that whatever the Enter asked of
    // the program meanwhile has been asked.
    await page.evaluate(() => window.quillmar.invoke("list_profiles"));
    assert.deepEqual(
      commands.filter((c) => c.name === "cancel_prompt" || c.name === "send_prompt").map((c) => c.name),
      ["send_prompt"],
      "the working chat was stopped or sent to",
    );
    await creation.release();

    await page.getByText("Noted: for the new chat").waitFor({ timeout: h.UI_TIMEOUT });
    const newest = await page.evaluate(() => new URLSearchParams(location.hash.split("?")[1]).get("session"));
    assert.notEqual(newest, ids["Working chat"]);
    assert.equal(commands.filter((c) => c.name === "cancel_prompt").length, 0);

    // The working chat's reply goes on to its end, and holds only its own prompts.
    finishers.get(long)();
    const storedOf = async (id) => (await app.invoke("get_session_messages", { id, connectionId: null })).messages;
    await h.eventually(
      async () =>
        (await storedOf(ids["Working chat"])).some((m) => m.role === "assistant" && /\(done\)/.test(m.content)),
      { what: "the working chat's reply whole" },
    );
    const texts = (messages) => messages.filter((m) => m.role === "user").map((m) => m.content);
    assert.deepEqual(texts(await storedOf(ids["Working chat"])), ["Working chat", long]);
    assert.deepEqual(texts(await storedOf(newest)), ["for the new chat"]);
    assert.equal(reached("for the new chat"), 1);
  });
});

test('a prompt sent as "New chat in <project>" is under way while another chat works goes into the project\'s new chat; the working chat goes on', {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids, sandbox, agent } = await studioWithChats("project-chat-while-working", ["Working chat"]);
  const { page, commands } = ui;
  await h.explained(page, app, async () => {
    // Two projects: one is the active one (the footer names it while no
    // chat is open), the chat is asked for in the other.
    const projects = {};
    for (const name of ["yard", "site"]) {
      const folder = path.join(sandbox.home, name);
      fs.mkdirSync(folder);
      projects[name] = await app.invoke("add_project", { profileId: agent.id, name, path: folder });
    }
    await page.reload();
    const active = await page.locator(".footer-project").innerText({ timeout: h.UI_TIMEOUT });
    const chosen = active === "site" ? projects.yard : projects.site;
    const actions = page.getByRole("button", { name: "Actions for " + chosen.name });
    await actions.waitFor({ timeout: h.UI_TIMEOUT });
    await open(page, "Working chat", ids["Working chat"]);
    await page.locator(".msg-user", { hasText: "Working chat" }).waitFor({ timeout: h.UI_TIMEOUT });
    const long = "hold the working reply of the agent's own chat";
    await composerOf(page).fill(long);
    await composerOf(page).press("Enter");
    await page.getByText("working on " + long).waitFor({ timeout: h.UI_TIMEOUT });

    // "New chat in" the other project, and the prompt typed and sent while the page
    // still switches to the project: its requests are held meanwhile.
    const held = [await h.holdCommand(page, "open_project"), await h.holdCommand(page, "list_all_sessions")];
    const clicked = commands.length;
    const askedBefore = held.map((c) => c.asked());
    await actions.click();
    await page.getByRole("menuitem", { name: "New chat in " + chosen.name }).click();
    await h.eventually(() => held.some((c, i) => c.asked() > askedBefore[i]), {
      what: "the switch to the project on its way",
    });
    await composerOf(page).pressSequentially("for the project's chat");
    await composerOf(page).press("Enter");
    // A round trip of the page's own, so that whatever the Enter asked of
    // the program meanwhile has been asked.
    await page.evaluate(() => window.quillmar.invoke("list_profiles"));
    assert.deepEqual(
      commands
        .slice(clicked)
        .filter((c) => c.name === "cancel_prompt" || c.name === "send_prompt")
        .map((c) => [c.name, c.args.sessionId]),
      [],
      "the working chat was stopped or sent to, or the project's chat made before it was open",
    );
    for (const c of held) await c.release();

    await page.getByText("Noted: for the project's chat").waitFor({ timeout: h.UI_TIMEOUT });
    const { newest, connection } = await page.evaluate(() => {
      const address = new URLSearchParams(location.hash.split("?")[1]);
      return { newest: address.get("session"), connection: address.get("connection") };
    });
    assert.notEqual(newest, ids["Working chat"]);
    assert.equal(connection, chosen.connectionId);
    assert.equal(commands.filter((c) => c.name === "cancel_prompt").length, 0);

    // The working chat's reply goes on to its end, and holds only its own prompts.
    finishers.get(long)();
    const storedOf = async (id, connectionId) =>
      (await app.invoke("get_session_messages", { id, connectionId })).messages;
    await h.eventually(
      async () =>
        (await storedOf(ids["Working chat"], null)).some((m) => m.role === "assistant" && /\(done\)/.test(m.content)),
      { what: "the working chat's reply whole" },
    );
    const texts = (messages) => messages.filter((m) => m.role === "user").map((m) => m.content);
    assert.deepEqual(texts(await storedOf(ids["Working chat"], null)), ["Working chat", long]);
    assert.deepEqual(texts(await storedOf(newest, chosen.connectionId)), ["for the project's chat"]);
    assert.equal(reached("for the project's chat"), 1);
  });
});

for (const where of ["the general group", "a project"]) {
  test(`a prompt typed in a chat opened while a new chat in ${where} is being made goes into the chat opened, and the view stays there`, {
    skip,
    timeout: 240_000,
  }, async () => {
    const { app, ui, ids, sandbox, agent } = await studioWithChats(
      `opened-while-making-${where === "a project" ? "project" : "general"}`,
      ["Alpha plans"],
    );
    const { page } = ui;
    const alpha = ids["Alpha plans"];
    await h.explained(page, app, async () => {
      let ask = () => page.getByRole("button", { name: "New session" }).click();
      if (where === "a project") {
        const folder = path.join(sandbox.home, "yard");
        fs.mkdirSync(folder);
        await app.invoke("add_project", { profileId: agent.id, name: "yard", path: folder });
        await page.reload();
        const actions = page.getByRole("button", { name: "Actions for yard" });
        await actions.waitFor({ timeout: h.UI_TIMEOUT });
        ask = async () => {
          await actions.click();
          await page.getByRole("menuitem", { name: "New chat in yard" }).click();
        };
      }
      // The new chat's creation held until the prompt is in.
      const creating = await h.holdCommand(page, "create_session");
      await ask();
      await h.eventually(() => creating.asked() === 1, { what: "the new chat's creation on its way" });
      await open(page, "Alpha plans", alpha);
      await page.locator(".msg-user", { hasText: "Alpha plans" }).waitFor({ timeout: h.UI_TIMEOUT });
      const words = `typed in alpha as a new chat in ${where} is made`;
      await composerOf(page).fill(words);
      await composerOf(page).press("Enter");
      await page.locator(".msg-user", { hasText: words }).waitFor({ timeout: h.UI_TIMEOUT });
      await creating.release();
      await page.getByText("Noted: " + words).waitFor({ timeout: h.UI_TIMEOUT });
      // A round trip of the page's own: the made chat's answer has been handled.
      await page.evaluate(() => window.quillmar.invoke("list_profiles"));
      assert.equal(
        new URLSearchParams(new URL(page.url()).hash.split("?")[1] ?? "").get("session"),
        alpha,
        "the view moved to the new chat",
      );
      const stored = await app.invoke("get_session_messages", { id: alpha, connectionId: null });
      assert.deepEqual(
        stored.messages.filter((m) => m.role === "user").map((m) => m.content),
        ["Alpha plans", words],
      );
      assert.equal(reached(words), 1);
    });
  });
}

test("a new chat's first prompt that the program took as it restarts is in that chat once the program is back", {
  skip,
  timeout: 240_000,
}, async () => {
  // Every prompt the program takes waits, until its restart is asked for,
  // before anything is done with it: the restart comes between the two.
  const { app, ui } = await studioWithChats("taken-at-restart", [], { QUILLMAR_STUDIO_HOLD_PROMPTS: "1" });
  const { page } = ui;
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "New session" }).click();
    const id = await (
      await page.waitForFunction(() => new URLSearchParams(location.hash.split("?")[1] ?? "").get("session"), null, {
        timeout: h.UI_TIMEOUT,
      })
    ).jsonValue();
    const words = "unanswered yet kept across the restart";
    const taken = page.waitForResponse((r) => r.url().endsWith("/ipc/send_prompt") && r.status() === 202, {
      timeout: h.UI_TIMEOUT,
    });
    await composerOf(page).fill(words);
    await composerOf(page).press("Enter");
    await taken;
    await app.invoke("plugin:process|restart", {});

    const notice = page.locator(".link-notice").filter({ hasText: "Quillmar Studio is restarting" });
    await notice.waitFor({ timeout: h.UI_TIMEOUT });
    // The new program starts its agent first: slow under the sanitizers.
    await notice.waitFor({ state: "detached", timeout: 90_000 });

    // The chat and its prompt are the program's: listed, stored, shown once,
    // and not back in the composer.
    const connectionId = null;
    // The page is told of the restart as soon as it is decided, so the
    // notice can go before the new program's agent is up: only a
    // "starting" answer is waited out.
    const stored = await h.eventually(
      async () => {
        try {
          return await app.invoke("get_session_messages", { id, connectionId });
        } catch (e) {
          if (String(e?.message).includes('"kind":"starting"')) return null;
          throw e;
        }
      },
      { timeout: 90_000, what: "the new program's agent, to read the chat" },
    );
    assert.deepEqual(
      stored.messages.filter((m) => m.role === "user").map((m) => m.content),
      [words],
    );
    await row(page, words).first().waitFor({ timeout: h.UI_TIMEOUT });
    await opened(page, id);
    await page.locator(".msg-user", { hasText: words }).waitFor({ timeout: h.UI_TIMEOUT });
    await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(await page.locator(".msg-user", { hasText: words }).count(), 1);
    assert.equal(await composerOf(page).inputValue(), "");

    // The restart cut its turn before any reply: the chat says so below the
    // prompt, so that it can be sent again, and says it again after a reload.
    assert.deepEqual(
      stored.messages.map((m) => m.role),
      ["user", "cut"],
    );
    const said = page.locator(".msg-user + .msg-assistant .interrupted-note");
    for (const when of ["once the program is back", "after a reload"]) {
      if (when === "after a reload") {
        await page.reload();
        await opened(page, id);
      }
      await said.waitFor({ timeout: h.UI_TIMEOUT });
      assert.match(await said.innerText(), /^No reply: the turn was interrupted/, when);
      assert.equal(await said.count(), 1, when);
      assert.equal(await page.locator(".msg-assistant.streaming").count(), 0, when);
      assert.equal(await page.locator(".msg-user", { hasText: words }).count(), 1, when);
    }
  });
});

for (const signal of ["SIGTERM", "SIGKILL"]) {
  test(`a turn cut as the program ends (${signal}) shows as over once the page says the run has ended`, {
    skip,
    timeout: 240_000,
  }, async () => {
    const { app, ui, ids, connectionId } = await studioWithChats(`cut-${signal}`, ["Mine", "Elsewhere"]);
    const { page } = ui;
    await h.explained(page, app, async () => {
      await open(page, "Mine", ids.Mine);
      await page.locator(".msg-user", { hasText: "Mine" }).waitFor({ timeout: h.UI_TIMEOUT });
      // One turn of this page, one of another window.
      const other = `hold elsewhere ${signal}`;
      void app
        .invoke("send_prompt", { sessionId: ids.Elsewhere, content: other, images: [], connectionId })
        .catch(() => undefined);
      await h.eventually(() => reached(other) === 1, { what: "the other window's turn running" });
      const mine = `hold mine ${signal}`;
      await composerOf(page).fill(mine);
      await composerOf(page).press("Enter");
      await page.getByText("working on " + mine).waitFor({ timeout: h.UI_TIMEOUT });
      await open(page, "Elsewhere", ids.Elsewhere);
      await page.locator(".msg-assistant.streaming").waitFor({ timeout: h.UI_TIMEOUT });
      await open(page, "Mine", ids.Mine);
      await page.getByRole("button", { name: "Stop" }).waitFor({ timeout: h.UI_TIMEOUT });

      if (signal === "SIGKILL") process.kill(app.pid, "SIGKILL");
      await app.stop();
      await page.getByRole("alert").filter({ hasText: "This run of Quillmar Studio has ended" }).waitFor({
        timeout: h.UI_TIMEOUT,
      });

      // No chat works any more: no reply streams, nothing waits, nothing
      // offers a Stop, the sidebar marks none.
      for (const title of ["Mine", "Elsewhere"]) {
        await open(page, title, ids[title]);
        await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
        assert.equal(await page.getByText("Waiting for Quillmar Studio").count(), 0, title);
        assert.equal(await page.getByRole("button", { name: "Stop" }).count(), 0, title);
      }
      assert.equal(await page.locator(".mark.working").count(), 0);
      // What the turns showed before they were cut stays.
      assert.equal(await page.locator(".msg-user", { hasText: other }).count(), 1);
      await open(page, "Mine", ids.Mine);
      await page.getByText("working on " + mine).waitFor({ timeout: h.UI_TIMEOUT });
      assert.equal(await page.getByText("Failed to stop the agent").count(), 0);
    });
  });
}

for (const how of ["restart", "SIGKILL"]) {
  test(`a reply cut after its words were on screen (${how}) says it was cut and that none of it was kept`, {
    skip,
    timeout: 240_000,
  }, async () => {
    const { app, ui, ids, sandbox } = await studioWithChats(`cut-reply-${how}`, ["Words first"]);
    const words = `hold words ${how}`;
    await h.explained(ui.page, app, async () => {
      await open(ui.page, "Words first", ids["Words first"]);
      await ui.page.locator(".msg-user", { hasText: "Words first" }).waitFor({ timeout: h.UI_TIMEOUT });
      await composerOf(ui.page).fill(words);
      await composerOf(ui.page).press("Enter");
      await ui.page.getByText("working on " + words).waitFor({ timeout: h.UI_TIMEOUT });
      if (how === "restart") {
        await app.invoke("plugin:process|restart", {});
        const notice = ui.page.locator(".link-notice").filter({ hasText: "Quillmar Studio is restarting" });
        await notice.waitFor({ timeout: h.UI_TIMEOUT });
        await notice.waitFor({ state: "detached", timeout: 90_000 });
      }
    });
    let { page } = ui;
    let now = app;
    if (how === "SIGKILL") {
      process.kill(app.pid, "SIGKILL");
      await app.stop();
      // Started again on the same data: a new address, opened anew.
      now = await h.startStudio(sandbox);
      apps.push(now);
      page = (await h.openPage(browser, now)).page;
    }
    await h.explained(page, now, async () => {
      if (how === "SIGKILL") await open(page, "Words first", ids["Words first"]);
      const said = page.locator(".msg-assistant .interrupted-note");
      for (const when of ["once the program is back", "after a reload"]) {
        if (when === "after a reload") {
          await page.reload();
          await opened(page, ids["Words first"]);
        }
        await page.locator(".msg-user", { hasText: words }).waitFor({ timeout: h.UI_TIMEOUT });
        await said.waitFor({ timeout: h.UI_TIMEOUT });
        assert.equal(await said.count(), 1, when);
        assert.match(await said.innerText(), /^The reply was cut off before it finished .*none of it was kept/, when);
        assert.equal(await page.locator(".msg-assistant.streaming").count(), 0, when);
      }
    });
  });
}

test("within the program's own restart the page says that it restarts, and goes on once it is back", {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids } = await studioWithChats("own-restart", ["Before the restart"]);
  const { page } = ui;
  await h.explained(page, app, async () => {
    await open(page, "Before the restart", ids["Before the restart"]);
    await page.locator(".msg-user", { hasText: "Before the restart" }).waitFor({ timeout: h.UI_TIMEOUT });
    // The new program is slow to come: no attempt to reach it is answered
    // until the test lets them through.
    const answerAgain = await h.holdReconnection(page);
    await app.invoke("plugin:process|restart", {});

    // The page's notice; a command caught by the restart may say so in a
    // banner of its own too, which goes once the program is back.
    const notice = page.locator(".link-notice").filter({ hasText: "Quillmar Studio is restarting" });
    await notice.waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByText("Quillmar Studio is not running").count(), 0);
    await composerOf(page).fill("after the restart");
    await composerOf(page).press("Enter");
    await page.locator(".msg-user", { hasText: "after the restart" }).waitFor({ timeout: h.UI_TIMEOUT });

    await answerAgain();
    // The new program starts its agent first: slow under the sanitizers.
    await notice.waitFor({ state: "detached", timeout: 90_000 });
    await h.eventually(() => reached("after the restart") === 1, {
      timeout: 90_000,
      what: "the prompt sent once the program is back",
    });
    await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(reached("after the restart"), 1);
    assert.equal(await page.getByRole("alert").count(), 0);
  });
});
