import { beforeEach, describe, expect, it, vi } from "vitest";
import type { KnownProviderDto, ProviderDto } from "../../../src/ipc/bindings";

const confirmMock = vi.hoisted(() => vi.fn(async (_o: { title: string; confirmLabel: string }) => true));
const chooseMock = vi.hoisted(() => vi.fn(async (_o: { title: string }) => "confirm" as string));
vi.mock("../../../src/components/confirm", () => ({ confirmAction: confirmMock, chooseAction: chooseMock }));
vi.mock("../../../src/state/actions", () => ({ resyncChat: vi.fn(() => Promise.resolve()) }));
vi.mock("../../../src/lib/errors", () => ({
  plainError: (e: unknown) => (typeof e === "object" && e !== null && "message" in e ? String(e.message) : String(e)),
}));

import { setInvokeForTest } from "../../../src/ipc/transport";
import {
  createCustomProviderState,
  createProviderEditState,
  createProvidersState,
} from "../../../src/views/settings/providers_state";

function provider(name: string, over: Partial<ProviderDto> = {}): ProviderDto {
  return {
    name,
    kind: "openai_compatible",
    apiBase: "https://" + name + ".example.test/v1",
    defaultModel: "m1",
    models: ["m1"],
    envVar: null,
    hasApiKey: false,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: "default",
    ...over,
  };
}

function known(name: string): KnownProviderDto {
  return {
    name,
    displayName: name.toUpperCase(),
    description: "",
    apiBase: "https://" + name + ".example.test",
    defaultModel: "k1",
    models: ["k1"],
    envVar: "KEY",
    effort: "default",
  };
}

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler> = {};
let calls: { command: string; args: Record<string, unknown> }[] = [];
/** The providers the fake application holds. */
let stored: ProviderDto[] = [];

