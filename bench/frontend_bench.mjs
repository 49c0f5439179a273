// The front end in headless Debian chromium against the real program served
// on loopback:
//   1. program start to a rendered list of 200 sessions (seeded as
//      conversation files before the start);
//   2. 10,000 "stream:chunk" events into one reply, emitted by the program's
//      automation command test:emit, with the longest main-thread task, for
//      two replies: a model's reply of ~280 KB of markdown (paragraphs,
//      lists, headings, code blocks) cut at arbitrary places into chunks of
//      every size, and, as a stress case, one 280 KB paragraph with no line
//      break;
//   3. opening a stored conversation whose reply is the same ~280 KB of
//      markdown: time from the click to the rendered reply, with the
//      longest main-thread task;
//   4. the brotli size of the entry bundle;
//   5. opening a ~9 MB log (the same generated lines every run) in the
//      Files view: time from the click to the first rows shown, and the
//      longest main-thread task until a second after (two seconds for the
//      next case); the same for ~190 KB of generated TypeScript, which is
//      highlighted; and the text a preview may hold whatever its number of
//      lines: 10 MiB of short lines (the start of `seq 1 2000000`, 1.45 M
//      lines) and 5 M lines of one character, opened, shown again by its
//      tab and after a reload of the page on it, each with the longest
//      main-thread task.
// Run:  QM_STUDIO=build/app/quillmar-studio node bench/frontend_bench.mjs
// (make bench runs it). With QM_STUDIO_BASELINE=other/quillmar-studio the
// same run measures that executable first and prints both side by side
// (its test:emit must take "payloads"). With QM_BENCH_PROFILE=file the
// page's CPU profile of the opening and of each streaming case of QM_STUDIO
// is written to file-open.cpuprofile, file-reply.cpuprofile and
// file-paragraph.cpuprofile, and with
// QM_BENCH_TRACE=file a timeline trace to file-reply.json,
// file-paragraph.json and file-open.json (open them in chromium's DevTools); QM_BENCH_FRAMES=1
// lists the long animation frames with what their scripts and rendering
// took. QM_BENCH_ONLY=files measures the Files view's cases (5.) only,
// after the start (1.); with QM_BENCH_PROFILE and QM_BENCH_TRACE they then
// write file-<case>.cpuprofile and file-<case>.json for each of them
// (short, ones, shortTab, shortReload). Prints each figure beside its goal;
// exits 0 when chromium or the executable is missing, saying so.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { fileURLToPath, pathToFileURL } from "node:url";
import { brotliCompressSync, constants as zlibConstants } from "node:zlib";
import { benchDirs, seedBenchAgent, startStudio, until } from "./studio_bench.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const studio = process.env.QM_STUDIO ?? path.join(repo, "build/app/quillmar-studio");
const baseline = process.env.QM_STUDIO_BASELINE ?? null;
const chromiumPath = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
const SESSIONS = 200;
const CHUNKS = 10_000;
const CHUNK_TEXT = "Lorem ipsum dolor sit amet. ";
const REPLY_SEED = 22;
const REPLY_SIZE = 280_000;
const STORED_TITLE = "Stored long reply";
const LOG_BYTES = 9_000_000;
const CODE_BYTES = 190_000;
const SHORT_LINES_BYTES = 10 * 1024 * 1024;
const ONE_CHAR_LINES = 5_000_000;
const ONLY_FILES = process.env.QM_BENCH_ONLY === "files";

for (const file of [chromiumPath, studio, ...(baseline ? [baseline] : [])]) {
  if (!fs.existsSync(file)) {
    console.log(
      `frontend_bench: skipped: ${file} is missing` +
        (file === studio ? " (build quillmar-studio or set QM_STUDIO)" : ""),
    );
    process.exit(0);
  }
}

const { chromium } = await import(
  pathToFileURL(path.join(repo, "frontend/node_modules/playwright-core/index.mjs")).href
);
const { startMockProvider, textDelta } = await import(
  pathToFileURL(path.join(repo, "tests/node/acp_mock_provider.mjs")).href
);
const { replyMarkdown, chunked, END_OF_REPLY } = await import(
  pathToFileURL(path.join(repo, "frontend/tests/fixtures/reply_markdown.mjs")).href
);

