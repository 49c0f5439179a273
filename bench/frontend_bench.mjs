// The front end in headless Debian chromium against the real program served
// on loopback:
//   1. program start to a rendered list of 200 sessions (seeded as
//      conversation files before the start);
//   2. 10,000 "stream:chunk" events into one reply, emitted by the program's
//      automation command test:emit, with the longest main-thread task;
//   3. the brotli size of the entry bundle.
// Run:  QM_STUDIO=build/app/quillmar-studio node bench/frontend_bench.mjs
// (make bench runs it). With QM_BENCH_PROFILE=file.cpuprofile the page's
// CPU profile of the streaming part is written there (open it in chromium's
// DevTools). Prints each figure beside its goal; exits 0 when
// chromium or the executable is missing, saying so.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { fileURLToPath, pathToFileURL } from "node:url";
import { brotliCompressSync, constants as zlibConstants } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const studio = process.env.QM_STUDIO ?? path.join(repo, "build/app/quillmar-studio");
const chromiumPath = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
const SESSIONS = 200;
const CHUNKS = 10_000;
const CHUNK_TEXT = "Lorem ipsum dolor sit amet. ";

if (!fs.existsSync(chromiumPath) || !fs.existsSync(studio)) {
  console.log(
    `frontend_bench: skipped: ${!fs.existsSync(chromiumPath) ? chromiumPath : studio} is missing` +
      (fs.existsSync(studio) ? "" : " (build quillmar-studio or set QM_STUDIO)"),
  );
  process.exit(0);
}

const { chromium } = await import(
  pathToFileURL(path.join(repo, "frontend/node_modules/playwright-core/index.mjs")).href
);
const { startMockProvider, textDelta } = await import(
  pathToFileURL(path.join(repo, "tests/node/acp_mock_provider.mjs")).href
);

const root = fs.mkdtempSync(path.join(os.tmpdir(), "qm-frontend-bench-"));
const dataDir = path.join(root, "data");
const home = path.join(root, "home");
const runtime = path.join(root, "run");
fs.mkdirSync(home, { recursive: true });
fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });

function childEnv() {
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (name.startsWith("QUILLMAR_STUDIO_")) delete env[name];
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return {
    ...env,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    QUILLMAR_STUDIO_AUTOMATION: "1",
  };
}

