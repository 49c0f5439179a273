import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AppConfigDto, ProfileDto, ProviderDto } from "../../../src/ipc/bindings";

const log = vi.hoisted(() => ({ entries: [] as string[] }));
vi.mock("../../../src/state/actions", () => ({
  switchAgent: vi.fn(async (id: string, o?: { stay?: boolean }) => {
    log.entries.push(`switchAgent ${id} ${JSON.stringify(o ?? {})}`);
  }),
  navigate: vi.fn(async (r: { name: string }) => {
    log.entries.push(`navigate ${r.name}`);
  }),
  reloadAgents: vi.fn(async () => {
    log.entries.push("reloadAgents");
  }),
  reloadOnboarding: vi.fn(async () => {
    log.entries.push("reloadOnboarding");
  }),
  resyncChat: vi.fn(async () => {
    log.entries.push("resyncChat");
  }),
}));
vi.mock("../../../src/lib/errors", () => ({
  plainError: (e: unknown) => (typeof e === "object" && e !== null && "message" in e ? String(e.message) : String(e)),
}));

import { setInvokeForTest } from "../../../src/ipc/transport";
import {
  ensureDefaultProvider,
  finishOnboarding,
  saveAgentStep,
  saveSystemPromptStep,
} from "../../../src/views/onboarding/onboarding_flow";

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler> = {};
const calls: { command: string; args: Record<string, unknown> }[] = [];

beforeEach(() => {
  log.entries = [];
  calls.length = 0;
  handlers = {};
  setInvokeForTest(async (command, args) => {
    calls.push({ command, args: args ?? {} });
    log.entries.push(command);
    const h = handlers[command];
    if (!h) return null;
    return h(args ?? {});
  });
});

const argsOf = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);

function agent(over: Partial<ProfileDto> = {}): ProfileDto {
  return {
    id: "p1",
    name: "General",
    description: "A general-purpose assistant.",
    icon: "ai-brain",
    color: "",
    template: "general",
    createdAt: 0,
    isActive: true,
    onboarded: false,
    embeddedConnectionId: "local:p1",
    dir: "/data/profiles/p1",
    sharedMemory: false,
    ...over,
  };
}

const form = { name: "  Ada ", description: "Writes", icon: "quill", color: "rose" };

describe("the agent step", () => {
  it("creates the first agent from the first template, activates it, stores the step, then switches to it", async () => {
    handlers.list_profile_templates = () => [
      { id: "general", name: "General", description: "", icon: "ai-brain" },
      { id: "other", name: "Other", description: "", icon: "bot" },
    ];
    handlers.create_profile = () => agent({ id: "new1" });
    await saveAgentStep(null, form, "provider", { createdId: null });
    expect(argsOf("create_profile")).toEqual([
      {
        template: "general",
        settings: { name: "Ada", description: "Writes", icon: "quill", color: "rose" },
        sharedMemory: false,
        defaultProviderFrom: null,
      },
    ]);
    expect(log.entries.filter((e) => e !== "list_profile_templates")).toEqual([
      "create_profile",
      "set_active_profile",
      "set_onboarding_step",
      'switchAgent new1 {"stay":true}',
    ]);
    expect(argsOf("set_active_profile")).toEqual([{ id: "new1" }]);
    expect(argsOf("set_onboarding_step")).toEqual([{ step: "provider" }]);
  });

  it("refuses without a template and creates nothing", async () => {
    handlers.list_profile_templates = () => [];
    await expect(saveAgentStep(null, form, "provider", { createdId: null })).rejects.toThrow(
      "There is no agent template to start from.",
    );
    expect(argsOf("create_profile")).toEqual([]);
  });

  it("does not create a second agent when retried after a failure past the creation", async () => {
    handlers.list_profile_templates = () => [{ id: "general", name: "General", description: "", icon: "ai-brain" }];
    handlers.create_profile = () => agent({ id: "new1" });
    let failActivate = true;
    handlers.set_active_profile = () => {
      if (failActivate) throw { kind: "other", message: "database is locked" };
      return agent({ id: "new1" });
    };
    const progress = { createdId: null };
    await expect(saveAgentStep(null, form, "provider", progress)).rejects.toThrow("database is locked");
    failActivate = false;
    await saveAgentStep(null, form, "provider", progress);
    expect(argsOf("create_profile")).toHaveLength(1);
    expect(log.entries.at(-1)).toBe('switchAgent new1 {"stay":true}');
  });

  it.each([
    [
      "an unchanged agent saves nothing",
      { name: "General ", description: "A general-purpose assistant.", icon: "ai-brain", color: "" },
      false,
    ],
    ["a new name", { name: "Ada", description: "A general-purpose assistant.", icon: "ai-brain", color: "" }, true],
    [
      "a new colour",
      { name: "General", description: "A general-purpose assistant.", icon: "ai-brain", color: "teal" },
      true,
    ],
    ["a new icon", { name: "General", description: "A general-purpose assistant.", icon: "bot", color: "" }, true],
    ["a new description", { name: "General", description: "", icon: "ai-brain", color: "" }, true],
  ])("with an active agent: %s", async (_label, f, updates) => {
    await saveAgentStep(agent(), f, "provider", { createdId: null });
    expect(argsOf("update_profile")).toHaveLength(updates ? 1 : 0);
    expect(argsOf("create_profile")).toHaveLength(0);
    expect(argsOf("set_onboarding_step")).toEqual([{ step: "provider" }]);
  });
});

