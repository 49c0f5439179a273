import { describe, expect, it } from "vitest";
import type { KnownProviderDto, ProviderDto } from "../../../src/ipc/bindings";
import {
  customProviderInput,
  emptyProviderForm,
  formFromProvider,
  kindLabel,
  knownProviderInput,
  placeSaveError,
  providerCards,
  providerInputFromForm,
  restartErrorText,
  type ProviderForm,
} from "../../../src/views/settings/provider_form";

const stored: ProviderDto = {
  name: "anthropic",
  kind: "anthropic",
  apiBase: "https://api.example.test/v1",
  defaultModel: "m-large",
  models: ["m-small", "m-large"],
  envVar: "EXAMPLE_KEY",
  hasApiKey: true,
  timeoutSecs: 120,
  maxTokens: null,
  contextWindow: 200000,
  replayThinking: true,
  effort: "medium",
};

function edit(patch: Partial<ProviderForm>, base: ProviderDto = stored) {
  return providerInputFromForm({ ...formFromProvider(base), ...patch });
}

describe("kind labels", () => {
  it.each([
    ["openai_compatible", "OpenAI-compatible"],
    ["openai", "OpenAI"],
    ["anthropic", "Anthropic"],
    ["gemini", "Google Gemini"],
    ["bedrock", "bedrock"],
  ])("%s reads %s", (kind, label) => {
    expect(kindLabel(kind)).toBe(label);
  });
});

describe("editing a stored provider", () => {
  it("saves an untouched form as it was, leaving the kind and the key alone", () => {
    const { input, errors } = edit({});
    expect(errors).toEqual({});
    expect(input).toEqual({
      kind: null,
      apiBase: "https://api.example.test/v1",
      defaultModel: "m-large",
      models: ["m-small", "m-large"],
      envVar: "EXAMPLE_KEY",
      apiKey: null,
      clearApiKey: false,
      timeoutSecs: 120,
      maxTokens: null,
      contextWindow: 200000,
      replayThinking: true,
      effort: "medium",
    });
  });

  it("sends the kind only when another one was picked", () => {
    expect(edit({ kind: "openai_compatible" }).input?.kind).toBe("openai_compatible");
    expect(edit({ kind: "anthropic" }).input?.kind).toBeNull();
  });

  it("keeps a kind this build does not know out of the request", () => {
    const odd = { ...stored, kind: "bedrock" } as unknown as ProviderDto;
    expect(edit({}, odd).input?.kind).toBeNull();
  });

  it.each([
    { name: "no change", apiKey: "", clear: false, sent: null, cleared: false },
    { name: "a typed key replaces, trimmed", apiKey: "  sk-new \n", clear: false, sent: "sk-new", cleared: false },
    { name: "Clear without a key clears", apiKey: "", clear: true, sent: null, cleared: true },
    { name: "blanks count as no key", apiKey: "   ", clear: true, sent: null, cleared: true },
    { name: "a key typed after Clear wins", apiKey: "sk-new", clear: true, sent: "sk-new", cleared: false },
  ])("API key: $name", ({ apiKey, clear, sent, cleared }) => {
    const { input } = edit({ apiKey, clearApiKey: clear });
    expect(input?.apiKey).toBe(sent);
    expect(input?.clearApiKey).toBe(cleared);
  });

  it("sends an emptied environment variable as none", () => {
    expect(edit({ envVar: "  " }).input?.envVar).toBeNull();
    expect(edit({ envVar: " OTHER_KEY " }).input?.envVar).toBe("OTHER_KEY");
  });

  it.each([
    ["", null],
    [" 30 ", 30],
    ["600", 600],
  ])("number field %j is sent as %j", (text, value) => {
    const { input } = edit({ timeoutSecs: text, maxTokens: text, contextWindow: text });
    expect(input?.timeoutSecs).toBe(value);
    expect(input?.maxTokens).toBe(value);
    expect(input?.contextWindow).toBe(value);
  });

  it.each(["0", "-5", "1.5", "1e3", "abc", "99999999999999999999"])("refuses %j in every number field", (text) => {
    const { input, errors } = edit({ timeoutSecs: text, maxTokens: text, contextWindow: text });
    expect(input).toBeNull();
    expect(Object.keys(errors).sort()).toEqual(["contextWindow", "maxTokens", "timeoutSecs"]);
  });

  it("refuses an empty base URL and an empty model list, saying why", () => {
    const { input, errors } = edit({ apiBase: "  ", models: [" ", ""] });
    expect(input).toBeNull();
    expect(errors).toEqual({ apiBase: "API base URL is required", models: "Add at least one model" });
  });

  it("falls back to the first model when the default was removed", () => {
    const { input } = edit({ models: ["m-small", "m-other"], defaultModel: "m-large" });
    expect(input?.defaultModel).toBe("m-small");
  });

  it("trims the models and drops repeats", () => {
    const { input } = edit({ models: [" a ", "b", "a", ""], defaultModel: "b" });
    expect(input?.models).toEqual(["a", "b"]);
    expect(input?.defaultModel).toBe("b");
  });
});

describe("opening the editor", () => {
  it("lists a default model the stored list leaves out, so saving keeps it", () => {
    const form = formFromProvider({ ...stored, defaultModel: "m-hidden", models: ["m-small"] });
    expect(form.models).toEqual(["m-hidden", "m-small"]);
    expect(providerInputFromForm(form).input?.defaultModel).toBe("m-hidden");
  });

  it("shows absent numbers as empty fields", () => {
    const form = formFromProvider({ ...stored, timeoutSecs: null, contextWindow: null });
    expect([form.timeoutSecs, form.maxTokens, form.contextWindow]).toEqual(["", "", ""]);
  });
});