/** The streaming cases: the chunks of each, and what its rendered reply ends with. */
const CASES = [
  {
    key: "reply",
    title: "markdown reply",
    chunks: chunked(replyMarkdown(REPLY_SEED, REPLY_SIZE), CHUNKS, REPLY_SEED),
    // Rendered text differs from the source, so the end is recognised by the last words.
    done: { lastWords: END_OF_REPLY },
  },
  {
    key: "paragraph",
    title: "one paragraph (stress)",
    chunks: new Array(CHUNKS).fill(CHUNK_TEXT),
    done: { length: CHUNKS * CHUNK_TEXT.length },
  },
];





/**
 * The longest task of the page's main thread in a timeline trace, tasks
 * under 50 ms included (the page's own long-task entries start at 50 ms).
 * Tracing slows the page a little, so this is an upper bound.
 */
function longestTracedTask(file) {
  const trace = JSON.parse(fs.readFileSync(file, "utf8"));
  const events = trace.traceEvents ?? trace;
  const main = new Set(
    events.filter((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  let longest = 0;
  for (const e of events) {
    if (e.ph === "X" && e.name === "RunTask" && main.has(`${e.pid}:${e.tid}`)) longest = Math.max(longest, e.dur / 1000);
  }
  return longest;
}

/**
 * Starts the page's CPU profile into `profileTo` and a timeline trace into
 * `traceTo` (either may be null); resolves with the function that stops
 * both and answers the longest task of the trace (undefined without one).
 */
async function record(page, profileTo, traceTo) {
  const browser = page.context().browser();
  if (traceTo) {
    await browser.startTracing(page, {
      path: traceTo,
      categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink", "v8.execute"],
    });
  }
  const cdp = profileTo ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.start");
  }
  return async () => {
    if (cdp) {
      fs.writeFileSync(profileTo, JSON.stringify((await cdp.send("Profiler.stop")).profile));
      await cdp.detach();
    }
    if (!traceTo) return undefined;
    await browser.stopTracing();
    return longestTracedTask(traceTo);
  };
}

/** Streams one case into a new session's reply; its figures. */
async function streamCase(app, page, context, connectionId, c, profileTo, traceTo) {
  await page.getByRole("button", { name: "New session" }).click();
  const prompt = `Stream the ${c.key} for the bench`;
  await page.getByPlaceholder("Ask anything…").fill(prompt);
  await page.getByPlaceholder("Ask anything…").press("Enter");
  await page.locator(".msg-assistant.streaming .md", { hasText: "Streaming:" }).waitFor({ timeout: 60_000 });
  const sessions = await app.invoke("list_all_sessions", { connectionId });
  const streaming = sessions.find((s) => s.title === prompt);
  if (!streaming) throw new Error("the streaming session is not listed");
  const before = await page.evaluate(() => document.querySelector(".msg-assistant.streaming .md").textContent.length);
  await watchLongTasks(page);
  if (traceTo) {
    await context.browser().startTracing(page, {
      path: traceTo,
      categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink", "v8.execute"],
    });
  }
  const cdp = profileTo ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.start");
  }
  const payloads = c.chunks.map((text) => ({ connectionId, sessionId: streaming.id, text, isThinking: false }));
  const same = new Set(c.chunks).size === 1;
  const t0 = await page.evaluate(() => performance.now());
  const emitted = app.invoke(
    "test:emit",
    same
      ? { name: "stream:chunk", count: CHUNKS, payload: payloads[0] }
      : { name: "stream:chunk", count: CHUNKS, payloads },
  );
  // Cheap enough to run every frame: only the last piece's text is read.
  const t1 = await page.waitForFunction(
    ({ length, lastWords }) => {
      const md = document.querySelector(".msg-assistant.streaming .md");
      if (md === null) return false;
      const done =
        lastWords !== undefined
          ? (md.lastElementChild?.textContent ?? md.textContent).trimEnd().endsWith(lastWords)
          : md.textContent.length >= length;
      return done ? performance.now() : false;
    },
    { length: before + (c.done.length ?? 0), lastWords: c.done.lastWords },
    { polling: "raf", timeout: 120_000 },
  );
  const streamMs = (await t1.jsonValue()) - t0;
  await emitted;
  // Let the last frame's work be reported.
  await page.waitForTimeout(300);
  const tasks = await page.evaluate((from) => window.__benchTasks.filter((t) => t.start >= from - 1), t0);
  if (process.env.QM_BENCH_FRAMES) await printLongFrames(page, c.key, tasks, t0);
  if (cdp) {
    fs.writeFileSync(profileTo, JSON.stringify((await cdp.send("Profiler.stop")).profile));
    await cdp.detach();
  }
  let tracedLongest;
  if (traceTo) {
    await context.browser().stopTracing();
    tracedLongest = longestTracedTask(traceTo);
  }
  return {
    streamMs,
    longest: tasks.reduce((m, t) => Math.max(m, t.duration), 0),
    overGoal: tasks.filter((t) => t.duration > 50).length,
    tracedLongest,
  };
}

/**
 * Records the page's long tasks from now on into window.__benchTasks, and
 * its long animation frames into window.__benchFrames.
 */
async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.__benchTasks = [];
    window.__benchObserver?.disconnect();
    window.__benchObserver = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__benchTasks.push({ start: e.startTime, duration: e.duration });
    });
    window.__benchObserver.observe({ type: "longtask" });
    // What the long frames spent their time on, for QM_BENCH_FRAMES.
    window.__benchFrames = [];
    window.__benchFrameObserver?.disconnect();
    window.__benchFrameObserver = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        window.__benchFrames.push({
          start: e.startTime,
          duration: e.duration,
          blocking: e.blockingDuration,
          render: e.renderStart > 0 ? e.startTime + e.duration - e.renderStart : 0,
          layout: e.styleAndLayoutStart > 0 ? e.startTime + e.duration - e.styleAndLayoutStart : 0,
          scripts: e.scripts.map((x) => ({
            invoker: x.invoker,
            duration: Math.round(x.duration),
            source: `${x.sourceFunctionName}@${x.sourceURL.split("/").pop()}:${x.sourceCharPosition}`,
          })),
        });
      }
    });
    window.__benchFrameObserver.observe({ type: "long-animation-frame" });
  });
}

