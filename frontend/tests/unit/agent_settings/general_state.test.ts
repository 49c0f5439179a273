import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ProfileDto, ProviderDto } from "../../../src/ipc/bindings";

// One log for the shared actions and the flows the tab hands work to, so that their order shows.
const log = vi.hoisted(() => ({
  steps: [] as string[],
  failing: new Set<string>(),
  saveOutcome: { saved: true, error: null as string | null },
}));
const confirmMock = vi.hoisted(() => vi.fn(async (_o: { title: string; message: string }) => true));
const chooseMock = vi.hoisted(() => vi.fn(async (_o: { title: string }) => "confirm" as string));
vi.mock("../../../src/components/confirm", () => ({ confirmAction: confirmMock, chooseAction: chooseMock }));
vi.mock("../../../src/state/actions", () => ({
  reloadAgents: async () => {
    log.steps.push("reloadAgents");
    if (log.failing.has("reloadAgents")) throw new Error("reload failed");
  },
}));
vi.mock("../../../src/views/agent_settings/agent_flows", () => {
  const step = (name: string) => async (p: ProfileDto, all?: ProfileDto[]) => {
    log.steps.push(name + " " + p.id + (all ? " of " + all.map((a) => a.id).join(",") : ""));
    if (log.failing.has(name)) throw { kind: "other", message: name + " failed" };
  };
  return {
    runSetupAgain: step("runSetupAgain"),
    deleteAgent: step("deleteAgent"),
    deleteAgentMessage: (p: ProfileDto) => "Deletes " + p.name,
  };
});
vi.mock("../../../src/views/agent_settings/agent_model", () => ({
  agentStillThere: async (id: string) => {
    log.steps.push("agentStillThere " + id);
    return listed.some((p) => p.id === id);
  },
  saveSettings: async (model: { profileId: string }, patch: unknown) => {
    log.steps.push("saveSettings " + model.profileId + " " + JSON.stringify(patch));
    return log.saveOutcome;
  },
}));
vi.mock("../../../src/lib/errors", () => ({
  plainError: (e: unknown) => (typeof e === "object" && e !== null && "message" in e ? String(e.message) : String(e)),
}));

import { setInvokeForTest } from "../../../src/ipc/transport";
import { agents } from "../../../src/state/store";
import type { AgentModel } from "../../../src/views/agent_settings/agent_model";
import {
  NAME_MISSING,
  createIdentityState,
  createSettingsState,
  createSetupState,
  createSharedMemoryState,
  identityEdited,
} from "../../../src/views/agent_settings/general_state";
import { MAX_ITERATIONS_ERROR } from "../../../src/views/agent_settings/helpers";

function profile(id: string, over: Partial<ProfileDto> = {}): ProfileDto {
  return {
    id,
    name: id,
    description: "",
    icon: "robot",
    color: "",
    template: "general",
    createdAt: 0,
    isActive: false,
    onboarded: true,
    embeddedConnectionId: "local:" + id,
    dir: "/agents/" + id,
    sharedMemory: false,
    ...over,
  };
}

function provider(name: string, hasApiKey: boolean): ProviderDto {
  return {
    name,
    kind: "openai_compatible",
    apiBase: "https://" + name + ".example.test/v1",
    defaultModel: "m1",
    models: ["m1"],
    envVar: null,
    hasApiKey,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: "default",
  };
}

const model = (profileId: string) => ({ profileId }) as unknown as AgentModel;

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler> = {};
/** The agents as the fake application lists them. */
let listed: ProfileDto[] = [];
let calls: { command: string; args: Record<string, unknown> }[] = [];

beforeEach(() => {
  calls = [];
  log.steps = [];
  log.failing = new Set();
  log.saveOutcome = { saved: true, error: null };
  agents.value = [profile("p1"), profile("p2")];
  listed = [profile("p1"), profile("p2")];
  confirmMock.mockReset();
  confirmMock.mockImplementation(async () => true);
  chooseMock.mockReset();
  chooseMock.mockImplementation(async () => "confirm");
  handlers = {
    list_profiles: () => listed,
    update_profile: (a) => {
      listed = listed.map((p) => (p.id === a.id ? { ...p, ...(a.settings as Partial<ProfileDto>) } : p));
      return listed.find((p) => p.id === a.id);
    },
    list_providers: () => [provider("openai", true), provider("local", false)],
    get_shared_memory_stats: () => ({ available: true, notes: 3 }),
    set_profile_shared_memory: (a) => profile(a.id as string, { sharedMemory: a.enabled as boolean }),
  };
  setInvokeForTest(async (command, args) => {
    calls.push({ command, args: args ?? {} });
    const h = handlers[command];
    if (!h) throw { kind: "other", message: "unexpected " + command };
    return h(args ?? {});
  });
});

