// Replies of many megabytes in headless Debian chromium against the real
// program served on loopback: a stored reply opened, and a reply streamed
// in, each until its last words show, with the longest main-thread task.
// A streamed reply comes as a user's does: a prompt typed in a new chat,
// answered by the mock provider in STREAM_CHUNKS deltas, all sent at once
// when the measuring starts (after a first word, so that the chat is open).
// The replies are the same every run: ordinary markdown prose (the
// generator of frontend/tests/fixtures/reply_markdown.mjs) of 4, 12 and
// 25 MiB, and one unbroken run of characters (no line break, no space) of
// 12 and 25 MiB. Meanwhile the view is looked at every half second, and
// the looks that found no words in it (placeholders, groups taken off) are
// counted. The jump cases open a stored reply (an unbroken run of 12
// and 25 MiB, prose of 25 MiB), wait until its end shows and its far groups
// have been taken off, then press Home and End three times each in the
// conversation, with the longest task of each press. A reply that has not
// shown its end within QM_BENCH_LIMIT_S seconds (default 180) is reported
// with how much of it showed.
// Run:  QM_STUDIO=build/app/quillmar-studio node bench/large_reply_bench.mjs
// With QM_STUDIO_BASELINE=other/quillmar-studio that executable is measured
// first and both are printed side by side. QM_BENCH_CASES=open-4,stream-12
// picks cases. With QM_BENCH_TRACE=some/dir a chromium trace of each case,
// with the JavaScript samples, is written there (open it in the browser's
// performance panel to see what a long task did). Exits 0 when chromium or
// the executable is missing.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { fileURLToPath, pathToFileURL } from "node:url";
import { benchDirs, seedBenchAgent, startStudio, until } from "./studio_bench.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const studio = process.env.QM_STUDIO ?? path.join(repo, "build/app/quillmar-studio");
const baseline = process.env.QM_STUDIO_BASELINE ?? null;
const chromiumPath = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
const LIMIT_MS = Number(process.env.QM_BENCH_LIMIT_S ?? 180) * 1000;
const MiB = 1024 * 1024;
const RUN_END = "ENDOFTHERUN";
const STREAM_CHUNKS = 2_000;

for (const file of [chromiumPath, studio, ...(baseline ? [baseline] : [])]) {
  if (!fs.existsSync(file)) {
    console.log(`large_reply_bench: skipped: ${file} is missing`);
    process.exit(0);
  }
}

const { chromium } = await import(
  pathToFileURL(path.join(repo, "frontend/node_modules/playwright-core/index.mjs")).href
);
const { lastUserText, startMockProvider, textDelta } = await import(
  pathToFileURL(path.join(repo, "tests/node/acp_mock_provider.mjs")).href
);
const { replyMarkdown, seededRandom, END_OF_REPLY } = await import(
  pathToFileURL(path.join(repo, "frontend/tests/fixtures/reply_markdown.mjs")).href
);
const { startViewSamples, stopViewSamples } = await import(
  pathToFileURL(path.join(repo, "frontend/tests/fixtures/view_words.mjs")).href
);

/** How often the view is looked at for words while a reply comes in. */
const SAMPLE_MS = 500;

/** `size` characters of letters and digits with no blank, ending with RUN_END. */
function unbrokenRun(size) {
  const random = seededRandom(41);
  const chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const block = Array.from({ length: 65_536 }, () => chars[Math.floor(random() * chars.length)]).join("");
  return "Data:" + block.repeat(Math.ceil(size / block.length)).slice(0, size) + RUN_END;
}

