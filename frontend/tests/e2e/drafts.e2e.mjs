// What the served page's composers hold, as a user and another user of the
// computer meet it: a reload during the run finds every draft, text and
// pictures, while the tab's own storage (which whatever serves the address
// after the run can read) holds nothing typed or pasted, during the run or
// after it; a chat deleted with words in its composer takes them along; a
// prompt sent as the page reloads is in its chat or back in its composer,
// once; what the page was sending as the program stopped, sent again by the
// browser to whatever took the address, carries nothing typed; a draft typed
// in a new chat, which is stored only once something is sent there, is back
// after a reload in a new chat of the same agent; a picture too large to
// keep is said to be so.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";

import { lastUserText, startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let provider;
const sandboxes = [];
const apps = [];

before(async () => {
  if (skip) return;
  provider = await startMockProvider((body) => ({ deltas: [textDelta("Noted: " + lastUserText(body))] }));
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const app of apps) await app.stop();
  await provider?.close();
  for (const sandbox of sandboxes) sandbox.remove();
});

/** A served program of its own with chats titled by `firsts`, and its page; the chats' ids by title. */
async function studioWithChats(label, firsts) {
  const sandbox = h.makeSandbox(label);
  sandboxes.push(sandbox);
  const app = await h.startStudio(sandbox);
  apps.push(app);
  const agent = await h.setUpAgent(app, provider.url);
  const connectionId = (await app.invoke("list_profiles", {})).find((p) => p.id === agent.id).embeddedConnectionId;
  const ids = {};
  for (const first of firsts) ids[first] = await h.chatWithPrompt(app, connectionId, first);
  const ui = await h.openPage(browser, app);
  return { app, ui, ids, connectionId };
}

/** How many requests the provider received whose prompt is `text`. */
const reached = (text) => provider.requests.filter((r) => lastUserText(r.body) === text).length;

const { composerOf, sessionRow: row, openedChat: opened } = h;

async function open(page, title, id) {
  await row(page, title).first().locator(".session-open").click();
  await opened(page, id);
}

/** Waits until the composer shows `text`. */
const holds = (page, text, what) => h.eventually(async () => (await composerOf(page).inputValue()) === text, { what });

/** The user messages the program stores for the chat `id`. */
async function userTexts(app, id) {
  const stored = await app.invoke("get_session_messages", { id, connectionId: null });
  return stored.messages.filter((m) => m.role === "user").map((m) => m.content);
}

/** Pastes a PNG of `bytes` bytes (its payload `fill` repeated) into the composer, as the clipboard would. */
async function pastePicture(page, bytes, fill) {
  await composerOf(page).evaluate(
    (area, { bytes, fill }) => {
      const png = Uint8Array.from(atob(fill.repeat(Math.ceil((bytes * 4) / 3 / 4) * 4)), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([png], "picture.png", { type: "image/png" }));
      area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    },
    { bytes, fill },
  );
}

/** Everything the tab's session and local storage hold, as one text. */
const tabStorage = (page) =>
  page.evaluate(() =>
    [sessionStorage, localStorage].flatMap((s) => Object.keys(s).map((k) => `${k}=${s.getItem(k)}`)).join("\n"),
  );

