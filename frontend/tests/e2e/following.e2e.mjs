// The chat's list and the end of a reply that grows: it keeps the end in
// view until the user moves up, by however little, and keeps where the user
// put it until they come back to the end; and what it shows of a long reply
// as it comes in has its words.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startMockProvider, textDelta } from "../../../tests/node/acp_mock_provider.mjs";
import * as h from "./studio_harness.mjs";
import { replyMarkdown, END_OF_REPLY } from "../fixtures/reply_markdown.mjs";
import { startViewSamples, stopViewSamples } from "../fixtures/view_words.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let provider;
let app;
let ui;
const plans = [];

// What the tests read of the chat's list while a reply streams into it.
function streamingList(page) {
  const scroller = page.locator(".chat-scroll");
  const place = () =>
    scroller.evaluate((el) => ({
      top: el.scrollTop,
      gap: el.scrollHeight - el.scrollTop - el.clientHeight,
      text: el.querySelector(".msg-assistant.streaming .md")?.textContent.length ?? -1,
    }));
  // Until the reply has grown by `chars` more characters (the list is
  // given time to follow, or to be pulled back, meanwhile).
  const grows = async (chars) => {
    const from = (await place()).text;
    await h.eventually(async () => (await place()).text >= from + chars, { what: `${chars} more characters` });
    return place();
  };
  // The list at the end of the reply once it has grown some more.
  const follows = async (what) => {
    const p = await grows(1_500);
    assert.ok(p.gap <= 2, `${what}: ${p.gap} px above the end`);
  };
  // The list at the end of a reply of more than `chars` characters.
  const longEnough = (chars) =>
    h.eventually(
      async () => {
        const p = await place();
        return p.text > chars && p.gap <= 2;
      },
      { what: "the reply at its end, long enough to scroll" },
    );
  return { scroller, place, grows, follows, longEnough };
}

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("following");
  provider = await startMockProvider((_body, index) => {
    const plan = plans.shift();
    if (!plan) throw new Error(`no reply scripted for request ${index}`);
    return plan;
  });
  app = await h.startStudio(sandbox);
  await h.setUpAgent(app, provider.url);
  browser = await h.launchBrowser({ scrollBars: true });
  ui = await h.openPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.close();
  sandbox?.remove();
});

test("a move up while a reply streams stays where the user put it; End and the end follow again", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "New session" }).click({ timeout: h.UI_TIMEOUT });
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    // Enough to scroll, then 48 characters every 30 ms, as a model writes,
    // for longer than the test takes.
    const words = "and the stream goes on with words of its own ";
    const deltas = [textDelta(replyMarkdown(61, 60_000) + "\n\n")];
    for (let i = 0; i < 6_000; i++)
      deltas.push(textDelta(i % 20 === 19 ? "end of a paragraph.\n\n" : words.slice(0, 48)));
    plans.push({ deltas, delayMs: 30 });
    await page.getByPlaceholder("Ask anything…").fill("Keep writing");
    await page.getByPlaceholder("Ask anything…").press("Enter");

    const { scroller, place, grows, follows, longEnough } = streamingList(page);
    // Where the list comes to rest once the browser's animation of a move has ended.
    const settled = async () => {
      let last = await place();
      return h.eventually(
        async () => {
          await new Promise((resolve) => setTimeout(resolve, 200));
          const now = await place();
          const still = now.top === last.top;
          last = now;
          return still && now;
        },
        { what: "the list to come to rest" },
      );
    };
    await longEnough(50_000);
    await follows("streaming");

    // Wheel notches of a few pixels each, as a touchpad or the first steps
    // of an animated notch make them: each would leave the list within a
    // few pixels of its end.
    const box = await scroller.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -15);
    await h.eventually(async () => (await place()).gap >= 30, { what: "the wheel to move the list" });
    const put = await settled();
    for (let i = 0; i < 2; i++) {
      const p = await grows(1_500);
      assert.ok(Math.abs(p.top - put.top) <= 2, `pulled from ${put.top} to ${p.top} after the wheel`);
      assert.ok(p.gap > put.gap, `the reply grew below the view: ${JSON.stringify(p)}`);
    }

    // End comes back to the end and follows it. (Keys scroll the list once
    // it was clicked: beside the reply, away from the scroll bar.)
    await page.mouse.click(box.x + 20, box.y + box.height / 2);
    await page.keyboard.press("End");
    await follows("after End");

    // Page Up: the browser animates it; the list stays where it ends.
    await page.keyboard.press("PageUp");
    await h.eventually(async () => (await place()).gap >= 200, { what: "Page Up to move the list" });
    const paged = await settled();
    for (let i = 0; i < 2; i++) {
      const p = await grows(1_500);
      assert.ok(Math.abs(p.top - paged.top) <= 2, `pulled from ${paged.top} to ${p.top} after Page Up`);
    }

    // The wheel turned down to the end: following again.
    await page.mouse.wheel(0, 100_000);
    await follows("after the wheel down to the end");

    await page.getByRole("button", { name: "Stop" }).click({ timeout: h.UI_TIMEOUT });
    await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.deepEqual(ui.errors, []);
  });
});