describe("the default provider", () => {
  const config: AppConfigDto = {
    defaultProvider: "anthropic",
    maxIterations: 25,
    allowShell: true,
    alwaysAllowedTools: ["read_file"],
    defaultSkills: ["notes"],
  };
  const p = (name: string, hasApiKey: boolean): ProviderDto => ({
    name,
    kind: "openai",
    apiBase: "x",
    defaultModel: "m",
    models: ["m"],
    envVar: name.toUpperCase() + "_API_KEY",
    hasApiKey,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: "default",
  });

  it("saves the chosen provider with the other four settings unchanged, then restarts the agent", async () => {
    handlers.list_providers = () => [p("anthropic", false), p("openai", true)];
    handlers.read_config_structured = () => config;
    await ensureDefaultProvider("p1", ["openai"]);
    expect(argsOf("save_general_settings")).toEqual([
      { profileId: "p1", settings: { ...config, defaultProvider: "openai" } },
    ]);
    expect(argsOf("restart_agent")).toEqual([{ profileId: "p1" }]);
  });

  it("saves nothing when the default is already usable", async () => {
    handlers.list_providers = () => [p("anthropic", true), p("openai", true)];
    handlers.read_config_structured = () => config;
    await ensureDefaultProvider("p1", []);
    expect(argsOf("save_general_settings")).toEqual([]);
    expect(argsOf("restart_agent")).toEqual([]);
  });

  it("says the change is stored when only the restart failed", async () => {
    handlers.list_providers = () => [p("openai", true)];
    handlers.read_config_structured = () => config;
    handlers.restart_agent = () => {
      throw { kind: "other", message: "boom" };
    };
    await expect(ensureDefaultProvider("p1", [])).rejects.toThrow(
      "Saved, but the agent failed to restart with the new settings: boom",
    );
  });
});

describe("the system prompt and the end of setup", () => {
  it.each([
    ["unchanged text is not saved", "You are X.", "You are X.", false],
    ["changed text is saved", "You are Y.", "You are X.", true],
    ["an unread prompt is not blanked", "", null, false],
    ["an unread prompt is replaced by what the user wrote", "Mine.", null, true],
  ] as [string, string, string | null, boolean][])("%s", async (_label, text, saved, saves) => {
    await saveSystemPromptStep("p1", text, saved);
    expect(argsOf("save_system_prompt")).toEqual(saves ? [{ profileId: "p1", content: text }] : []);
  });

  it("completes setup and refreshes the cached state before going to the chat", async () => {
    await finishOnboarding();
    expect(log.entries).toEqual(["complete_onboarding", "reloadOnboarding", "reloadAgents", "navigate chat"]);
  });

  it("stays when completing fails", async () => {
    handlers.complete_onboarding = () => {
      throw { kind: "not_found", message: "there's no agent yet" };
    };
    await expect(finishOnboarding()).rejects.toThrow("there's no agent yet");
    expect(log.entries).toEqual(["complete_onboarding"]);
  });
});