beforeEach(() => {
  calls = [];
  stored = [];
  confirmMock.mockReset();
  confirmMock.mockImplementation(async () => true);
  chooseMock.mockReset();
  chooseMock.mockImplementation(async () => "confirm");
  handlers = {
    list_providers: () => stored,
    list_known_providers: () => [known("openai"), known("gemini")],
    restart_all_agents: () => null,
    save_provider: (a) => {
      stored = [...stored.filter((p) => p.name !== a.name), provider(a.name as string)];
      return null;
    },
    delete_provider: (a) => {
      stored = stored.filter((p) => p.name !== a.name);
      return null;
    },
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
const commands = () => calls.map((c) => c.command);

async function loaded(providers: ProviderDto[]) {
  stored = providers;
  const changed = vi.fn();
  const s = createProvidersState(changed);
  await s.load();
  return { s, changed };
}

describe("providers state: the cards", () => {
  it("shows the providers that are on, then the catalogue's others; a failed listing shows instead", async () => {
    const { s } = await loaded([provider("openai"), provider("mine")]);
    expect(s.cards.value.map((c) => [c.name, c.provider !== null])).toEqual([
      ["openai", true],
      ["mine", true],
      ["gemini", false],
    ]);

    handlers.list_providers = fail("providers.toml: bad line 3");
    handlers.list_known_providers = fail("catalogue missing");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const broken = createProvidersState();
    await broken.load();
    errors.mockRestore();
    expect(broken.providers.value).toBeNull();
    expect(broken.loadError.value).toBe("providers.toml: bad line 3");

    // An answer after the editor closed changes nothing.
    const closed = createProvidersState();
    const p = closed.load();
    closed.dispose();
    await p;
    expect(closed.providers.value).toBeNull();
    expect(closed.loadError.value).toBeNull();
  });

  it("turns a catalogue provider on with the others waiting, and reports the reloaded list", async () => {
    const { s, changed } = await loaded([]);
    const gemini = s.cards.value.find((c) => c.name === "gemini")!;
    const p = s.turnOn(gemini);
    expect(s.busy.value).toBe("gemini");
    await p;
    expect(s.busy.value).toBeNull();
    expect(calls.find((c) => c.command === "save_provider")!.args).toMatchObject({
      name: "gemini",
      input: { apiBase: "https://gemini.example.test", models: ["k1"], apiKey: null },
    });
    expect(changed).toHaveBeenCalledWith([expect.objectContaining({ name: "gemini" })]);
    expect(s.cards.value.find((c) => c.name === "gemini")!.provider).not.toBeNull();
  });

  it("shows a refused change at its card and clears it on the next try", async () => {
    const { s, changed } = await loaded([]);
    const openai = s.cards.value[0];
    handlers.save_provider = fail("openai: api_base is not a URL");
    await s.turnOn(openai);
    expect(s.cardErrors.value).toEqual({ openai: "openai: api_base is not a URL" });
    expect(changed).not.toHaveBeenCalled();
    expect(commands()).not.toContain("restart_all_agents");
    handlers.save_provider = () => null;
    await s.turnOn(openai);
    expect(s.cardErrors.value).toEqual({ openai: "" });
  });

  it("shows a failed restart at its card, or above the cards once the card is gone", async () => {
    const { s } = await loaded([provider("mine"), provider("openai")]);
    handlers.restart_all_agents = fail("agent p1 did not come back");
    await s.turnOn(s.cards.value[1]);
    expect(s.noticeAt("openai")).toBe(
      "Saved, but an agent failed to restart with the new provider: agent p1 did not come back",
    );
    expect(s.noticeAt(null)).toBeNull();

    s.editing.value = "mine";
    await s.turnOff(s.cards.value[0]);
    expect(confirmMock.mock.calls.at(-1)![0]).toMatchObject({ title: "Remove “mine”?", confirmLabel: "Remove" });
    expect(s.editing.value).toBeNull();
    expect(s.noticeAt("openai")).toBeNull();
    expect(s.noticeAt(null)).toBe("Removed, but an agent failed to restart afterwards: agent p1 did not come back");
  });

  it("turns nothing off when the question is declined", async () => {
    const { s } = await loaded([provider("openai")]);
    confirmMock.mockImplementation(async () => false);
    s.editing.value = "openai";
    await s.turnOff(s.cards.value[0]);
    expect(confirmMock.mock.calls[0][0]).toMatchObject({ title: "Turn off “OPENAI”?", confirmLabel: "Turn off" });
    expect(commands()).not.toContain("delete_provider");
    expect(s.editing.value).toBe("openai");
  });

  it("closes a form that saved and takes its list", async () => {
    const { s, changed } = await loaded([provider("openai")]);
    s.editing.value = "openai";
    s.edited("openai", { providers: [provider("openai", { defaultModel: "m2" })], restartError: null });
    expect(s.editing.value).toBeNull();
    expect(s.providers.value![0].defaultModel).toBe("m2");
    s.adding.value = true;
    s.added("mine", { providers: null, restartError: "Saved, but…" });
    expect(s.adding.value).toBe(false);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(s.noticeAt(null)).toBe("Saved, but…");
  });
});

describe("providers state: the edit form", () => {
  it("checks before it sends, and an edit clears the complaint about that field only", async () => {
    const done = vi.fn();
    const f = createProviderEditState(provider("openai", { models: [], defaultModel: "" }), done);
    f.set({ apiBase: " ", timeoutSecs: "soon" });
    await f.save();
    expect(Object.keys(f.errors.value).sort()).toEqual(["apiBase", "models", "timeoutSecs"]);
    expect(commands()).toEqual([]);
    f.set({ apiBase: "https://x.test" });
    expect(Object.keys(f.errors.value).sort()).toEqual(["models", "timeoutSecs"]);
    f.draftModel("gpt-x");
    expect(Object.keys(f.errors.value)).toEqual(["timeoutSecs"]);
  });

  it.each([
    ["at the field it names", "api_base must start with http", { apiBase: "api_base must start with http" }, null],
    ["under the form when it names no field of it", "providers.toml is read-only", {}, "providers.toml is read-only"],
  ])("shows a refused save %s, and lets the user try again", async (_label, message, errors, error) => {
    const done = vi.fn();
    stored = [provider("openai")];
    const f = createProviderEditState(provider("openai"), done);
    handlers.save_provider = fail(message);
    await f.save();
    expect(f.errors.value).toEqual(errors);
    expect(f.error.value).toBe(error);
    expect(f.busy.value).toBe(false);
    expect(done).not.toHaveBeenCalled();
  });

  it("saves the model being typed with the others, and stays busy until the form closes", async () => {
    const done = vi.fn();
    stored = [provider("openai")];
    const f = createProviderEditState(provider("openai"), done);
    f.draftModel(" m2 ");
    await f.save();
    expect(calls.find((c) => c.command === "save_provider")!.args).toMatchObject({
      name: "openai",
      input: { models: ["m1", "m2"], defaultModel: "m1", kind: null },
    });
    expect(done).toHaveBeenCalledWith({ providers: stored, restartError: null });
    expect(f.busy.value).toBe(true);
    expect(chooseMock).not.toHaveBeenCalled();
  });

  it("asks before saving over a provider changed or removed elsewhere", async () => {
    const done = vi.fn();
    const gone = vi.fn();
    const f = createProviderEditState(provider("openai"), done, gone);
    f.set({ apiBase: "https://mine.test/v1" });

    // Changed elsewhere; the user takes the stored one: nothing is saved, the form shows it.
    stored = [provider("openai", { apiBase: "https://theirs.test/v1" })];
    chooseMock.mockImplementation(async () => "alternative");
    await f.save();
    expect(chooseMock.mock.calls[0]![0].title).toBe("The provider “openai” changed elsewhere");
    expect(commands()).toEqual(["list_providers"]);
    expect(f.form.value.apiBase).toBe("https://theirs.test/v1");
    expect(f.unsaved.value).toBe(false);

    // Against what it now shows, a save asks nothing.
    chooseMock.mockClear();
    f.set({ apiBase: "https://mine.test/v1" });
    await f.save();
    expect(chooseMock).not.toHaveBeenCalled();
    expect(commands()).toContain("save_provider");

    // Cancelled: nothing is saved and the edits stay.
    calls = [];
    const g = createProviderEditState(provider("openai"), done, gone);
    g.set({ apiBase: "https://mine.test/v1" });
    stored = [provider("openai", { apiBase: "https://other.test/v1" })];
    chooseMock.mockImplementation(async () => "cancel");
    await g.save();
    expect(commands()).toEqual(["list_providers"]);
    expect(g.form.value.apiBase).toBe("https://mine.test/v1");

    // Kept: saved over it.
    chooseMock.mockImplementation(async () => "confirm");
    await g.save();
    expect(calls.find((c) => c.command === "save_provider")!.args).toMatchObject({
      input: { apiBase: "https://mine.test/v1" },
    });

    // Removed elsewhere and let go: the form is given up.
    calls = [];
    stored = [];
    const h = createProviderEditState(provider("openai"), done, gone);
    h.set({ apiBase: "https://mine.test/v1" });
    chooseMock.mockImplementation(async () => "alternative");
    await h.save();
    expect(chooseMock.mock.calls.at(-1)![0].title).toBe("The provider “openai” was removed elsewhere");
    expect(gone).toHaveBeenCalledTimes(1);
    expect(commands()).toEqual(["list_providers"]);
  });

  it("a form without edits follows the provider as listed again", () => {
    const f = createProviderEditState(provider("openai"), vi.fn());
    f.follow(provider("openai", { apiBase: "https://theirs.test/v1" }));
    expect(f.form.value.apiBase).toBe("https://theirs.test/v1");
    f.set({ defaultModel: "m1", apiBase: "https://mine.test/v1" });
    f.follow(provider("openai", { apiBase: "https://third.test/v1" }));
    expect(f.form.value.apiBase).toBe("https://mine.test/v1");
  });
});

describe("providers state: a submit while one saves", () => {
  it("the edit and the custom-provider forms each store once, however often submitted meanwhile", async () => {
    stored = [provider("openai")];
    const edit = createProviderEditState(provider("openai"), vi.fn());
    await Promise.all([edit.save(), edit.save(), edit.save()]);
    expect(commands().filter((c) => c === "save_provider")).toHaveLength(1);

    calls = [];
    const custom = createCustomProviderState(() => [], vi.fn());
    custom.set({ name: "mine", apiBase: "http://127.0.0.1:9/v1", models: ["m"] });
    await Promise.all([custom.save(), custom.save()]);
    expect(commands().filter((c) => c === "save_provider")).toHaveLength(1);
  });
});

describe("providers state: the custom-provider form", () => {
  it("refuses a name already taken among the providers there are at save time", async () => {
    let existing: string[] = [];
    const done = vi.fn();
    const f = createCustomProviderState(() => existing, done);
    f.set({ name: "Mock-LLM", apiBase: "http://127.0.0.1:9/v1", models: ["m"] });
    existing = ["mock-llm"];
    await f.save();
    expect(f.errors.value).toEqual({ name: "A provider with this name already exists" });
    expect(commands()).toEqual([]);

    existing = [];
    await f.save();
    expect(calls.find((c) => c.command === "save_provider")!.args).toMatchObject({ name: "mock-llm" });
    expect(done).toHaveBeenCalledWith("mock-llm", expect.objectContaining({ restartError: null }));
  });

  it("shows a refused save at the name, the address or the models", async () => {
    const f = createCustomProviderState(() => [], vi.fn());
    f.set({ name: "x", apiBase: "http://h", models: ["m"] });
    handlers.save_provider = fail("Provider name 'x' is reserved");
    await f.save();
    expect(f.errors.value).toEqual({ name: "Provider name 'x' is reserved" });
    expect(f.error.value).toBeNull();
    expect(f.busy.value).toBe(false);
  });
});
