// The program's memory while event streams that never read sit through a
// reply at the reply limit:
//   1. start quillmar-studio --serve on a fresh data directory, with one
//      agent whose provider is a loopback mock (tests/node/acp_mock_provider.mjs);
//   2. open STREAMS connections to GET /events that read the response head
//      and then nothing more (the socket is paused, so the kernel's receive
//      window is all they take);
//   3. send one prompt whose reply is REPLY_BYTES of text in DELTA_BYTES
//      deltas, each of which the program emits as a "stream:chunk" event to
//      every stream;
//   4. sample the program's resident memory (VmRSS of /proc/PID/status)
//      every 20 ms from before the streams were opened until the reply has
//      been answered, and read its high-water mark (VmHWM) at the end;
//   5. resume the stalled sockets and count those the program had closed.
// With QM_BENCH_TOOL_MIB set, the reply is instead one tool call whose
// arguments carry that many MiB (one large "stream:tool_call" event), the
// tool call waits for a permission, and the program's memory is read again
// 40 s after the tool call (by then a stalled stream has had its grace and
// more) before the turn is cancelled.
// Prints the figures; exits 0 saying so when the executable is missing.
//
// Run:  QM_STUDIO=build/app/quillmar-studio node bench/event_streams_memory.mjs
// Optional: QM_BENCH_STREAMS (default 20), QM_BENCH_REPLY_MIB (default 64,
// less one delta so the reply stays within a 64 MiB limit), QM_BENCH_ROUNDS
// (default 1: rounds of streams and reply in the same process, each in a
// new session, to tell memory kept for reuse from memory never given back),
// QM_BENCH_TOOL_MIB (unset: the reply of text above; e.g. 63).
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const studio = process.env.QM_STUDIO ?? path.join(repo, "build/app/quillmar-studio");
const STREAMS = Number(process.env.QM_BENCH_STREAMS ?? 20);
const DELTA_BYTES = 64 * 1024;
const REPLY_BYTES = Number(process.env.QM_BENCH_REPLY_MIB ?? 64) * 1024 * 1024 - DELTA_BYTES;
const PROMPT = "Write the long reply";
const ROUNDS = Number(process.env.QM_BENCH_ROUNDS ?? 1);
const TOOL_BYTES = Number(process.env.QM_BENCH_TOOL_MIB ?? 0) * 1024 * 1024;
const SETTLE_MS = 40_000;

if (!fs.existsSync(studio)) {
  console.log(`event_streams_memory: skipped: ${studio} is missing (build quillmar-studio or set QM_STUDIO)`);
  process.exit(0);
}

const { startMockProvider, textDelta, toolCallDeltas } = await import(
  pathToFileURL(path.join(repo, "tests/node/acp_mock_provider.mjs")).href
);
const { setUpAgent } = await import(pathToFileURL(path.join(repo, "frontend/tests/e2e/studio_harness.mjs")).href);

const mib = (kib) => (kib / 1024).toFixed(1);

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))[1]);
  return { rss: field("VmRSS"), hwm: field("VmHWM") };
}