/** For QM_BENCH_FRAMES: the long tasks, and what the long frames since `t0` spent their time on. */
async function printLongFrames(page, key, tasks, t0) {
  const frames = await page.evaluate((from) => window.__benchFrames.filter((f) => f.start >= from - 1), t0);
  for (const t of tasks) console.log(`  ${key} long task at ${Math.round(t.start - t0)} ms: ${Math.round(t.duration)} ms`);
  for (const f of frames.filter((f) => f.duration > 45)) {
    const scripts = f.scripts.map((x) => `${x.invoker} ${x.source} ${x.duration}`).join("; ");
    console.log(
      `  ${key} frame at ${Math.round(f.start - t0)} ms: ${Math.round(f.duration)} ms, ` +
        `render ${Math.round(f.render)}, style+layout ${Math.round(f.layout)}; ${scripts}`,
    );
  }
}

/** Opens the stored conversation with the long reply; its figures. */
async function openStored(page, profileTo, traceTo) {
  // As a user would, after a look at the list: the page has had its idle
  // time, in which it readies the markdown parser.
  await page.waitForTimeout(2000);
  await watchLongTasks(page);
  const stopRecording = await record(page, profileTo, traceTo);
  const row = page.locator(".session-row").filter({ hasText: STORED_TITLE });
  const t0 = await page.evaluate(() => performance.now());
  await row.click();
  const t1 = await page.waitForFunction(
    (lastWords) => {
      const md = document.querySelector(".msg-assistant .md");
      const done = md !== null && (md.lastElementChild?.textContent ?? "").trimEnd().endsWith(lastWords);
      return done ? performance.now() : false;
    },
    END_OF_REPLY,
    { polling: "raf", timeout: 120_000 },
  );
  const openMs = (await t1.jsonValue()) - t0;
  await page.waitForTimeout(300);
  const tasks = await page.evaluate((from) => window.__benchTasks.filter((t) => t.start >= from - 1), t0);
  if (process.env.QM_BENCH_FRAMES) await printLongFrames(page, "open", tasks, t0);
  const tracedLongest = await stopRecording();
  return {
    openMs,
    tracedLongest,
    longest: tasks.reduce((m, t) => Math.max(m, t.duration), 0),
    overGoal: tasks.filter((t) => t.duration > 50).length,
  };
}

