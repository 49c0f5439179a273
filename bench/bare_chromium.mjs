// Chromium driven the way a user's browser runs a page: over its own
// DevTools pipe, with no more of the protocol than the bench asks for.
// Automation drivers (Playwright among them) switch on the Network domain
// in every page and worker they attach to; the browser then copies each
// WebSocket message, in base64, to the driver, a cost per byte that a
// user's browser never pays and that falls on the thread reading the
// socket. Here the Network domain is on only when asked for
// (`recordNetwork`), for the page and its workers alike, so that both can
// be measured.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

/**
 * Starts `executable` headless; resolves with `newTab` and `close`. Each
 * tab has a browser context of its own (no cache, no storage shared).
 */
export async function launchBareChromium(executable) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "qm-bench-chromium-"));
  const args = [
    "--headless=new",
    "--remote-debugging-pipe",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
    `--user-data-dir=${profile}`,
    // Chromium refuses its sandbox to root.
    ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
    "about:blank",
  ];
  const child = spawn(executable, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const waiting = new Map();
  const listeners = new Set();
  let pending = "";
  fromBrowser.on("data", (data) => {
    pending += data;
    for (let end = pending.indexOf("\0"); end >= 0; end = pending.indexOf("\0")) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const call = message.id === undefined ? undefined : waiting.get(message.id);
      if (call !== undefined) {
        waiting.delete(message.id);
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
      } else {
        for (const cb of listeners) cb(message);
      }
    }
  });
  const ended = new Error("the browser has ended");
  fromBrowser.on("close", () => {
    for (const call of waiting.values()) call.reject(new Error(`${ended.message}: ${stderr}`));
    waiting.clear();
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject, method });
      toBrowser.write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    });
  await send("Browser.getVersion");

  /**
   * A fresh tab at `url`, `initScripts` run in it before the page's own;
   * with `recordNetwork`, the Network domain on in it and in each of its
   * workers. Resolves once the page has loaded, with `evaluate(expression)`
   * (its value; a promise is awaited), `session` (for further protocol
   * calls) and `close`.
   */
  async function newTab(url, { initScripts = [], recordNetwork = false } = {}) {
    const { browserContextId } = await send("Target.createBrowserContext", { disposeOnDetach: true });
    const { targetId } = await send("Target.createTarget", { url: "about:blank", browserContextId });
    const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
    const call = (method, params) => send(method, params, sessionId);
    // Workers wait for the debugger as they start, so that their network
    // is recorded from their first request.
    const attached = (message) => {
      if (message.method !== "Target.attachedToTarget" || message.sessionId !== sessionId) return;
      const worker = message.params.sessionId;
      void send("Network.enable", {}, worker)
        .then(() => send("Runtime.runIfWaitingForDebugger", {}, worker))
        .catch(() => undefined);
    };
    if (recordNetwork) {
      listeners.add(attached);
      await call("Network.enable");
      await call("Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
    }
    await call("Page.enable");
    for (const source of initScripts) await call("Page.addScriptToEvaluateOnNewDocument", { source });
    const loaded = new Promise((resolve) => {
      const onLoad = (message) => {
        if (message.sessionId === sessionId && message.method === "Page.loadEventFired") {
          listeners.delete(onLoad);
          resolve();
        }
      };
      listeners.add(onLoad);
    });
    await call("Page.navigate", { url });
    await loaded;
    const evaluate = async (expression) => {
      const r = await call("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
      return r.result.value;
    };
    const closeTab = () => {
      listeners.delete(attached);
      return send("Target.disposeBrowserContext", { browserContextId });
    };
    return { evaluate, session: call, close: closeTab };
  }

  async function close() {
    try {
      await send("Browser.close");
    } catch {
      // Already gone.
    }
    const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(timer);
    fs.rmSync(profile, { recursive: true, force: true });
  }

  return { newTab, close };
}
