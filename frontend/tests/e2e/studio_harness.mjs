// The real program served on loopback and driven by headless Debian chromium.
//
// Each scenario group gets a fresh temporary directory holding the data
// directory, HOME and the XDG directories, so nothing of the user's is read
// or touched. The program runs with QUILLMAR_STUDIO_AUTOMATION=1, which
// enables the "test:" commands (queued file-picker answers, emitted events).
import { createDecipheriv, createHmac, hkdfSync } from "node:crypto";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../../..");
export const chromiumPath = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
export const studioPath = process.env.QM_STUDIO;

/** Why the browser tests cannot run here, or false when they can. */
export const skipReason = !studioPath
  ? "QM_STUDIO is not set (ctest sets it to the built quillmar-studio)"
  : !fs.existsSync(studioPath)
    ? `QM_STUDIO names no file: ${studioPath}`
    : !fs.existsSync(chromiumPath)
      ? `${chromiumPath} is missing: install Debian's chromium to run the browser tests`
      : false;

/** Bounded waits for the UI: long enough for a loaded CI machine. */
export const UI_TIMEOUT = 30_000;

let playwright = null;
async function chromiumApi() {
  playwright ??= await import("playwright-core");
  return playwright.chromium;
}

/** Headless chromium; `scrollBars` keeps the scroll bars a window shows (headless hides them). */
export async function launchBrowser({ scrollBars = false } = {}) {
  const chromium = await chromiumApi();
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    timeout: 60_000,
    ...(scrollBars ? { ignoreDefaultArgs: ["--hide-scrollbars"] } : {}),
  });
}

/** A fresh temporary directory with data/ and home/ in it. */
export function makeSandbox(label) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `qm-e2e-${label}-`));
  const dirs = {
    root,
    data: path.join(root, "data"),
    home: path.join(root, "home"),
    runtime: path.join(root, "run"),
  };
  fs.mkdirSync(dirs.home, { recursive: true });
  fs.mkdirSync(dirs.runtime, { recursive: true, mode: 0o700 });
  return {
    ...dirs,
    remove: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

/**
 * What a served program `child` prints once it listens: the page's address,
 * its origin and its token. Rejects after `ms`, or when the program ends
 * first, with what it wrote to stderr so far (`stderrOf()`).
 */
export function servedAddress(child, stderrOf, ms = 30_000) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no address printed within ${ms / 1000} s: ${stderrOf()}`)), ms);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.\d+\.\d+\.\d+:\d+)\/#token=([0-9a-f]+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m.slice(0, 3));
      }
    });
    child.on("exit", () => {
      clearTimeout(timer);
      reject(new Error(`exited before serving: ${stderrOf()}`));
    });
  });
}

/**
 * Starts `quillmar-studio --serve --port PORT` (any free port unless `port`
 * is given; null: without --port, as a user starts it) on the sandbox;
 * resolves once it printed its address. `invoke` calls a command as the page
 * would (with the token); `pageUrl` is the address to open in the browser.
 */
export async function startStudio(sandbox, extraEnv = {}, { port = 0, executable = studioPath } = {}) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.startsWith("QUILLMAR_STUDIO_")) delete env[name];
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  Object.assign(env, {
    HOME: sandbox.home,
    XDG_RUNTIME_DIR: sandbox.runtime,
    XDG_CONFIG_HOME: path.join(sandbox.home, ".config"),
    XDG_DATA_HOME: path.join(sandbox.home, ".local/share"),
    XDG_CACHE_HOME: path.join(sandbox.home, ".cache"),
    QUILLMAR_STUDIO_AUTOMATION: "1",
    ...extraEnv,
  });
  const portArgs = port === null ? [] : ["--port", String(port)];
  const child = spawn(executable, ["--serve", ...portArgs, "--data-dir", sandbox.data], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d;
    if (process.env.QM_E2E_VERBOSE) process.stderr.write(d);
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const [pageUrl, origin, token] = await servedAddress(child, () => stderr);
  let stopped = null;
  return {
    origin,
    token,
    pageUrl,
    /** The program's process id, to freeze it (SIGSTOP) and let it go on (SIGCONT). */
    pid: child.pid,
    stderr: () => stderr,
    async invoke(command, args) {
      const res = await fetch(`${origin}/ipc/${encodeURIComponent(command)}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
        signal: AbortSignal.timeout(30_000),
      });
      const text = await res.text();
      const value = text === "" ? null : JSON.parse(text);
      if (res.ok) return value;
      throw Object.assign(new Error(`${command} failed: ${text}`), { value });
    },
    /** Ends the program (SIGTERM, then SIGKILL after 20 s). */
    stop() {
      stopped ??= (async () => {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
        const status = await exited;
        clearTimeout(timer);
        return status;
      })();
      return stopped;
    },
  };
}