/** A log of about `bytes` bytes, the same every run: timestamped lines of varied length. */
function generatedLog(bytes) {
  let seed = 7;
  const next = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const levels = ["INFO ", "DEBUG", "WARN ", "ERROR"];
  const paths = ["/api/sessions", "/api/files/list", "/health", "/api/agents/42/settings", "/static/app.js"];
  const lines = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const at = new Date(Date.UTC(2026, 0, 1) + i * 37).toISOString();
    const extra = next(4) === 0 ? " detail=" + "x".repeat(next(120)) : "";
    const line =
      `${at} ${levels[next(4)]} worker-${next(16)} request id=${(i * 2654435761) % 4294967296} ` +
      `path=${paths[next(paths.length)]} status=${200 + next(4) * 100} took ${next(900)} ms${extra}`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join("\n") + "\n";
}

/** About `bytes` bytes of TypeScript, the same every run. */
function generatedCode(bytes) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const part =
      `/** Adds ${i} to what it is given. */\n` +
      `export function add${i}(value: number, label = "n${i}"): string {\n` +
      `  const sum = value + ${i}; // ${i % 7 === 0 ? "a multiple of seven" : "plain"}\n` +
      `  return \`\${label}: \${sum}\`;\n}\n\n`;
    parts.push(part);
    size += part.length;
  }
  return parts.join("");
}

/** The start of `seq 1 2000000`'s output, `bytes` long. */
function shortLines(bytes) {
  const parts = [];
  let size = 0;
  for (let i = 1; size < bytes; i++) {
    const line = i + "\n";
    parts.push(line);
    size += line.length;
  }
  return parts.join("").slice(0, bytes);
}

/** The rows of `name` drawn in the Files view, resolving with the time they were. */
function rowsShown(page, name) {
  return page.waitForFunction(
    (file) =>
      document.querySelector(".files-meta .files-path")?.textContent === file &&
      document.querySelector(".files-text .files-line") !== null
        ? performance.now()
        : false,
    name,
    { polling: "raf", timeout: 120_000 },
  );
}

/** Shows the open file `name` again by its tab; the longest main-thread task within `settleMs`. */
async function showTab(page, name, settleMs, profileTo = null, traceTo = null) {
  await watchLongTasks(page);
  const stop = await record(page, profileTo, traceTo);
  const t0 = await page.evaluate(() => performance.now());
  await page.getByRole("region", { name: "Preview" }).getByRole("tab", { name }).click();
  await rowsShown(page, name);
  await page.waitForTimeout(settleMs);
  const tasks = await page.evaluate((from) => window.__benchTasks.filter((t) => t.start >= from - 1), t0);
  if (process.env.QM_BENCH_FRAMES) await printLongFrames(page, `${name} tab`, tasks, t0);
  const tracedLongest = await stop();
  return { longest: tasks.reduce((m, t) => Math.max(m, t.duration), 0), tracedLongest };
}

/**
 * Reloads the page showing `name`; the longest main-thread task from the
 * load until `settleMs` after the rows show (the page's start-up included).
 */
async function reloadOnFile(page, name, settleMs, profileTo = null, traceTo = null) {
  const stop = await record(page, profileTo, traceTo);
  await page.reload();
  await rowsShown(page, name);
  await page.waitForTimeout(settleMs);
  const tasks = await page.evaluate(() => window.__benchLoadTasks ?? []);
  const tracedLongest = await stop();
  return { longest: tasks.reduce((m, t) => Math.max(m, t.duration), 0), tracedLongest };
}

