import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ProfileDto, ProviderDto } from "../../../src/ipc/bindings";

const actions = vi.hoisted(() => ({
  reloadAgents: vi.fn(async () => {}),
  switchAgent: vi.fn(async (_id: string) => {}),
  changeAnalyticsEnabled: vi.fn(async (_on: boolean) => {}),
}));
vi.mock("../../../src/state/actions", () => actions);
vi.mock("../../../src/lib/errors", () => ({
  plainError: (e: unknown) => (typeof e === "object" && e !== null && "message" in e ? String(e.message) : String(e)),
}));
// What each step saves is tested with the flow itself; here only which save runs when.
const flow = vi.hoisted(() => ({
  ensureDefaultProvider: vi.fn(async (_id: string, _madeReady: string[]) => {}),
  finishOnboarding: vi.fn(async () => {}),
  saveAgentStep: vi.fn(async (..._a: unknown[]) => {}),
  saveSystemPromptStep: vi.fn(async (_id: string, _text: string, _saved: string | null) => {}),
  storeStep: vi.fn(async (_step: string) => {}),
}));
vi.mock("../../../src/views/onboarding/onboarding_flow", async (actual) => ({
  ...(await actual<object>()),
  ...flow,
}));

import { setInvokeForTest } from "../../../src/ipc/transport";
import { agents, analyticsEnabled, onboarding, resetStateForTest } from "../../../src/state/store";
import { StepError } from "../../../src/views/onboarding/onboarding_flow";
import { createOnboardingState } from "../../../src/views/onboarding/onboarding_state";