/**
 * Registers a mock provider as the shared OpenAI-compatible provider "mock"
 * without a key, and makes it the active agent's default. Needs an
 * active agent.
 */
export async function useMockProvider(
  app,
  providerUrl,
  { name = "mock", model = "mock-model", allowShell = false } = {},
) {
  await saveMockProvider(app, providerUrl, { name, model });
  const config = await app.invoke("read_config_structured", { profileId: null });
  await app.invoke("save_general_settings", {
    profileId: null,
    settings: { ...config, defaultProvider: name, allowShell },
  });
  await app.invoke("restart_all_agents", {});
}

/** Stores a mock provider as the shared OpenAI-compatible provider `name`, without a key. */
export async function saveMockProvider(app, providerUrl, { name = "mock", model = "mock-model" } = {}) {
  await app.invoke("save_provider", {
    name,
    input: {
      kind: "openai_compatible",
      apiBase: providerUrl,
      defaultModel: model,
      models: [model],
      envVar: null,
      // Keys go over https only; a local endpoint needs none.
      apiKey: null,
      clearApiKey: false,
      timeoutSecs: null,
      maxTokens: null,
      contextWindow: null,
      replayThinking: false,
      effort: "default",
    },
  });
}

/**
 * A data directory past its first run: one agent from the first template,
 * active, with the mock provider as its default and onboarding completed.
 * Returns the agent.
 */
export async function setUpAgent(app, providerUrl, { allowShell = false, ...settings } = {}) {
  const templates = await app.invoke("list_profile_templates", {});
  const agent = await app.invoke("create_profile", {
    template: templates[0].id,
    settings: { name: "Scout", description: "", icon: templates[0].icon ?? "robot", color: "", ...settings },
    sharedMemory: false,
    defaultProviderFrom: null,
  });
  await app.invoke("set_active_profile", { id: agent.id });
  if (providerUrl) await useMockProvider(app, providerUrl, { allowShell });
  await app.invoke("complete_onboarding", {});
  return agent;
}

/**
 * Stands in for the desktop around the page: OS notifications are granted
 * and recorded instead of shown, links to open outside are recorded instead
 * of opened, and whether the window has the focus or is hidden is the
 * test's to say (`setFocused`, `setHidden`; the latter fires
 * "visibilitychange" as a minimised window does). Everything else goes to
 * the program.
 */