test("a reload during the run finds every draft, while the tab's storage holds nothing typed or pasted, then or once the run has ended", {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids } = await studioWithChats("drafts-private", ["Alpha plans", "Beta plans"]);
  const { page } = ui;
  // A payload that shows wherever its base64 is kept.
  const fill = "S3B3";
  await h.explained(page, app, async () => {
    await open(page, "Alpha plans", ids["Alpha plans"]);
    await composerOf(page).fill("secret words for alpha");
    await pastePicture(page, 30_000, fill);
    await page.locator(".composer .attachment img").waitFor({ timeout: h.UI_TIMEOUT });
    await open(page, "Beta plans", ids["Beta plans"]);
    await composerOf(page).fill("secret words for beta");

    const nothingTyped = async (when) => {
      const held = await tabStorage(page);
      assert.ok(!held.includes("secret words"), `typed words in the tab's storage ${when}:\n${held.slice(0, 400)}`);
      assert.ok(!held.includes(fill.repeat(8)), `the picture in the tab's storage ${when}`);
    };
    await nothingTyped("as they are typed");

    await page.reload();
    await opened(page, ids["Beta plans"]);
    await holds(page, "secret words for beta", "the open chat's draft back after the reload");
    await open(page, "Alpha plans", ids["Alpha plans"]);
    await holds(page, "secret words for alpha", "the other chat's draft back after the reload");
    await page.locator(".composer .attachment img").waitFor({ timeout: h.UI_TIMEOUT });
    await nothingTyped("after the reload");

    await app.stop();
    await page.getByRole("alert").filter({ hasText: "This run of Quillmar Studio has ended" }).waitFor({
      timeout: h.UI_TIMEOUT,
    });
    await composerOf(page).fill("secret words typed after the end");
    await new Promise((resolve) => setTimeout(resolve, 500));
    await nothingTyped("once the run has ended");
  });
});

test("requests on their way as the program stops reach whatever takes the address with nothing typed readable", {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids } = await studioWithChats("drafts-sealed", ["Golf plans"]);
  const { page } = ui;
  await h.explained(page, app, async () => {
    await open(page, "Golf plans", ids["Golf plans"]);
    // The page's keeping of its drafts and a prompt, held on their way as
    // a program that stops answering holds them.
    const held = [];
    const carried = (url) => ["/ipc/page:keep_drafts", "/ipc/send_prompt"].includes(decodeURIComponent(url.pathname));
    const hold = (route) => void held.push(route);
    await page.route(carried, hold);
    const heldFor = (command) => held.filter((r) => r.request().url().endsWith(command));
    await composerOf(page).fill("secret draft words for golf");
    await h.eventually(() => heldFor("keep_drafts").length > 0, { what: "the draft's keeping on its way" });
    await composerOf(page).fill("secret prompt words for golf");
    await composerOf(page).press("Enter");
    await h.eventually(() => heldFor("send_prompt").length > 0, { what: "the prompt on its way" });

    // The program stops; another program takes its address at once, and the
    // browser sends it what was on its way, as it sends again a request
    // whose connection closed before its answer: sooner than the page can
    // learn that the program is gone, so its attempts to reach it wait.
    const releaseReconnection = await h.holdReconnection(page);
    await app.stop();
    const { hostname, port } = new URL(app.origin);
    const received = [];
    const sockets = new Set();
    const standIn = net.createServer((socket) => {
      sockets.add(socket);
      socket.on("data", (d) => received.push(d));
      socket.on("error", () => undefined);
    });
    await new Promise((resolve, reject) => {
      standIn.once("error", reject);
      standIn.listen(Number(port), hostname, resolve);
    });
    try {
      await page.unroute(carried, hold);
      const bodies = held.map((r) => r.request().postDataBuffer());
      for (const route of held) await route.continue().catch(() => undefined);
      const all = () => Buffer.concat(received);
      // Each request, body and all, reached it.
      await h.eventually(() => bodies.every((b) => b !== null && all().includes(b)), {
        what: "every request on its way at the stand-in",
      });
      const text = all().toString("utf8");
      assert.match(text, /POST \/ipc\/page%3Akeep_drafts HTTP/);
      assert.match(text, /POST \/ipc\/send_prompt HTTP/);
      for (const words of ["secret draft words", "secret prompt words"]) {
        assert.ok(!text.includes(words), `"${words}" reached the stand-in:\n${text.slice(0, 600)}`);
        assert.ok(!all().includes(Buffer.from(words).toString("base64")), `"${words}" reached it in base64`);
      }
      assert.ok(!text.includes(app.token), "the token reached the stand-in");
    } finally {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => standIn.close(resolve));
      await releaseReconnection();
    }
  });
});

