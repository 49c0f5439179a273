// The shared providers as cards, with the editor of one provider and the
// custom-provider form; used by the settings view and by onboarding.
import { useEffect, useState } from "preact/hooks";
import {
  deleteProvider,
  listKnownProviders,
  listProviders,
  saveProvider,
  type KnownProviderDto,
  type ProviderDto,
} from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { afterEdit } from "../../lib/validation";
import { confirmAction } from "../../components/confirm";
import { applyProviderChange, type ProviderChangeResult } from "./provider_change";
import {
  CONTEXT_WINDOW_PLACEHOLDER,
  EFFORT_OPTIONS,
  KIND_OPTIONS,
  customProviderInput,
  emptyProviderForm,
  formFromProvider,
  kindLabel,
  knownProviderInput,
  normaliseModels,
  placeSaveError,
  providerCards,
  providerInputFromForm,
  type CustomProviderForm,
  type ProviderCard,
  type ProviderErrors,
  type ProviderField,
  type ProviderForm,
} from "./provider_form";
import { Field, FieldError, inputValue } from "./fields";
import "./settings.css";

export interface ProvidersEditorProps {
  /** Called after every successful save or removal with the reloaded list. */
  onChanged?: (providers: ProviderDto[]) => void;
}

let modelGroups = 0;

/** The fields of each form that a refused save can be shown at. */
const EDIT_FIELDS: readonly ProviderField[] = ["apiBase", "models", "timeoutSecs", "maxTokens", "contextWindow"];
const CUSTOM_FIELDS: readonly ProviderField[] = ["name", "apiBase", "models"];

/**
 * The models of a provider with the default among them. The name being typed
 * is kept by the form, which counts it as a model when it saves.
 */
