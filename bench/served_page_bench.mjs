// The served page under load, in headless Debian chromium against the real
// program served on loopback, through the page's own invoke. The browser
// opens the address the program printed as a user's does: no request of the
// page is intercepted or answered in the program's stead (the browser tests'
// stand-in desktop routes requests through the test driver, which costs each
// round trip several milliseconds).
//   1. CHATS chats asked at once (each reply held open by a loopback mock
//      provider): how many reach the provider within 6 s while all run, and
//      for each, the time from its Stop (cancel_prompt) to the end of its
//      send_prompt (p50 and the longest), and how many reached the provider
//      after their Stop;
//   2. the page's command latency (list_profiles, CALLS in a row): p50 and
//      p95 with the program idle, and during a flood of challenges from
//      FLOODERS local processes at full speed over keep-alive connections,
//      with the failed calls counted.
// Run:  QM_STUDIO=build/app/quillmar-studio node bench/served_page_bench.mjs
// With QM_STUDIO_BASELINE=other/quillmar-studio the same run measures that
// executable first and prints both side by side. Exits 0 when chromium or
// the executable is missing, saying so.
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const studio = process.env.QM_STUDIO ?? path.join(repo, "build/app/quillmar-studio");
const baseline = process.env.QM_STUDIO_BASELINE ?? null;
const CHATS = Number(process.env.QM_BENCH_CHATS ?? 12);
const CALLS = 100;
const FLOODERS = 3;

if (!fs.existsSync("/usr/bin/chromium") || !fs.existsSync(studio)) {
  console.log("served_page_bench: skipped (needs /usr/bin/chromium and " + studio + ")");
  process.exit(0);
}

// The harness reads the executable from QM_STUDIO when it is loaded.
process.env.QM_STUDIO = studio;
const h = await import("../frontend/tests/e2e/studio_harness.mjs");
const { lastUserText, startMockProvider, textDelta } = await import("../tests/node/acp_mock_provider.mjs");

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** The printed address in a new tab of its own, once the page's transport is up. */
async function openPage(browser, app) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  await page.goto(app.pageUrl);
  await page.waitForFunction(() => window.quillmar !== undefined, null, { timeout: h.UI_TIMEOUT });
  await page.evaluate(() => window.quillmar.ready);
  return { context, page };
}

function flood(origin, seconds) {
  const script = `
    const http = require("node:http");
    const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
    const until = Date.now() + ${seconds * 1000};
    const one = () => {
      if (Date.now() > until) return;
      http.get(${JSON.stringify(origin)} + "/challenge?nonce=" + "ab".repeat(32),
        { agent, headers: { "X-Quillmar-Challenge": "1" } },
        (res) => { res.resume(); res.on("end", one); }).on("error", () => setTimeout(one, 10));
    };
    for (let i = 0; i < 8; i++) one();
    setTimeout(() => process.exit(0), ${seconds * 1000} + 500);
  `;
  const children = Array.from({ length: FLOODERS }, () =>
    spawn(process.execPath, ["-e", script], { stdio: "ignore" }),
  );
  return () => {
    for (const c of children) c.kill("SIGTERM");
  };
}

async function measure(executable) {
  const sandbox = h.makeSandbox("bench-served");
  const releases = [];
  const provider = await startMockProvider((body) => {
    let finish;
    const more = new Promise((resolve) => (finish = resolve));
    releases.push(() => finish([textDelta(" done")]));
    return { deltas: [textDelta("working on " + lastUserText(body))], more };
  });
  const app = await h.startStudio(sandbox, {}, { executable });
  const browser = await h.launchBrowser();
  const out = {};
  try {
    await h.setUpAgent(app, provider.url);
    const { page } = await openPage(browser, app);
    const ids = await h.createSessions(page, CHATS);
    await page.evaluate((sessions) => {
      window.__ended = {};
      for (const sessionId of sessions) {
        window.quillmar
          .invoke("send_prompt", { sessionId, content: "bench " + sessionId, images: [], connectionId: null })
          .finally(() => (window.__ended[sessionId] = performance.now()));
      }
    }, ids);
    const asked = Date.now();
    while (Date.now() - asked < 6_000 && provider.requests.length < CHATS) await new Promise((r) => setTimeout(r, 50));
    out.atOnce = provider.requests.length;
    const stops = [];
    for (const id of ids) {
      const ms = await page.evaluate(async (sessionId) => {
        const t0 = performance.now();
        await window.quillmar.invoke("cancel_prompt", { sessionId, connectionId: null });
        const until = t0 + 10_000;
        while (window.__ended[sessionId] === undefined && performance.now() < until)
          await new Promise((r) => setTimeout(r, 5));
        return window.__ended[sessionId] === undefined ? Infinity : window.__ended[sessionId] - t0;
      }, id);
      stops.push(ms);
    }
    stops.sort((a, b) => a - b);
    out.stopP50 = percentile(stops, 50);
    out.stopMax = stops.at(-1);
    // Anything still held back that its Stop did not keep from the agent
    // would go out now.
    await new Promise((r) => setTimeout(r, 2_000));
    out.sentAfterStop = provider.requests.length - out.atOnce;

    const latency = async () => {
      return page.evaluate(async (n) => {
        const times = [];
        let failed = 0;
        for (let i = 0; i < n; i++) {
          const t0 = performance.now();
          try {
            await window.quillmar.invoke("list_profiles");
            times.push(performance.now() - t0);
          } catch {
            failed++;
          }
        }
        return { times, failed };
      }, CALLS);
    };
    const idle = await latency();
    const stopFlood = flood(app.origin, 120);
    await new Promise((r) => setTimeout(r, 500));
    const flooded = await latency();
    stopFlood();
    for (const [name, r] of [
      ["idle", idle],
      ["flood", flooded],
    ]) {
      const sorted = r.times.sort((a, b) => a - b);
      out[name] = { p50: percentile(sorted, 50), p95: percentile(sorted, 95), failed: r.failed };
    }
  } finally {
    for (const r of releases) r();
    await browser.close();
    await app.stop();
    await provider.close();
    sandbox.remove();
  }
  return out;
}

const runs = [];
if (baseline) runs.push(["baseline", await measure(baseline)]);
runs.push(["this build", await measure(studio)]);
const f = (ms) => (Number.isFinite(ms) ? ms.toFixed(1) + " ms" : "not ended");
for (const [label, r] of runs) {
  console.log(`== ${label}`);
  console.log(`  chats asked at once: ${CHATS}; at the provider within 6 s: ${r.atOnce} (goal: all)`);
  console.log(`  Stop to the end of its turn: p50 ${f(r.stopP50)}, longest ${f(r.stopMax)} (goal: under 1 s)`);
  console.log(`  prompts that reached the provider after their Stop: ${r.sentAfterStop} (goal: 0)`);
  for (const name of ["idle", "flood"]) {
    const x = r[name];
    console.log(
      `  list_profiles ${name === "idle" ? "idle       " : "under flood"}: p50 ${f(x.p50)}, p95 ${f(x.p95)}, failed ${x.failed} of ${CALLS}`,
    );
  }
}
