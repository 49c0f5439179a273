// The served page and the program behind it coming and going: a stopped
// program's page says that its run has ended, every start serves a new
// address with a new token, which works at once in the tab of the old one, a
// made-up token in a link locks no one out, and whatever takes the address of
// a stopped program is never shown the token, nor anything else a later run
// accepts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

import * as h from "./studio_harness.mjs";

const skip = h.skipReason;
let browser;
let sandbox;
let app;

before(async () => {
  if (skip) return;
  sandbox = h.makeSandbox("restart");
  app = await h.startStudio(sandbox);
  await h.setUpAgent(app, null);
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  sandbox?.remove();
});

const TOKEN_KEY = "quillmar-studio.token";

/** The application is drawn and its commands are answered. */
async function works(page) {
  await page.getByRole("button", { name: "New session" }).waitFor({ timeout: h.UI_TIMEOUT });
  const profiles = await page.evaluate(() => window.quillmar.invoke("list_profiles"));
  assert.ok(Array.isArray(profiles) && profiles.length > 0, JSON.stringify(profiles));
}

/** The notice of a page whose run has ended. */
const endedNotice = (page) => page.getByRole("alert").filter({ hasText: "This run of Quillmar Studio has ended" });

test("a stopped program's page says its run has ended; the next start's new address works in the same tab", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page, errors } = await h.openPage(browser, app);
  await h.explained(page, app, async () => {
    await works(page);
    const old = { origin: app.origin, token: app.token };

    // Stopped: the page says so by itself, and where the new address will be.
    const stoppedAt = Date.now();
    await app.stop();
    const ended = endedNotice(page);
    await ended.waitFor({ timeout: 15_000 });
    console.log(`"has ended" shown ${Date.now() - stoppedAt} ms after the program stopped`);
    assert.match(await ended.innerText(), /terminal where Quillmar Studio was started/);
    assert.equal(await ended.evaluate((el) => getComputedStyle(el).position), "fixed");

    // Started again as a user starts it: a new address and token. The old
    // page does not go on with it.
    app = await h.startStudio(sandbox, {}, { port: null });
    assert.notEqual(app.origin, old.origin);
    assert.notEqual(new URL(app.origin).hostname, new URL(old.origin).hostname);
    assert.notEqual(app.token, old.token);
    await new Promise((resolve) => setTimeout(resolve, 3_000));
    assert.equal(await ended.count(), 1);

    // The new address opened in the same tab works at once, and the tab keeps
    // its token for a reload.
    await page.goto(app.pageUrl);
    await works(page);
    await h.eventually(() => !page.url().includes("token="), { what: "the address to show the route again" });
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY), app.token);
    await page.reload();
    await works(page);
    assert.equal(await page.getByRole("alert").count(), 0);
    assert.deepEqual(errors, []);
  });
});

test("a link with a made-up token does not replace the token the tab keeps", { skip, timeout: 120_000 }, async () => {
  const { page } = await h.openPage(browser, app);
  await h.explained(page, app, async () => {
    await works(page);
    const made = "0".repeat(64);
    // Opened as a new page, and then as a new fragment of the open one.
    for (const address of [`${app.origin}/?x#token=${made}`, `${app.origin}/?x#token=${made.replace(/0$/, "1")}`]) {
      await page.goto(address);
      await works(page);
      assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY), app.token);
      await h.eventually(() => !page.url().includes("token="), { what: "the address to show the route again" });
      await page.reload();
      await works(page);
    }
    assert.equal(await page.getByRole("alert").count(), 0);
  });
});

/**
 * A plain listener on `host`:`port`, as another user's program that took
 * the address could be: it records every byte it is sent and answers every
 * request with 200 and 64 zeros (a challenge's answer of the right form).
 */
async function listenOn(host, port) {
  const received = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => undefined);
    let head = "";
    socket.on("data", (d) => {
      received.push(d.toString("latin1"));
      head += d.toString("latin1");
      for (let end = head.indexOf("\r\n\r\n"); end >= 0; end = head.indexOf("\r\n\r\n")) {
        head = head.slice(end + 4);
        socket.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 64\r\n\r\n" + "0".repeat(64));
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  return {
    received,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(resolve);
      }),
  };
}

test("a listener on the address of a stopped program is never shown the token", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = await h.openPage(browser, app);
  await h.explained(page, app, async () => {
    await works(page);
    const { hostname, port } = new URL(app.origin);
    const token = app.token;
    // The address is taken once the page says its run has ended, so that
    // what it sees is the page trying again (a command caught in the very
    // moment the program ends is the next test's).
    await app.stop();
    const ended = endedNotice(page);
    await ended.waitFor({ timeout: 15_000 });
    const listener = await listenOn(hostname, Number(port));
    try {
      // Several of the page's retry periods (the longest is 2 s).
      await new Promise((resolve) => setTimeout(resolve, 10_000));
      const shown = () => {
        const all = listener.received.join("");
        assert.equal(all.includes(token), false, "the token reached the listener");
        assert.doesNotMatch(all, /authorization/i);
        return all.match(/^(GET|POST) \S+/gm) ?? [];
      };
      // The page went on trying (so the listener saw it), and asked only
      // for a proof.
      const requests = shown();
      assert.ok(requests.length >= 4, `only ${requests.length} requests: ${requests.join(", ")}`);
      for (const r of requests) assert.match(r, /^GET \/challenge\?nonce=[0-9a-f]{64}$/);

      // It still says its run has ended, and a command tried meanwhile is
      // answered by the page itself.
      assert.equal(await ended.count(), 1);
      const answered = await page.evaluate(() =>
        window.quillmar.invoke("list_profiles").then(
          () => "answered",
          (e) => e.message,
        ),
      );
      assert.match(answered, /^This run of Quillmar Studio has ended/);
      shown();
    } finally {
      await listener.close();
    }
    app = await h.startStudio(sandbox, {}, { port: null });
    assert.notEqual(app.token, token);
    await page.goto(app.pageUrl);
    await works(page);
  });
});