const ALL = [
  { key: "open-4", how: "open", title: "stored prose, 4 MiB", text: () => replyMarkdown(22, 4 * MiB), end: END_OF_REPLY },
  { key: "open-12", how: "open", title: "stored prose, 12 MiB", text: () => replyMarkdown(22, 12 * MiB), end: END_OF_REPLY },
  { key: "open-25", how: "open", title: "stored prose, 25 MiB", text: () => replyMarkdown(22, 25 * MiB), end: END_OF_REPLY },
  { key: "open-run-12", how: "open", title: "stored unbroken run, 12 MiB", text: () => unbrokenRun(12 * MiB), end: RUN_END },
  { key: "open-run-25", how: "open", title: "stored unbroken run, 25 MiB", text: () => unbrokenRun(25 * MiB), end: RUN_END },
  { key: "jump-run-12", how: "jump", title: "Home and End over a data run, 12 MiB", text: () => unbrokenRun(12 * MiB), end: RUN_END },
  { key: "jump-run-25", how: "jump", title: "Home and End over a data run, 25 MiB", text: () => unbrokenRun(25 * MiB), end: RUN_END },
  { key: "jump-25", how: "jump", title: "Home and End over prose, 25 MiB", text: () => replyMarkdown(22, 25 * MiB), end: END_OF_REPLY },
  { key: "stream-4", how: "stream", title: "streamed prose, 4 MiB", text: () => replyMarkdown(23, 4 * MiB), end: END_OF_REPLY },
  { key: "stream-12", how: "stream", title: "streamed prose, 12 MiB", text: () => replyMarkdown(23, 12 * MiB), end: END_OF_REPLY },
  { key: "stream-25", how: "stream", title: "streamed prose, 25 MiB", text: () => replyMarkdown(23, 25 * MiB), end: END_OF_REPLY },
  { key: "stream-run-25", how: "stream", title: "streamed unbroken run, 25 MiB", text: () => unbrokenRun(25 * MiB), end: RUN_END },
];
const picked = process.env.QM_BENCH_CASES?.split(",") ?? null;
const traceDir = process.env.QM_BENCH_TRACE ?? null;
const TRACE_CATEGORIES = ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8", "disabled-by-default-v8.cpu_profiler", "toplevel"];

/** Runs `fn` with the page traced into traceDir (when asked for) as `name`. */
async function traced(page, name, fn) {
  if (traceDir === null) return fn();
  fs.mkdirSync(traceDir, { recursive: true });
  const browser = page.context().browser();
  await browser.startTracing(page, { path: path.join(traceDir, `${name}.json`), categories: TRACE_CATEGORIES });
  try {
    return await fn();
  } finally {
    await browser.stopTracing();
  }
}
const CASES = ALL.filter((c) => picked === null || picked.includes(c.key));




/** Records the page's long tasks from now on into window.__benchTasks. */
async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.__benchTasks = [];
    window.__benchObserver?.disconnect();
    window.__benchObserver = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__benchTasks.push({ start: e.startTime, duration: e.duration });
    });
    window.__benchObserver.observe({ type: "longtask" });
  });
}

/**
 * Waits until the reply in `selector` shows `end` as its last words, or the
 * limit passes; the time from `t0` (null when it did not finish), how much
 * text showed, the longest task, and of the looks at the view every
 * SAMPLE_MS until then (started by startViewSamples at t0), how many found
 * no words, past the first second and in all.
 */
async function watchReply(page, selector, end, t0, sourceLength) {
  let doneAt = null;
  try {
    const t1 = await page.waitForFunction(
      ({ selector, end }) => {
        // The last piece only: the text of the whole reply (or of a group
        // of pieces) is megabytes, and reading it is a long task of its own.
        let last = document.querySelector(selector)?.lastElementChild;
        while (last && !last.classList.contains("md-piece") && last.lastElementChild) last = last.lastElementChild;
        return (last?.textContent ?? "").trimEnd().endsWith(end) ? performance.now() : false;
      },
      { selector, end },
      // Polled, not every frame: reading the page is the page's work too.
      { polling: 250, timeout: LIMIT_MS },
    );
    doneAt = (await t1.jsonValue()) - t0;
  } catch (e) {
    if (!/Timeout/i.test(String(e))) throw e;
  }
  const samples = (await page.evaluate(stopViewSamples)).filter((x) => doneAt === null || x.at <= doneAt);
  await page.waitForTimeout(500);
  // The tasks first: reading the whole text shown is a long task too.
  const tasks = await page.evaluate((from) => window.__benchTasks.filter((t) => t.start >= from - 1), t0);
  const shown = await page.evaluate((selector) => document.querySelector(selector)?.textContent.length ?? 0, selector);
  return {
    ms: doneAt,
    shownShare: Math.min(1, shown / sourceLength),
    longest: tasks.reduce((m, t) => Math.max(m, t.duration), 0),
    over200: tasks.filter((t) => t.duration > 200).length,
    samples: samples.length,
    blank: samples.filter((x) => !x.words).length,
    blankAfter1s: samples.filter((x) => !x.words && x.at > 1000).length,
  };
}

/**
 * The page on the list of chats, the row of `c`'s chat shown and long tasks
 * watched from here on: as a user would, after a look at the list, the page
 * has had its idle time.
 */
