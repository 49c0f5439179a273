// The page's event stream: read by a worker of the page's own, so that a
// burst is taken as fast as the program sends it whatever the page is
// doing; and one the program gives up on: past what may wait for one
// stream (a burst emitted far faster than a page reads it) the program
// closes the page's stream, and the page opens it again, lists what it
// shows afresh and hears the events that follow.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let app;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("backlog");
  app = await h.startStudio(sandbox);
  await h.setUpAgent(app, null);
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  sandbox?.remove();
});

/** The workers of `page` that read its event socket. */
function socketReaders(page) {
  return page.workers().filter((w) => new URL(w.url()).pathname.includes("event_socket_worker"));
}

test("the page's event socket is read by a worker the program's policy lets it load, one for each stream", {
  skip,
  timeout: 60_000,
}, async () => {
  const { page, context, errors } = await h.openPage(browser, app);
  await h.explained(page, app, async () => {
    // Alive while its stream lasts: a worker that could not be had is let
    // go, and the page's thread reads the socket instead.
    await h.eventually(() => socketReaders(page).length === 1, { what: "the event socket's worker" });
    await page.evaluate(() => {
      window.__heard = [];
      window.quillmar.listen("test:read", (p) => window.__heard.push(p));
    });
    await app.invoke("test:emit", { count: 3, name: "test:read" });
    await h.eventually(async () => (await page.evaluate(() => window.__heard.length)) === 3, {
      what: "the events read through the worker",
    });
    assert.deepEqual(await page.evaluate(() => window.__heard.map((p) => p.i)), [0, 1, 2]);
    assert.deepEqual(errors, []);
  });
  await context.close();
});

test("a stream closed for falling behind is opened again and the page lists afresh", {
  skip,
  timeout: 120_000,
}, async () => {
  const { page, errors, commands } = await h.openPage(browser, app);
  // Each opening of the event stream, over a WebSocket or a plain request.
  const streams = [];
  const opened = (url) => {
    if (new URL(url).pathname === "/events") streams.push(Date.now());
  };
  page.on("websocket", (ws) => opened(ws.url()));
  page.on("request", (r) => opened(r.url()));
  await h.explained(page, app, async () => {
    await page.getByRole("button", { name: "New session" }).waitFor({ timeout: h.UI_TIMEOUT });
    const opened = streams.length;
    await h.eventually(() => socketReaders(page).length === 1, { what: "the event socket's worker" });
    const firstReader = socketReaders(page)[0];

    // 32 MiB in 64 KiB events from a tight loop: far more than the 4 MiB
    // that may wait for a stream piles up before a page can read it. A
    // burst that the page did keep up with is simply sent again.
    const piece = "x".repeat(64 * 1024);
    await h.eventually(
      async () => {
        if (streams.length > opened) return true;
        await app.invoke("test:emit", { count: 512, name: "test:big", payload: piece });
        return streams.length > opened;
      },
      { interval: 500, what: "the event stream to be opened again" },
    );
    const reopenedAt = streams.at(-1);
    // The stream given up went with its worker; the new one has its own.
    await h.eventually(() => socketReaders(page).length === 1 && socketReaders(page)[0] !== firstReader, {
      what: "the new stream's own worker",
    });
    await h.eventually(() => commands.some((c) => c.name === "list_profiles" && c.at >= reopenedAt), {
      what: "the agents to be listed again",
    });

    // Events reach the page again.
    await page.evaluate(() => {
      window.__heard = [];
      window.quillmar.listen("test:after", (p) => window.__heard.push(p));
    });
    await h.eventually(
      async () => {
        await app.invoke("test:emit", { count: 1, name: "test:after", payload: { n: 1 } });
        return (await page.evaluate(() => window.__heard.length)) > 0;
      },
      { interval: 500, what: "an event after the stream was opened again" },
    );
    await page.getByRole("button", { name: "New session" }).waitFor({ timeout: h.UI_TIMEOUT });
    assert.deepEqual(errors, []);
  });
});