async function startStudio(root) {
  const dirs = { data: path.join(root, "data"), home: path.join(root, "home"), run: path.join(root, "run") };
  fs.mkdirSync(dirs.home, { recursive: true });
  fs.mkdirSync(dirs.run, { recursive: true, mode: 0o700 });
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (name.startsWith("QUILLMAR_STUDIO_")) delete env[name];
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    HOME: dirs.home,
    XDG_RUNTIME_DIR: dirs.run,
    XDG_CONFIG_HOME: path.join(dirs.home, ".config"),
    XDG_DATA_HOME: path.join(dirs.home, ".local/share"),
    XDG_CACHE_HOME: path.join(dirs.home, ".cache"),
  });
  const child = spawn(studio, ["--serve", "--port", "0", "--data-dir", dirs.data], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const [, origin, port, token] = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no address printed within 30 s: ${stderr}`)), 30_000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.\d+\.\d+\.\d+:(\d+))\/#token=([0-9a-f]+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on("exit", () => reject(new Error(`exited before serving: ${stderr}`)));
  });
  return {
    child,
    host: new URL(origin).hostname,
    port: Number(port),
    token,
    async invoke(command, args, timeout = 30_000) {
      const res = await fetch(`${origin}/ipc/${encodeURIComponent(command)}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
        signal: AbortSignal.timeout(timeout),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${command} failed: ${text}`);
      return text === "" ? null : JSON.parse(text);
    },
  };
}

/** A GET /events that reads its head and then pauses for good. */
function stalledStream(host, port, token) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port });
    const stream = { socket, closed: false };
    let head = "";
    socket.setTimeout(30_000, () => reject(new Error("no stream head within 30 s")));
    socket.on("error", () => (stream.closed = true));
    socket.on("end", () => (stream.closed = true));
    socket.on("close", () => (stream.closed = true));
    const onData = (d) => {
      head += d.toString("latin1");
      if (!head.includes("\r\n\r\n")) return;
      socket.off("data", onData);
      socket.setTimeout(0);
      socket.pause();
      if (!head.startsWith("HTTP/1.1 200")) reject(new Error(`stream refused: ${head.split("\r\n")[0]}`));
      else resolve(stream);
    };
    socket.on("data", onData);
    socket.write(`GET /events HTTP/1.1\r\nHost: ${host}:${port}\r\nAuthorization: Bearer ${token}\r\n\r\n`);
  });
}

/** One round: open the stalled streams, send the prompt, print the figures. */
async function measure(app, pid, connectionId, round) {
  const session = await app.invoke("create_session", { model: null, skills: [], mode: null, effort: null, connectionId });
  const before = memory(pid).rss;
  const streams = [];
  for (let i = 0; i < STREAMS; i++) streams.push(await stalledStream(app.host, app.port, app.token));
  const opened = memory(pid).rss;

  let peak = opened;
  const sampler = setInterval(() => {
    try {
      peak = Math.max(peak, memory(pid).rss);
    } catch {
      // the program ended: reported below
    }
  }, 20);
  // Read 40 s after the tool call whether or not the turn has ended by then.
  let settled = null;
  const settledRead = new Promise((resolve) => {
    if (TOOL_BYTES <= 0) return resolve();
    const poll = setInterval(() => {
      if (toolCallAt === null || performance.now() < toolCallAt + SETTLE_MS) return;
      clearInterval(poll);
      try {
        settled = memory(pid);
      } catch {
        // the program ended: reported below
      }
      resolve();
    }, 100);
  });
  const t0 = performance.now();
  let outcome = "answered";
  const prompt = app
    .invoke("send_prompt", { sessionId: session.id, content: PROMPT, images: [], connectionId }, 600_000)
    .catch((e) => {
      outcome = `failed: ${String(e.message).slice(0, 200)}`;
    });
  if (TOOL_BYTES > 0) {
    // The tool call waits for a permission nobody gives: once the figure
    // is read, the turn is cancelled.
    await settledRead;
    await app.invoke("cancel_prompt", { sessionId: session.id, connectionId }).catch((e) => {
      outcome = `cancel failed: ${String(e.message).slice(0, 200)}`;
    });
  }
  await prompt;
  const seconds = (performance.now() - t0) / 1000;
  const after = memory(pid);
  await settledRead;
  clearInterval(sampler);

  // Each stalled socket reads what the kernel held for it; a stream the
  // program closed then ends.
  for (const s of streams) s.socket.resume();
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline && streams.some((s) => !s.closed)) await new Promise((r) => setTimeout(r, 50));
  const closed = streams.filter((s) => s.closed).length;

  const what =
    TOOL_BYTES > 0
      ? `one tool call carrying ${mib(TOOL_BYTES / 1024)} MiB of arguments`
      : `a reply of ${mib(REPLY_BYTES / 1024)} MiB in ${deltas} deltas`;
  console.log(`event_streams_memory (round ${round}): ${STREAMS} stalled event streams, ${what}`);
  console.log(`  send_prompt ${outcome} in ${seconds.toFixed(1)} s`);
  console.log(`  RSS before the streams      ${mib(before)} MiB`);
  console.log(`  RSS with the streams open   ${mib(opened)} MiB`);
  console.log(`  RSS peak during the reply   ${mib(peak)} MiB (sampled every 20 ms)`);
  console.log(`  RSS after the reply         ${mib(after.rss)} MiB`);
  if (settled) console.log(`  RSS ${SETTLE_MS / 1000} s after the tool call ${mib(settled.rss)} MiB`);
  console.log(`  high-water mark (VmHWM)     ${mib((settled ?? after).hwm)} MiB`);
  console.log(`  streams closed by the program: ${closed} of ${STREAMS}`);
  for (const s of streams) s.socket.destroy();
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), "qm-bench-streams-"));
const deltaText = "x".repeat(DELTA_BYTES - 1) + "\n";
const deltas = Math.floor(REPLY_BYTES / DELTA_BYTES);
let toolCallAt = null;
const provider = await startMockProvider((body) => {
  const last = body.messages?.at(-1);
  const text = typeof last?.content === "string" ? last.content : JSON.stringify(last?.content ?? "");
  if (TOOL_BYTES > 0 && last?.role === "tool") return { deltas: [textDelta("Done.")] };
  if (!text.includes(PROMPT)) return { deltas: [textDelta("A title")] };
  if (TOOL_BYTES > 0) {
    // A tool the agent does not have: the call is shown and answered with
    // an error, and nothing of its arguments is acted on.
    toolCallAt = performance.now();
    return { deltas: toolCallDeltas("call_bench", "bench_payload", { text: "x".repeat(TOOL_BYTES) }), finish: "tool_calls" };
  }
  return { deltas: Array.from({ length: deltas }, () => textDelta(deltaText)) };
});
const app = await startStudio(root);
try {
  const agent = await setUpAgent(app, provider.url);
  const connectionId = (await app.invoke("list_profiles", {})).find((p) => p.id === agent.id).embeddedConnectionId;

  const pid = app.child.pid;
  for (let round = 1; round <= ROUNDS; round++) await measure(app, pid, connectionId, round);
} finally {
  app.child.kill("SIGTERM");
  await new Promise((r) => {
    const timer = setTimeout(() => {
      app.child.kill("SIGKILL");
      r();
    }, 20_000);
    app.child.on("exit", () => {
      clearTimeout(timer);
      r();
    });
  });
  await provider.close();
  fs.rmSync(root, { recursive: true, force: true });
}
