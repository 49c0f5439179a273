// The served page under load, as a busy user meets it: many chats answering
// at once, each stopped by its Stop; a prompt stopped before it left the
// page; a turn the page lost sight of while it ran; and a flood of
// challenges from other local processes while the page's thread is slow.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";

import { lastUserText, startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let provider;
let app;
let ui;
// Replies held open until the test lets them end, by the prompt's text.
const finishers = new Map();

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("served");
  provider = await startMockProvider((body) => {
    const text = lastUserText(body);
    let finish;
    const more = new Promise((resolve) => (finish = resolve));
    finishers.set(text, () => finish([textDelta(" (done)")]));
    return { deltas: [textDelta("working on " + text)], more };
  });
  app = await h.startStudio(sandbox);
  await h.setUpAgent(app, provider.url);
  browser = await h.launchBrowser();
  ui = await h.openPage(browser, app);
});

after(async () => {
  for (const finish of finishers.values()) finish();
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

/** How many requests the provider received whose prompt is `text`. */
const reached = (text) => provider.requests.filter((r) => lastUserText(r.body) === text).length;

const composer = () => ui.page.getByPlaceholder("Ask anything…");

test("eight chats answer at once, each stopped by its Stop, and nothing is sent again", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    const ids = await h.createSessions(page, 8);
    // All asked at once, as eight chats of a busy user are.
    await page.evaluate((sessions) => {
      window.__turns = sessions.map((sessionId) => ({
        settled: null,
        promise: window.quillmar
          .invoke("send_prompt", { sessionId, content: "chat " + sessionId, images: [], connectionId: null })
          .then(
            (v) => (window.__turns.find((t) => t.sessionId === sessionId).settled = { ok: true, v }),
            (e) => (window.__turns.find((t) => t.sessionId === sessionId).settled = { ok: false, e }),
          ),
        sessionId,
      }));
    }, ids);
    // Every one reaches the provider while every one still runs.
    await h.eventually(() => ids.every((id) => reached("chat " + id) === 1), {
      what: "all eight prompts at the provider",
    });
    assert.deepEqual(await page.evaluate(() => window.__turns.filter((t) => t.settled !== null).length), 0);

    // Each Stop ends its own turn, and only its own.
    for (const [i, id] of ids.entries()) {
      await page.evaluate(
        (sessionId) => window.quillmar.invoke("cancel_prompt", { sessionId, connectionId: null }),
        id,
      );
      await page.waitForFunction(
        (sessionId) => window.__turns.find((t) => t.sessionId === sessionId).settled !== null,
        id,
        {
          timeout: h.UI_TIMEOUT,
        },
      );
      const settled = await page.evaluate(() => window.__turns.map((t) => t.settled));
      assert.deepEqual(settled[i], { ok: true, v: null });
      assert.equal(settled.filter((s) => s !== null).length, i + 1);
    }
    for (const id of ids) assert.equal(reached("chat " + id), 1, "a prompt was sent twice");
  });
});

