// The quillmar-studio executable served over its loopback transport, called
// through the front end's generated bindings (frontend/src/ipc/bindings.ts,
// compiled here with the pinned tsc) with Node's fetch, on a temporary data
// directory. Rows are read back with the sqlite3 command; usage events go to
// a loopback server standing in for the capture service.
//
// Runs when QM_STUDIO names the built executable (ctest sets it).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { gunzipSync } from "node:zlib";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, "../../frontend");
const tsc = path.join(frontend, "node_modules/.bin/tsc");
const studio = process.env.QM_STUDIO;

function haveProgram(name) {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

const skip = !studio
  ? "QM_STUDIO is not set"
  : !fs.existsSync(tsc)
    ? "frontend/node_modules has no tsc"
    : !haveProgram("sqlite3")
      ? "sqlite3 is not available"
      : false;

let tmp;
let api; // the compiled bindings module

before(async () => {
  if (skip) return;
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qm-studio-node-"));
  const out = path.join(tmp, "bindings");
  execFileSync(
    tsc,
    ["--outDir", out, "--module", "es2022", "--target", "es2022", "--skipLibCheck",
     path.join(frontend, "src/ipc/bindings.ts")],
    { stdio: "inherit", timeout: 60_000 },
  );
  fs.writeFileSync(path.join(out, "package.json"), '{"type":"module"}');
  api = await import(pathToFileURL(path.join(out, "bindings.js")).href);
});

after(() => {
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// A stand-in for the capture service: records the events of every batch.
async function startCapture() {
  const events = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      let body = Buffer.concat(chunks);
      try {
        if (req.headers["content-encoding"] === "gzip" || body[0] === 0x1f) body = gunzipSync(body);
        for (const e of JSON.parse(body.toString()).batch ?? []) events.push(e);
      } catch {
        // not a batch: nothing to record
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end('{"status":1}');
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { events, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Starts the program served on loopback; resolves once it printed its address.
async function startStudio(dataDir, env) {
  const run = path.join(tmp, `run-${path.basename(dataDir)}`);
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const childEnv = { ...process.env, XDG_RUNTIME_DIR: run, ...env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  delete childEnv.QUILLMAR_STUDIO_DATA_DIR;
  const child = spawn(studio, ["--serve", "--data-dir", dataDir], {
    env: childEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const line = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no address printed: ${stderr}`)), 20_000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.\d+\.\d+\.\d+:\d+)\/#token=([0-9a-f]+)\n/m);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on("exit", () => reject(new Error(`exited before serving: ${stderr}`)));
  });
  const [, origin, token] = line;
  return {
    origin,
    invoke: async (command, args) => {
      const res = await fetch(`${origin}/ipc/${command}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
        signal: AbortSignal.timeout(20_000),
      });
      const value = await res.json();
      if (res.status === 200) return value;
      throw value;
    },
    // Ends the program as a signal does: what analytics holds is sent.
    stop: async () => {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
      const status = await exited;
      clearTimeout(timer);
      return status;
    },
  };
}

function sqlite(db, sql) {
  return execFileSync("sqlite3", ["-readonly", db, sql], { encoding: "utf8", timeout: 10_000 });
}

// The rejection of a call, or a failure when it resolved.
async function rejection(promise) {
  try {
    const value = await promise;
    assert.fail(`resolved with ${JSON.stringify(value)}`);
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    return e;
  }
}

// A data directory with one agent: a first start creates app.db, its row is
// added the way an older version left it, and the next start sets it up.
async function dataDirWithAgent(name) {
  const data = path.join(tmp, name);
  const first = await startStudio(data, {});
  assert.deepEqual(await first.stop(), { code: 0, signal: null });
  execFileSync("sqlite3", [path.join(data, "app.db"),
    "INSERT INTO profiles (id, name, template) VALUES ('agent-1', 'Agent', 'default')"]);
  return data;
}

test("the settings, server and onboarding commands through the bindings", { skip, timeout: 120_000 }, async () => {
  const capture = await startCapture();
  const data = await dataDirWithAgent("data");
  const app = await startStudio(data, {
    QUILLMAR_STUDIO_ANALYTICS_KEY: "test-key",
    QUILLMAR_STUDIO_ANALYTICS_HOST: capture.url,
  });
  try {
    api.setInvoke(app.invoke);

    assert.deepEqual(await api.listServers(), []);
    assert.equal(await api.saveNotificationSettings({ turnFinished: false, approvalNeeded: true }), null);
    assert.deepEqual(await api.getNotificationSettings(), { turnFinished: false, approvalNeeded: true });
    assert.equal(await api.setOnboardingStep("providers"), null);
    assert.equal(await api.trackViewOpened("settings"), null);
    // An unknown view never reaches the handler.
    assert.match(await rejection(api.trackViewOpened("kitchen")), /^invalid args `view` for command `track_view_opened`: /);

    const db = path.join(data, "app.db");
    const rows = sqlite(db, "SELECT key || '=' || value FROM app_state WHERE key LIKE 'notifications.%' ORDER BY key");
    assert.equal(rows, "notifications.approval_needed=1\nnotifications.turn_finished=0\n");
    assert.match(sqlite(db, "SELECT key || '=' || value FROM app_state WHERE key LIKE '%.onboarding.step'"),
      /^profile\.agent-1\.onboarding\.step=providers\n$/);

    // A hand-edited config.toml, read back structured.
    const configPath = await api.getConfigPath(null);
    assert.ok(configPath.startsWith(data), configPath);
    const edited = fs.readFileSync(configPath, "utf8")
      .replace(/^max_iterations\s*=.*$/m, "")
      .replace(/^allow_shell\s*=.*$/m, "");
    fs.writeFileSync(configPath, `max_iterations = 7\nallow_shell = true\n${edited}`);
    const structured = await api.readConfigStructured(null);
    assert.equal(structured.maxIterations, 7);
    assert.equal(structured.allowShell, true);
    assert.deepEqual(Object.keys(structured),
      ["defaultProvider", "maxIterations", "allowShell", "alwaysAllowedTools", "defaultSkills"]);

    // delete_subagent removes the named file in the agent's own folder and
    // nothing that a name could reach outside it.
    const agents = path.join(path.dirname(configPath), "agents");
    fs.mkdirSync(agents, { recursive: true });
    fs.writeFileSync(path.join(agents, "helper.md"), "# helper\n");
    fs.mkdirSync(path.join(agents, "a"), { recursive: true });
    const bystanders = [
      path.join(agents, "a", "b.md"),
      path.join(path.dirname(agents), "..md"),
      path.join(path.dirname(agents), "outside.md"),
      path.join(agents, "notes.md"),
    ];
    for (const f of bystanders) fs.writeFileSync(f, "keep\n");
    for (const name of ["a/b", "..", "a\\b", "C:x", "", ".", "notes\u0000", "../outside"]) {
      const e = await rejection(api.deleteSubagent(null, name));
      assert.equal(e.kind, "invalid", `${JSON.stringify(name)}: ${JSON.stringify(e)}`);
    }
    for (const f of bystanders) assert.ok(fs.existsSync(f), `${f} was removed`);
    assert.equal(await api.deleteSubagent(null, "helper"), null);
    assert.ok(!fs.existsSync(path.join(agents, "helper.md")));
    assert.equal((await rejection(api.deleteSubagent(null, "helper"))).kind, "not_found");
  } finally {
    const status = await app.stop();
    capture.close();
    assert.deepEqual(status, { code: 0, signal: null });
  }
  const names = capture.events.map((e) => e.event);
  assert.ok(names.includes("onboarding_step_reached"), JSON.stringify(names));
  assert.ok(names.includes("settings_opened"), JSON.stringify(names));
  const step = capture.events.find((e) => e.event === "onboarding_step_reached");
  assert.equal(step.properties.step, "providers");
});

test("no usage events leave when analytics is off", { skip, timeout: 120_000 }, async () => {
  const capture = await startCapture();
  const data = await dataDirWithAgent("data-off");
  const app = await startStudio(data, {
    QUILLMAR_STUDIO_ANALYTICS_KEY: "test-key",
    QUILLMAR_STUDIO_ANALYTICS_HOST: capture.url,
  });
  try {
    api.setInvoke(app.invoke);
    assert.equal(await api.setAnalyticsEnabled(false), null);
    assert.equal(await api.setOnboardingStep("providers"), null);
    assert.equal(await api.trackViewOpened("files"), null);
  } finally {
    await app.stop();
    capture.close();
  }
  const names = capture.events.map((e) => e.event);
  assert.ok(!names.includes("onboarding_step_reached"), JSON.stringify(names));
  assert.ok(!names.includes("files_opened"), JSON.stringify(names));
});
