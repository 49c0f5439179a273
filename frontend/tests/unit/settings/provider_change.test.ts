import { beforeEach, describe, expect, it, vi } from "vitest";
import { deleteProvider, saveProvider } from "../../../src/ipc/bindings";
import { setInvokeForTest } from "../../../src/ipc/transport";
import { applyProviderChange } from "../../../src/views/settings/provider_change";
import { resyncChat } from "../../../src/state/actions";

vi.mock("../../../src/state/actions", () => ({ resyncChat: vi.fn(() => Promise.resolve()) }));
vi.mock("../../../src/lib/errors", () => ({
  plainError: (e: unknown) =>
    typeof e === "object" && e !== null && "message" in e ? String((e as { message: unknown }).message) : String(e),
}));

type Step = { command: string; args?: Record<string, unknown> };

/** Answers commands from a table; a listed failure rejects with that value. */
function backend(failures: Record<string, unknown> = {}) {
  const calls: Step[] = [];
  setInvokeForTest((command, args) => {
    calls.push({ command, args });
    if (command in failures) return Promise.reject(failures[command]);
    if (command === "list_providers") return Promise.resolve([{ name: "openai" }]);
    return Promise.resolve(null);
  });
  return calls;
}

const save = () =>
  saveProvider("openai", {
    kind: null,
    apiBase: "https://api.example.test",
    defaultModel: "m",
    models: ["m"],
    envVar: null,
    apiKey: null,
    clearApiKey: false,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: "default",
  });
const remove = () => deleteProvider("openai");

describe("a provider change", () => {
  beforeEach(() => {
    vi.mocked(resyncChat).mockClear();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it.each([
    { name: "save", kind: "save", change: save, first: "save_provider", failures: {}, restartError: null },
    {
      name: "save, restart fails",
      kind: "save",
      change: save,
      first: "save_provider",
      failures: { restart_all_agents: { kind: "other", message: "kimi: no key" } },
      restartError: "Saved, but an agent failed to restart with the new provider: kimi: no key",
    },
    {
      name: "removal, restart fails",
      kind: "remove",
      change: remove,
      first: "delete_provider",
      failures: { restart_all_agents: "boom" },
      restartError: "Removed, but an agent failed to restart afterwards: boom",
    },
  ] as const)("$name: stores, reloads the list, restarts, then resyncs the chat", async (c) => {
    const calls = backend(c.failures);
    const result = await applyProviderChange(c.kind, c.change);
    expect(calls.map((s) => s.command)).toEqual([c.first, "list_providers", "restart_all_agents"]);
    expect(result).toEqual({ providers: [{ name: "openai" }], restartError: c.restartError });
    expect(resyncChat).toHaveBeenCalledTimes(1);
  });

  it("stops at a refused change: no reload, no restart, the refusal passed on", async () => {
    const refusal = { kind: "invalid", message: "provider 'openai' is the default of agent 'Main'" };
    const calls = backend({ delete_provider: refusal });
    await expect(applyProviderChange("remove", remove)).rejects.toBe(refusal);
    expect(calls.map((s) => s.command)).toEqual(["delete_provider"]);
    expect(resyncChat).not.toHaveBeenCalled();
  });

  it("still restarts the agents when the list cannot be read after a stored change", async () => {
    const calls = backend({ list_providers: "disk error" });
    const result = await applyProviderChange("save", save);
    expect(calls.map((s) => s.command)).toEqual(["save_provider", "list_providers", "restart_all_agents"]);
    expect(result).toEqual({ providers: null, restartError: null });
  });
});
