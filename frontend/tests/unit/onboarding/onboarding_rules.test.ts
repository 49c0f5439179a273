import { describe, expect, it } from "vitest";
import type { ProviderDto } from "../../../src/ipc/bindings";
import {
  blockedReason,
  chooseDefaultProvider,
  examplePrompt,
  isProviderReady,
  mainButtonLabel,
  trackMadeReady,
} from "../../../src/views/onboarding/onboarding_rules";

// "k": has a key; "e": needs an environment variable and has no key; "n": needs none.
function provider(name: string, state: "k" | "e" | "n"): ProviderDto {
  return {
    name,
    kind: "openai_compatible",
    apiBase: "http://127.0.0.1:1/v1",
    defaultModel: "m",
    models: ["m"],
    envVar: state === "n" ? null : name.toUpperCase() + "_API_KEY",
    hasApiKey: state === "k",
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: "default",
  };
}

const list = (spec: string) =>
  spec
    .split(" ")
    .filter((s) => s !== "")
    .map((s) => {
      const [name, state] = s.split(":");
      return provider(name, state as "k" | "e" | "n");
    });

describe("provider readiness", () => {
  it.each([
    [provider("a", "k"), true],
    [provider("a", "n"), true],
    [provider("a", "e"), false],
    [{ ...provider("a", "e"), envVar: "  " }, true],
  ])("%#: ready is %s", (p, expected) => {
    expect(isProviderReady(p)).toBe(expected);
  });
});

describe("chooseDefaultProvider", () => {
  it.each([
    // providers, current default, made ready during setup, provider to save (null: keep)
    ["anthropic:k openai:e", "anthropic", [], null, "a default usable before setup stays"],
    ["anthropic:k openai:k", "anthropic", ["openai"], null, "and stays even when another was made ready"],
    ["anthropic:e openai:k", "anthropic", ["openai"], "openai", "an unusable default gives way to the one made ready"],
    [
      "anthropic:k gemini:k openai:k",
      "anthropic",
      ["gemini", "anthropic"],
      "gemini",
      "the first made ready wins over the default made ready later",
    ],
    ["anthropic:k openai:k", "anthropic", ["anthropic"], null, "the default made ready first is already right"],
    [
      "anthropic:e gemini:e openai:k",
      "anthropic",
      ["gemini", "openai"],
      "openai",
      "a made-ready provider that lost its key again is passed over",
    ],
    ["anthropic:e local:n openai:k", "anthropic", [], "local", "without one made ready, the first ready provider"],
    ["anthropic:e openai:e", "anthropic", [], null, "nothing ready: nothing to save"],
    ["anthropic:e openai:k", "gone", [], "openai", "a default that is no provider any more is replaced"],
    ["", "anthropic", [], null, "no providers at all"],
  ] as [string, string, string[], string | null, string][])(
    "%s / default %s / made ready %j -> %s (%s)",
    (providers, current, madeReady, expected) => {
      expect(chooseDefaultProvider(list(providers), current, madeReady)).toBe(expected);
    },
  );
});

describe("trackMadeReady", () => {
  it("adds, in order and once, the providers that became usable since the last look", () => {
    const atOpen = new Set(["anthropic"]);
    let made = trackMadeReady(atOpen, list("anthropic:k openai:k gemini:e"), []);
    expect(made).toEqual(["openai"]);
    made = trackMadeReady(new Set(["anthropic", "openai"]), list("anthropic:k gemini:k openai:k"), made);
    expect(made).toEqual(["openai", "gemini"]);
    // Seen again later: not added twice.
    made = trackMadeReady(new Set(["openai"]), list("gemini:k openai:k"), made);
    expect(made).toEqual(["openai", "gemini"]);
  });
});

describe("buttons", () => {
  it.each([
    ["welcome", false, false, "Get started"],
    ["agent", false, false, "Continue"],
    ["mcp", true, false, "Start chatting"],
    ["mcp", true, true, "Saving…"],
    ["welcome", false, true, "Saving…"],
  ] as const)("%s (last %s, saving %s) reads %j", (step, last, saving, label) => {
    expect(mainButtonLabel(step, last, saving)).toBe(label);
  });

  it.each([
    ["agent", "  ", true, "Give your agent a name to continue."],
    ["agent", "Ada", false, null],
    ["provider", "", false, "Add an API key to at least one provider to continue."],
    ["provider", "", true, null],
    ["welcome", "", false, null],
  ] as const)("%s with name %j and a ready provider %s is blocked by %j", (step, name, ready, reason) => {
    expect(blockedReason(step, name, ready)).toBe(reason);
  });

  it("writes an example prompt that names the agent", () => {
    expect(examplePrompt(" Ada ")).toContain("You are Ada,");
  });
});