const fail = (message: string) => () => {
  throw { kind: "other", message };
};

describe("general state: identity", () => {
  it("stores the trimmed name with the other details, then reloads the agents", async () => {
    listed = [profile("p1", { name: "Old", icon: "owl", color: "#123456" })];
    const id = createIdentityState(() => profile("p1", { name: "Old", icon: "owl", color: "#123456" }));
    expect(id.form.value).toEqual({ name: "Old", description: "", icon: "owl", color: "#123456" });
    id.editName("  Scout  ");
    id.set({ description: "finds things" });
    await id.save();
    expect(calls).toEqual([
      { command: "list_profiles", args: {} },
      {
        command: "update_profile",
        args: { id: "p1", settings: { name: "Scout", description: "finds things", icon: "owl", color: "#123456" } },
      },
    ]);
    expect(log.steps).toEqual(["reloadAgents"]);
    expect([id.saved.value, id.error.value, id.busy.value]).toEqual([true, null, false]);

    // A failing reload after a stored save is only logged.
    log.failing.add("reloadAgents");
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await id.save();
    err.mockRestore();
    expect([id.saved.value, id.error.value]).toEqual([true, null]);
  });

  it("refuses an empty name until one is typed, and shows a refused save", async () => {
    const id = createIdentityState(() => profile("p1"));
    id.editName("   ");
    await id.save();
    expect(id.error.value).toBe(NAME_MISSING);
    expect(calls).toEqual([]);
    // Other edits leave the complaint; typing a name takes it away.
    id.set({ description: "x" });
    expect(id.error.value).toBe(NAME_MISSING);
    id.editName("A");
    expect(id.error.value).toBeNull();

    handlers.update_profile = fail("name already taken");
    await id.save();
    expect([id.saved.value, id.error.value]).toEqual([false, "name already taken"]);
    // Only the missing name is taken back by typing; a refusal stays until the next save.
    id.editName("B");
    expect(id.error.value).toBe("name already taken");
  });

  it("starts again from the profile shown now, leaving the saved note", async () => {
    let p = profile("p1", { name: "One" });
    const id = createIdentityState(() => p);
    await id.save();
    id.editName("");
    await id.save();
    p = profile("p2", { name: "Two", description: "second" });
    listed = [p];
    id.reset();
    expect(id.form.value).toEqual({ name: "Two", description: "second", icon: "robot", color: "" });
    expect(id.error.value).toBeNull();
    expect(id.saved.value).toBe(true);

    calls = [];
    await id.save();
    expect(calls.find((c) => c.command === "update_profile")?.args.id).toBe("p2");
  });

  it("asks before saving over details changed elsewhere, and follows them without edits", async () => {
    let p = profile("p1", { name: "Scout" });
    const id = createIdentityState(() => p);
    id.set({ description: "mine" });
    // Renamed in another window.
    listed = [profile("p1", { name: "Renamed" })];
    chooseMock.mockImplementation(async () => "cancel");
    await id.save();
    expect(chooseMock.mock.calls[0]![0].title).toBe("The agent's details changed elsewhere");
    expect(calls.map((c) => c.command)).toEqual(["list_profiles"]);
    expect(id.form.value.description).toBe("mine");

    // Kept: the form's details are stored, the other name with them.
    chooseMock.mockImplementation(async () => "confirm");
    await id.save();
    expect(calls.at(-1)).toEqual({
      command: "update_profile",
      args: { id: "p1", settings: { name: "Scout", description: "mine", icon: "robot", color: "" } },
    });

    // Taken from the store instead: nothing is saved, the form shows the stored details.
    calls = [];
    listed = [profile("p1", { name: "Third", description: "theirs" })];
    id.set({ description: "mine again" });
    chooseMock.mockImplementation(async () => "alternative");
    await id.save();
    expect(calls.map((c) => c.command)).toEqual(["list_profiles"]);
    expect(id.form.value).toMatchObject({ name: "Third", description: "theirs" });
    expect(log.steps).toContain("reloadAgents");

    // Without edits, the form follows the agent as listed again; with edits it keeps them.
    p = profile("p1", { name: "Fourth", description: "theirs" });
    id.follow();
    expect(id.form.value.name).toBe("Fourth");
    id.set({ description: "typed" });
    p = profile("p1", { name: "Fifth" });
    id.follow();
    expect(id.form.value).toMatchObject({ name: "Fourth", description: "typed" });
  });

  it("saves nothing for an agent deleted elsewhere", async () => {
    const id = createIdentityState(() => profile("p1"));
    id.set({ description: "mine" });
    listed = [profile("p2")];
    await id.save();
    expect(calls.map((c) => c.command)).toEqual(["list_profiles"]);
    expect(log.steps).toEqual(["agentStillThere p1"]);
    expect([id.error.value, id.saved.value, id.form.value.description]).toEqual([null, false, "mine"]);
    expect(chooseMock).not.toHaveBeenCalled();
  });
});