async function rowOnTheList(page, app, c) {
  await page.goto(app.pageUrl);
  const row = page.locator(".session-row").filter({ hasText: c.title });
  await row.waitFor({ timeout: 60_000 });
  await page.waitForTimeout(2000);
  await watchLongTasks(page);
  return row;
}

async function openCase(context, app, exe, c, text) {
  const page = await context.newPage();
  try {
    const row = await rowOnTheList(page, app, c);
    return await traced(page, `${path.basename(exe)}-${c.key}`, async () => {
      await page.evaluate(startViewSamples, SAMPLE_MS);
      const t0 = await page.evaluate(() => performance.now());
      await row.click();
      return watchReply(page, ".msg-assistant .md", c.end, t0, text.length);
    });
  } finally {
    await page.close();
  }
}

/**
 * Opens a stored reply, waits for its end, then presses Home and End three
 * times each, as a user reading it would, each press given time to settle:
 * the longest task after each press.
 */
async function jumpCase(context, app, exe, c, text) {
  const page = await context.newPage();
  try {
    const row = await rowOnTheList(page, app, c);
    await page.evaluate(startViewSamples, SAMPLE_MS);
    const t0 = await page.evaluate(() => performance.now());
    await row.click();
    const opened = await watchReply(page, ".msg-assistant .md", c.end, t0, text.length);
    // Until the groups far from the view have been taken off.
    await page.waitForTimeout(3000);
    // Keys scroll what was last clicked: the conversation, beside the reply.
    const box = await page.locator(".chat-scroll").boundingBox();
    await page.mouse.click(box.x + box.width - 30, box.y + box.height / 2);
    const jumps = [];
    return await traced(page, `${path.basename(exe)}-${c.key}`, async () => {
      for (const key of ["Home", "End", "Home", "End", "Home", "End"]) {
        const from = await page.evaluate(() => performance.now());
        await page.keyboard.press(key);
        await page.waitForTimeout(2500);
        const tasks = await page.evaluate((from) => window.__benchTasks.filter((t) => t.start >= from - 1), from);
        jumps.push({ key, longest: tasks.reduce((m, t) => Math.max(m, t.duration), 0) });
      }
      return { ...opened, jumps };
    });
  } finally {
    await page.close();
  }
}

async function streamCase(context, app, exe, provider, connectionId, c, text) {
  const page = await context.newPage();
  try {
    await page.goto(app.pageUrl);
    await page.locator(".session-row").first().waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "New session" }).click();
    const prompt = `Stream ${c.key} for the bench`;
    await page.getByPlaceholder("Ask anything…").fill(prompt);
    await page.getByPlaceholder("Ask anything…").press("Enter");
    await page.locator(".msg-assistant.streaming .md", { hasText: "Streaming:" }).waitFor({ timeout: 60_000 });
    const session = (await app.invoke("list_all_sessions", { connectionId })).find((s) => s.title === prompt);
    if (!session) throw new Error("the streaming session is not listed");
    await watchLongTasks(page);
    const size = Math.ceil(text.length / STREAM_CHUNKS);
    const deltas = [];
    for (let at = 0; at < text.length; at += size) deltas.push(textDelta(text.slice(at, at + size)));
    try {
      return await traced(page, `${path.basename(exe)}-${c.key}`, async () => {
        await page.evaluate(startViewSamples, SAMPLE_MS);
        const t0 = await page.evaluate(() => performance.now());
        provider.release(c.key, deltas);
        return await watchReply(page, ".msg-assistant.streaming .md", c.end, t0, text.length);
      });
    } finally {
      // The answer stays open after its last delta (the reply is measured
      // while it streams): stopped, so that its turn does not run on beside
      // the next case's.
      await app.invoke("cancel_prompt", { sessionId: session.id, connectionId });
    }
  } finally {
    await page.close();
  }
}

/**
 * The mock provider: the prompt of a stream case ("Stream KEY for the
 * bench") is answered with a first word, then held until `release(key,
 * deltas)` sends the rest; its answer then stays open. Any other prompt
 * gets a short reply.
 */
async function heldProvider() {
  const held = new Map();
  const provider = await startMockProvider((body) => {
    const key = /Stream (\S+) for the bench/.exec(lastUserText(body))?.[1];
    if (key === undefined) return { deltas: [textDelta("Seeded reply.")] };
    const more = new Promise((resolve) => held.set(key, resolve));
    return { deltas: [textDelta("Streaming: ")], more, hang: true };
  });
  const release = (key, deltas) => {
    const send = held.get(key);
    if (!send) throw new Error(`the provider holds no answer for ${key}`);
    held.delete(key);
    send(deltas);
  };
  return { ...provider, release };
}