function agent(over: Partial<ProfileDto> = {}): ProfileDto {
  return {
    id: "p1",
    name: "Scout",
    description: "",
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

function provider(name: string, hasApiKey: boolean): ProviderDto {
  return { name, hasApiKey, envVar: "KEY_" + name } as ProviderDto;
}

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler> = {};

beforeEach(() => {
  resetStateForTest();
  for (const f of [...Object.values(actions), ...Object.values(flow)]) f.mockReset();
  handlers = { list_providers: () => [] };
  setInvokeForTest(async (command, args) => {
    const h = handlers[command];
    if (!h) throw { kind: "other", message: "unexpected " + command };
    return h(args ?? {});
  });
});

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/** A loaded state at `at`, the first agent's setup with no provider ready unless told. */
async function loadedAt(at: string, opts: { others?: ProfileDto[]; providers?: ProviderDto[] } = {}) {
  agents.value = [agent(), ...(opts.others ?? [])];
  onboarding.value = { completed: false, step: at, loaded: true };
  handlers.list_providers = () => opts.providers ?? [];
  handlers.read_system_prompt = () => "Be brief.";
  const s = createOnboardingState();
  await s.load();
  return s;
}

describe("onboarding state: the steps", () => {
  it.each([
    {
      label: "the first agent walks through every step, resumed at the stored one",
      others: [],
      providers: [],
      stored: "provider",
      steps: ["welcome", "agent", "provider", "system-prompt", "skills", "mcp"],
      at: "provider",
    },
    {
      label: "another onboarded agent and a ready provider leave out the agent and provider steps",
      others: [agent({ id: "p0", isActive: false, onboarded: true })],
      providers: [provider("a", true)],
      stored: "agent",
      steps: ["welcome", "system-prompt", "skills", "mcp"],
      at: "welcome",
    },
  ])("$label", async ({ others, providers, stored, steps, at }) => {
    const s = await loadedAt(stored, { others, providers });
    expect(s.steps.value).toEqual(steps);
    expect(s.step.value).toBe(at);
    expect(s.form.value.name).toBe("Scout");
  });

  it("shows a failed provider listing and still shows the steps; a change from the editor clears it", async () => {
    agents.value = [agent()];
    handlers.list_providers = () => {
      throw { kind: "other", message: "providers.toml is unreadable" };
    };
    const s = createOnboardingState();
    await s.load();
    expect(s.providerError.value).toBe("providers.toml is unreadable");
    expect(s.steps.value).not.toBeNull();
    s.providersChanged([provider("a", true)]);
    expect(s.providerError.value).toBeNull();
    expect(s.blocked.value).toBeNull();
  });

  it("changes nothing when the listing answers after the view closed", async () => {
    agents.value = [agent()];
    let answer!: (v: unknown) => void;
    handlers.list_providers = () => new Promise((r) => (answer = r));
    const s = createOnboardingState();
    const p = s.load();
    await settle();
    s.dispose();
    answer([provider("a", true)]);
    await p;
    expect(s.steps.value).toBeNull();
    expect(s.providers.value).toEqual([]);
  });
});

describe("onboarding state: moving on", () => {
  it("stores and shows the next step after a save, and stays with the reason after a failure", async () => {
    const s = await loadedAt("system-prompt");
    s.showPrompt("p1");
    await settle();
    s.prompt.value = "Be kind.";
    flow.saveSystemPromptStep.mockRejectedValueOnce(new StepError("The prompt could not be saved."));
    await s.main();
    expect(s.step.value).toBe("system-prompt");
    expect(s.error.value).toBe("The prompt could not be saved.");
    expect(flow.storeStep).not.toHaveBeenCalled();
    expect(s.saving.value).toBe(false);

    // A failure that is not worded for the step shows the application's text.
    flow.saveSystemPromptStep.mockRejectedValueOnce({ kind: "io", message: "disk full" });
    await s.main();
    expect(s.error.value).toBe("disk full");

    await s.main();
    expect(flow.saveSystemPromptStep).toHaveBeenLastCalledWith("p1", "Be kind.", "Be brief.");
    expect(s.savedPrompt.value).toBe("Be kind.");
    expect(flow.storeStep).toHaveBeenCalledWith("skills");
    expect(s.step.value).toBe("skills");
    expect(s.error.value).toBeNull();
  });

  it("keeps the buttons off while a step saves", async () => {
    const s = await loadedAt("skills");
    let done!: () => void;
    flow.storeStep.mockImplementationOnce(() => new Promise<void>((r) => (done = r)));
    const p = s.main();
    await settle();
    expect(s.saving.value).toBe(true);
    done();
    await p;
    expect(s.saving.value).toBe(false);
    expect(s.step.value).toBe("mcp");
  });

  it("the agent step leaves storing the next step to its save and goes on", async () => {
    const s = await loadedAt("agent");
    s.form.value = { ...s.form.value, name: "Ada" };
    await s.main();
    expect(flow.saveAgentStep).toHaveBeenCalledWith(
      expect.objectContaining({ id: "p1" }),
      expect.objectContaining({ name: "Ada" }),
      "provider",
      { createdId: null },
    );
    expect(flow.storeStep).not.toHaveBeenCalled();
    expect(s.step.value).toBe("provider");
  });

  it("the provider step prefers the providers made ready during setup", async () => {
    const s = await loadedAt("provider", { providers: [provider("old", true), provider("new", false)] });
    s.providersChanged([provider("old", true), provider("new", true)]);
    await s.main();
    expect(flow.ensureDefaultProvider).toHaveBeenCalledWith("p1", ["new"]);
    expect(s.step.value).toBe("system-prompt");
  });

  it("finishes setup on the last step, by Skip there, and by Skip setup", async () => {
    for (const act of ["main", "skip", "skipSetup"] as const) {
      flow.finishOnboarding.mockClear();
      const s = await loadedAt(act === "skipSetup" ? "welcome" : "mcp");
      await s[act]();
      expect(flow.finishOnboarding, act).toHaveBeenCalledTimes(1);
      expect(flow.storeStep, act).not.toHaveBeenCalled();
    }
  });

  it("goes back a step, stores it and clears the last failure", async () => {
    const s = await loadedAt("skills");
    flow.storeStep.mockRejectedValueOnce(new StepError("nope"));
    await s.skip();
    expect(s.error.value).toBe("nope");
    s.back();
    expect(s.step.value).toBe("system-prompt");
    expect(flow.storeStep).toHaveBeenLastCalledWith("system-prompt");
    expect(s.error.value).toBeNull();
  });

  it("sets up later by switching to the agent that finished setup", async () => {
    const s = await loadedAt("welcome", { others: [agent({ id: "p0", isActive: false, onboarded: true })] });
    actions.switchAgent.mockRejectedValueOnce({ kind: "other", message: "agent p0 failed to start" });
    await s.setUpLater();
    expect(actions.switchAgent).toHaveBeenCalledWith("p0");
    expect(s.error.value).toBe("agent p0 failed to start");
  });
});

describe("onboarding state: the usage-data switch", () => {
  it("shows the stored setting again when saving the change fails, and the change when it is stored", async () => {
    const s = await loadedAt("welcome");
    analyticsEnabled.value = true;
    s.analytics.value = true;
    // As the real action: the setting goes back, and the failure is passed on.
    actions.changeAnalyticsEnabled.mockImplementationOnce(async () => {
      throw { kind: "io", message: "disk full" };
    });
    s.setAnalytics(false);
    expect(s.analytics.value).toBe(false);
    await settle();
    expect(s.analytics.value).toBe(true);

    s.setAnalytics(false);
    await settle();
    expect(actions.changeAnalyticsEnabled).toHaveBeenLastCalledWith(false);
    expect(s.analytics.value).toBe(false);
  });
});

describe("onboarding state: the system prompt", () => {
  it("reads the prompt once per agent when its step shows", async () => {
    const read = vi.fn(() => "Be brief.");
    const s = await loadedAt("welcome");
    handlers.read_system_prompt = read;
    s.showPrompt("p1");
    expect(read).not.toHaveBeenCalled();
    s.step.value = "system-prompt";
    s.showPrompt("p1");
    expect(s.promptLoading.value).toBe(true);
    await settle();
    s.showPrompt("p1");
    expect(read).toHaveBeenCalledTimes(1);
    expect([s.prompt.value, s.savedPrompt.value, s.promptLoading.value]).toEqual(["Be brief.", "Be brief.", false]);
  });

  it("shows a failed read, and a save then sends only what was typed", async () => {
    const s = await loadedAt("system-prompt");
    handlers.read_system_prompt = () => {
      throw { kind: "io", message: "SYSTEM.md: permission denied" };
    };
    s.showPrompt("p1");
    await settle();
    expect(s.error.value).toBe("SYSTEM.md: permission denied");
    expect(s.savedPrompt.value).toBeNull();
    s.fillExample();
    expect(s.prompt.value).toMatch(/^You are Scout,/);
    await s.main();
    expect(flow.saveSystemPromptStep).toHaveBeenCalledWith("p1", s.prompt.value, null);
  });

  it("drops the answer for an agent no longer set up, and saves nothing while the read is out", async () => {
    const s = await loadedAt("system-prompt");
    const answers: ((v: string) => void)[] = [];
    handlers.read_system_prompt = () => new Promise<string>((r) => answers.push(r));
    s.showPrompt("p1");
    await settle();
    await s.main();
    expect(flow.saveSystemPromptStep).not.toHaveBeenCalled();
    s.step.value = "system-prompt";
    s.showPrompt("p2");
    await settle();
    answers[0]("Old agent's prompt.");
    await settle();
    expect(s.prompt.value).toBe("");
    answers[1]("New agent's prompt.");
    await settle();
    expect(s.prompt.value).toBe("New agent's prompt.");
  });
});