describe("general state: a submit while one saves", () => {
  it("identity and settings each store once, however often the form is submitted meanwhile", async () => {
    const id = createIdentityState(() => profile("p1"));
    await Promise.all([id.save(), id.save(), id.save()]);
    expect(calls.filter((c) => c.command === "update_profile")).toHaveLength(1);

    const s = createSettingsState(() => model("p1"));
    s.fill({
      defaultProvider: "openai",
      maxIterations: 7,
      allowShell: false,
      alwaysAllowedTools: [],
      defaultSkills: [],
    });
    await Promise.all([s.save(), s.save()]);
    expect(log.steps.filter((x) => x.startsWith("saveSettings"))).toHaveLength(1);
    expect([id.busy.value, s.busy.value]).toEqual([false, false]);
  });
});

describe("general state: settings", () => {
  it("offers the configured default alone until the providers are listed, then marks one that is not configured", async () => {
    const s = createSettingsState(() => model("p1"));
    expect(s.options.value).toEqual([]);
    s.fill({ defaultProvider: "gone", maxIterations: 7, allowShell: true, alwaysAllowedTools: [], defaultSkills: [] });
    expect(s.form.value).toEqual({ provider: "gone", iterations: "7", shell: true });
    expect(s.options.value).toEqual([{ value: "gone", label: "gone", unknown: false }]);
    expect(s.unknown.value).toBe(false);

    await s.loadProviders();
    expect(s.options.value.map((o) => o.value)).toEqual(["gone", "openai", "local"]);
    expect(s.unknown.value).toBe(true);
    s.set({ provider: "openai" });
    expect(s.unknown.value).toBe(false);

    // A failed listing is logged and keeps showing the default alone.
    handlers.list_providers = fail("providers.toml unreadable");
    const t = createSettingsState(() => model("p1"));
    t.set({ provider: "openai" });
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await t.loadProviders();
    err.mockRestore();
    expect(t.providers.value).toBeNull();
    expect(t.options.value.map((o) => o.value)).toEqual(["openai"]);
  });

  it("checks the form before saving through the agent's current model", async () => {
    let m = model("p1");
    const s = createSettingsState(() => m);
    const cases: [string, string, string | null][] = [
      ["", "5", "Pick a provider"],
      ["openai", "0", MAX_ITERATIONS_ERROR],
      ["openai", "2.5", MAX_ITERATIONS_ERROR],
    ];
    for (const [provider, iterations, error] of cases) {
      s.set({ provider, iterations });
      await s.save();
      expect(s.error.value, provider + " " + iterations).toBe(error);
    }
    expect(log.steps).toEqual([]);

    m = model("p2");
    s.set({ provider: "openai", iterations: " 12 ", shell: true });
    await s.save();
    expect(log.steps).toEqual(['saveSettings p2 {"defaultProvider":"openai","maxIterations":12,"allowShell":true}']);
    expect([s.saved.value, s.error.value, s.busy.value]).toEqual([true, null, false]);
  });

  it("shows what the save reported: a refusal, or a stored change whose restart failed", async () => {
    const s = createSettingsState(() => model("p1"));
    s.set({ provider: "openai", iterations: "3" });
    const outcomes = [
      { saved: false, error: "'openai' is not a configured provider" },
      { saved: true, error: "Saved, but the agent failed to restart with the new settings: boom" },
    ];
    for (const outcome of outcomes) {
      log.saveOutcome = outcome;
      await s.save();
      expect([s.saved.value, s.error.value]).toEqual([false, outcome.error]);
    }
  });
});

