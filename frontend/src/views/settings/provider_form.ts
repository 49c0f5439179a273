// The provider forms as plain data: what the editor starts from, what a save
// sends, and how the cards of the providers tab are put together. No I/O here.
import type { EffortLevel, KnownProviderDto, ProviderDto, ProviderInput, ProviderKindName } from "../../ipc/bindings";
import { customProviderName } from "../../lib/validation";

export const KIND_OPTIONS: { value: ProviderKindName; label: string }[] = [
  { value: "openai_compatible", label: "OpenAI-compatible" },
  { value: "openai", label: "OpenAI" },
  { value: "anthropic", label: "Anthropic" },
  { value: "gemini", label: "Google Gemini" },
];

/** The label of a wire protocol; a kind this build does not know shows itself. */
export function kindLabel(kind: string): string {
  return KIND_OPTIONS.find((o) => o.value === kind)?.label ?? kind;
}

function isKnownKind(kind: string): kind is ProviderKindName {
  return KIND_OPTIONS.some((o) => o.value === kind);
}

export const EFFORT_OPTIONS: { value: EffortLevel; label: string }[] = [
  { value: "default", label: "API default" },
  { value: "low", label: "Low" },
  { value: "medium", label: "Medium" },
  { value: "high", label: "High" },
];

export const CONTEXT_WINDOW_PLACEHOLDER = "auto (trim after a rejected request)";
export const MODELS_REQUIRED = "Add at least one model";
export const API_BASE_REQUIRED = "API base URL is required";

/** The editor of an existing provider; numbers are kept as typed. */
export interface ProviderForm {
  kind: string;
  /** The kind the provider had when the editor opened. */
  loadedKind: string;
  apiBase: string;
  /** A newly typed key; empty leaves the stored one alone. */
  apiKey: string;
  clearApiKey: boolean;
  envVar: string;
  models: string[];
  defaultModel: string;
  effort: EffortLevel;
  timeoutSecs: string;
  maxTokens: string;
  contextWindow: string;
  replayThinking: boolean;
}

export interface CustomProviderForm {
  name: string;
  kind: ProviderKindName;
  apiBase: string;
  apiKey: string;
  envVar: string;
  models: string[];
  defaultModel: string;
}

export type ProviderField = "name" | "apiBase" | "models" | "timeoutSecs" | "maxTokens" | "contextWindow";
export type ProviderErrors = Partial<Record<ProviderField, string>>;

/** Trimmed, without empty entries or repeats, in the order given. */
export function normaliseModels(models: string[]): string[] {
  const out: string[] = [];
  for (const m of models) {
    const t = m.trim();
    if (t !== "" && !out.includes(t)) out.push(t);
  }
  return out;
}

/** The chosen default when it is still listed, else the first model. */
export function effectiveDefaultModel(models: string[], chosen: string): string {
  const list = normaliseModels(models);
  const c = chosen.trim();
  return list.includes(c) ? c : (list[0] ?? "");
}

export function emptyProviderForm(): CustomProviderForm {
  return {
    name: "",
    kind: "openai_compatible",
    apiBase: "",
    apiKey: "",
    envVar: "",
    models: [],
    defaultModel: "",
  };
}

export function formFromProvider(p: ProviderDto): ProviderForm {
  // A default model that the list leaves out is shown (and saved) as one of
  // the models, so that the default stays selectable.
  const listed = normaliseModels(p.models);
  const dflt = p.defaultModel.trim();
  const models = dflt !== "" && !listed.includes(dflt) ? [dflt, ...listed] : listed;
  return {
    kind: p.kind,
    loadedKind: p.kind,
    apiBase: p.apiBase,
    apiKey: "",
    clearApiKey: false,
    envVar: p.envVar ?? "",
    models,
    defaultModel: p.defaultModel,
    effort: p.effort,
    timeoutSecs: p.timeoutSecs === null ? "" : String(p.timeoutSecs),
    maxTokens: p.maxTokens === null ? "" : String(p.maxTokens),
    contextWindow: p.contextWindow === null ? "" : String(p.contextWindow),
    replayThinking: p.replayThinking,
  };
}

const NUMBER_ERRORS: Record<"timeoutSecs" | "maxTokens" | "contextWindow", string> = {
  timeoutSecs: "Enter the timeout as a whole number of seconds",
  maxTokens: "Enter the maximum tokens as a whole number",
  contextWindow: "Enter the context window as a whole number of tokens",
};

/** Empty means none; otherwise a positive whole number. */
function optionalCount(text: string): { value: number | null; ok: boolean } {
  const t = text.trim();
  if (t === "") return { value: null, ok: true };
  if (!/^[0-9]+$/.test(t)) return { value: null, ok: false };
  const n = Number(t);
  if (n <= 0 || !Number.isSafeInteger(n)) return { value: null, ok: false };
  return { value: n, ok: true };
}

function optionalText(text: string): string | null {
  const t = text.trim();
  return t === "" ? null : t;
}

