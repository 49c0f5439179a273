// What the browser benchmarks share: the served program started as a user
// starts it (in a data folder of its own, any free port), its commands
// called as the page calls them, and an agent answering from a mock
// provider with one stored conversation to clone.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { servedAddress } from "../frontend/tests/e2e/studio_harness.mjs";

function childEnv(home, runtime) {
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

/** A fresh folder for one measured program: its data, home and runtime folders. */
export function benchDirs(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = { root, data: path.join(root, "data"), home: path.join(root, "home"), runtime: path.join(root, "run") };
  fs.mkdirSync(dirs.home, { recursive: true });
  fs.mkdirSync(dirs.runtime, { recursive: true, mode: 0o700 });
  return dirs;
}

/**
 * Starts `exe` served in `dirs`; resolves once it printed its address, with
 * `invoke(command, args)` for its commands (each given `commandMs`).
 */
export async function startStudio(exe, dirs, { addressMs = 30_000, commandMs = 120_000 } = {}) {
  const started = performance.now();
  const child = spawn(exe, ["--serve", "--port", "0", "--data-dir", dirs.data], {
    env: childEnv(dirs.home, dirs.runtime),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const [pageUrl, origin, token] = await servedAddress(child, () => stderr, addressMs);
  const invoke = async (command, args) => {
    const res = await fetch(`${origin}/ipc/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
      signal: AbortSignal.timeout(commandMs),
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

/** Resolves with `fn()`'s first truthy value; fails after `timeout` ms. */
export async function until(fn, what, timeout = 60_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * Makes the active agent "Bench" answer from the mock provider at
 * `providerUrl` and stores one real conversation with it ("Seed"); the
 * program is stopped afterwards. Resolves with the agent's id, its embedded
 * connection's id (the same in later runs), its history folder and the
 * stored conversation's id.
 */
export async function seedBenchAgent(app, dirs, providerUrl) {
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
      kind: "openai_compatible", apiBase: providerUrl, defaultModel: "mock-model", models: ["mock-model"],
      envVar: null, apiKey: null, clearApiKey: false, timeoutSecs: null, maxTokens: null,
      contextWindow: null, replayThinking: false, effort: "default",
    },
  });
  const config = await app.invoke("read_config_structured", { profileId: null });
  await app.invoke("save_general_settings", { profileId: null, settings: { ...config, defaultProvider: "mock" } });
  await app.invoke("restart_all_agents", {});
  await app.invoke("complete_onboarding", {});
  const connectionId = (await app.invoke("list_profiles", {})).find((p) => p.id === agent.id).embeddedConnectionId;
  const seed = await app.invoke("create_session", { model: null, skills: [], mode: null, effort: null, connectionId });
  await app.invoke("send_prompt", { sessionId: seed.id, content: "Seed", images: [], connectionId });
  const history = path.join(dirs.data, "profiles", agent.id, "history");
  await until(() => fs.existsSync(path.join(history, `${seed.id}.jsonl`)), "the seeded conversation's files");
  await app.stop();
  return { agentId: agent.id, connectionId, history, seedId: seed.id };
}
