// The chat against a scripted provider: replies with thinking, text and tool
// calls that ask for permission; stopping and interrupting a turn; a provider
// error's wording; and replies that try to run script in the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import {
  lastUserText,
  startMockProvider,
  textDelta,
  thinkingDelta,
  toolCallDeltas,
} from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";
import { chunked, replyMarkdown, END_OF_REPLY } from "../fixtures/reply_markdown.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let provider;
let app;
let ui; // { page, errors, desktop }
// What the provider answers next, one plan per request.
const plans = [];

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("chat");
  provider = await startMockProvider((body, index) => {
    const plan = plans.shift();
    if (!plan) throw new Error(`no reply scripted for request ${index}: ${lastUserText(body)}`);
    return plan;
  });
  app = await h.startStudio(sandbox);
  await h.setUpAgent(app, provider.url, { allowShell: true });
  browser = await h.launchBrowser();
  ui = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

const composer = () => ui.page.getByPlaceholder("Ask anything…");
const lastReply = () => ui.page.locator(".msg-assistant").last();
const prompts = () => ui.page.getByRole("group", { name: /^Permission request: / });

async function newSession() {
  // What an earlier, failed test left unanswered is not this one's.
  plans.length = 0;
  await ui.page.getByRole("button", { name: "New session" }).click();
  await ui.page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
}

async function send(text) {
  await composer().fill(text);
  await composer().press("Enter");
}

/** Waits until no reply of the selected session streams any more. */
async function idle() {
  await ui.page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
}

/** The tool results the provider was sent in request `index`, by call id. */
function toolResults(index) {
  const out = {};
  for (const m of provider.requests[index].body.messages) {
    if (m.role === "tool") out[m.tool_call_id] = typeof m.content === "string" ? m.content : JSON.stringify(m.content);
  }
  return out;
}

test("a reply with thinking, text and a tool call that asks first", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await newSession();
    const first = provider.requests.length;
    plans.push(
      {
        deltas: [
          thinkingDelta("The user wants a look around; "),
          thinkingDelta("a command will do."),
          textDelta("I'll run **one** command."),
          ...toolCallDeltas("call_echo", "execute_command", { command: "echo first-run" }),
        ],
        finish: "tool_calls",
      },
      { deltas: [textDelta("The command printed first-run.")] },
    );
    await send("Look around");

    const prompt = prompts().first();
    await prompt.waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await prompt.getAttribute("aria-label"), "Permission request: execute_command");
    await prompt.getByText('"Always allow" remembers this exact command only — variations will ask again.').waitFor();
    // The streamed blocks, in order, while the turn waits for the answer.
    const reply = lastReply();
    await reply.locator("strong", { hasText: "one" }).waitFor();
    assert.equal(
      await reply.locator(".thinking .thinking-text").textContent(),
      "The user wants a look around; a command will do.",
    );
    const kinds = await reply.evaluate((el) =>
      [...el.children].map((c) => c.className.split(" ")[0]).filter((c) => c !== "working"),
    );
    assert.deepEqual(kinds, ["thinking", "md", "tool"]);

    await prompt.getByRole("button", { name: "Allow", exact: true }).click();
    await reply.getByText("The command printed first-run.").waitFor({ timeout: h.UI_TIMEOUT });
    await idle();
    assert.equal(await prompts().count(), 0);
    const tool = page.locator("#tool-call-call_echo");
    await tool.locator(".tool-status", { hasText: "Completed" }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await tool.locator(".tool-name").innerText(), "execute_command");
    await tool.getByText("Output").click();
    assert.match(await tool.locator(".tool-text").last().innerText(), /first-run/);
    // The command really ran: its output went back to the provider.
    assert.equal(provider.requests.length, first + 2);
    assert.match(toolResults(first + 1).call_echo, /first-run/);
  });
});

