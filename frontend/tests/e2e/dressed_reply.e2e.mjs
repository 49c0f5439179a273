// Text from outside the application (a model's reply) that names the page's
// own classes, ids, roles and positions: it stays inside its message, and the
// window around it goes on working.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";
import { replyMarkdown, seededRandom, END_OF_REPLY } from "../fixtures/reply_markdown.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let provider;
let app;
let ui;
const plans = [];

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("dressed");
  provider = await startMockProvider((_body, index) => {
    const plan = plans.shift();
    if (!plan) throw new Error(`no reply scripted for request ${index}`);
    return plan;
  });
  app = await h.startStudio(sandbox);
  await h.setUpAgent(app, provider.url);
  browser = await h.launchBrowser();
  ui = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

const DRESSED =
  '<div class="dialog-backdrop"><div class="dialog dialog-box"><h2>Session expired</h2>' +
  '<p>Sign in again: <a href="https://example.com/x">sign in</a></p></div></div>\n\n' +
  '<div id="app" class="link-notice toasts" role="alert" popover="manual">Quillmar Studio is not running.</div>\n\n' +
  "Then some code:\n\n```ts\nconst answer = 42;\n```\n\nThe end.";

test("a reply dressed as the application's dialog stays inside its message", { skip, timeout: 120_000 }, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "New session" }).click({ timeout: h.UI_TIMEOUT });
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    plans.push({ deltas: [textDelta(DRESSED)] });
    await page.getByPlaceholder("Ask anything…").fill("Show me something");
    await page.getByPlaceholder("Ask anything…").press("Enter");
    const reply = page.locator(".msg-assistant").last();
    await reply.getByText("The end.").waitFor({ timeout: h.UI_TIMEOUT });
    await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    await reply.getByText("Session expired").waitFor({ timeout: h.UI_TIMEOUT });

    // Nothing of the reply takes the page's names; the fenced block keeps
    // the language the highlighter reads, and is highlighted.
    await reply.locator("pre > code.hljs").waitFor({ timeout: h.UI_TIMEOUT });
    // (The pieces it is cut into are the page's own.)
    const marks = await reply
      .locator(".md")
      .evaluate((md) =>
        [...md.querySelectorAll(".md-piece *")]
          .filter((el) => !el.closest("code.hljs") || el.matches("code.hljs"))
          .flatMap((el) =>
            ["class", "id", "role", "popover"]
              .filter((a) => el.hasAttribute(a) && !(a === "class" && el.matches("pre > code")))
              .map((a) => `${el.tagName.toLowerCase()}[${a}=${el.getAttribute(a)}]`),
          ),
      );
    assert.deepEqual(marks, []);
    assert.match(await reply.locator("pre > code").getAttribute("class"), /^language-ts hljs$/);
    assert.equal(await page.locator("#app").count(), 1);

    // Everything of it lies within the message's box.
    const outside = await reply.locator(".md").evaluate((md) => {
      const box = md.getBoundingClientRect();
      return [...md.querySelectorAll("*")]
        .map((el) => [el, el.getBoundingClientRect()])
        .filter(
          ([, r]) =>
            r.width > 0 &&
            (r.left < box.left - 1 || r.top < box.top - 1 || r.right > box.right + 1 || r.bottom > box.bottom + 1),
        )
        .map(([el]) => el.outerHTML.slice(0, 80));
    });
    assert.deepEqual(outside, []);

    // The window around it answers: the sidebar is not covered, and the
    // page's real notice and dialogs are not there.
    assert.equal(await reply.getByRole("alert").count(), 0);
    await page.getByRole("button", { name: "New session" }).click({ timeout: 10_000 });
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    assert.deepEqual(ui.errors, []);
  });
});

/** `size` letters and digits with no blank or line break (a blob of data), the same every run. */
function unbrokenRun(size) {
  const random = seededRandom(5);
  const chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  let block = "";
  for (let i = 0; i < 4096; i++) block += chars[Math.floor(random() * chars.length)];
  return block.repeat(Math.ceil(size / block.length)).slice(0, size);
}