test("a chat deleted while its composer holds words takes them along, into no other chat", {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids } = await studioWithChats("drafts-deleted", ["Bravo plans", "Echo plans"]);
  const { page } = ui;
  await h.explained(page, app, async () => {
    await open(page, "Bravo plans", ids["Bravo plans"]);
    await composerOf(page).fill("draft for bravo");
    await open(page, "Echo plans", ids["Echo plans"]);
    await composerOf(page).fill("draft for echo");
    await row(page, "Echo plans").hover();
    await row(page, "Echo plans").locator(".session-delete").click();
    await opened(page, ids["Bravo plans"]);
    await holds(page, "draft for bravo", "the open chat's own draft");
    for (let load = 0; load < 2; load++) {
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.equal(await composerOf(page).inputValue(), "draft for bravo");
      await page.reload();
      await opened(page, ids["Bravo plans"]);
      await holds(page, "draft for bravo", "the open chat's own draft after a reload");
    }
    assert.equal(reached("draft for echo"), 0);
  });
});

for (const [name, reachesProgram] of [
  ["held in the page", false],
  ["taken by the program", true],
]) {
  test(`a prompt sent as the page reloads, ${name}, is in its chat or back in its composer, once`, {
    skip,
    timeout: 240_000,
  }, async () => {
    const { app, ui, ids } = await studioWithChats(`sent-reload-${reachesProgram}`, ["Alpha plans"]);
    const { page } = ui;
    const id = ids["Alpha plans"];
    const words = `sent as it reloads (${name})`;
    await h.explained(page, app, async () => {
      await open(page, "Alpha plans", id);
      await page.locator(".msg-user", { hasText: "Alpha plans" }).waitFor({ timeout: h.UI_TIMEOUT });
      // Its request held in the browser: never answered, and the
      // program's answer, when it has one, never reaches the page.
      let asked = 0;
      let taken;
      let held = null;
      const tookIt = new Promise((resolve) => (taken = resolve));
      const hold = async (route) => {
        asked++;
        if (!reachesProgram) {
          held = route;
          return;
        }
        const res = await route.fetch().catch(() => null);
        taken(res?.status());
      };
      await page.route("**/ipc/send_prompt", hold);
      await composerOf(page).fill(words);
      await composerOf(page).press("Enter");
      await page.locator(".msg-user", { hasText: words }).waitFor({ timeout: h.UI_TIMEOUT });
      await h.eventually(() => asked === 1, { what: "the prompt's request on its way" });
      if (reachesProgram) {
        assert.equal(await tookIt, 202);
        await h.eventually(async () => (await userTexts(app, id)).includes(words), { what: "the prompt stored" });
      }
      await page.reload();
      await opened(page, id);
      await page.unroute("**/ipc/send_prompt", hold);
      if (reachesProgram) {
        await page.locator(".msg-user", { hasText: words }).waitFor({ timeout: h.UI_TIMEOUT });
        await new Promise((resolve) => setTimeout(resolve, 1_000));
        assert.equal(await composerOf(page).inputValue(), "", "a prompt its chat holds is back in its composer");
      } else {
        await holds(page, words, "the prompt that never reached the program back in its composer");
        assert.equal(await page.locator(".msg-user", { hasText: words }).count(), 0);
        // Its request, still on its way, reaches the program only now: the
        // program no longer takes it, or the prompt would be stored while
        // its composer holds it.
        const late = await held.fetch();
        assert.equal(late.status(), 409, "the prompt's request taken after it was given back");
        await new Promise((resolve) => setTimeout(resolve, 1_000));
        assert.deepEqual(
          (await userTexts(app, id)).filter((t) => t === words),
          [],
        );
        // Sent again, it goes once.
        await composerOf(page).press("Enter");
        await page.getByText("Noted: " + words).waitFor({ timeout: h.UI_TIMEOUT });
      }
      assert.deepEqual(
        (await userTexts(app, id)).filter((t) => t === words),
        [words],
      );
      assert.equal(reached(words), 1);
      // Settled: a later reload finds it nowhere but in its chat.
      await page.reload();
      await opened(page, id);
      await page.locator(".msg-user", { hasText: words }).waitFor({ timeout: h.UI_TIMEOUT });
      await new Promise((resolve) => setTimeout(resolve, 1_000));
      assert.equal(await composerOf(page).inputValue(), "");
    });
  });
}