function ModelsEditor(props: {
  models: string[];
  defaultModel: string;
  error?: string;
  draft: string;
  onDraft: (text: string) => void;
  onChange: (models: string[], defaultModel: string) => void;
}) {
  const draft = props.draft;
  const setDraft = props.onDraft;
  // Each editor's radio buttons form their own group.
  const [group] = useState(() => "default-model-" + ++modelGroups);
  const models = props.models;
  const dflt = models.includes(props.defaultModel) ? props.defaultModel : (models[0] ?? "");
  const add = () => {
    const next = normaliseModels([...models, draft]);
    if (next.length === models.length) {
      setDraft("");
      return;
    }
    props.onChange(next, dflt === "" ? (next[0] ?? "") : dflt);
    setDraft("");
  };
  const remove = (m: string) => {
    const next = models.filter((x) => x !== m);
    props.onChange(next, dflt === m ? (next[0] ?? "") : dflt);
  };
  return (
    <fieldset class="settings-models">
      <legend>Models</legend>
      {models.length > 0 && (
        <ul>
          {models.map((m) => (
            <li key={m}>
              <label>
                <input
                  type="radio"
                  name={group}
                  checked={m === dflt}
                  onChange={() => props.onChange(models, m)}
                />
                <span class="settings-model-name">{m}</span>
                {m === dflt && <span class="settings-badge">Default</span>}
              </label>
              <button type="button" class="settings-link" aria-label={"Remove model " + m} onClick={() => remove(m)}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="settings-row">
        <input
          type="text"
          placeholder="Model name"
          aria-label="Model name"
          value={draft}
          onInput={(e) => setDraft(inputValue(e))}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              add();
            }
          }}
        />
        <button type="button" onClick={add} disabled={draft.trim() === ""}>
          Add model
        </button>
      </div>
      <FieldError text={props.error} />
    </fieldset>
  );
}

function KindSelect(props: { value: string; onChange: (kind: string) => void }) {
  const options: { value: string; label: string }[] = [...KIND_OPTIONS];
  if (!options.some((o) => o.value === props.value)) {
    options.push({ value: props.value, label: kindLabel(props.value) });
  }
  return (
    <Field label="API type">
      <select value={props.value} onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </Field>
  );
}

/** The editor of a provider that is on. */
function ProviderEditForm(props: {
  provider: ProviderDto;
  onDone: (result: ProviderChangeResult) => void;
  onCancel: () => void;
}) {
  const p = props.provider;
  const [form, setForm] = useState<ProviderForm>(() => formFromProvider(p));
  const [modelDraft, setModelDraft] = useState("");
  const [errors, setErrors] = useState<ProviderErrors>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<ProviderForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setErrors((e) => afterEdit(e, Object.keys(patch)));
  };
  const draftModel = (d: string) => {
    setModelDraft(d);
    setErrors((e) => afterEdit(e, ["models"]));
  };

  const save = async (e: Event) => {
    e.preventDefault();
    const built = providerInputFromForm({ ...form, models: [...form.models, modelDraft] });
    setErrors(built.errors);
    setError(null);
    if (!built.input) return;
    const input = built.input;
    setBusy(true);
    try {
      props.onDone(await applyProviderChange("save", () => saveProvider(p.name, input)));
    } catch (err) {
      const placed = placeSaveError(plainError(err), EDIT_FIELDS);
      setErrors(placed.errors);
      setError(placed.error);
      setBusy(false);
    }
  };

  const num = (key: "timeoutSecs" | "maxTokens" | "contextWindow", label: string, placeholder?: string) => (
    <Field label={label} error={errors[key]}>
      <input
        type="text"
        inputMode="numeric"
        value={form[key]}
        placeholder={placeholder}
        onInput={(e) => set({ [key]: inputValue(e) } as Partial<ProviderForm>)}
      />
    </Field>
  );

  return (
    <form class="settings-form" onSubmit={save} aria-label={"Edit " + p.name}>
      <KindSelect value={form.kind} onChange={(kind) => set({ kind })} />
      <Field label="API base URL" error={errors.apiBase}>
        <input type="url" value={form.apiBase} onInput={(e) => set({ apiBase: inputValue(e) })} />
      </Field>
      <div class="settings-field">
        <span>API key</span>
        <div class="settings-row">
          <span class="settings-muted">
            {form.clearApiKey ? "Will be cleared on save" : p.hasApiKey ? "Configured" : "Not set"}
          </span>
          {p.hasApiKey && (
            <button type="button" class="settings-link" onClick={() => set({ clearApiKey: !form.clearApiKey })}>
              {form.clearApiKey ? "Undo" : "Clear"}
            </button>
          )}
        </div>
        <input
          type="password"
          autocomplete="off"
          aria-label="New API key"
          placeholder={p.hasApiKey ? "Type a new key to replace it" : "Paste the API key"}
          value={form.apiKey}
          onInput={(e) => set({ apiKey: inputValue(e) })}
        />
      </div>
      <Field label="Environment variable for the key">
        <input type="text" value={form.envVar} onInput={(e) => set({ envVar: inputValue(e) })} />
      </Field>
      <ModelsEditor
        models={form.models}
        defaultModel={form.defaultModel}
        error={errors.models}
        draft={modelDraft}
        onDraft={draftModel}
        onChange={(models, defaultModel) => set({ models, defaultModel })}
      />
      <Field label="Effort">
        <select
          value={form.effort}
          onChange={(e) => set({ effort: (e.currentTarget as HTMLSelectElement).value as ProviderForm["effort"] })}
        >
          {EFFORT_OPTIONS.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </Field>
      <details
        class="settings-advanced"
        open={errors.timeoutSecs || errors.maxTokens || errors.contextWindow ? true : undefined}
      >
        <summary>Advanced</summary>
        {num("timeoutSecs", "Timeout (seconds)")}
        {num("maxTokens", "Maximum tokens")}
        {num("contextWindow", "Context window (tokens)", CONTEXT_WINDOW_PLACEHOLDER)}
        <label class="settings-check">
          <input
            type="checkbox"
            checked={form.replayThinking}
            onChange={(e) => set({ replayThinking: (e.currentTarget as HTMLInputElement).checked })}
          />
          <span>Replay thinking</span>
        </label>
      </details>
      <FieldError text={error} />
      <div class="settings-actions">
        <button type="submit" class="settings-primary" disabled={busy}>
          {busy ? "Saving…" : "Save"}
        </button>
        <button type="button" onClick={props.onCancel} disabled={busy}>
          Cancel
        </button>
      </div>
    </form>
  );
}

/** A provider of the user's own naming. */
function CustomProviderFormView(props: {
  existing: string[];
  onDone: (name: string, result: ProviderChangeResult) => void;
  onCancel: () => void;
}) {
  const [form, setForm] = useState<CustomProviderForm>(emptyProviderForm);
  const [modelDraft, setModelDraft] = useState("");
  const [errors, setErrors] = useState<ProviderErrors>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<CustomProviderForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setErrors((e) => afterEdit(e, Object.keys(patch)));
  };
  const draftModel = (d: string) => {
    setModelDraft(d);
    setErrors((e) => afterEdit(e, ["models"]));
  };

  const save = async (e: Event) => {
    e.preventDefault();
    setError(null);
    let built: ReturnType<typeof customProviderInput>;
    try {
      built = customProviderInput({ ...form, models: [...form.models, modelDraft] }, props.existing);
    } catch (err) {
      setError(plainError(err));
      return;
    }
    setErrors(built.errors);
    if (!built.input) return;
    const { name, input } = built;
    setBusy(true);
    try {
      props.onDone(name, await applyProviderChange("save", () => saveProvider(name, input)));
    } catch (err) {
      const placed = placeSaveError(plainError(err), CUSTOM_FIELDS);
      setErrors(placed.errors);
      setError(placed.error);
      setBusy(false);
    }
  };

  return (
    <form class="settings-form" onSubmit={save} aria-label="Custom provider">
      <Field label="Name" error={errors.name}>
        <input type="text" value={form.name} placeholder="my-provider" onInput={(e) => set({ name: inputValue(e) })} />
      </Field>
      <KindSelect value={form.kind} onChange={(kind) => set({ kind: kind as CustomProviderForm["kind"] })} />
      <Field label="API base URL" error={errors.apiBase}>
        <input type="url" value={form.apiBase} onInput={(e) => set({ apiBase: inputValue(e) })} />
      </Field>
      <Field label="API key">
        <input
          type="password"
          autocomplete="off"
          value={form.apiKey}
          placeholder="Optional"
          onInput={(e) => set({ apiKey: inputValue(e) })}
        />
      </Field>
      <Field label="Environment variable for the key">
        <input type="text" value={form.envVar} placeholder="Optional" onInput={(e) => set({ envVar: inputValue(e) })} />
      </Field>
      <ModelsEditor
        models={form.models}
        defaultModel={form.defaultModel}
        error={errors.models}
        draft={modelDraft}
        onDraft={draftModel}
        onChange={(models, defaultModel) => set({ models, defaultModel })}
      />
      <FieldError text={error} />
      <div class="settings-actions">
        <button type="submit" class="settings-primary" disabled={busy}>
          {busy ? "Saving…" : "Add provider"}
        </button>
        <button type="button" onClick={props.onCancel} disabled={busy}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function keyStatus(p: ProviderDto): string {
  if (p.hasApiKey) return "API key configured";
  if (p.envVar) return "Key from $" + p.envVar;
  return "API key not set";
}

export function ProvidersEditor(props: ProvidersEditorProps) {
  const [providers, setProviders] = useState<ProviderDto[] | null>(null);
  const [known, setKnown] = useState<KnownProviderDto[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  /** A failed restart after a stored change, shown at that provider's card. */
  const [notice, setNotice] = useState<{ name: string; text: string } | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  /** The card whose change is running; the others wait for it. */
  const [busy, setBusy] = useState<string | null>(null);
  const [cardErrors, setCardErrors] = useState<Record<string, string>>({});

  useEffect(() => {
    let live = true;
    void Promise.allSettled([listProviders(), listKnownProviders()]).then(([p, k]) => {
      if (!live) return;
      if (p.status === "fulfilled") setProviders(p.value);
      else setLoadError(plainError(p.reason));
      if (k.status === "fulfilled") setKnown(k.value);
      else console.error("Failed to list known providers:", k.reason);
    });
    return () => {
      live = false;
    };
  }, []);

  const finish = (name: string, result: ProviderChangeResult) => {
    if (result.providers) {
      setProviders(result.providers);
      props.onChanged?.(result.providers);
    }
    setNotice(result.restartError === null ? null : { name, text: result.restartError });
  };

  const cardAction = async (card: ProviderCard, change: () => Promise<unknown>, kind: "save" | "remove") => {
    setBusy(card.name);
    setCardErrors((m) => ({ ...m, [card.name]: "" }));
    setNotice(null);
    try {
      finish(card.name, await applyProviderChange(kind, change));
    } catch (err) {
      setCardErrors((m) => ({ ...m, [card.name]: plainError(err) }));
    } finally {
      setBusy(null);
    }
  };

  const turnOn = (card: ProviderCard) => {
    const k = card.known;
    if (!k) return;
    void cardAction(card, () => saveProvider(k.name, knownProviderInput(k)), "save");
  };

  const turnOff = async (card: ProviderCard) => {
    const ok = await confirmAction({
      title: (card.known ? "Turn off “" : "Remove “") + card.title + "”?",
      message: "Its settings and any API key stored for it are removed for every agent.",
      confirmLabel: card.known ? "Turn off" : "Remove",
      danger: true,
    });
    if (!ok) return;
    if (editing === card.name) setEditing(null);
    void cardAction(card, () => deleteProvider(card.name), "remove");
  };

  if (providers === null) {
    return (
      <div class="settings-providers">
        {loadError ? <FieldError text={loadError} /> : <p class="settings-muted">Loading providers…</p>}
      </div>
    );
  }

  const cards = providerCards(providers, known);
  const noticeAt = (name: string | null) =>
    notice && (name === null ? !cards.some((c) => c.name === notice.name) : notice.name === name) ? (
      <p class="settings-notice settings-notice-error" role="alert">
        {notice.text}
      </p>
    ) : null;
  return (
    <div class="settings-providers">
      {noticeAt(null)}
      <ul class="settings-cards">
        {cards.map((card) => {
          const p = card.provider;
          const cardBusy = busy === card.name;
          const waiting = busy !== null;
          return (
            <li key={card.name} class={"settings-card" + (p ? "" : " settings-card-off")}>
              <section aria-label={card.title}>
                <header class="settings-card-head">
                  <div>
                    <h3>{card.title}</h3>
                    {card.title !== card.name && <span class="settings-muted">{card.name}</span>}
                  </div>
                  <span class={"settings-badge" + (p ? " settings-badge-on" : "")}>{p ? "On" : "Off"}</span>
                </header>
                {card.description && <p class="settings-muted">{card.description}</p>}
                {p && (
                  <p class="settings-card-meta">
                    {kindLabel(p.kind)} · {p.defaultModel} · {keyStatus(p)}
                  </p>
                )}
                <div class="settings-actions">
                  {!p && (
                    <button type="button" class="settings-primary" disabled={waiting} onClick={() => turnOn(card)}>
                      {cardBusy ? "Turning on…" : "Turn on"}
                    </button>
                  )}
                  {p && editing !== card.name && (
                    <button type="button" disabled={cardBusy} onClick={() => setEditing(card.name)}>
                      Edit
                    </button>
                  )}
                  {p && (
                    <button
                      type="button"
                      class="settings-danger"
                      disabled={waiting}
                      onClick={() => void turnOff(card)}
                    >
                      {card.known ? "Turn off" : "Remove"}
                    </button>
                  )}
                </div>
                <FieldError text={cardErrors[card.name]} />
                {noticeAt(card.name)}
                {p && editing === card.name && (
                  <ProviderEditForm
                    key={card.name}
                    provider={p}
                    onCancel={() => setEditing(null)}
                    onDone={(result) => {
                      setEditing(null);
                      finish(card.name, result);
                    }}
                  />
                )}
              </section>
            </li>
          );
        })}
      </ul>
      {adding ? (
        <section class="settings-card">
          <h3>Custom provider</h3>
          <CustomProviderFormView
            existing={providers.map((p) => p.name)}
            onCancel={() => setAdding(false)}
            onDone={(name, result) => {
              setAdding(false);
              finish(name, result);
            }}
          />
        </section>
      ) : (
        <button type="button" onClick={() => setAdding(true)}>
          Add custom provider
        </button>
      )}
    </div>
  );
}