async function measure(exe) {
  const provider = await heldProvider();
  const dirs = benchDirs("qm-large-reply-bench-");
  const root = dirs.root;
  let browser = null;
  let app = null;
  try {
    app = await startStudio(exe, dirs, { addressMs: 60_000, commandMs: 300_000 });
    const { connectionId, history, seedId } = await seedBenchAgent(app, dirs, provider.url);
    app = null;

    // A stored conversation per opening case, cloned from the real one with its reply replaced.
    const meta = JSON.parse(fs.readFileSync(path.join(history, `${seedId}.json`), "utf8"));
    const messages = fs.readFileSync(path.join(history, `${seedId}.jsonl`), "utf8");
    const texts = new Map();
    CASES.forEach((c, i) => {
      texts.set(c.key, c.text());
      if (c.how !== "open" && c.how !== "jump") return;
      const id = randomUUID();
      const at = new Date(Date.parse("2026-01-01T00:00:00Z") + i * 60_000).toISOString();
      fs.writeFileSync(
        path.join(history, `${id}.json`),
        JSON.stringify({ meta: { ...meta.meta, id, title: c.title, created_at: at, updated_at: at } }, null, 2),
      );
      const stored = messages
        .split("\n")
        .map((line) => {
          if (line.trim() === "") return line;
          const m = JSON.parse(line);
          return m.role === "assistant" ? JSON.stringify({ ...m, content: [{ type: "text", text: texts.get(c.key) }] }) : line;
        })
        .join("\n");
      fs.writeFileSync(path.join(history, `${id}.jsonl`), stored);
    });

    app = await startStudio(exe, dirs);
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const figures = {};
    for (const c of CASES) {
      const text = texts.get(c.key);
      figures[c.key] =
        c.how === "open"
          ? await openCase(context, app, exe, c, text)
          : c.how === "jump"
            ? await jumpCase(context, app, exe, c, text)
            : await streamCase(context, app, exe, provider, connectionId, c, text);
      process.stderr.write(`  ${path.basename(exe)} ${c.key}: ${JSON.stringify(figures[c.key])}\n`);
    }
    return figures;
  } finally {
    await browser?.close();
    await app?.stop();
    await provider.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const runs = [];
if (baseline) runs.push({ name: "baseline", figures: await measure(baseline) });
runs.push({ name: baseline ? "this build" : "", figures: await measure(studio) });

const fmtMs = (ms) => `${Math.round(ms)} ms`;
function row(name, pick, goal = "", ok = null) {
  const cells = runs.map((r) => pick(r.figures).padStart(18)).join(" ");
  const verdict = ok === null ? "" : ok(runs.at(-1).figures) ? "   ok" : "   MISSED";
  console.log(`${name.padEnd(40)} ${cells}${goal ? `   goal ${goal}` : ""}${verdict}`);
}
console.log(`large_reply_bench (${os.cpus()[0]?.model ?? "cpu"}, chromium headless, load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")})`);
if (baseline) console.log(`${"".padEnd(40)} ${runs.map((r) => r.name.padStart(18)).join(" ")}`);
for (const c of CASES) {
  console.log(c.title);
  if (c.how === "jump") {
    for (const key of ["Home", "End"]) {
      row(
        `  longest task of a ${key} (3 presses)`,
        (f) => f[c.key].jumps.filter((j) => j.key === key).map((j) => (j.longest === 0 ? "-" : Math.round(j.longest))).join("/"),
        "200 ms",
        (f) => f[c.key].jumps.every((j) => j.longest <= 200),
      );
    }
    continue;
  }
  row(
    "  until its last words show",
    (f) => (f[c.key].ms === null ? `${(f[c.key].shownShare * 100).toFixed(2)} % at limit` : fmtMs(f[c.key].ms)),
    "all of it",
    (f) => f[c.key].ms !== null,
  );
  row(
    "  looks with no words in view",
    (f) => `${f[c.key].blank}/${f[c.key].samples}, ${f[c.key].blankAfter1s} after 1 s`,
    "none after 1 s",
    (f) => f[c.key].blankAfter1s === 0,
  );
  row(
    "  longest main-thread task",
    (f) => (f[c.key].longest === 0 ? "none > 50 ms" : fmtMs(f[c.key].longest)),
    "200 ms",
    (f) => f[c.key].longest <= 200,
  );
}