test('"Always allow" for a shell command answers only the requests with the same command', {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await newSession();
    const first = provider.requests.length;
    plans.push(
      {
        deltas: [
          textDelta("Three commands."),
          ...toolCallDeltas("call_a", "execute_command", { command: "echo same" }, 0),
          ...toolCallDeltas("call_b", "execute_command", { command: "echo same" }, 1),
          ...toolCallDeltas("call_c", "execute_command", { command: "echo other" }, 2),
        ],
        finish: "tool_calls",
      },
      { deltas: [textDelta("Two ran, one was refused.")] },
    );
    await send("Run three commands");
    await h.eventually(async () => (await prompts().count()) === 3, { what: "three permission requests" });

    await page.locator("#tool-call-call_a").getByRole("button", { name: "Always allow" }).click();
    // The one with other input still asks.
    await h.eventually(async () => (await prompts().count()) === 1, { what: "one request left" });
    assert.equal(
      await page
        .locator("#tool-call-call_c")
        .getByRole("group", { name: /^Permission request: / })
        .count(),
      1,
    );
    await page.locator("#tool-call-call_c").getByRole("button", { name: "Reject", exact: true }).click();

    await lastReply().getByText("Two ran, one was refused.").waitFor({ timeout: h.UI_TIMEOUT });
    await idle();
    const results = toolResults(first + 1);
    assert.match(results.call_a, /same/);
    assert.match(results.call_b, /same/);
    assert.doesNotMatch(results.call_c, /other/);
    assert.equal(await page.getByRole("alert").count(), 0, "no banner");
  });
});

test("an approval asked off screen comes as a toast that answers it", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await newSession();
    const first = provider.requests.length;
    plans.push(
      {
        // Slow enough to be somewhere else by the time the tool call comes.
        delayMs: 400,
        deltas: [
          textDelta("Starting."),
          textDelta(" Still thinking."),
          textDelta(" Almost."),
          textDelta(" Now:"),
          ...toolCallDeltas("call_toast", "execute_command", { command: "echo from-toast" }),
        ],
        finish: "tool_calls",
      },
      { deltas: [textDelta("Ran it from the toast.")] },
    );
    await send("Ask me later");
    await lastReply().getByText("Starting.").waitFor({ timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "New session" }).click();
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });

    const toast = page.locator(".toast-approval");
    await toast.waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await toast.locator(".toast-title").innerText(), "Ask me later");
    assert.equal(
      await toast.locator(".toast-text").innerText(),
      "The agent wants to run execute_command and needs your approval.",
    );
    await toast.getByRole("button", { name: "Allow once" }).click();
    await toast.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await h.eventually(() => provider.requests.length === first + 2, { what: "the turn to go on" });
    assert.match(toolResults(first + 1).call_toast, /from-toast/);
    // Still on the other session.
    await page.getByText("what's up?").waitFor();
    // The turn's end is told here too, as a toast: it must not come while a
    // later test looks away, as an OS notification of that test's.
    const finished = page.locator(".toast").filter({ hasText: "Finished." });
    await finished.waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(await finished.locator(".toast-title").innerText(), "Ask me later");
    await finished.getByRole("button", { name: "Dismiss" }).click();
    await finished.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
  });
});