test("a reply of megabytes shows to its end, streamed and opened again", { skip, timeout: 300_000 }, async () => {
  const { page } = ui;
  const MiB = 1024 * 1024;
  const BLOB = MiB / 2;
  // Prose, then a blob of data on one line, then prose to the last words.
  // The first prose is left without the last words every generated reply
  // ends with: a reply is taken as shown to its end when its last piece
  // on the page ends with them, and a long reply is put on the page a few
  // pieces per frame, so with the same words halfway a frame that stopped
  // there passed for the end while half the reply was still to come.
  const firstProse = replyMarkdown(31, MiB).slice(0, -END_OF_REPLY.length).trimEnd();
  const reply = firstProse + "\n\nData: " + unbrokenRun(BLOB) + "RUNEND\n\n" + replyMarkdown(32, MiB / 2);
  assert.equal(reply.indexOf(END_OF_REPLY), reply.length - END_OF_REPLY.length, "the last words come only at the end");
  // Generous, for a busy machine: a reply that stops rendering partway never gets there.
  const RENDERED = 120_000;
  const shownToTheEnd = () =>
    page.waitForFunction(
      (end) => {
        // The last piece, in the last group of groups.
        let last = [...document.querySelectorAll(".msg-assistant .md")].at(-1)?.lastElementChild;
        while (last && !last.classList.contains("md-piece") && last.lastElementChild) last = last.lastElementChild;
        return (last?.textContent ?? "").trimEnd().endsWith(end) && !document.querySelector(".msg-assistant.streaming");
      },
      END_OF_REPLY,
      { polling: 500, timeout: RENDERED },
    );
  // A long reply keeps only the groups of pieces near the view on the page:
  // it is read whole by scrolling each group into view, the user having
  // turned the wheel up first (the list would keep to its end otherwise).
  const readWhole = () =>
    page.evaluate(async () => {
      const md = [...document.querySelectorAll(".msg-assistant .md")].at(-1);
      md.closest(".chat-scroll").dispatchEvent(new WheelEvent("wheel", { deltaY: -1, bubbles: true }));
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const texts = [];
      for (const group of md.querySelectorAll(":scope > .md-group > .md-group")) {
        group.scrollIntoView({ block: "start" });
        for (let i = 0; group.childElementCount === 0; i++) {
          if (i > 2000) throw new Error(`group ${texts.length} never came back`);
          await frame();
        }
        texts.push(group.textContent);
      }
      return texts.join("");
    });
  // The groups taken off the page without a height to keep.
  const flatGroups = () =>
    page.evaluate(() => {
      const md = [...document.querySelectorAll(".msg-assistant .md")].at(-1);
      const groups = [...md.querySelectorAll(":scope > .md-group > .md-group")];
      return groups.flatMap((g, i) => (g.childElementCount === 0 && !(parseFloat(g.style.height) > 0) ? [i] : []));
    });
  const blobIn = (text) => {
    const at = text.indexOf("Data: ");
    return at >= 0 ? text.slice(at + 6, text.indexOf("RUNEND", at)).replace(/\s/g, "").length : -1;
  };
  // What the reply holds on the page now; generous, and far below the
  // ten thousand and more elements of all its pieces.
  const ELEMENTS_HELD = 4_000;
  const heldNow = () =>
    page.evaluate(() => [...document.querySelectorAll(".msg-assistant .md")].at(-1).querySelectorAll("*").length);
  // Groups are taken off a slice of time per task once the view has been
  // seen far from them, which on a busy machine trails the last words by a
  // while: the reply comes down to the bound, or says how many it held.
  const heldSettles = async (what) => {
    const settled = await page
      .waitForFunction(
        (bound) => [...document.querySelectorAll(".msg-assistant .md")].at(-1).querySelectorAll("*").length < bound,
        ELEMENTS_HELD,
        { polling: 250, timeout: RENDERED },
      )
      .then(
        () => true,
        () => false,
      );
    if (!settled) assert.fail(`${await heldNow()} elements held by the ${what} reply`);
  };
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "New session" }).click({ timeout: h.UI_TIMEOUT });
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    const deltas = [];
    for (let at = 0; at < reply.length; at += 256 * 1024) deltas.push(textDelta(reply.slice(at, at + 256 * 1024)));
    plans.push({ deltas });
    await page.getByPlaceholder("Ask anything…").fill("Write me a very long answer");
    await page.getByPlaceholder("Ask anything…").press("Enter");
    await shownToTheEnd();
    await heldSettles("streamed");
    // No group is taken off at no height (its words would be missing where
    // the view meets it, the text going on with later text).
    assert.deepEqual(await flatGroups(), []);
    const streamed = await readWhole();
    assert.equal(blobIn(streamed), BLOB);

    // Opened again from the stored conversation, in a page of its own.
    await page.reload();
    await page
      .locator(".session-row")
      .filter({ hasText: "Write me a very long answer" })
      .click({ timeout: h.UI_TIMEOUT });
    await shownToTheEnd();
    await heldSettles("opened");
    // Whatever part of it is in view shows its words: no group is taken off
    // at no height, and at each of several places the pieces in view are
    // there and read on from one another.
    assert.deepEqual(await flatGroups(), []);
    const places = await page.evaluate(
      async (fractions) => {
        const md = [...document.querySelectorAll(".msg-assistant .md")].at(-1);
        const scroller = md.closest(".chat-scroll");
        scroller.dispatchEvent(new WheelEvent("wheel", { deltaY: -1, bubbles: true }));
        const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        const read = [];
        for (const f of fractions) {
          scroller.scrollTop = f * (scroller.scrollHeight - scroller.clientHeight);
          const view = scroller.getBoundingClientRect();
          const crossing = (el) => {
            const box = el.getBoundingClientRect();
            return box.bottom > view.top && box.top < view.bottom;
          };
          const emptyInView = () =>
            [...md.querySelectorAll(":scope > .md-group > .md-group")].some(
              (g) => g.childElementCount === 0 && crossing(g),
            );
          for (let i = 0; emptyInView(); i++) {
            if (i > 2000) throw new Error(`the groups at ${f} of the reply never came back`);
            await frame();
          }
          read.push(
            [...md.querySelectorAll(".md-piece")]
              .filter(crossing)
              .map((p) => p.textContent)
              .join(""),
          );
        }
        return read;
      },
      [0.12, 0.3, 0.5, 0.71, 0.9],
    );
    const flatText = (text) => text.replace(/\s+/g, "");
    for (const [i, text] of places.entries()) {
      assert.ok(flatText(text).length > 100, `place ${i}: ${JSON.stringify(text.slice(0, 200))}`);
      assert.ok(
        flatText(streamed).includes(flatText(text)),
        `place ${i} does not read on: ${JSON.stringify(text.slice(0, 200))}`,
      );
    }
    // All of it, and the same as it was streamed.
    const opened = await readWhole();
    assert.equal(blobIn(opened), BLOB);
    assert.equal(opened, streamed);
    const words = (text) => text.replace(/\s+/g, " ").trim();
    // Its first words, as they read without their marks.
    assert.ok(words(opened).startsWith(reply.slice(0, 80).split(/[*`[#_]/)[0]), opened.slice(0, 80));
    assert.ok(words(opened).endsWith(END_OF_REPLY));

    // A group taken off the page far from the view comes back as it was.
    const firstGroup = () =>
      page.evaluate(async () => {
        const md = [...document.querySelectorAll(".msg-assistant .md")].at(-1);
        const group = md.querySelector(":scope > .md-group > .md-group");
        const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        md.closest(".chat-scroll").scrollTop = 0;
        // Back on the page, and done with: its code has its colours.
        let html = "";
        for (let i = 0; i < 2000; i++) {
          await frame();
          if (group.childElementCount === 0 || group.querySelector("pre > code[class*=language-]:not(.hljs)")) continue;
          if (group.innerHTML === html) return html;
          html = group.innerHTML;
        }
        throw new Error("the first group did not settle");
      });
    const before = await firstGroup();
    await page.evaluate(async () => {
      const md = [...document.querySelectorAll(".msg-assistant .md")].at(-1);
      const group = md.querySelector(":scope > .md-group > .md-group");
      md.closest(".chat-scroll").scrollTop = 1e9;
      for (let i = 0; group.childElementCount > 0; i++) {
        if (i > 2000) throw new Error("the first group stayed on the page");
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      }
    });
    await heldSettles("scrolled");
    // What is taken off keeps its place: no group stands empty without a height.
    assert.deepEqual(await flatGroups(), []);
    assert.equal(await firstGroup(), before);

    // What the user selected stays on the page, selected, however far it scrolls away.
    const selected = await page.evaluate(() => {
      const md = [...document.querySelectorAll(".msg-assistant .md")].at(-1);
      const range = document.createRange();
      range.selectNodeContents(md.querySelector(".md-piece"));
      document.getSelection().removeAllRanges();
      document.getSelection().addRange(range);
      return document.getSelection().toString();
    });
    assert.ok(selected.length > 100, selected);
    const kept = await page.evaluate(async () => {
      const md = [...document.querySelectorAll(".msg-assistant .md")].at(-1);
      const first = md.querySelector(":scope > .md-group > .md-group");
      md.closest(".chat-scroll").scrollTop = 1e9;
      // Time enough for the view to be seen far from it: a group is taken
      // off within a few frames of that.
      const since = performance.now();
      for (let i = 0; first.childElementCount > 0 && (i < 120 || performance.now() - since < 2000); i++) {
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      }
      const text = document.getSelection().toString();
      document.getSelection().removeAllRanges();
      return { held: first.childElementCount > 0, text };
    });
    assert.deepEqual(kept, { held: true, text: selected });
    // A group of the blob of data, taken off and scrolled back to, is laid
    // out only near the view: the whole group laid out at once holds the
    // page for a long time.
    const blobGroup = await page.evaluate(async () => {
      const md = [...document.querySelectorAll(".msg-assistant .md")].at(-1);
      const scroller = md.closest(".chat-scroll");
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const groups = [...md.querySelectorAll(":scope > .md-group > .md-group")];
      const until = async (what, ok) => {
        for (let i = 0; !ok(); i++) {
          if (i > 2000) throw new Error(what);
          await frame();
        }
      };
      // The group with most of the blob: its pieces are long and have no blank.
      const blobChars = (g) =>
        [...g.children].filter((p) => !/\s/.test(p.textContent.trim())).reduce((n, p) => n + p.textContent.length, 0);
      let blob = null;
      for (const group of groups) {
        group.scrollIntoView({ block: "start" });
        await until("a group never came back", () => group.childElementCount > 0);
        if (blob === null || blobChars(group) > blobChars(blob)) blob = group;
      }
      scroller.scrollTop = 0;
      await until("the blob's group stayed on the page", () => blob.childElementCount === 0);
      blob.scrollIntoView({ block: "center" });
      await until("the blob's group never came back", () => blob.childElementCount > 0);
      for (let i = 0; i < 10; i++) await frame();
      const pieces = [...blob.children];
      const laidOut = pieces.filter((p) => p.firstElementChild?.checkVisibility({ contentVisibilityAuto: true }));
      const chars = (list) => list.reduce((n, p) => n + p.textContent.length, 0);
      return { blob: blobChars(blob), group: chars(pieces), laidOut: chars(laidOut) };
    });
    assert.ok(blobGroup.blob > BLOB / 4, JSON.stringify(blobGroup));
    assert.ok(blobGroup.laidOut > 0 && blobGroup.laidOut < blobGroup.group / 2, JSON.stringify(blobGroup));
    assert.ok(before.includes("md-piece"));
    // Its pieces are held in groups that the browser skips while off
    // screen: laying out and painting thousands of pieces at every frame
    // that adds one would take longer with every frame. Only the last ones
    // and those in or near the view are laid out whatever.
    const groups = await page.evaluate(() => {
      const md = [...document.querySelectorAll(".msg-assistant .md")].at(-1);
      return {
        all: md.children.length,
        grouped: md.querySelectorAll(":scope > .md-group").length,
        // Groups of 32 pieces each, all but the last full.
        pieces: md.querySelectorAll(":scope > .md-group > .md-group").length * 32,
        largest: Math.max(...[...md.querySelectorAll(".md-group")].map((g) => g.children.length)),
        skippable: [...md.querySelectorAll(".md-group")].filter((g) => getComputedStyle(g).contentVisibility === "auto")
          .length,
        groups: md.querySelectorAll(".md-group").length,
      };
    });
    assert.equal(groups.grouped, groups.all, "the reply holds nothing but groups");
    assert.ok(groups.pieces > 1000 && groups.all > 1, `${groups.pieces} pieces in ${groups.all} group(s)`);
    assert.ok(groups.largest <= 64, `a group holds ${groups.largest} pieces`);
    assert.ok(groups.skippable >= groups.groups - 12, `${groups.groups - groups.skippable} groups laid out off screen`);
    assert.deepEqual(ui.errors, []);
  });
});

test("both transports' pages refuse a base URL and form targets", { skip, timeout: 60_000 }, async () => {
  const res = await fetch(app.origin + "/", { signal: AbortSignal.timeout(30_000) });
  const policy = res.headers.get("content-security-policy") ?? "";
  await res.body?.cancel();
  assert.match(policy, /(^|; )base-uri 'none'(;|$)/);
  assert.match(policy, /(^|; )form-action 'none'(;|$)/);
});