test("a command caught on its way as the program ends shows nothing the next run accepts", {
  skip,
  timeout: 240_000,
}, async () => {
  const { page } = await h.openPage(browser, app);
  await h.explained(page, app, async () => {
    await works(page);
    const token = app.token;
    // The command goes out once the program has proved itself; the test
    // takes it in its place, as whatever took the address in that instant
    // would.
    const caught = [];
    await page.route("**/ipc/list_profiles", async (route) => {
      caught.push(route.request().headers());
      await route.abort("connectionrefused");
    });
    const answered = await page.evaluate(() =>
      window.quillmar.invoke("list_profiles").then(
        () => "answered",
        (e) => e.message,
      ),
    );
    await page.unroute("**/ipc/list_profiles");
    assert.match(answered, /^Quillmar Studio is not running/);
    // The page may list the agents of its own accord meanwhile: each such
    // command is caught as well, and shows no more than this one.
    assert.ok(caught.length >= 1);
    assert.equal(JSON.stringify(caught).includes(token), false, "the token went out with the command");
    for (const headers of caught) assert.match(headers.authorization, /^Ticket [0-9a-f]{64}\.[0-9a-f]{64}$/);
    const shown = caught.at(-1).authorization;

    // What it holds is worth nothing to the next run.
    await app.stop();
    app = await h.startStudio(sandbox, {}, { port: null });
    const res = await fetch(`${app.origin}/ipc/list_profiles`, {
      method: "POST",
      headers: { Authorization: shown, "Content-Type": "application/json" },
      body: "{}",
    });
    assert.equal(res.status, 401);
    await page.goto(app.pageUrl);
    await works(page);
  });
});

test("the bare address, opened in a new tab, says that it lacks its token", { skip, timeout: 120_000 }, async () => {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await h.explained(page, app, async () => {
      await page.goto(app.origin + "/");
      const notice = page.getByRole("alert");
      await notice.filter({ hasText: "lacks its token" }).waitFor({ timeout: h.UI_TIMEOUT });
      const text = await notice.innerText();
      assert.match(text, /open the address Quillmar Studio printed/i);
      assert.doesNotMatch(text, /started again/);
    });
  } finally {
    await context.close();
  }
});

// "Install & restart" where the update put a program in place that another
// user may change: the program that ran comes back, and the page, kept
// across the restart, says that the update is not what runs, and why.
test("after an update whose program other users may change, the page says which version runs and why", {
  skip,
  timeout: 240_000,
}, async () => {
  const own = h.makeSandbox("refused-update");
  const bin = path.join(own.root, "inst", "bin");
  fs.mkdirSync(bin, { recursive: true });
  const built = path.dirname(h.studioPath);
  const name = path.basename(h.studioPath);
  // The program and what it starts from beside it, as an installed tree.
  for (const file of [name, "vec0.so", "qm-child-guard"]) {
    if (!fs.existsSync(path.join(built, file))) continue;
    try {
      fs.linkSync(path.join(built, file), path.join(bin, file));
    } catch {
      fs.copyFileSync(path.join(built, file), path.join(bin, file));
    }
  }
  const launched = path.join(bin, name);
  let studio = null;
  try {
    studio = await h.startStudio(own, {}, { executable: launched });
    await h.setUpAgent(studio, null);
    const { page, errors } = await h.openPage(browser, studio);
    await h.explained(page, studio, async () => {
      await works(page);
      // The update: a program of its own in the launched one's place, that
      // every user may write to.
      const next = path.join(bin, ".next");
      fs.copyFileSync(h.studioPath, next);
      fs.chmodSync(next, 0o777);
      fs.renameSync(next, launched);

      await studio.invoke("plugin:process|restart", {});
      const notice = page
        .locator(".banner")
        .filter({ hasText: `The program installed at ${launched} was not started` });
      await notice.waitFor({ timeout: 90_000 });
      assert.match(
        await notice.innerText(),
        /other users of this computer may change it \(mode 0777\)\. Quillmar Studio [^ ]+, the version that ran before, runs again\./,
      );
      await works(page);
      // Said once: a reload does not say it again.
      await page.reload();
      await works(page);
      assert.equal(await page.locator(".banner").count(), 0);
      assert.deepEqual(errors, []);
    });
  } finally {
    await studio?.stop();
    own.remove();
  }
});