test("in a small window a stack of toasts stays within it, below the header", { skip, timeout: 180_000 }, async () => {
  const { page } = ui;
  await page.setViewportSize({ width: 1000, height: 560 });
  try {
    await h.explained(page, app, async () => {
      await newSession();
      const first = provider.requests.length;
      const calls = [1, 2, 3, 4, 5].map((n) => `call_stack${n}`);
      plans.push(
        {
          delayMs: 400,
          deltas: [
            textDelta("Five at once."),
            textDelta(" Asking now."),
            ...calls.flatMap((id, i) => toolCallDeltas(id, "execute_command", { command: `echo stack-${i + 1}` }, i)),
          ],
          finish: "tool_calls",
        },
        { deltas: [textDelta("All five ran.")] },
      );
      await send("Five approvals");
      await lastReply().getByText("Five at once.").waitFor({ timeout: h.UI_TIMEOUT });
      await page.getByRole("button", { name: "New session" }).click();
      await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
      await h.eventually(async () => (await page.locator(".toast-approval").count()) === 5, {
        what: "five approval toasts",
      });

      // Every toast that shows lies within the window and below the header;
      // what does not fit waits, said so; the header's buttons and each
      // shown toast's buttons are what a click there meets.
      const layout = () =>
        page.evaluate(() => {
          const within = (r) => r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
          const hits = (el) => {
            const r = el.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return hit !== null && el.contains(hit);
          };
          const header = document.querySelector("main.view header");
          const headerBottom = header.getBoundingClientRect().bottom;
          const shown = [...document.querySelectorAll(".toast")].filter((t) => t.getClientRects().length > 0);
          return {
            shown: shown.length,
            outside: shown.filter((t) => !within(t.getBoundingClientRect())).length,
            overHeader: shown.filter((t) => t.getBoundingClientRect().top < headerBottom).length,
            unreachable: shown.flatMap((t) => [...t.querySelectorAll("button")]).filter((b) => !hits(b)).length,
            headerButtons: [...header.querySelectorAll("button")].map(hits),
            sidebarButtons: [...document.querySelectorAll(".sidebar-header button")].map(hits),
            more: document.querySelector(".toasts-more:not([hidden])")?.textContent ?? "",
          };
        });
      const seen = await layout();
      assert.deepEqual(
        { outside: seen.outside, overHeader: seen.overHeader, unreachable: seen.unreachable },
        { outside: 0, overHeader: 0, unreachable: 0 },
      );
      assert.ok(seen.headerButtons.length > 0 && seen.headerButtons.every(Boolean), "the header's buttons");
      assert.ok(seen.sidebarButtons.every(Boolean), "the sidebar's buttons");
      assert.ok(seen.shown >= 1 && seen.shown < 5, `shown: ${seen.shown}`);
      assert.equal(seen.more, `${5 - seen.shown} more notification${5 - seen.shown === 1 ? "" : "s"}`);

      // Each is answered from its toast: the waiting ones come forward as
      // those in front go, and always within the window.
      for (let left = 5; left > 0; left--) {
        const allow = page.locator(".toast-approval").filter({ visible: true }).first().getByRole("button", {
          name: "Allow once",
        });
        await allow.click({ timeout: h.UI_TIMEOUT });
        await h.eventually(async () => (await page.locator(".toast-approval").count()) === left - 1, {
          what: `${left - 1} approval toasts`,
        });
        const now = await layout();
        assert.equal(now.outside + now.overHeader + now.unreachable, 0, JSON.stringify(now));
      }
      await h.eventually(() => provider.requests.length === first + 2, { what: "the turn to go on" });
      const results = toolResults(first + 1);
      for (const [i, id] of calls.entries()) assert.match(results[id], new RegExp(`stack-${i + 1}`));
      const finished = page.locator(".toast").filter({ hasText: "Finished." });
      await finished.waitFor({ timeout: h.UI_TIMEOUT });
      await finished.getByRole("button", { name: "Dismiss" }).click();
      await finished.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    });
  } finally {
    await page.setViewportSize({ width: 1280, height: 860 });
  }
});

test("a toast of another chat leaves the Stop button to be clicked", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    // One chat's turn waits to be let go; another's runs while it ends.
    await newSession();
    let finishFirst;
    plans.push({ deltas: [textDelta("First under way.")], more: new Promise((r) => (finishFirst = r)) });
    await send("Finish while I look elsewhere");
    await lastReply().getByText("First under way.").waitFor({ timeout: h.UI_TIMEOUT });
    await newSession();
    const held = provider.requests.length;
    plans.push({ deltas: [textDelta("Second under way.")], hang: true });
    await send("Keep going here");
    await lastReply().getByText("Second under way.").waitFor({ timeout: h.UI_TIMEOUT });
    const stopButton = page.getByRole("button", { name: "Stop" });
    await stopButton.waitFor({ timeout: h.UI_TIMEOUT });

    finishFirst([textDelta(" Done.")]);
    const finished = page.locator(".toast").filter({ hasText: "Finished." });
    await finished.waitFor({ timeout: h.UI_TIMEOUT });
    // Where the button is, the button is what a click meets, and no toast
    // reaches over any part of it.
    const where = await stopButton.evaluate((button) => {
      const r = button.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const overlaps = [...document.querySelectorAll(".toast")].filter((t) => {
        const o = t.getBoundingClientRect();
        return o.left < r.right && r.left < o.right && o.top < r.bottom && r.top < o.bottom;
      });
      return { onButton: hit !== null && button.contains(hit), overlaps: overlaps.length };
    });
    assert.deepEqual(where, { onButton: true, overlaps: 0 });
    // The click stops this chat's turn (a click on the toast would open the other chat instead).
    await stopButton.click({ timeout: 5_000 });
    await idle();
    await page.locator(".msg-user-text", { hasText: "Keep going here" }).waitFor({ timeout: h.UI_TIMEOUT });
    let late;
    await Promise.race([
      provider.requests[held].closed,
      new Promise((_, reject) => {
        late = setTimeout(() => reject(new Error("the held request was not dropped")), h.UI_TIMEOUT);
      }),
    ]).finally(() => clearTimeout(late));
    // Gone by itself by now, or dismissed here: later tests start without it.
    await finished
      .getByRole("button", { name: "Dismiss" })
      .click({ timeout: 2_000 })
      .catch(() => {});
    await finished.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
  });
});