test("the focus moved onto a link of an earlier reply, or a drag of the scroll bar up quicker than its scroll event, leaves the end", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = ui;
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "New session" }).click({ timeout: h.UI_TIMEOUT });
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    const composer = page.getByPlaceholder("Ask anything…");
    plans.push({ deltas: [textDelta("See [the earlier link](https://example.com/earlier) for more.")] });
    await composer.fill("Where do I read more?");
    await composer.press("Enter");
    const link = page.getByRole("link", { name: "the earlier link" });
    await link.waitFor({ timeout: h.UI_TIMEOUT });
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: h.UI_TIMEOUT });

    // A reply of plain words, nothing in it to take the focus, long enough
    // to scroll and going on for longer than the test takes.
    const words = "and the stream goes on with words of its own ";
    const paragraph = words.repeat(12) + "\n\n";
    const deltas = [textDelta(paragraph.repeat(120))];
    for (let i = 0; i < 6_000; i++) deltas.push(textDelta(i % 20 === 19 ? "end of a paragraph.\n\n" : words));
    plans.push({ deltas, delayMs: 30 });
    await composer.fill("Keep writing");
    await composer.press("Enter");

    const { scroller, place, grows, follows, longEnough } = streamingList(page);
    // Where the list is kept while the reply grows below it.
    const stays = async (what) => {
      const put = await place();
      for (let i = 0; i < 2; i++) {
        const p = await grows(1_500);
        assert.ok(Math.abs(p.top - put.top) <= 2, `pulled from ${put.top} to ${p.top} after ${what}`);
        assert.ok(p.gap > put.gap, `${what}: the reply grew below the view: ${JSON.stringify(p)}`);
      }
    };
    await longEnough(30_000);
    await follows("streaming");

    // Shift+Tab from the composer until the earlier reply's link has the
    // focus: the browser scrolls the list up to it, and it stays in view.
    await composer.focus();
    for (let i = 0; i < 20 && !(await link.evaluate((a) => a === document.activeElement)); i++) {
      await page.keyboard.press("Shift+Tab");
    }
    assert.ok(await link.evaluate((a) => a === document.activeElement), "the link never had the focus");
    await h.eventually(async () => (await place()).gap >= 1_000, { what: "the list moved up to the link" });
    await stays("the focus moved up");
    const inView = await link.evaluate((a) => {
      const box = a.getBoundingClientRect();
      const list = a.closest(".chat-scroll").getBoundingClientRect();
      return box.top >= list.top && box.bottom <= list.bottom;
    });
    assert.ok(inView, "the focused link is out of view");

    // The wheel turned down to the end: following again.
    const box = await scroller.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 100_000);
    await follows("after the wheel down to the end");

    // A drag of the scroll bar's thumb up, its scroll events held back by
    // the browser until after the button is let go (as under load).
    // The held events also tell where the browser put the list, before
    // anything of the page could move it back.
    await page.evaluate(() => {
      window.__qmHoldScroll = false;
      window.addEventListener(
        "scroll",
        (e) => {
          if (!window.__qmHoldScroll || !(e.target instanceof Element) || !e.target.matches(".chat-scroll")) return;
          e.stopImmediatePropagation();
          window.__qmScrollHeld++;
          window.__qmLeastTop = Math.min(window.__qmLeastTop, e.target.scrollTop);
        },
        { capture: true },
      );
    });
    const bar = await scroller.evaluate((el) => el.offsetWidth - el.clientWidth);
    assert.ok(bar > 0, "no scroll bar to drag");
    // At the end, the thumb is at the bottom of its track, above the arrow.
    const x = box.x + box.width - bar / 2;
    const y = box.y + box.height - bar - 6;
    for (let attempt = 1; ; attempt++) {
      const from = await scroller.evaluate((el) => {
        window.__qmScrollHeld = 0;
        window.__qmLeastTop = Number.POSITIVE_INFINITY;
        window.__qmHoldScroll = true;
        return el.scrollTop;
      });
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x, y - 120, { steps: 4 });
      await page.mouse.up();
      await h.eventually(() => page.evaluate(() => window.__qmScrollHeld > 0), { what: "the drag's scroll events" });
      const least = await page.evaluate(() => {
        window.__qmHoldScroll = false;
        document.querySelector(".chat-scroll").dispatchEvent(new Event("scroll"));
        return window.__qmLeastTop;
      });
      // The browser took the list up: what follows is the page's doing.
      if (least < from - 50) break;
      // The press missed the thumb (the list moved on under a loaded
      // browser's pointer): nothing was dragged, and the list still follows.
      assert.ok(attempt < 3, "the drag never moved the list");
      await follows("after a press that dragged nothing");
    }
    assert.ok((await place()).gap >= 200, "the drag up was undone");
    await stays("the drag up");

    await page.getByRole("button", { name: "Stop" }).click({ timeout: h.UI_TIMEOUT });
    await page.locator(".msg-assistant.streaming").waitFor({ state: "detached", timeout: h.UI_TIMEOUT });
    assert.deepEqual(ui.errors, []);
  });
});