/** Opens `name` of the project "logs" in the Files view; its figures. */
async function openLargeFile(page, folder, name, settleMs, profileTo = null, traceTo = null) {
  if (!(await page.getByLabel("Project").isVisible())) {
    await page.getByRole("button", { name: "Files", exact: true }).click();
  }
  // Chosen again, the project would start over and close the open files.
  const project = page.getByLabel("Project");
  if ((await project.locator("option:checked").innerText()) !== "logs") await project.selectOption({ label: "logs" });
  const entry = page.getByRole("navigation", { name: "Files" }).getByRole("button", { name, exact: true });
  await entry.waitFor({ timeout: 60_000 });
  await page.waitForTimeout(1000);
  await watchLongTasks(page);
  const stop = await record(page, profileTo, traceTo);
  const t0 = await page.evaluate(() => performance.now());
  await entry.click();
  // Rows drawn (or, in a build that draws the whole text, the text block).
  const t1 = await page.waitForFunction(
    (file) =>
      document.querySelector(".files-meta .files-path")?.textContent === file &&
      document.querySelector(".files-text") !== null
        ? performance.now()
        : false,
    name,
    { polling: "raf", timeout: 120_000 },
  );
  const openMs = (await t1.jsonValue()) - t0;
  await page.waitForTimeout(settleMs);
  const tasks = await page.evaluate((from) => window.__benchTasks.filter((t) => t.start >= from - 1), t0);
  if (process.env.QM_BENCH_FRAMES) await printLongFrames(page, name, tasks, t0);
  const tracedLongest = await stop();
  return {
    openMs,
    tracedLongest,
    bytes: fs.statSync(path.join(folder, name)).size,
    longest: tasks.reduce((m, t) => Math.max(m, t.duration), 0),
    overGoal: tasks.filter((t) => t.duration > 200).length,
  };
}