describe("general state: what is not saved yet", () => {
  it("tells an edited identity from the profile shown, outer spaces of the name aside", () => {
    const p = profile("p1", { name: "Scout", description: "Looks around", icon: "robot", color: "teal" });
    const form = { name: "Scout", description: "Looks around", icon: "robot", color: "teal" };
    expect(identityEdited(form, p)).toBe(false);
    expect(identityEdited({ ...form, name: " Scout " }, p)).toBe(false);
    for (const patch of [{ name: "Scouts" }, { description: "" }, { icon: "owl" }, { color: "red" }]) {
      expect(identityEdited({ ...form, ...patch }, p), JSON.stringify(patch)).toBe(true);
    }
  });

  it("holds settings edits from the first fill until the form matches the configuration filled last", () => {
    const s = createSettingsState(() => model("p1"));
    const config = {
      defaultProvider: "openai",
      maxIterations: 7,
      allowShell: false,
      alwaysAllowedTools: [],
      defaultSkills: [],
    };
    // Nothing to lose before the configuration is shown.
    s.set({ iterations: "3" });
    expect(s.edited.value).toBe(false);
    s.fill(config);
    expect(s.edited.value).toBe(false);
    for (const patch of [{ provider: "local" }, { iterations: "70" }, { shell: true }]) {
      s.set(patch);
      expect(s.edited.value, JSON.stringify(patch)).toBe(true);
      s.fill(config);
    }
    s.set({ iterations: "12" });
    // Saved and read back: the stored value is the form's again.
    s.fill({ ...config, maxIterations: 12 });
    expect(s.edited.value).toBe(false);
  });
});

describe("general state: shared memory", () => {
  it("switches it for the profile shown now, then reloads the agents and the statistics", async () => {
    let p = profile("p1");
    const m = createSharedMemoryState(() => p);
    await m.loadStats();
    expect(m.stats.value).toEqual({ available: true, notes: 3 });
    expect(m.unavailable.value).toBe(false);

    p = profile("p2");
    calls = [];
    await m.change(true);
    expect(calls.map((c) => [c.command, c.args])).toEqual([
      ["set_profile_shared_memory", { id: "p2", enabled: true }],
      ["get_shared_memory_stats", {}],
    ]);
    expect(log.steps).toEqual(["reloadAgents"]);
    expect([m.error.value, m.busy.value]).toEqual([null, false]);

    handlers.set_profile_shared_memory = fail("memory store locked");
    await m.change(false);
    expect(m.error.value).toBe("memory store locked");
    expect(m.busy.value).toBe(false);
  });

  it("knows it is unavailable only once the statistics say so", async () => {
    const m = createSharedMemoryState(() => profile("p1"));
    expect(m.unavailable.value).toBe(false);
    handlers.get_shared_memory_stats = () => ({ available: false, notes: 0 });
    await m.loadStats();
    expect(m.unavailable.value).toBe(true);
  });
});

describe("general state: setup and deletion", () => {
  it("keeps its buttons off after the app moves on, and on again after a failure", async () => {
    const s = createSetupState(() => profile("p1"));
    await s.runSetup();
    expect(log.steps).toEqual(["runSetupAgain p1"]);
    expect(s.busy.value).toBe(true);

    const t = createSetupState(() => profile("p1"));
    log.failing.add("runSetupAgain");
    await t.runSetup();
    expect([t.busy.value, t.error.value]).toEqual([false, "runSetupAgain failed"]);
  });

  it("deletes only after asking about the profile shown now, among all the agents", async () => {
    let p = profile("p1", { name: "One" });
    const s = createSetupState(() => p);
    p = profile("p2", { name: "Two" });

    confirmMock.mockImplementation(async () => false);
    await s.remove();
    expect(confirmMock.mock.calls[0]?.[0]).toMatchObject({ title: "Delete “Two”?", message: "Deletes Two" });
    expect(log.steps).toEqual([]);
    expect(s.busy.value).toBe(false);

    confirmMock.mockImplementation(async () => true);
    log.failing.add("deleteAgent");
    await s.remove();
    expect(log.steps).toEqual(["deleteAgent p2 of p1,p2"]);
    expect([s.busy.value, s.error.value]).toEqual([false, "deleteAgent failed"]);
  });

  it("offers deletion only while another agent remains", () => {
    const s = createSetupState(() => profile("p1"));
    expect(s.canDelete()).toBe(true);
    agents.value = [profile("p1")];
    expect(s.canDelete()).toBe(false);
  });
});