test("a draft typed in a chat just made comes back after a reload, in a new chat of the same agent", {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids, connectionId } = await studioWithChats("drafts-new-chat", ["Alpha plans"]);
  const { page } = ui;
  const openSession = () => new URLSearchParams(new URL(page.url()).hash.split("?")[1] ?? "").get("session");
  await h.explained(page, app, async () => {
    await open(page, "Alpha plans", ids["Alpha plans"]);
    await composerOf(page).fill("draft for alpha");
    await page.getByRole("button", { name: "New session" }).click();
    const made = await h.eventually(
      () => {
        const id = openSession();
        return id !== null && id !== ids["Alpha plans"] && id;
      },
      { what: "the new chat open" },
    );
    await composerOf(page).fill("draft in the chat just made");

    await page.reload();
    const again = await h.eventually(
      () => {
        const id = openSession();
        return id !== null && id !== made && id !== ids["Alpha plans"] && id;
      },
      { what: "a new chat open in place of the one made before the reload" },
    );
    await holds(page, "draft in the chat just made", "the new chat's draft back after the reload");
    const listed = await app.invoke("list_all_sessions", { connectionId });
    assert.ok(!listed.some((s) => s.id === again), "the new chat is stored though nothing was sent");
    const connection = new URLSearchParams(new URL(page.url()).hash.split("?")[1]).get("connection");
    assert.equal(connection, connectionId);
    // A listed chat's draft comes back as before. (What a new chat's
    // composer holds goes along into the chat opened next: emptied first.)
    await composerOf(page).fill("");
    await open(page, "Alpha plans", ids["Alpha plans"]);
    await holds(page, "draft for alpha", "the listed chat's draft back after the reload");
  });
});

test("a picture the program refuses to keep, whatever answers the refusal, is said not to survive a reload", {
  skip,
  timeout: 240_000,
}, async () => {
  const { app, ui, ids } = await studioWithChats("drafts-too-large", ["Alpha plans"]);
  const { page } = ui;
  await h.explained(page, app, async () => {
    await open(page, "Alpha plans", ids["Alpha plans"]);
    // The bound on a request's size answers before the program reads it:
    // so it does here for any keeping that carries the picture.
    const isKeeping = (url) => decodeURIComponent(url.pathname) === "/ipc/page:keep_drafts";
    const refused = [];
    const bound = async (route) => {
      if ((route.request().postDataBuffer()?.length ?? 0) < 200_000) return route.continue();
      refused.push(route.request());
      return route.fulfill({ status: 413, contentType: "text/plain; charset=utf-8", body: "body too large" });
    };
    await page.route(isKeeping, bound);
    await composerOf(page).fill("words with a large picture");
    await pastePicture(page, 300_000, "S3B3");
    await page.locator(".composer .attachment img").waitFor({ timeout: h.UI_TIMEOUT });
    await page
      .getByText("This draft is too large to keep: it will not be here after a reload.")
      .waitFor({ timeout: h.UI_TIMEOUT });
    assert.ok(refused.length >= 1);
    await page.unroute(isKeeping, bound);

    // What could be kept is: the words, without the picture.
    await page.reload();
    await opened(page, ids["Alpha plans"]);
    await holds(page, "words with a large picture", "the draft's words back after the reload");
    assert.equal(await page.locator(".composer .attachment img").count(), 0);
  });
});