test("stopping a turn sends no notification; sending while it works interrupts it", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page, desktop } = ui;
  await h.explained(page, app, async () => {
    await newSession();
    // Looking elsewhere: a finished turn would be notified through the OS.
    await desktop.setFocused(false);
    const held = provider.requests.length;
    plans.push({ deltas: [textDelta("Working on it")], hang: true });
    await send("Take your time");
    await lastReply().getByText("Working on it").waitFor({ timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "Stop" }).click();
    await idle();
    await h.eventually(() => provider.requests[held].closed.then(() => true), {
      what: "the held request to be dropped",
    });

    // A turn that ends normally is notified; it is the only notification.
    plans.push({ deltas: [textDelta("Second answer.")] });
    await send("Again");
    await lastReply().getByText("Second answer.").waitFor({ timeout: h.UI_TIMEOUT });
    await idle();
    await h.eventually(() => desktop.notifications.length >= 1, { what: "the turn's notification" });
    assert.deepEqual(
      desktop.notifications.map((n) => [n.title, n.body]),
      [["Take your time", "Finished."]],
    );
    await desktop.setFocused(true);

    // Interrupt and send: the running turn stops, then the new text goes out.
    const story = provider.requests.length;
    plans.push({ deltas: [textDelta("Once upon a time")], hang: true });
    await send("Tell me a long story");
    await lastReply().getByText("Once upon a time").waitFor({ timeout: h.UI_TIMEOUT });
    plans.push({ deltas: [textDelta("Hi there!")] });
    await send("Never mind, just say hi");
    await lastReply().getByText("Hi there!").waitFor({ timeout: h.UI_TIMEOUT });
    await provider.requests[story].closed;
    assert.equal(provider.requests.length, story + 2);
    assert.equal(lastUserText(provider.requests[story + 1].body), "Never mind, just say hi");
    assert.equal(await page.getByText(/Your message wasn't sent/).count(), 0);
    await idle();
    // In front, with the session on screen: neither a toast nor an OS notification.
    assert.deepEqual(
      desktop.notifications.map((n) => [n.title, n.body]),
      [["Take your time", "Finished."]],
    );
    assert.equal(await page.locator(".toast").count(), 0);
  });
});

test("a rate limit with Retry-After reads as the provider's words and the wait", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await newSession();
    plans.push({ status: 429, error: { message: "Slow down", type: "rate_limit_error" }, retryAfter: 90 });
    await send("Hello?");
    const banner = page.getByRole("alert").filter({ hasText: "Rate limited" });
    await banner.waitFor({ timeout: h.UI_TIMEOUT });
    assert.equal(
      await banner.locator(".banner-text").innerText(),
      "Rate limited by the provider: Slow down. Try again in 2 min.",
    );
    await banner.getByRole("button", { name: "Dismiss error" }).click();
    await banner.waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
  });
});

test("a reply's markup runs nothing and its links leave the page in place", { skip, timeout: 120_000 }, async () => {
  const { page, desktop } = ui;
  await h.explained(page, app, async () => {
    await newSession();
    const before = page.url();
    plans.push({
      deltas: [
        textDelta("Look: <img src=x onerror=\"window.__qmPwned='img'\"> "),
        textDelta("<script>window.__qmPwned='script'</script>\n\n"),
        textDelta("<a href=\"javascript:window.__qmPwned='anchor'\">anchor link</a> and "),
        textDelta("[markdown link](javascript:window.__qmPwned='markdown') and "),
        textDelta('<svg><a href="javascript:window.__qmPwned=\'svg\'"><text y="20">svg link</text></a></svg> '),
        textDelta("and [the site](http://example.invalid/page)."),
      ],
    });
    await send("Show me some markup");
    const reply = lastReply();
    await reply.getByText("the site").waitFor({ timeout: h.UI_TIMEOUT });
    await idle();
    for (const name of ["anchor link", "markdown link", "svg link"]) {
      const target = reply.getByText(name);
      if ((await target.count()) > 0) await target.first().click();
    }
    await reply.getByRole("link", { name: "the site" }).click();
    await h.eventually(() => desktop.opened.length >= 1, { what: "the link to be opened outside" });
    assert.deepEqual(desktop.opened, ["http://example.invalid/page"]);
    assert.equal(page.url(), before);
    assert.equal(await page.evaluate(() => window.__qmPwned), undefined);
    assert.equal(await reply.locator("script, img[onerror], [href^='javascript:' i]").count(), 0);
    assert.deepEqual(ui.errors, []);
  });
});