test("eight tabs of the page in one browser each load, hear the others' events and answer, a turn running in each", {
  skip,
  timeout: 240_000,
}, async () => {
  const { context, page } = ui;
  const more = [];
  try {
    await h.explained(page, app, async () => {
      // Opened all at once, in the same browser as the first: the browser's
      // connections to the program's address are shared between them.
      const errors = [];
      more.push(...(await Promise.all(Array.from({ length: 7 }, () => context.newPage()))));
      const tabs = [page, ...more];
      for (const tab of more) tab.on("pageerror", (e) => errors.push(String(e)));
      await Promise.all(more.map((tab) => tab.goto(app.pageUrl)));
      for (const [i, tab] of tabs.entries()) {
        await tab.waitForFunction(() => window.quillmar !== undefined, null, { timeout: h.UI_TIMEOUT });
        await tab.evaluate(() => void window.quillmar.ready.then(() => (window.__tabReady = true)));
        await tab
          .waitForFunction(() => window.__tabReady === true, null, { timeout: h.UI_TIMEOUT })
          .catch((e) => assert.fail(`tab ${i + 1} never became ready: ${e.message}`));
        await tab.getByRole("button", { name: "New session" }).waitFor({ timeout: h.UI_TIMEOUT });
        await tab.evaluate(() => {
          window.__heard = [];
          window.quillmar.listen("test:tab", (p) => window.__heard.push(p.from));
        });
      }

      // Each tab's prompt, in a chat of its own, runs until the test ends it.
      const ids = await h.createSessions(page, tabs.length);
      const prompt = (i) => `tab ${i} ${ids[i]}`;
      await Promise.all(
        tabs.map((tab, i) =>
          tab.evaluate(
            ({ sessionId, content }) => {
              window.__turn = null;
              window.quillmar.invoke("send_prompt", { sessionId, content, images: [], connectionId: null }).then(
                (v) => (window.__turn = { ok: true, v }),
                (e) => (window.__turn = { ok: false, e: String(e?.message ?? e) }),
              );
            },
            { sessionId: ids[i], content: prompt(i) },
          ),
        ),
      );
      await h.eventually(() => tabs.every((_, i) => reached(prompt(i)) === 1), {
        what: "every tab's prompt at the provider",
      });

      // Meanwhile every tab's command is answered, and what each caused is
      // heard in every tab.
      await Promise.all(
        tabs.map((tab, from) =>
          tab.evaluate((p) => window.quillmar.invoke("test:emit", { count: 1, name: "test:tab", payload: p }), {
            from,
          }),
        ),
      );
      const everyone = tabs.map((_, i) => i);
      for (const [i, tab] of tabs.entries()) {
        await h.eventually(
          async () =>
            JSON.stringify(await tab.evaluate(() => [...window.__heard].sort((a, b) => a - b))) ===
            JSON.stringify(everyone),
          { what: `tab ${i + 1} to hear every tab's event` },
        );
      }

      // Each turn's end reaches the tab that sent it.
      for (const i of everyone) finishers.get(prompt(i))();
      for (const [i, tab] of tabs.entries()) {
        await tab.waitForFunction(() => window.__turn !== null, null, { timeout: h.UI_TIMEOUT });
        assert.deepEqual(await tab.evaluate(() => window.__turn), { ok: true, v: null }, `tab ${i + 1}'s turn`);
        assert.equal(reached(prompt(i)), 1, "a prompt was sent twice");
      }
      assert.deepEqual(errors, []);
    });
  } finally {
    await Promise.all(more.map((tab) => tab.close()));
  }
});

test("a prompt stopped before it left the page never reaches the agent, also while others run", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    const others = await h.createSessions(page, 3);
    await page.evaluate((sessions) => {
      for (const sessionId of sessions)
        void window.quillmar
          .invoke("send_prompt", { sessionId, content: "busy " + sessionId, images: [], connectionId: null })
          .catch(() => undefined);
    }, others);
    await h.eventually(() => others.every((id) => reached("busy " + id) === 1), { what: "the other chats running" });

    await page.getByRole("button", { name: "New session" }).click();
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    // Every one of the page's sending places is taken by commands that do
    // not answer yet.
    const held = await h.holdCommand(page, "list_profiles");
    await page.evaluate(() => {
      for (let i = 0; i < 4; i++) void window.quillmar.invoke("list_profiles").catch(() => undefined);
    });
    await h.eventually(() => held.asked() === 4, { what: "four commands held" });
    await composer().fill("never sent");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Stop" }).click();
    // Given back to its user, not left "stopping".
    await h.eventually(async () => (await composer().inputValue()) === "never sent", {
      what: "the stopped prompt back in the composer",
    });
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: h.UI_TIMEOUT });
    await held.release();
    // The program is asked something after the Stop, so anything still on
    // its way would have reached the provider by the time it answers.
    await page.evaluate(() => window.quillmar.invoke("list_profiles"));
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    assert.equal(reached("never sent"), 0, "the stopped prompt reached the agent");
    for (const id of others) {
      await page.evaluate(
        (sessionId) => window.quillmar.invoke("cancel_prompt", { sessionId, connectionId: null }),
        id,
      );
    }
  });
});