test("a long reply shows words in view while it streams and while it opens", { skip, timeout: 400_000 }, async () => {
  const { page } = ui;
  const MiB = 1024 * 1024;
  const reply = replyMarkdown(62, 4 * MiB);
  // Generous, for a busy machine.
  const RENDERED = 180_000;
  const shownToTheEnd = () =>
    page.waitForFunction(
      (end) => {
        let last = [...document.querySelectorAll(".msg-assistant .md")].at(-1)?.lastElementChild;
        while (last && !last.classList.contains("md-piece") && last.lastElementChild) last = last.lastElementChild;
        return (last?.textContent ?? "").trimEnd().endsWith(end) && !document.querySelector(".msg-assistant.streaming");
      },
      END_OF_REPLY,
      { polling: 500, timeout: RENDERED },
    );
  // From the first look that found words on, every look finds some.
  const wordsThroughout = (samples, what) => {
    const first = samples.findIndex((s) => s.words);
    assert.ok(first >= 0, `${what}: no words in view in ${samples.length} looks`);
    const blank = samples.slice(first).filter((s) => !s.words);
    assert.deepEqual(
      blank.map((s) => Math.round(s.at)),
      [],
      `${what}: ${blank.length} of ${samples.length} looks found no words (ms since the start)`,
    );
  };
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "New session" }).click({ timeout: h.UI_TIMEOUT });
    await page.getByText("what's up?").waitFor({ timeout: h.UI_TIMEOUT });
    const deltas = [];
    for (let at = 0; at < reply.length; at += 64 * 1024) deltas.push(textDelta(reply.slice(at, at + 64 * 1024)));
    plans.push({ deltas });
    await page.getByPlaceholder("Ask anything…").fill("Write me a long answer to look at");
    await page.evaluate(startViewSamples, 500);
    await page.getByPlaceholder("Ask anything…").press("Enter");
    await shownToTheEnd();
    wordsThroughout(await page.evaluate(stopViewSamples), "streamed");

    // Opened again from the stored conversation, in a page of its own.
    await page.reload();
    const row = page.locator(".session-row").filter({ hasText: "Write me a long answer to look at" });
    await row.waitFor({ timeout: h.UI_TIMEOUT });
    await page.evaluate(startViewSamples, 500);
    await row.click({ timeout: h.UI_TIMEOUT });
    await shownToTheEnd();
    wordsThroughout(await page.evaluate(stopViewSamples), "opened");
    assert.deepEqual(ui.errors, []);
  });
});