async function standInDesktop(context, page, app) {
  const notifications = [];
  const opened = [];
  await context.addInitScript(() => {
    window.__qmFocused = true;
    window.__qmHidden = false;
    Document.prototype.hasFocus = function hasFocus() {
      return window.__qmFocused && !window.__qmHidden;
    };
    Object.defineProperty(Document.prototype, "visibilityState", {
      configurable: true,
      get: () => (window.__qmHidden ? "hidden" : "visible"),
    });
    Object.defineProperty(Document.prototype, "hidden", {
      configurable: true,
      get: () => window.__qmHidden,
    });
  });
  await context.route(
    (url) => decodeURIComponent(url.pathname).startsWith("/ipc/plugin:"),
    async (route) => {
      const command = decodeURIComponent(new URL(route.request().url()).pathname).slice("/ipc/".length);
      const args = JSON.parse(argsOf(route.request(), app.token) || "{}");
      // Answered as the program answers: with the proof, by the token, that
      // the answer is the program's (the page takes no other).
      const id = route.request().headers()["x-quillmar-request"] ?? "";
      const proof = createHmac("sha256", app.token)
        .update("quillmar-studio answer to request " + id)
        .digest("hex");
      const answer = (value) =>
        route.fulfill({
          status: 200,
          contentType: "application/json",
          headers: { "X-Quillmar-Proof": proof },
          body: JSON.stringify(value),
        });
      if (command === "plugin:notification|permission_state" || command === "plugin:notification|request_permission") {
        return answer("granted");
      }
      if (command === "plugin:notification|notify") {
        notifications.push(args.options);
        return answer(null);
      }
      if (command === "plugin:opener|open_url") {
        opened.push(args.url);
        return answer(null);
      }
      return route.continue();
    },
  );
  return {
    notifications,
    opened,
    setFocused: (focused) => page.evaluate((f) => (window.__qmFocused = f), focused),
    setHidden: (hidden) =>
      page.evaluate((v) => {
        window.__qmHidden = v;
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden),
  };
}

// Each open page's uncaught errors, and the errors it logged, for a failure to show.
const pageErrors = new WeakMap();
const loggedErrors = new WeakMap();

/**
 * The arguments of a page's request to the program as text, opened as the
 * program opens them with `token` (the page seals them for the run, the
 * request and the command); the body as it is when it is not sealed, or
 * null when it does not open.
 */
export function argsOf(request, token) {
  const headers = request.headers();
  const body = request.postDataBuffer();
  if (headers["content-type"] !== "application/x-quillmar-sealed") return request.postData();
  if (body === null || body.length < 28) return null;
  const key = Buffer.from(
    hkdfSync("sha256", token, "quillmar-studio request seal", "quillmar-studio request body key", 32),
  );
  const ticket = (headers.authorization ?? "").slice("Ticket ".length, "Ticket ".length + 64);
  const command = decodeURIComponent(new URL(request.url()).pathname.slice("/ipc/".length));
  try {
    const decipher = createDecipheriv("aes-256-gcm", key, body.subarray(0, 12));
    decipher.setAAD(
      Buffer.from(`quillmar-studio sealed request ${ticket} ${headers["x-quillmar-request"]} ${command}`),
    );
    decipher.setAuthTag(body.subarray(body.length - 16));
    return Buffer.concat([decipher.update(body.subarray(12, body.length - 16)), decipher.final()]).toString("utf8");
  } catch {
    return null;
  }
}

/** The composer of the page's open chat. */
export const composerOf = (page) => page.getByPlaceholder("Ask anything…");

/** The sidebar row of the chat titled `title`. */
export const sessionRow = (page, title) => page.locator(".session-row").filter({ hasText: title });

/** Waits until the chat `id` is the open one (its address says so). */
export const openedChat = (page, id) =>
  page.waitForFunction((session) => location.hash.includes(encodeURIComponent(session)), id, {
    timeout: UI_TIMEOUT,
  });

/** Opens the served page in a new context; resolves once the transport is up. */
export async function openPage(browser, app, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
  const page = await context.newPage();
  const desktop = await standInDesktop(context, page, app);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  pageErrors.set(page, errors);
  // What the page logged as errors: shown with a failure only (a page may
  // log one on purpose, which `errors` must not hold).
  const logged = [];
  page.on("console", (m) => {
    if (m.type() === "error") logged.push(m.text().slice(0, 400));
  });
  loggedErrors.set(page, logged);
  // Every command the page calls, in order, with its arguments.
  const commands = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (!url.pathname.startsWith("/ipc/")) return;
    let args = null;
    const text = argsOf(r, app.token);
    try {
      args = JSON.parse(text || "null");
    } catch {
      args = text;
    }
    commands.push({ name: decodeURIComponent(url.pathname.slice(5)), args, at: Date.now() });
  });
  if (process.env.QM_E2E_VERBOSE) page.on("console", (m) => process.stderr.write(`[page] ${m.text()}\n`));
  await page.goto(app.pageUrl);
  await page.waitForFunction(() => window.quillmar !== undefined, null, { timeout: UI_TIMEOUT });
  await page.evaluate(() => window.quillmar.ready);
  return { context, page, errors, desktop, commands };
}

/** A new chat of `connectionId` with `words` sent as its first prompt, through the program's commands; its id. */
export async function chatWithPrompt(app, connectionId, words) {
  const { id } = await app.invoke("create_session", {
    model: null,
    skills: [],
    mode: null,
    effort: null,
    connectionId,
  });
  await app.invoke("send_prompt", { sessionId: id, content: words, images: [], connectionId });
  return id;
}

/**
 * Holds every attempt of `page` to reach the program again (its challenge)
 * until the returned function is called, as while the program is frozen or
 * between the two images of its own restart; the function lets them through.
 */
export async function holdReconnection(page) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const held = async (route) => {
    await released;
    await route.continue().catch(() => undefined);
  };
  await page.route("**/challenge*", held);
  return async () => {
    release();
    await page.unroute("**/challenge*", held);
  };
}