/** Every figure of one executable. */
async function measure(exe, provider, profileBase, traceBase) {
  const dirs = benchDirs("qm-frontend-bench-");
  const root = dirs.root;
  let browser = null;
  let app = null;
  try {
    app = await startStudio(exe, dirs);
    const { agentId, connectionId, history, seedId } = await seedBenchAgent(app, dirs, provider.url);
    app = null;

    // ---- 200 conversations cloned from the real one ----
    const meta = JSON.parse(fs.readFileSync(path.join(history, `${seedId}.json`), "utf8"));
    const messages = fs.readFileSync(path.join(history, `${seedId}.jsonl`), "utf8");
    const base = Date.parse("2026-01-01T00:00:00Z");
    // The newest holds the long reply to open.
    const stored = messages
      .split("\n")
      .map((line) => {
        if (line.trim() === "") return line;
        const m = JSON.parse(line);
        if (m.role !== "assistant") return line;
        return JSON.stringify({ ...m, content: [{ type: "text", text: replyMarkdown(REPLY_SEED, REPLY_SIZE) }] });
      })
      .join("\n");
    for (let i = 1; i < SESSIONS; i++) {
      const id = randomUUID();
      const at = new Date(base + i * 60_000).toISOString();
      const last = i === SESSIONS - 1;
      const title = last ? STORED_TITLE : `Seeded conversation ${i}`;
      const copy = { meta: { ...meta.meta, id, title, created_at: at, updated_at: at } };
      fs.writeFileSync(path.join(history, `${id}.json`), JSON.stringify(copy, null, 2));
      fs.writeFileSync(path.join(history, `${id}.jsonl`), last ? stored : messages);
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
    app = await startStudio(exe, dirs);
    const served = performance.now();
    await page.goto(app.pageUrl);
    await page.waitForFunction(
      (n) => document.querySelectorAll(".session-row").length >= n,
      SESSIONS,
      { polling: "raf", timeout: 60_000 },
    );
    const listed = performance.now();
    const figures = { startTotal: listed - app.started, toAddress: served - app.started, toList: listed - served };
    const firstList = listCalls.find((c) => c.answered !== null);
    if (firstList) {
      figures.asked = firstList.asked - served;
      figures.answered = firstList.answered - firstList.asked;
      figures.listRendered = listed - firstList.answered;
    }

    // ---- 2. 10,000 chunks into one streaming reply, per case ----
    for (const c of ONLY_FILES ? [] : CASES) {
      figures[c.key] = await streamCase(
        app, page, context, connectionId, c,
        profileBase ? `${profileBase}-${c.key}.cpuprofile` : null,
        traceBase ? `${traceBase}-${c.key}.json` : null,
      );
    }

    if (!ONLY_FILES) {
      // ---- 3. a stored long reply opened, in a page of its own: nothing of
      // the streamed replies is in its caches or its DOM ----
      const openPage = await context.newPage();
      await openPage.goto(app.pageUrl);
      await openPage.locator(".session-row").filter({ hasText: STORED_TITLE }).waitFor({ timeout: 60_000 });
      figures.open = await openStored(
        openPage,
        profileBase ? `${profileBase}-open.cpuprofile` : null,
        traceBase ? `${traceBase}-open.json` : null,
      );
      await openPage.close();

      // ---- 4. the entry bundle, brotli-compressed ----
      const html = await (await fetch(app.origin + "/")).text();
      const entry = html.match(/<script[^>]+type="module"[^>]+src="([^"]+)"/)?.[1];
      if (!entry) throw new Error("no entry script in the page");
      const js = Buffer.from(await (await fetch(new URL(entry, app.origin))).arrayBuffer());
      figures.entry = path.basename(entry);
      figures.brotli = brotliCompressSync(js, { params: { [zlibConstants.BROTLI_PARAM_QUALITY]: 11 } }).length;
      figures.raw = js.length;
    }

    // ---- 5. a large log opened in the Files view ----
    const logs = path.join(dirs.home, "logs");
    fs.mkdirSync(logs, { recursive: true });
    fs.writeFileSync(path.join(logs, "app.log"), generatedLog(LOG_BYTES));
    fs.writeFileSync(path.join(logs, "module.ts"), generatedCode(CODE_BYTES));
    fs.writeFileSync(path.join(logs, "short.log"), shortLines(SHORT_LINES_BYTES));
    fs.writeFileSync(path.join(logs, "ones.txt"), "a\n".repeat(ONE_CHAR_LINES));
    await app.invoke("add_project", { profileId: agentId, path: logs, name: "logs" });
    const filesPage = await context.newPage();
    await filesPage.goto(app.pageUrl);
    await filesPage.locator(".session-row").first().waitFor({ timeout: 60_000 });
    figures.file = await openLargeFile(filesPage, logs, "app.log", 1000);
    figures.code = await openLargeFile(filesPage, logs, "module.ts", 2000);
    // Profiled and traced in a run of these cases only: the names would
    // otherwise be those of the cases above.
    const files = (key) => [
      ONLY_FILES && profileBase ? `${profileBase}-${key}.cpuprofile` : null,
      ONLY_FILES && traceBase ? `${traceBase}-${key}.json` : null,
    ];
    figures.short = await openLargeFile(filesPage, logs, "short.log", 2000, ...files("short"));
    figures.ones = await openLargeFile(filesPage, logs, "ones.txt", 2000, ...files("ones"));
    figures.shortTab = await showTab(filesPage, "short.log", 2000, ...files("shortTab"));
    await filesPage.addInitScript(() => {
      window.__benchLoadTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__benchLoadTasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: "longtask" });
    });
    figures.shortReload = await reloadOnFile(filesPage, "short.log", 2000, ...files("shortReload"));
    await filesPage.close();
    return figures;
  } finally {
    await browser?.close();
    await app?.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const fmtMs = (ms) => (ms === undefined ? "-" : `${Math.round(ms)} ms`);
const fmtKiB = (n) => `${(n / 1024).toFixed(1)} KiB`;

// A provider per executable: it answers the seed, then holds every
// streaming turn open.
async function measureWithProvider(exe, profileBase, traceBase) {
  const provider = await startMockProvider((body, index) =>
    index === 0 ? { deltas: [textDelta("Seeded reply.")] } : { deltas: [textDelta("Streaming: ")], hang: true },
  );
  try {
    return await measure(exe, provider, profileBase, traceBase);
  } finally {
    await provider.close();
  }
}
const runs = [];
if (baseline) runs.push({ name: "baseline", figures: await measureWithProvider(baseline, null, null) });
runs.push({
  name: baseline ? "this build" : "",
  figures: await measureWithProvider(studio, process.env.QM_BENCH_PROFILE ?? null, process.env.QM_BENCH_TRACE ?? null),
});

// One column per executable; the verdict is of the last one (QM_STUDIO).
function row(name, pick, goal = "", ok = null) {
  const cells = runs.map((r) => pick(r.figures).padStart(14)).join(" ");
  const verdict = ok === null ? "" : ok(runs.at(-1).figures) ? "   ok" : "   MISSED";
  console.log(`${name.padEnd(46)} ${cells}${goal ? `   goal ${goal}` : ""}${verdict}`);
}
console.log(`frontend_bench (${os.cpus()[0]?.model ?? "cpu"}, chromium headless, load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")})`);
if (baseline) console.log(`${"".padEnd(46)} ${runs.map((r) => r.name.padStart(14)).join(" ")}`);
row(`start to ${SESSIONS} sessions listed`, (f) => fmtMs(f.startTotal), "1 s", (f) => f.startTotal <= 1000);
row("  of which: program start to address", (f) => fmtMs(f.toAddress));
row("  of which: page load to list", (f) => fmtMs(f.toList));
row("    page load to list_all_sessions asked", (f) => fmtMs(f.asked));
row("    list_all_sessions answered in", (f) => fmtMs(f.answered));
row("    answer to list rendered", (f) => fmtMs(f.listRendered));
if (!ONLY_FILES) {
  for (const c of CASES) {
    const size = c.chunks.reduce((n, t) => n + t.length, 0);
    row(`${CHUNKS.toLocaleString("en")} chunks: ${c.title}, ${Math.round(size / 1000)} KB`, (f) => fmtMs(f[c.key].streamMs), "2 s", (f) => f[c.key].streamMs <= 2000);
    row(
      "  longest main-thread task",
      (f) => (f[c.key].longest === 0 ? "none > 50 ms" : fmtMs(f[c.key].longest)),
      "no task over 50 ms",
      (f) => f[c.key].longest <= 50,
    );
    row("  tasks over 50 ms", (f) => String(f[c.key].overGoal));
    if (runs.some((r) => r.figures[c.key].tracedLongest !== undefined)) {
      row("  longest task in the trace (all tasks)", (f) => fmtMs(f[c.key].tracedLongest));
    }
  }
  row(`open a stored ${Math.round(REPLY_SIZE / 1000)} KB reply`, (f) => fmtMs(f.open.openMs));
  row(
    "  longest main-thread task",
    (f) => (f.open.longest === 0 ? "none > 50 ms" : fmtMs(f.open.longest)),
    "no task over 50 ms",
    (f) => f.open.longest <= 50,
  );
  row("  tasks over 50 ms", (f) => String(f.open.overGoal));
  if (runs.some((r) => r.figures.open.tracedLongest !== undefined)) {
    row("  longest task in the trace (all tasks)", (f) => fmtMs(f.open.tracedLongest));
  }
  row(`entry bundle (brotli)`, (f) => fmtKiB(f.brotli), "300 KiB", (f) => f.brotli <= 300 * 1024);
  row("  uncompressed", (f) => fmtKiB(f.raw));
}
row(`open a ${(LOG_BYTES / 1e6).toFixed(0)} MB log in the Files view`, (f) => fmtMs(f.file.openMs));
row(
  "  longest main-thread task",
  (f) => (f.file.longest === 0 ? "none > 50 ms" : fmtMs(f.file.longest)),
  "no task over 200 ms",
  (f) => f.file.longest <= 200,
);
row("  tasks over 200 ms", (f) => String(f.file.overGoal));
row(`open ${Math.round(CODE_BYTES / 1000)} KB of TypeScript (highlighted)`, (f) => fmtMs(f.code.openMs));
row(
  "  longest main-thread task",
  (f) => (f.code.longest === 0 ? "none > 50 ms" : fmtMs(f.code.longest)),
  "no task over 200 ms",
  (f) => f.code.longest <= 200,
);
row("  tasks over 200 ms", (f) => String(f.code.overGoal));
const longest = (ms) => (ms === 0 ? "none > 50 ms" : fmtMs(ms));
const traced = (key) => {
  if (runs.some((r) => r.figures[key].tracedLongest !== undefined)) {
    row("  longest task in the trace (all tasks)", (f) => fmtMs(f[key].tracedLongest));
  }
};
for (const [key, title] of [
  ["short", `open ${SHORT_LINES_BYTES / 1024 / 1024} MiB of short lines`],
  ["ones", `open ${ONE_CHAR_LINES / 1e6} M lines of one character`],
]) {
  row(title, (f) => fmtMs(f[key].openMs));
  row("  longest main-thread task", (f) => longest(f[key].longest), "no task over 200 ms", (f) => f[key].longest <= 200);
  traced(key);
}
row(
  "  short lines again by their tab: longest task",
  (f) => longest(f.shortTab.longest),
  "no task over 200 ms",
  (f) => f.shortTab.longest <= 200,
);
traced("shortTab");
row(
  "  reload on the short lines: longest task",
  (f) => longest(f.shortReload.longest),
  "no task over 200 ms",
  (f) => f.shortReload.longest <= 200,
);
traced("shortReload");