test("a long reply streamed in small chunks ends as the same HTML as the reply rendered whole", {
  skip,
  timeout: 180_000,
}, async () => {
  const { page } = ui;
  const plain = "Lorem ipsum dolor sit amet, consectetur adipiscing elit sed do eiusmod tempor. ".repeat(30);
  const reply = [
    "Streaming: " + plain + "*emphasis that spans " + plain + "words* and **strong " + plain + "** done",
    "Code `span with " + plain + "words` and [a link with " + plain + "text](https://example.com/x) then " + plain,
    'Inline <span title="a title with words">html with words ' +
      plain +
      "</span> and <!-- a comment " +
      plain +
      " --> " +
      plain,
    "# Heading with words " + plain + " ##\n" + plain,
    "| head with words | more head words |\n| --- | --- |\n| cell " + plain + " | cell words |",
    "A title line with words " + plain + "\n===\n\nthen " + plain,
    "- item " + plain + "\n- item two " + plain + "\n  continued " + plain,
    "Hard break " + plain + "  \nnext line &amp; &copy; entities " + plain,
    "```\nfenced " + plain + "\n```\n\nafter " + plain + "\n\n```\nopen fence " + plain,
  ].join("\n\n");
  const deltas = [];
  for (let i = 0; i < reply.length; i += 97) deltas.push(textDelta(reply.slice(i, i + 97)));
  await h.explained(page, app, async () => {
    await newSession();
    plans.push({ deltas });
    await send("Stream a long reply");
    await idle();
    const md = lastReply().locator(".md").first();

    // A page of its own renders the stored reply in one go.
    const other = await h.openPage(browser, app);
    let whole;
    try {
      await other.page.locator(".session-row").filter({ hasText: "Stream a long reply" }).click();
      const oneGo = other.page.locator(".msg-assistant").last().locator(".md").first();
      await oneGo.getByText("open fence", { exact: false }).waitFor({ timeout: h.UI_TIMEOUT });
      whole = await oneGo.innerHTML();
    } finally {
      await other.context.close();
    }
    assert.ok(whole.includes("<em>") && whole.includes("<table>"), "the reply is rendered as markdown");
    // The streamed reply may take a few more frames to show the last of its text.
    await h
      .eventually(async () => (await md.innerHTML()) === whole, { what: "the streamed reply to settle" })
      .catch(() => {});
    assert.equal(await md.innerHTML(), whole);
  });
});

test("a model's long reply streamed in chunks of every size ends as the same HTML as the reply rendered whole", {
  skip,
  timeout: 180_000,
}, async () => {
  const { page } = ui;
  // Paragraphs, lists, headings and highlighted code, cut inside words and markup.
  const reply = replyMarkdown(3, 60_000);
  const deltas = chunked(reply, 3_000, 3).map((text) => textDelta(text));
  // Once every code block of a known language has its colours, the reply is settled.
  const settledHtml = async (md) => {
    await h.eventually(
      async () =>
        md.evaluate(
          (el, endOfReply) =>
            el.textContent.includes(endOfReply) &&
            el.querySelectorAll("pre > code.hljs").length ===
              el.querySelectorAll("pre > code[class*='language-']").length,
          END_OF_REPLY,
        ),
      { what: "the reply's code to be highlighted" },
    );
    return md.innerHTML();
  };
  await h.explained(page, app, async () => {
    await newSession();
    plans.push({ deltas });
    await send("Stream a model's long reply");
    await idle();
    const md = lastReply().locator(".md").first();

    // The stored reply, opened in a page of its own, is rendered over
    // several tasks, not in one long one: count the tasks that put pieces
    // of a reply on screen (each task's mutations come in one callback).
    const other = await h.openPage(browser, app);
    let whole;
    let pieceTasks;
    try {
      await other.page.evaluate(() => {
        window.__pieceTasks = 0;
        new MutationObserver((records) => {
          const piece = (n) => n instanceof HTMLElement && n.classList.contains("md-piece");
          if (records.some((r) => Array.from(r.addedNodes).some(piece))) window.__pieceTasks++;
        }).observe(document.body, { childList: true, subtree: true });
      });
      await other.page.locator(".session-row").filter({ hasText: "Stream a model's long reply" }).click();
      whole = await settledHtml(other.page.locator(".msg-assistant").last().locator(".md").first());
      pieceTasks = await other.page.evaluate(() => window.__pieceTasks);
    } finally {
      await other.context.close();
    }
    assert.ok(
      whole.includes('class="language-ts hljs"') && whole.includes("<ul>") && whole.includes("<h2>"),
      "the reply has highlighted code, lists and headings",
    );
    assert.ok(pieceTasks > 1, `the stored reply is rendered in ${pieceTasks} task(s)`);
    assert.ok(whole.includes(END_OF_REPLY));
    assert.equal(await settledHtml(md), whole);
  });
});

