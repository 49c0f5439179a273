import { beforeEach, describe, expect, it, vi } from "vitest";
import { saveConfig, type ProfileDto } from "../../../src/ipc/bindings";

const chat = vi.hoisted(() => ({ resyncs: 0, fail: false }));
vi.mock("../../../src/state/actions", () => ({
  resyncChat: async () => {
    chat.resyncs++;
    if (chat.fail) throw new Error("resync failed");
  },
}));
// The error wording has its own tests; an IPC error value's message is enough here.
vi.mock("../../../src/lib/errors", () => ({
  plainError: (e: unknown) => (e as { message?: string }).message ?? String(e),
}));

import { setInvokeForTest } from "../../../src/ipc/transport";
import { agents } from "../../../src/state/store";
import {
  acquireAgentModel,
  afterSkillChange,
  loadLive,
  releaseAgentModel,
  saveAndRestart,
  saveSettings,
  type AgentModel,
  type RestartPrefix,
} from "../../../src/views/agent_settings/agent_model";

type Handler = (args: Record<string, unknown>) => unknown;

/** A fake application: records every command and answers from `handlers` (a thrown value rejects). */
function fakeApp(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  setInvokeForTest(async (command, args = {}) => {
    calls.push({ command, args });
    const h = handlers[command];
    if (!h) throw { kind: "other", message: "unexpected command " + command };
    return h(args);
  });
  return { calls, names: () => calls.map((c) => c.command) };
}

const CONFIG = {
  defaultProvider: "anthropic",
  maxIterations: 10,
  allowShell: false,
  alwaysAllowedTools: ["read_file"],
  defaultSkills: [],
};

function baseHandlers(): Record<string, Handler> {
  return {
    read_config_structured: () => CONFIG,
    get_config_path: () => "/agents/p1/config.toml",
    read_config: () => 'default_provider = "anthropic"\n',
    restart_agent: () => null,
    start_agent: () => null,
    list_available_skills: () => ["notes"],
    list_available_tools: () => [{ name: "read_file", description: "" }],
    list_mcp_server_statuses: () => [],
    save_config: () => null,
    save_general_settings: () => null,
  };
}

function profile(id: string, isActive: boolean): ProfileDto {
  return {
    id,
    name: id,
    description: "",
    icon: "robot",
    color: "",
    template: "general",
    createdAt: 0,
    isActive,
    onboarded: true,
    embeddedConnectionId: "local:" + id,
    dir: "/agents/" + id,
    sharedMemory: false,
  };
}

let model: AgentModel;
beforeEach(() => {
  chat.resyncs = 0;
  chat.fail = false;
  agents.value = [profile("p1", true), profile("p2", false)];
  if (model) releaseAgentModel(model);
  model = acquireAgentModel("p1");
});

describe("save and restart", () => {
  it.each([
    [true, 1],
    [false, 0],
  ])(
    "saves, reloads the configuration, restarts, then reloads the live lists (active %j: %j chat resyncs)",
    async (active, resyncs) => {
      agents.value = [profile("p1", active), profile("p2", !active)];
      const app = fakeApp(baseHandlers());
      const outcome = await saveAndRestart(model, () => saveConfig("p1", "x = 1"), "config");
      expect(outcome).toEqual({ saved: true, error: null });
      const names = app.names();
      expect(names[0]).toBe("save_config");
      expect(new Set(names.slice(1, 4))).toEqual(new Set(["read_config_structured", "get_config_path", "read_config"]));
      expect(names[4]).toBe("restart_agent");
      expect(names[5]).toBe("start_agent");
      expect(new Set(names.slice(6))).toEqual(
        new Set(["list_available_skills", "list_available_tools", "list_mcp_server_statuses"]),
      );
      expect(app.calls.slice(6).every((c) => c.args.connectionId === "local:p1")).toBe(true);
      expect(model.config.value).toEqual(CONFIG);
      expect(model.configPath.value).toBe("/agents/p1/config.toml");
      expect(model.live.value.skills).toEqual(["notes"]);
      expect(chat.resyncs).toBe(resyncs);
    },
  );

  it("a refused save restarts nothing, reloads nothing and reports the error as it is", async () => {
    const app = fakeApp({
      ...baseHandlers(),
      save_general_settings: () => {
        throw { kind: "invalid", message: "'nope' is not a configured provider" };
      },
    });
    model.config.value = CONFIG;
    const outcome = await saveSettings(model, { defaultProvider: "nope" });
    expect(outcome).toEqual({ saved: false, error: "'nope' is not a configured provider" });
    expect(app.names()).toEqual(["save_general_settings"]);
    expect(chat.resyncs).toBe(0);
  });

  it.each([
    ["settings", "Saved, but the agent failed to restart with the new settings"],
    ["server", "Saved, but the agent failed to restart with the new server"],
    ["config", "Saved, but the agent failed to restart with the new config"],
    ["removed", "Removed, but the agent failed to restart afterwards"],
  ] as const)("a failed restart after a %s change says the change is stored", async (prefix: RestartPrefix, text) => {
    const app = fakeApp({
      ...baseHandlers(),
      restart_agent: () => {
        throw { kind: "other", message: "MCP server 'x' did not start within 60s" };
      },
    });
    const outcome = await saveAndRestart(model, async () => null, prefix);
    expect(outcome).toEqual({ saved: true, error: text + ": MCP server 'x' did not start within 60s" });
    // The configuration was still reloaded, but no live lists of a client that did not come back.
    expect(app.names()).toContain("read_config_structured");
    expect(app.names()).not.toContain("start_agent");
    expect(chat.resyncs).toBe(0);
  });

  it("a failing chat resync after a good restart does not turn the save into a failure", async () => {
    fakeApp(baseHandlers());
    chat.fail = true;
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const outcome = await saveAndRestart(model, async () => null, "settings");
    err.mockRestore();
    expect(outcome).toEqual({ saved: true, error: null });
    expect(chat.resyncs).toBe(1);
  });

  it("general settings always go out with all five fields", async () => {
    const app = fakeApp(baseHandlers());
    model.config.value = CONFIG;
    await saveSettings(model, { alwaysAllowedTools: ["read_file", "execute_command"] });
    expect(app.calls[0]).toEqual({
      command: "save_general_settings",
      args: { profileId: "p1", settings: { ...CONFIG, alwaysAllowedTools: ["read_file", "execute_command"] } },
    });
  });

  it("saving settings before they loaded sends nothing", async () => {
    const app = fakeApp(baseHandlers());
    const outcome = await saveSettings(model, { allowShell: true });
    expect(outcome.saved).toBe(false);
    expect(outcome.error).not.toBeNull();
    expect(app.calls).toEqual([]);
  });
});

