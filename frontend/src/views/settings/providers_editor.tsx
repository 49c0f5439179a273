// The shared providers as cards, with the editor of one provider and the
// custom-provider form; used by the settings view and by onboarding.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { ErrorMessage } from "../../components/error_message";
import type { ProviderDto } from "../../ipc/bindings";
import type { ProviderChangeResult } from "./provider_change";
import {
  CONTEXT_WINDOW_PLACEHOLDER,
  EFFORT_OPTIONS,
  KIND_OPTIONS,
  kindLabel,
  normaliseModels,
  type CustomProviderForm,
  type ProviderForm,
} from "./provider_form";
import { createCustomProviderState, createProviderEditState, createProvidersState } from "./providers_state";
import { Field, FieldError, inputValue } from "./fields";
import { useOnReturn } from "../../state/changed_elsewhere";
import { confirmDiscard, useUnsavedChanges } from "../../state/unsaved";
import "./settings.css";

export interface ProvidersEditorProps {
  /** Called after every successful save or removal with the reloaded list. */
  onChanged?: (providers: ProviderDto[]) => void;
}

let modelGroups = 0;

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
                <input type="radio" name={group} checked={m === dflt} onChange={() => props.onChange(models, m)} />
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
  /** The provider was removed elsewhere and the user let it go. */
  onGone: () => void;
  /** Hears whether the form holds unsaved changes. */
  onUnsaved: (unsaved: boolean) => void;
}) {
  const p = props.provider;
  const state = useMemo(() => createProviderEditState(p, props.onDone, props.onGone), []);
  // A list read again brings what changed elsewhere into a form without edits.
  useEffect(() => state.follow(p), [p]);
  const unsaved = state.unsaved.value;
  useUnsavedChanges(unsaved);
  useLayoutEffect(() => {
    props.onUnsaved(unsaved);
    return () => props.onUnsaved(false);
  }, [unsaved]);
  const form = state.form.value;
  const errors = state.errors.value;
  const error = state.error.value;
  const busy = state.busy.value;
  const set = state.set;
  const save = (e: Event) => {
    e.preventDefault();
    void state.save();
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
        draft={state.modelDraft.value}
        onDraft={state.draftModel}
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
  // The names there are now, as the latest render was given them.
  const existing = useRef(props.existing);
  existing.current = props.existing;
  const state = useMemo(() => createCustomProviderState(() => existing.current, props.onDone), []);
  useUnsavedChanges(state.unsaved.value);
  const form = state.form.value;
  const errors = state.errors.value;
  const error = state.error.value;
  const busy = state.busy.value;
  const set = state.set;
  const save = (e: Event) => {
    e.preventDefault();
    void state.save();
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
        draft={state.modelDraft.value}
        onDraft={state.draftModel}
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
  // The latest listener, for changes that end after a newer render.
  const latest = useRef(props);
  latest.current = props;
  const state = useMemo(() => createProvidersState((list) => latest.current.onChanged?.(list)), []);
  useEffect(() => {
    void state.load();
    return () => state.dispose();
  }, [state]);
  // Providers are shared by every agent and may be changed in another window.
  useOnReturn(() => void state.load());

  const providers = state.providers.value;
  const loadError = state.loadError.value;
  const editing = state.editing.value;
  const busy = state.busy.value;
  const cardErrors = state.cardErrors.value;
  // Whether the open edit form holds unsaved changes, which opening another card's form would drop.
  const editUnsaved = useRef(false);
  const setEditing = (name: string | null) => (state.editing.value = name);
  const openEditor = async (name: string) => {
    if (editUnsaved.current && !(await confirmDiscard())) return;
    setEditing(name);
  };

  if (providers === null) {
    return (
      <div class="settings-providers">
        {loadError ? <FieldError text={loadError} /> : <p class="settings-muted">Loading providers…</p>}
      </div>
    );
  }

  const cards = state.cards.value;
  const noticeAt = (name: string | null) => {
    const text = state.noticeAt(name);
    return <ErrorMessage class="settings-notice settings-notice-error" text={text} />;
  };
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
                    <button
                      type="button"
                      class="settings-primary"
                      disabled={waiting}
                      onClick={() => void state.turnOn(card)}
                    >
                      {cardBusy ? "Turning on…" : "Turn on"}
                    </button>
                  )}
                  {p && editing !== card.name && (
                    <button type="button" disabled={cardBusy} onClick={() => void openEditor(card.name)}>
                      Edit
                    </button>
                  )}
                  {p && (
                    <button
                      type="button"
                      class="settings-danger"
                      disabled={waiting}
                      onClick={() => void state.turnOff(card)}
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
                    onGone={() => {
                      setEditing(null);
                      void state.load();
                    }}
                    onDone={(result) => state.edited(card.name, result)}
                    onUnsaved={(unsaved) => (editUnsaved.current = unsaved)}
                  />
                )}
              </section>
            </li>
          );
        })}
      </ul>
      {state.adding.value ? (
        <section class="settings-card">
          <h3>Custom provider</h3>
          <CustomProviderFormView
            existing={providers.map((p) => p.name)}
            onCancel={() => (state.adding.value = false)}
            onDone={state.added}
          />
        </section>
      ) : (
        <button type="button" onClick={() => (state.adding.value = true)}>
          Add custom provider
        </button>
      )}
    </div>
  );
}