async function startStudio() {
  const started = performance.now();
  const child = spawn(studio, ["--serve", "--port", "0", "--data-dir", dataDir], {
    env: childEnv(),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const [pageUrl, origin, token] = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no address within 30 s: ${stderr}`)), 30_000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on("exit", () => reject(new Error(`exited before serving: ${stderr}`)));
  });
  const invoke = async (command, args) => {
    const res = await fetch(`${origin}/ipc/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
      signal: AbortSignal.timeout(120_000),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${command}: ${text}`);
    return text === "" ? null : JSON.parse(text);
  };
  const stop = async () => {
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
    await exited;
    clearTimeout(timer);
  };
  return { started, pageUrl, origin, invoke, stop };
}

async function until(fn, what, timeout = 60_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const fmtMs = (ms) => `${Math.round(ms)} ms`;
function row(name, value, goal = "", ok = null) {
  const verdict = ok === null ? "" : ok ? "   ok" : "   MISSED";
  console.log(`${name.padEnd(46)} ${value.padStart(14)}${goal ? `   goal ${goal}` : ""}${verdict}`);
}

let held = null; // the provider's answer of the streaming turn, left open
const provider = await startMockProvider((body, index) =>
  index === 0 ? { deltas: [textDelta("Seeded reply.")] } : { deltas: [textDelta("Streaming: ")], hang: true },
);
let browser = null;
let app = null;
try {
  // ---- a data directory with one agent and one real conversation ----
  app = await startStudio();
  const templates = await app.invoke("list_profile_templates", {});
  const agent = await app.invoke("create_profile", {
    template: templates[0].id,
    settings: { name: "Bench", description: "", icon: templates[0].icon ?? "robot", color: "" },
    sharedMemory: false,
    defaultProviderFrom: null,
  });
  await app.invoke("set_active_profile", { id: agent.id });
  await app.invoke("save_provider", {
    name: "mock",
    input: {
      kind: "openai_compatible", apiBase: provider.url, defaultModel: "mock-model", models: ["mock-model"],
      envVar: null, apiKey: null, clearApiKey: false, timeoutSecs: null, maxTokens: null,
      contextWindow: null, replayThinking: false, effort: "default",
    },
  });
  const config = await app.invoke("read_config_structured", { profileId: null });
  await app.invoke("save_general_settings", { profileId: null, settings: { ...config, defaultProvider: "mock" } });
  await app.invoke("restart_all_agents", {});
  await app.invoke("complete_onboarding", {});
  const connectionId = (await app.invoke("list_profiles", {})).find((p) => p.id === agent.id).embeddedConnectionId;
  const seed = await app.invoke("create_session", {
    model: null, skills: [], mode: null, effort: null, connectionId,
  });
  const seedId = seed.id;
  await app.invoke("send_prompt", { sessionId: seedId, content: "Seed", images: [], connectionId });
  const history = path.join(dataDir, "profiles", agent.id, "history");
  await until(() => fs.existsSync(path.join(history, `${seedId}.jsonl`)), "the seeded conversation's files");
  await app.stop();

  // ---- 200 conversations cloned from the real one ----
  const meta = JSON.parse(fs.readFileSync(path.join(history, `${seedId}.json`), "utf8"));
  const messages = fs.readFileSync(path.join(history, `${seedId}.jsonl`), "utf8");
  const base = Date.parse("2026-01-01T00:00:00Z");
  for (let i = 1; i < SESSIONS; i++) {
    const id = randomUUID();
    const at = new Date(base + i * 60_000).toISOString();
    const copy = { meta: { ...meta.meta, id, title: `Seeded conversation ${i}`, created_at: at, updated_at: at } };
    fs.writeFileSync(path.join(history, `${id}.json`), JSON.stringify(copy, null, 2));
    fs.writeFileSync(path.join(history, `${id}.jsonl`), messages);
  }

  // ---- 1. start to a rendered list of 200 sessions ----
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  // When the page asked for the session list and when the answer was in.
  const listCalls = [];
  page.on("request", (r) => {
    if (r.url().includes("/ipc/list_all_sessions")) listCalls.push({ asked: performance.now(), answered: null });
  });
  page.on("requestfinished", (r) => {
    if (!r.url().includes("/ipc/list_all_sessions")) return;
    const open = listCalls.find((c) => c.answered === null);
    if (open) open.answered = performance.now();
  });
  app = await startStudio();
  const served = performance.now();
  await page.goto(app.pageUrl);
  await page.waitForFunction(
    (n) => document.querySelectorAll(".session-row").length >= n,
    SESSIONS,
    { polling: "raf", timeout: 60_000 },
  );
  const listed = performance.now();
  const startTotal = listed - app.started;

  // ---- 2. 10,000 chunks into one streaming reply ----
  await page.getByRole("button", { name: "New session" }).click();
  await page.getByPlaceholder("Ask anything…").fill("Stream for the bench");
  await page.getByPlaceholder("Ask anything…").press("Enter");
  await page.locator(".msg-assistant.streaming .md", { hasText: "Streaming:" }).waitFor({ timeout: 60_000 });
  held = provider.requests.at(-1);
  const sessions = await app.invoke("list_all_sessions", { connectionId });
  const streaming = sessions.find((s) => s.title === "Stream for the bench");
  if (!streaming) throw new Error("the streaming session is not listed");
  const before = await page.evaluate(() => document.querySelector(".msg-assistant.streaming .md").textContent.length);
  const expected = before + CHUNKS * CHUNK_TEXT.length;
  await page.evaluate(() => {
    window.__benchTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__benchTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask" });
  });
  const profileTo = process.env.QM_BENCH_PROFILE;
  const cdp = profileTo ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.start");
  }
  const t0 = await page.evaluate(() => performance.now());
  const emitted = app.invoke("test:emit", {
    name: "stream:chunk",
    count: CHUNKS,
    payload: { connectionId, sessionId: streaming.id, text: CHUNK_TEXT, isThinking: false },
  });
  const t1 = await page.waitForFunction(
    (n) => {
      const md = document.querySelector(".msg-assistant.streaming .md");
      return md !== null && md.textContent.length >= n ? performance.now() : false;
    },
    expected,
    { polling: "raf", timeout: 120_000 },
  );
  const streamMs = (await t1.jsonValue()) - t0;
  await emitted;
  // Let the last frame's work be reported.
  await page.waitForTimeout(200);
  const tasks = await page.evaluate((from) => window.__benchTasks.filter((t) => t.start >= from - 1), t0);
  const longest = tasks.reduce((m, t) => Math.max(m, t.duration), 0);
  if (cdp) fs.writeFileSync(profileTo, JSON.stringify((await cdp.send("Profiler.stop")).profile));

  // ---- 3. the entry bundle, brotli-compressed ----
  const html = await (await fetch(app.origin + "/")).text();
  const entry = html.match(/<script[^>]+type="module"[^>]+src="([^"]+)"/)?.[1];
  if (!entry) throw new Error("no entry script in the page");
  const js = Buffer.from(await (await fetch(new URL(entry, app.origin))).arrayBuffer());
  const br = brotliCompressSync(js, { params: { [zlibConstants.BROTLI_PARAM_QUALITY]: 11 } }).length;

  console.log(`frontend_bench (${os.cpus()[0]?.model ?? "cpu"}, chromium headless)`);
  row(`start to ${SESSIONS} sessions listed`, fmtMs(startTotal), "1 s", startTotal <= 1000);
  row("  of which: program start to address", fmtMs(served - app.started));
  row("  of which: page load to list", fmtMs(listed - served));
  const firstList = listCalls.find((c) => c.answered !== null);
  if (firstList) {
    row("    page load to list_all_sessions asked", fmtMs(firstList.asked - served));
    row("    list_all_sessions answered in", fmtMs(firstList.answered - firstList.asked));
    row("    answer to list rendered", fmtMs(listed - firstList.answered));
  }
  row(`${CHUNKS.toLocaleString("en")} stream:chunk events rendered`, fmtMs(streamMs), "2 s", streamMs <= 2000);
  row(
    "  longest main-thread task",
    longest === 0 ? "none > 50 ms" : fmtMs(longest),
    "no task over 50 ms",
    longest <= 50,
  );
  row("  tasks over 50 ms", String(tasks.length));
  row(`entry bundle ${path.basename(entry)} (brotli)`, `${(br / 1024).toFixed(1)} KiB`, "300 KiB", br <= 300 * 1024);
  row("  uncompressed", `${(js.length / 1024).toFixed(1)} KiB`);
} finally {
  await browser?.close();
  await app?.stop();
  void held;
  await provider.close();
  fs.rmSync(root, { recursive: true, force: true });
}