test("a turn whose page lost sight of it keeps its message and reply, and goes once", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "New session" }).click();
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    await composer().fill("keep me");
    await composer().press("Enter");
    const reply = page.locator(".msg-assistant").last();
    await reply.getByText("working on keep me").waitFor({ timeout: h.UI_TIMEOUT });

    // The page's stream is cut (the program closes one that falls far
    // behind: a burst of 32 MiB), and every attempt to reach the program
    // fails for a while.
    const refuse = (route) => route.abort("connectionrefused");
    await page.route("**/challenge*", refuse);
    // The page takes it for a run that has ended, and says so, until the
    // same run answers again.
    const notRunning = page.getByRole("alert").filter({ hasText: "This run of Quillmar Studio has ended" });
    const piece = "x".repeat(64 * 1024);
    await h.eventually(
      async () => {
        if ((await notRunning.count()) > 0) return true;
        await app.invoke("test:emit", { count: 512, name: "test:big", payload: piece });
        return (await notRunning.count()) > 0;
      },
      { interval: 500, what: "the page to find the program out of reach" },
    );
    await page.unroute("**/challenge*", refuse);
    await notRunning.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });

    // Still the user's message and the reply so far, still running.
    assert.equal(await page.locator(".msg-user", { hasText: "keep me" }).count(), 1);
    await reply.getByText("working on keep me").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByText("This chat is still answering").count(), 0);

    finishers.get("keep me")();
    await page.locator(".msg-assistant", { hasText: "(done)" }).waitFor({ timeout: h.UI_TIMEOUT });
    await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.equal(await page.locator(".msg-user", { hasText: "keep me" }).count(), 1);
    assert.equal(reached("keep me"), 1, "the prompt was sent twice");
    assert.equal(await page.getByRole("alert").count(), 0);
  });
});

test("a prompt sent while the program is out of reach waits in its chat, and goes once when it is back", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "New session" }).click();
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });

    // The page's stream is cut (see above) and no attempt to reach the
    // program is answered in time, as while it is frozen or between the two
    // images of its own restart (which keeps its socket: nothing is refused).
    const answerAgain = await h.holdReconnection(page);
    const notRunning = page.getByRole("alert").filter({ hasText: "Quillmar Studio is not running" });
    const piece = "x".repeat(64 * 1024);
    await h.eventually(
      async () => {
        if ((await notRunning.count()) > 0) return true;
        await app.invoke("test:emit", { count: 512, name: "test:big", payload: piece });
        return (await notRunning.count()) > 0;
      },
      { interval: 500, timeout: 90_000, what: "the page to find the program out of reach" },
    );

    await composer().fill("sent while away");
    await composer().press("Enter");
    await page.locator(".msg-user", { hasText: "sent while away" }).waitFor({ timeout: h.UI_TIMEOUT });
    await page.getByText("Waiting for Quillmar Studio").waitFor({ timeout: h.UI_TIMEOUT });
    // Several attempts to reach the program fail meanwhile.
    await new Promise((resolve) => setTimeout(resolve, 4_000));
    assert.equal(reached("sent while away"), 0);

    await answerAgain();
    await notRunning.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await h.eventually(() => reached("sent while away") === 1, { what: "the waiting prompt reaching the agent" });
    finishers.get("sent while away")();
    await page.locator(".msg-assistant", { hasText: "(done)" }).waitFor({ timeout: h.UI_TIMEOUT });
    await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    // Read from the chat's transcript at the turn's end: the program stored it.
    assert.equal(await page.locator(".msg-user", { hasText: "sent while away" }).count(), 1);
    assert.equal(await composer().inputValue(), "");
    assert.equal(reached("sent while away"), 1, "the prompt was sent twice");
    assert.equal(await page.getByRole("alert").count(), 0);
  });
});

