// The served program's resident memory across agent restarts, reached as
// the page reaches it:
//   1. start quillmar-studio --serve on a fresh data directory, with AGENTS
//      agents whose shared provider is a loopback mock
//      (tests/node/acp_mock_provider.mjs), each started with a chat open,
//      and an event stream (GET /events) read to the end of every event as
//      the page reads it;
//   2. call restart_all_agents RESTARTS times, one after another, through
//      POST /ipc/restart_all_agents;
//   3. read the program's VmRSS (and Threads) of /proc/PID/status once the
//      agents run, and after 10, 100, 200, ... restarts (every 100, and the
//      last), then its high-water mark (VmHWM).
// Prints the figures; exits 0 saying so when the executable is missing.
//
// Run:  QM_STUDIO=build/app/quillmar-studio node bench/served_restart_memory.mjs
// Optional: QM_BENCH_RESTARTS (default 200), QM_BENCH_AGENTS (default 3),
// QM_BENCH_COMMAND (restart_all_agents, the default, or restart_agent: the
// first agent's alone).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const studio = process.env.QM_STUDIO ?? path.join(repo, "build/app/quillmar-studio");
const RESTARTS = Number(process.env.QM_BENCH_RESTARTS ?? 200);
const AGENTS = Number(process.env.QM_BENCH_AGENTS ?? 3);
const COMMAND = process.env.QM_BENCH_COMMAND ?? "restart_all_agents";

if (!fs.existsSync(studio)) {
  console.log(`served_restart_memory: skipped: ${studio} is missing (build quillmar-studio or set QM_STUDIO)`);
  process.exit(0);
}
if (COMMAND !== "restart_all_agents" && COMMAND !== "restart_agent") {
  console.error(`served_restart_memory: unknown QM_BENCH_COMMAND ${COMMAND}`);
  process.exit(2);
}

// The harness reads the executable from QM_STUDIO when it is loaded.
process.env.QM_STUDIO = studio;
const h = await import(pathToFileURL(path.join(repo, "frontend/tests/e2e/studio_harness.mjs")).href);
const { startMockProvider, textDelta } = await import(
  pathToFileURL(path.join(repo, "tests/node/acp_mock_provider.mjs")).href
);

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+)`, "m"))[1]);
  return { rss: field("VmRSS") / 1024, hwm: field("VmHWM") / 1024, threads: field("Threads") };
}

/** Opens the program's event stream and reads it as the page does; `ended` resolves when it ends. */
async function readEvents(app, signal) {
  const res = await fetch(`${app.origin}/events`, {
    headers: { Authorization: `Bearer ${app.token}` },
    signal,
  });
  if (!res.ok) throw new Error(`event stream refused: ${res.status}`);
  const reader = res.body.getReader();
  const ended = (async () => {
    try {
      for (;;) if ((await reader.read()).done) return;
    } catch {
      // ended by the abort below
    }
  })();
  return { ended };
}

const sandbox = h.makeSandbox("bench-restarts");
const provider = await startMockProvider(() => ({ deltas: [textDelta("A title")] }));
const app = await h.startStudio(sandbox);
const stopEvents = new AbortController();
try {
  const events = await readEvents(app, stopEvents.signal);
  const first = await h.setUpAgent(app, provider.url);
  const templates = await app.invoke("list_profile_templates", {});
  const ids = [first.id];
  for (let i = 1; i < AGENTS; i++) {
    const agent = await app.invoke("create_profile", {
      template: templates[0].id,
      settings: { name: `Agent ${i + 1}`, description: "", icon: templates[0].icon ?? "robot", color: "" },
      sharedMemory: false,
      defaultProviderFrom: null,
    });
    ids.push(agent.id);
  }
  const profiles = await app.invoke("list_profiles", {});
  for (const id of ids) {
    await app.invoke("start_agent", { profileId: id });
    const connectionId = profiles.find((p) => p.id === id).embeddedConnectionId;
    await app.invoke("create_session", { model: null, skills: [], mode: null, effort: null, connectionId });
  }

  const report = (when) => {
    const s = status(app.pid);
    console.log(`  ${when.padEnd(22)} VmRSS ${s.rss.toFixed(1).padStart(7)} MiB, ${String(s.threads).padStart(3)} threads`);
  };
  console.log(`served_restart_memory: ${AGENTS} agents, each with a chat open; ${RESTARTS} ${COMMAND}`);
  report("agents running:");
  const t0 = performance.now();
  for (let n = 1; n <= RESTARTS; n++) {
    await app.invoke(COMMAND, COMMAND === "restart_agent" ? { profileId: ids[0] } : {});
    if (n === 10 || n % 100 === 0 || n === RESTARTS) report(`after ${n} restarts:`);
  }
  const seconds = (performance.now() - t0) / 1000;
  console.log(`  ${RESTARTS} restarts in ${seconds.toFixed(1)} s; high-water mark (VmHWM) ${status(app.pid).hwm.toFixed(1)} MiB`);
  stopEvents.abort();
  await events.ended;
} finally {
  stopEvents.abort();
  await app.stop();
  await provider.close();
  sandbox.remove();
}