describe("turning on a known provider", () => {
  it("saves the catalogue's values with no kind, key, limits or replayed thinking", () => {
    const known: KnownProviderDto = {
      name: "ollama",
      displayName: "Ollama",
      description: "Local models",
      apiBase: "http://127.0.0.1:11434/v1",
      defaultModel: "llama",
      models: ["llama", "qwen"],
      envVar: null,
      effort: "default",
    };
    expect(knownProviderInput(known)).toEqual({
      kind: null,
      apiBase: "http://127.0.0.1:11434/v1",
      defaultModel: "llama",
      models: ["llama", "qwen"],
      envVar: null,
      apiKey: null,
      clearApiKey: false,
      timeoutSecs: null,
      maxTokens: null,
      contextWindow: null,
      replayThinking: false,
      effort: "default",
    });
  });
});

describe("adding a custom provider", () => {
  // Stands in for the shared name rule, so these cases check what the form
  // does with its answer.
  const rule = (raw: string, existing: string[]) => {
    const name = raw.trim().toLowerCase();
    if (name === "") return { name, error: "Name is required" };
    if (existing.includes(name)) return { name, error: "A provider with this name already exists" };
    return { name, error: null };
  };
  const filled = {
    ...emptyProviderForm(),
    name: "  My-Proxy ",
    apiBase: " https://proxy.example.test/v1 ",
    models: ["gpt-x"],
  };

  it("saves under the checked name with the fixed defaults and no key", () => {
    const r = customProviderInput(filled, ["openai"], rule);
    expect(r.errors).toEqual({});
    expect(r.name).toBe("my-proxy");
    expect(r.input).toEqual({
      kind: "openai_compatible",
      apiBase: "https://proxy.example.test/v1",
      defaultModel: "gpt-x",
      models: ["gpt-x"],
      envVar: null,
      apiKey: null,
      clearApiKey: false,
      timeoutSecs: null,
      maxTokens: null,
      contextWindow: null,
      replayThinking: false,
      effort: "default",
    });
  });

  it("sends a typed key, the environment variable and the chosen API type", () => {
    const r = customProviderInput({ ...filled, apiKey: " sk-1 ", envVar: "PROXY_KEY", kind: "anthropic" }, [], rule);
    expect(r.input).toMatchObject({ apiKey: "sk-1", envVar: "PROXY_KEY", kind: "anthropic" });
  });

  it("reports every problem at once and saves nothing", () => {
    const r = customProviderInput({ ...emptyProviderForm(), name: "openai " }, ["openai"], rule);
    expect(r.input).toBeNull();
    expect(r.errors).toEqual({
      name: "A provider with this name already exists",
      apiBase: "API base URL is required",
      models: "Add at least one model",
    });
  });
});

describe("restart failures after a stored change", () => {
  it.each([
    ["save", "Saved, but an agent failed to restart with the new provider: no key"],
    ["remove", "Removed, but an agent failed to restart afterwards: no key"],
  ] as const)("%s", (change, text) => {
    expect(restartErrorText(change, "no key")).toBe(text);
  });
});

describe("provider cards", () => {
  const known = (name: string, displayName: string): KnownProviderDto => ({
    name,
    displayName,
    description: displayName + " models",
    apiBase: "https://" + name + ".example.test",
    defaultModel: "m",
    models: ["m"],
    envVar: null,
    effort: "default",
  });

  it("lists the providers that are on, then the known ones that are off", () => {
    const custom = { ...stored, name: "my-proxy" };
    const cards = providerCards([stored, custom], [known("openai", "OpenAI"), known("anthropic", "Anthropic")]);
    expect(cards.map((c) => [c.name, c.title, c.provider !== null, c.known !== null])).toEqual([
      ["anthropic", "Anthropic", true, true],
      ["my-proxy", "my-proxy", true, false],
      ["openai", "OpenAI", false, true],
    ]);
  });
});

describe("a save the application refuses", () => {
  const edit = ["apiBase", "models", "timeoutSecs", "maxTokens", "contextWindow"] as const;
  const custom = ["name", "apiBase", "models"] as const;
  it.each([
    ["Provider 'p' api_base 'ftp://x' must start with http:// or https://", "apiBase"],
    [
      "Provider 'p' api_base 'http://x' uses http:// but has an API key configured; credentials must not be sent over an unencrypted connection. Use https:// or drop the API key for keyless local endpoints",
      "apiBase",
    ],
    ["API base URL must not be empty", "apiBase"],
    ["Provider 'p' context_window must be greater than 0", "contextWindow"],
    ["Provider 'p' default_model 'm3' is not listed in models: [m1, m2]", "models"],
    ["Default model must not be empty", "models"],
  ])("shows %j at its field", (text, field) => {
    expect(placeSaveError(text, edit)).toEqual({ errors: { [field]: text }, error: null });
  });

  it("shows a name error at the name of a new provider, and under the form where there is no name field", () => {
    const text = "Provider name must be letters, digits, hyphens and underscores only";
    expect(placeSaveError(text, custom)).toEqual({ errors: { name: text }, error: null });
    expect(placeSaveError(text, edit)).toEqual({ errors: {}, error: text });
  });

  it("shows what concerns no field under the form", () => {
    const text = "couldn't update the config.toml of agent 'a2': No space left on device (no file was changed)";
    expect(placeSaveError(text, edit)).toEqual({ errors: {}, error: text });
  });
});
