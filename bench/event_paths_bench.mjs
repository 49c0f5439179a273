// The served page's ways of hearing the program's events, side by side in
// one run: the event socket (a WebSocket read by a worker of the page's
// own, what the page uses wherever it can), the same socket read on the
// page's thread (where no worker can be had), and the text stream (GET
// /events, what the page falls back to). All are measured through the
// page's public path, end to end: a loopback provider writes a reply of
// REPLY_KIB KiB in DELTA_BYTES-byte deltas as fast as the program takes
// them, each delta stamped with the moment it was written; the real
// program streams it to the page as "stream:chunk" events; a listener the
// bench adds with the page's own listen() (window.quillmar.listen) notes
// when each stamp arrives. Per reply: the time from the provider's first
// write until the last delta reached the listener, and the 50th and 95th
// percentiles of a delta's delay (its arrival less its stamp).
//
// The browser runs as a user's does (see bare_chromium.mjs): with no
// developer tools recording its network, which copy every socket message
// to whoever drives the browser. QM_BENCH_RECORD_NETWORK=1 records it, as
// automation drivers do, to show that cost apart.
//
// Each round opens the page in a fresh tab once per way (the text stream
// is had by taking WebSocket away from the page before it loads, the
// socket on the page's thread by taking Worker away), the order turning
// between rounds, and sends one prompt in a new chat to each; only one tab
// is open at a time. Printed: each reply's figures, then per way the
// medians over the rounds, and each socket's figures over the text
// stream's in the same round: their median and a 90% interval of it
// (below 1: the socket is the faster; an interval that holds 1: no
// difference the run can tell).
//
// Run:  QM_STUDIO=build/app/quillmar-studio node bench/event_paths_bench.mjs
// Optional: QM_BENCH_ROUNDS (default 15), QM_BENCH_REPLY_KIB (default 1024),
// QM_BENCH_PACE_MS (a delta that often rather than in a burst; with a
// reply of a few KiB, e.g. QM_BENCH_PACE_MS=5 QM_BENCH_REPLY_KIB=16);
// QM_BENCH_PROFILE=1 prints, for each reply, where the page's main thread
// spent its time (the functions of most self time, from a CPU profile).
// QM_STUDIO_BASELINE=other/quillmar-studio measures that executable first.
// Exits 0 when chromium or the executable is missing, saying so.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { launchBareChromium } from "./bare_chromium.mjs";
import { startStampingProvider } from "./stamping_provider.mjs";
import { benchDirs, startStudio, until } from "./studio_bench.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const studio = process.env.QM_STUDIO ?? path.join(repo, "build/app/quillmar-studio");
const baseline = process.env.QM_STUDIO_BASELINE ?? null;
const chromiumPath = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
const ROUNDS = Number(process.env.QM_BENCH_ROUNDS ?? 15);
const REPLY_BYTES = Number(process.env.QM_BENCH_REPLY_KIB ?? 1024) * 1024;
const DELTA_BYTES = 64;
const DELTAS = Math.ceil(REPLY_BYTES / DELTA_BYTES);
/**
 * With QM_BENCH_PACE_MS, the provider writes a delta that often, as a model
 * streams its words: what a delta's delay is then is what a user waits for
 * each word. Without it, the deltas go in a burst.
 */
const PACE_MS = process.env.QM_BENCH_PACE_MS ? Number(process.env.QM_BENCH_PACE_MS) : null;
/** Deltas written in one go before the provider lets its event loop turn. */
const DELTAS_PER_WRITE = PACE_MS === null ? 64 : 1;
const PROFILE = process.env.QM_BENCH_PROFILE === "1";
const RECORD_NETWORK = process.env.QM_BENCH_RECORD_NETWORK === "1";

/** The ways measured, and what the page is left without before it loads for each. */
const WAYS = [
  { name: "socket", without: [] },
  { name: "socket on the page's thread", without: ["Worker"] },
  { name: "text stream", without: ["WebSocket"] },
];

for (const file of [chromiumPath, studio, ...(baseline ? [baseline] : [])]) {
  if (!fs.existsSync(file)) {
    console.log(`event_paths_bench: skipped: ${file} is missing`);
    process.exit(0);
  }
}