test('"New session" while the program is frozen says that it waits, and opens the chat once it answers', {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    const waits = page.getByRole("status").filter({ hasText: "Creating a new chat" });
    const newSession = page.getByRole("button", { name: "New session" });
    await h.eventually(() => newSession.isEnabled(), { what: '"New session" to be offered' });
    process.kill(app.pid, "SIGSTOP");
    try {
      await newSession.click();
      await waits.waitFor({ timeout: h.UI_TIMEOUT });
    } finally {
      process.kill(app.pid, "SIGCONT");
    }
    await waits.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await page.getByRole("alert").count(), 0);
  });
});

/**
 * `processes` local processes asking the program for challenges as fast as
 * they can over keep-alive connections, for at most `seconds`; returns the
 * function that stops them and resolves with how many each was answered.
 * Each is stopped only once answered (or after `seconds`): on a busy machine
 * a process can take longer to start than the page's work takes.
 */
function floodChallenges(origin, processes, seconds) {
  const script = `
    const http = require("node:http");
    const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
    const until = Date.now() + ${seconds * 1000};
    let answered = 0;
    const one = () => {
      if (Date.now() > until) return;
      const req = http.get(${JSON.stringify(origin)} + "/challenge?nonce=" + "ab".repeat(32),
        { agent, headers: { "X-Quillmar-Challenge": "1" } }, (res) => {
          res.resume();
          res.on("end", () => { if (++answered === 1) console.log("answered"); one(); });
        });
      req.on("error", () => setTimeout(one, 10));
    };
    for (let i = 0; i < 8; i++) one();
    setTimeout(() => { console.log(answered); process.exit(0); }, ${seconds * 1000} + 500);
    process.on("SIGTERM", () => { console.log(answered); process.exit(0); });
  `;
  const children = Array.from({ length: processes }, () => {
    const child = spawn(process.execPath, ["-e", script], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    let heard;
    const answered = new Promise((resolve) => (heard = resolve));
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("answered")) heard();
    });
    const done = new Promise((resolve) => child.on("exit", () => resolve(Number(out.trim().split("\n").at(-1)) || 0)));
    return { child, answered: Promise.race([answered, done]), done };
  });
  return async () => {
    await Promise.all(children.map((c) => c.answered));
    for (const { child } of children) child.kill("SIGTERM");
    return Promise.all(children.map((c) => c.done));
  };
}

test("the page's commands all succeed during a flood of challenges while its thread is slow", {
  skip,
  timeout: 240_000,
}, async () => {
  const context = await browser.newContext();
  // The page's thread held half a second right after each proof of the
  // program, before what it proved is used.
  await context.addInitScript(() => {
    const sign = crypto.subtle.sign.bind(crypto.subtle);
    crypto.subtle.sign = async (...args) => {
      const signed = await sign(...args);
      const until = performance.now() + 500;
      while (performance.now() < until);
      return signed;
    };
  });
  const page = await context.newPage();
  const stopFlood = floodChallenges(app.origin, 3, 90);
  try {
    await h.explained(page, app, async () => {
      await page.goto(app.pageUrl);
      await page.waitForFunction(() => window.quillmar !== undefined, null, { timeout: h.UI_TIMEOUT });
      await page.evaluate(() => window.quillmar.ready);
      const failures = await page.evaluate(async () => {
        const failed = [];
        for (let i = 0; i < 30; i++) {
          try {
            await window.quillmar.invoke("list_profiles");
          } catch (e) {
            failed.push(e?.message ?? String(e));
          }
        }
        return failed;
      });
      assert.deepEqual(failures, []);
    });
  } finally {
    const answered = await stopFlood();
    await context.close();
    assert.ok(
      answered.every((n) => n > 0),
      `a flooding process was never answered: ${answered.join(", ")}`,
    );
  }
});