/** The input `save_provider` receives for an edited provider, or the errors to show. */
export function providerInputFromForm(form: ProviderForm): {
  input: ProviderInput | null;
  errors: ProviderErrors;
} {
  const errors: ProviderErrors = {};
  const apiBase = form.apiBase.trim();
  if (apiBase === "") errors.apiBase = API_BASE_REQUIRED;
  const models = normaliseModels(form.models);
  if (models.length === 0) errors.models = MODELS_REQUIRED;
  const counts = {
    timeoutSecs: optionalCount(form.timeoutSecs),
    maxTokens: optionalCount(form.maxTokens),
    contextWindow: optionalCount(form.contextWindow),
  };
  for (const key of ["timeoutSecs", "maxTokens", "contextWindow"] as const) {
    if (!counts[key].ok) errors[key] = NUMBER_ERRORS[key];
  }
  if (Object.keys(errors).length > 0) return { input: null, errors };

  const apiKey = optionalText(form.apiKey);
  // The kind is written only when the user picked another one: an unchanged
  // form leaves the file's own setting (or its absence) as it was.
  const kind = form.kind !== form.loadedKind && isKnownKind(form.kind) ? form.kind : null;
  return {
    input: {
      kind,
      apiBase,
      defaultModel: effectiveDefaultModel(models, form.defaultModel),
      models,
      envVar: optionalText(form.envVar),
      apiKey,
      // A key typed after "Clear" replaces the old one instead of being dropped.
      clearApiKey: form.clearApiKey && apiKey === null,
      timeoutSecs: counts.timeoutSecs.value,
      maxTokens: counts.maxTokens.value,
      contextWindow: counts.contextWindow.value,
      replayThinking: form.replayThinking,
      effort: form.effort,
    },
    errors,
  };
}

/** A catalogue provider as "Turn on" saves it: the catalogue's values and nothing else. */
export function knownProviderInput(k: KnownProviderDto): ProviderInput {
  return {
    kind: null,
    apiBase: k.apiBase,
    defaultModel: k.defaultModel,
    models: [...k.models],
    envVar: k.envVar,
    apiKey: null,
    clearApiKey: false,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: k.effort,
  };
}

/** The name and input of a new custom provider, or the errors to show. */
export function customProviderInput(
  form: CustomProviderForm,
  existing: string[],
  nameRule: (raw: string, existing: string[]) => { name: string; error: string | null } = customProviderName,
): { name: string; input: ProviderInput | null; errors: ProviderErrors } {
  const errors: ProviderErrors = {};
  const checked = nameRule(form.name, existing);
  if (checked.error !== null) errors.name = checked.error;
  const apiBase = form.apiBase.trim();
  if (apiBase === "") errors.apiBase = API_BASE_REQUIRED;
  const models = normaliseModels(form.models);
  if (models.length === 0) errors.models = MODELS_REQUIRED;
  if (Object.keys(errors).length > 0) return { name: checked.name, input: null, errors };
  return {
    name: checked.name,
    input: {
      kind: form.kind,
      apiBase,
      defaultModel: effectiveDefaultModel(models, form.defaultModel),
      models,
      envVar: optionalText(form.envVar),
      apiKey: optionalText(form.apiKey),
      clearApiKey: false,
      timeoutSecs: null,
      maxTokens: null,
      contextWindow: null,
      replayThinking: false,
      effort: "default",
    },
    errors,
  };
}

/**
 * Where the form shows a refused save: the field the application's message
 * is about (it names the setting as the configuration file does, or as the
 * form labels it), when the form has that field; else under the form.
 */
export function placeSaveError(
  text: string,
  fields: readonly ProviderField[],
): { errors: ProviderErrors; error: string | null } {
  const about: [RegExp, ProviderField][] = [
    [/^Provider name\b/, "name"],
    [/\bapi_base\b|^API base URL\b/, "apiBase"],
    [/\bcontext_window\b/, "contextWindow"],
    [/\bdefault_model\b|^Default model\b/, "models"],
  ];
  const field = about.find(([pattern]) => pattern.test(text))?.[1];
  if (field !== undefined && fields.includes(field)) return { errors: { [field]: text }, error: null };
  return { errors: {}, error: text };
}

export type ProviderChange = "save" | "remove";

/** How a restart that failed after a stored change reads. */
export function restartErrorText(change: ProviderChange, errorText: string): string {
  const prefix =
    change === "save"
      ? "Saved, but an agent failed to restart with the new provider"
      : "Removed, but an agent failed to restart afterwards";
  return prefix + ": " + errorText;
}

export interface ProviderCard {
  name: string;
  title: string;
  description: string;
  /** The shared provider when it is on. */
  provider: ProviderDto | null;
  /** The catalogue entry when the name is a known provider. */
  known: KnownProviderDto | null;
}

/** The providers that are on, in their own order, then the known ones that are off. */
export function providerCards(providers: ProviderDto[], known: KnownProviderDto[]): ProviderCard[] {
  const cards: ProviderCard[] = providers.map((p) => {
    const k = known.find((x) => x.name === p.name) ?? null;
    return {
      name: p.name,
      title: k?.displayName || p.name,
      description: k?.description ?? "",
      provider: p,
      known: k,
    };
  });
  for (const k of known) {
    if (providers.some((p) => p.name === k.name)) continue;
    cards.push({
      name: k.name,
      title: k.displayName || k.name,
      description: k.description,
      provider: null,
      known: k,
    });
  }
  return cards;
}