const { setUpAgent } = await import(pathToFileURL(path.join(repo, "frontend/tests/e2e/studio_harness.mjs")).href);

function percentile(sorted, p) {
  if (sorted.length === 0) return Number.NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function median(values) {
  return percentile([...values].sort((a, b) => a - b), 50);
}

/**
 * The page in a fresh tab, its transport up over `way`, and a listener of
 * "stream:chunk" on the page's own listen() collecting the stamps of the
 * session the bench names later (window.__benchSession).
 */
async function openTab(browser, app, way) {
  const initScripts = way.without.map((name) => `delete window.${name};`);
  const tab = await browser.newTab(app.pageUrl, { initScripts, recordNetwork: RECORD_NETWORK });
  await until(() => tab.evaluate("window.quillmar !== undefined"), "the page's hooks", 60_000);
  await tab.evaluate("window.quillmar.ready.then(() => true)");
  // The page loads its lists and settings after it is ready: measured only
  // once it has settled (no request for a second), as a user sends a
  // prompt in a page that has loaded.
  let seen = -1;
  let still = 0;
  await until(
    async () => {
      const now = await tab.evaluate("performance.getEntriesByType('resource').length");
      still = now === seen ? still + 1 : 0;
      seen = now;
      return still >= 20;
    },
    "the page to settle",
    60_000,
  );
  const socket = await tab.evaluate("typeof WebSocket === 'function'");
  if (socket !== (way.name !== "text stream")) throw new Error(`the page did not take the ${way.name}`);
  await tab.evaluate(`(() => {
    window.__bench = { session: null, bytes: 0, stamps: [], arrivals: [], last: 0 };
    const STAMP = /<(\\d+\\.\\d+)>/g;
    window.quillmar.listen("stream:chunk", (p) => {
      const b = window.__bench;
      if (p.sessionId !== b.session || p.isThinking) return;
      const now = performance.timeOrigin + performance.now();
      b.bytes += p.text.length;
      for (const m of p.text.matchAll(STAMP)) {
        b.stamps.push(Number(m[1]));
        b.arrivals.push(now);
      }
      b.last = now;
    });
    return true;
  })()`);
  return tab;
}

/** The functions of most self time in a CPU profile, as "ms name (where)" lines. */
function heaviest(profile, count = 12) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const gaps = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const f = byId.get(profile.samples[i]).callFrame;
    const where = f.url ? `${f.url.split("/").pop()}:${f.lineNumber + 1}` : "";
    const name = `${f.functionName || "(anonymous)"} ${where}`.trim();
    self.set(name, (self.get(name) ?? 0) + (gaps[i + 1] ?? 0) / 1000);
  }
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, count).map(([name, ms]) => `${ms.toFixed(0).padStart(7)} ms ${name}`);
}

/** One reply to the tab's listener: its figures. */
async function measure(app, connectionId, tab) {
  const session = await app.invoke("create_session", { model: null, skills: [], mode: null, effort: null, connectionId });
  await tab.evaluate(`window.__bench.session = ${JSON.stringify(session.id)}`);
  if (PROFILE) {
    await tab.session("Profiler.enable");
    await tab.session("Profiler.setSamplingInterval", { interval: 200 });
    await tab.session("Profiler.start");
  }
  const sent = app.invoke("send_prompt", { sessionId: session.id, content: "Write the long reply", images: [], connectionId });
  await until(() => tab.evaluate(`window.__bench.bytes >= ${DELTAS * DELTA_BYTES}`), "the whole reply in the page", 300_000);
  await sent;
  if (PROFILE) {
    const { profile } = await tab.session("Profiler.stop");
    console.log(heaviest(profile).join("\n"));
  }
  const { stamps, arrivals, last } = await tab.evaluate("window.__bench");
  const first = Math.min(...stamps);
  const delays = stamps.map((s, i) => arrivals[i] - s).sort((a, b) => a - b);
  return { totalMs: last - first, p50: percentile(delays, 50), p95: percentile(delays, 95), deltas: stamps.length };
}