/** Creates `n` sessions on the selected connection through the page's own invoke; their ids. */
export function createSessions(page, n) {
  return page.evaluate(async (count) => {
    const ids = [];
    for (let i = 0; i < count; i++) {
      const created = await window.quillmar.invoke("create_session", {
        model: null,
        provider: null,
        skills: [],
        mode: null,
        effort: null,
        connectionId: null,
      });
      ids.push(created.id);
    }
    return ids;
  }, n);
}

/**
 * Holds the page's calls of one command until `release()`, which lets them
 * through, waits for their answers and stops holding. `asked()` counts the
 * calls held so far.
 */
export async function holdCommand(page, command) {
  const pattern = `**/ipc/${command}`;
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  const held = [];
  const hold = (route) => {
    const passed = opened.then(() => route.continue());
    held.push(passed);
    return passed;
  };
  await page.route(pattern, hold);
  return {
    asked: () => held.length,
    async release() {
      open();
      await Promise.all(held);
      await page.unroute(pattern, hold);
    },
  };
}

/** Polls `fn` until it returns a truthy value; fails after `timeout` ms. */
export async function eventually(fn, { timeout = UI_TIMEOUT, interval = 50, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
      last = value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end)
      throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

/**
 * Where screenshots of failed scenarios are kept: QM_E2E_ARTIFACTS (CTest
 * points it into the build tree), else a folder under the system's temporary
 * directory. Never inside a sandbox, which goes with its scenario.
 */
export const artifactsDir = process.env.QM_E2E_ARTIFACTS ?? path.join(os.tmpdir(), "qm-e2e-failures");

/** Saves what the page shows; resolves with the file's path, or null when it could not be taken. */
export async function keepScreenshot(page) {
  try {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, `failure-${Date.now()}-${process.pid}.png`);
    await page.screenshot({ path: file, fullPage: true, timeout: 10_000 });
    return file;
  } catch {
    return null;
  }
}

/**
 * Runs `fn`; when it fails, keeps a screenshot and adds the page's visible text (and the program's
 * last log lines) to the error, so a failed wait says what was on screen.
 */
export async function explained(page, app, fn) {
  try {
    return await fn();
  } catch (e) {
    const shot = await keepScreenshot(page);
    if (shot) e.message += `\n--- screenshot ---\n${shot}`;
    let text = "";
    try {
      text = (await page.locator("body").innerText({ timeout: 2000 })).slice(0, 3000);
    } catch {
      text = "(page text unavailable)";
    }
    const unavailable = "(address unavailable)";
    const late = new Promise((resolve) => setTimeout(() => resolve(unavailable), 2000).unref());
    const address = await Promise.race([page.evaluate(() => location.hash).catch(() => unavailable), late]);
    const errors = (pageErrors.get(page) ?? []).slice(-5).join("\n") || "(none)";
    const logged = (loggedErrors.get(page) ?? []).slice(-8).join("\n") || "(none)";
    const log = app ? app.stderr().split("\n").slice(-15).join("\n") : "";
    e.message +=
      `\n--- address ---\n${address}\n--- page errors ---\n${errors}\n--- errors the page logged ---\n${logged}` +
      `\n--- page text ---\n${text}\n--- program log (tail) ---\n${log}`;
    throw e;
  }
}

/**
 * The remote agent server of tests/node (the engine behind a WebSocket), on
 * loopback. Needs QM_ACP_AGENT (the built qm_acp_agent); resolves with its
 * ws:// address once it serves.
 */
export async function startRemoteServer({ token } = {}) {
  const agent = process.env.QM_ACP_AGENT;
  const script = path.join(repo, "tests/node/remote_server.mjs");
  const argv = [script, "--agent", agent];
  if (token) argv.push("--token", token);
  const child = spawn(process.execPath, argv, {
    cwd: path.dirname(script),
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const info = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`remote server silent for 60 s: ${stderr}`)), 60_000);
    child.stdout.on("data", (d) => {
      out += d;
      const end = out.indexOf("\n");
      if (end < 0) return;
      clearTimeout(timer);
      try {
        resolve(JSON.parse(out.slice(0, end)));
      } catch (e) {
        reject(e);
      }
    });
    child.on("exit", () => {
      clearTimeout(timer);
      reject(new Error(`remote server exited: ${stderr}`));
    });
  });
  return {
    url: `ws://127.0.0.1:${info.port}/ws`,
    workDir: info.work_dir,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
}