describe("live information", () => {
  it("a failed start lists nothing and leaves the lists empty", async () => {
    const app = fakeApp({
      ...baseHandlers(),
      start_agent: () => {
        throw { kind: "other", message: "no provider key" };
      },
    });
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await loadLive(model);
    err.mockRestore();
    expect(app.names()).toEqual(["start_agent"]);
    expect(model.live.value).toEqual({ skills: [], tools: [], mcp: [], running: false, loading: false });
  });

  it("starts the agent of the model and lists on its own connection, even when it is not the active one", async () => {
    releaseAgentModel(model);
    model = acquireAgentModel("p2");
    const app = fakeApp(baseHandlers());
    await loadLive(model);
    expect(app.calls[0]).toEqual({ command: "start_agent", args: { profileId: "p2" } });
    expect(app.calls.slice(1).map((c) => c.args.connectionId)).toEqual(["local:p2", "local:p2", "local:p2"]);
    expect(model.live.value.running).toBe(true);
  });

  it("one failing list does not hide the others", async () => {
    fakeApp({
      ...baseHandlers(),
      list_mcp_server_statuses: () => {
        throw { kind: "other", message: "boom" };
      },
    });
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await loadLive(model);
    err.mockRestore();
    expect(model.live.value.skills).toEqual(["notes"]);
    expect(model.live.value.tools).toEqual([{ name: "read_file", description: "" }]);
    expect(model.live.value.mcp).toEqual([]);
  });

  it("an older answer that arrives last does not overwrite a newer one", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    let first = true;
    fakeApp({
      ...baseHandlers(),
      list_available_skills: async () => {
        if (first) {
          first = false;
          await gate;
          return ["stale"];
        }
        return ["fresh"];
      },
    });
    const older = loadLive(model);
    await loadLive(model);
    release();
    await older;
    expect(model.live.value.skills).toEqual(["fresh"]);
  });
});

describe("after a skill change", () => {
  it("reloads the lists, the configuration and the chat without restarting the agent", async () => {
    const app = fakeApp(baseHandlers());
    await afterSkillChange(model);
    expect(app.names()).not.toContain("restart_agent");
    expect(app.names()).toEqual(
      expect.arrayContaining(["start_agent", "list_available_skills", "read_config_structured"]),
    );
    expect(chat.resyncs).toBe(1);
  });
});

describe("shared models", () => {
  it("the view and an embedded editor share one model; once both let go, the next opening starts fresh", () => {
    const a = acquireAgentModel("p2");
    const b = acquireAgentModel("p2");
    expect(b).toBe(a);
    releaseAgentModel(a);
    expect(acquireAgentModel("p2")).toBe(a);
    releaseAgentModel(a);
    releaseAgentModel(b);
    const c = acquireAgentModel("p2");
    expect(c).not.toBe(a);
    releaseAgentModel(c);
  });
});