async function measureExecutable(exe, label) {
  const dirs = benchDirs("qm-bench-paths-");
  const provider = await startStampingProvider({
    deltas: DELTAS,
    deltaBytes: DELTA_BYTES,
    perWrite: DELTAS_PER_WRITE,
    paceMs: PACE_MS,
  });
  let app = null;
  let browser = null;
  try {
    app = await startStudio(exe, dirs);
    const agent = await setUpAgent(app, provider.url);
    const connectionId = (await app.invoke("list_profiles", {})).find((p) => p.id === agent.id).embeddedConnectionId;
    browser = await launchBareChromium(chromiumPath);
    // A first reply warms the program, the agent and the browser.
    const warm = await openTab(browser, app, WAYS[0]);
    await measure(app, connectionId, warm);
    await warm.close();

    const figures = Object.fromEntries(WAYS.map((w) => [w.name, []]));
    for (let round = 0; round < ROUNDS; round++) {
      // Each way first, second and last in turn.
      const order = WAYS.map((_, i) => WAYS[(i + round) % WAYS.length]);
      for (const way of order) {
        const tab = await openTab(browser, app, way);
        try {
          const f = await measure(app, connectionId, tab);
          figures[way.name].push(f);
          console.log(
            `${label} round ${round + 1} ${way.name.padEnd(WIDTH)}: ${f.totalMs.toFixed(0).padStart(6)} ms for ${f.deltas} deltas,` +
              ` delay p50 ${f.p50.toFixed(1)} ms, p95 ${f.p95.toFixed(1)} ms`,
          );
        } finally {
          await tab.close();
        }
      }
    }
    return figures;
  } finally {
    await browser?.close();
    await app?.stop();
    await provider.close();
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
}

const WIDTH = Math.max(...WAYS.map((w) => w.name.length));

function summary(label, figures) {
  const of = (way, key) => median(figures[way].map((f) => f[key]));
  const browser = RECORD_NETWORK ? "the browser's network recorded" : "the browser as a user runs it";
  const pace = PACE_MS === null ? "in a burst" : `one each ${PACE_MS} ms`;
  console.log(
    `\n${label}: medians over ${ROUNDS} rounds of ${REPLY_BYTES / 1024} KiB in ${DELTA_BYTES}-byte deltas ${pace}, ${browser}`,
  );
  for (const { name } of WAYS) {
    console.log(
      `  ${name.padEnd(WIDTH)}: ${of(name, "totalMs").toFixed(0).padStart(6)} ms,` +
        ` delay p50 ${of(name, "p50").toFixed(1)} ms, p95 ${of(name, "p95").toFixed(1)} ms`,
    );
  }
  for (const { name } of WAYS.slice(0, -1)) {
    const ratio = (key) => {
      const paired = pairedRatios(figures[name], figures["text stream"], key);
      const [low, high] = medianInterval(paired);
      return `${median(paired).toFixed(2)} (${low.toFixed(2)}-${high.toFixed(2)})`;
    };
    console.log(`  ${name} / text stream: time ${ratio("totalMs")}, delay p50 ${ratio("p50")}, p95 ${ratio("p95")}`);
  }
}

/** Each round's figure of one way over the other's in the same round. */
function pairedRatios(of, over, key) {
  return of.map((f, round) => f[key] / over[round][key]);
}

/**
 * A 90% interval of the median of `values`, by resampling them (a fixed
 * seed, so that a run's figures print the same way again).
 */
function medianInterval(values, resamples = 2000) {
  let seed = 0x9e3779b9;
  const random = () => {
    seed = (seed * 1664525 + 1013904223) >>> 0;
    return seed / 2 ** 32;
  };
  const medians = [];
  for (let i = 0; i < resamples; i++) {
    medians.push(median(values.map(() => values[Math.floor(random() * values.length)])));
  }
  medians.sort((a, b) => a - b);
  return [percentile(medians, 5), percentile(medians, 95)];
}

const runs = [];
if (baseline) runs.push(["baseline", await measureExecutable(baseline, "baseline")]);
runs.push(["this build", await measureExecutable(studio, "this build")]);
for (const [label, figures] of runs) summary(label, figures);