test("a burst of chunks from the program lands whole in the streaming reply", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await newSession();
    plans.push({ deltas: [textDelta("Held:")], hang: true });
    await send("Hold this turn open");
    const reply = lastReply();
    await reply.getByText("Held:").waitFor({ timeout: h.UI_TIMEOUT });
    const profiles = await app.invoke("list_profiles", {});
    const connectionId = profiles.find((p) => p.isActive).embeddedConnectionId;
    const session = (await app.invoke("list_all_sessions", { connectionId })).find(
      (s) => s.title === "Hold this turn open",
    );
    assert.ok(session, "the held session is listed");

    const emit = (count, payload) => app.invoke("test:emit", { name: "stream:chunk", count, payload });
    // Chunks of sessions the page does not know, or of no streaming reply,
    // change nothing.
    for (const stray of [
      { connectionId, sessionId: "00000000-0000-4000-8000-000000000000", text: " stray", isThinking: false },
      { connectionId: "local:nobody", sessionId: session.id, text: " stray", isThinking: false },
    ]) {
      assert.equal(await emit(5, stray), 5);
    }
    assert.equal(await emit(3000, { connectionId, sessionId: session.id, text: " ab", isThinking: false }), 3000);
    // Chunks that differ land in the order they were sent.
    const numbered = Array.from({ length: 500 }, (_, i) => ({
      connectionId,
      sessionId: session.id,
      text: ` n${i}`,
      isThinking: false,
    }));
    assert.equal(
      await app.invoke("test:emit", { name: "stream:chunk", count: numbered.length, payloads: numbered }),
      numbered.length,
    );
    assert.equal(await emit(2, { connectionId, sessionId: session.id, text: "mulling", isThinking: true }), 2);
    const expected = "Held:" + " ab".repeat(3000) + numbered.map((p) => p.text).join("");
    await h.eventually(async () => (await reply.locator(".md").first().textContent()).trim() === expected, {
      what: "all 3500 chunks in the reply",
    });
    await h.eventually(async () => (await reply.locator(".thinking-text").textContent()) === "mullingmulling", {
      what: "the thinking chunks after the text",
    });
    assert.equal(await page.getByText("stray").count(), 0);

    await page.getByRole("button", { name: "Stop" }).click();
    await idle();
  });
});

test("a reply streaming as the page is loaded again shows what it already had, then grows", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await newSession();
    const words = (from, to) => Array.from({ length: to - from }, (_, i) => `w${from + i} `);
    let goOn;
    const more = new Promise((resolve) => (goOn = resolve));
    plans.push({
      deltas: [thinkingDelta("Weighing the words."), ...words(0, 120).map((w) => textDelta(w))],
      more,
      hang: true,
    });
    await send("Count for me");
    const streaming = page.locator(".msg-assistant.streaming");
    const shown = async () => ((await streaming.locator(".md").first().textContent()) ?? "").trim();
    await h.eventually(async () => (await shown()).endsWith("w119"), { what: "the reply's first words" });

    await page.reload();
    await page.locator(".msg-user", { hasText: "Count for me" }).waitFor({ timeout: h.UI_TIMEOUT });
    // What it had, the reasoning too, while it still streams.
    await h.eventually(async () => (await shown()) === words(0, 120).join("").trim(), {
      what: "the reply's words from its first after the reload",
    });
    assert.equal(await streaming.locator(".thinking-text").textContent(), "Weighing the words.");
    // Then it grows, each word once.
    goOn(words(120, 180).map((w) => textDelta(w)));
    await h.eventually(async () => (await shown()) === words(0, 180).join("").trim(), {
      what: "the reply grown by what came after the reload",
    });

    await page.getByRole("button", { name: "Stop" }).click();
    await idle();
  });
});
