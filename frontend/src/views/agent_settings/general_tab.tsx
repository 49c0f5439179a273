// Who the agent is (name, description, icon, colour), what it runs with
// (default provider, iterations, shell), shared memory, setting it up again
// and deleting it.
import { useEffect, useMemo } from "preact/hooks";
import type { ProfileDto } from "../../ipc/bindings";
import type { AgentModel } from "./agent_model";
import { AgentColorPicker, AgentIconPicker } from "../../components/agent_icon";
import {
  createIdentityState,
  createSettingsState,
  createSetupState,
  createSharedMemoryState,
  identityEdited,
} from "./general_state";
import { ErrorText, Note, Section, Switch, inputValue } from "./ui";
import { useLatest } from "../../lib/latest";
import { useUnsavedChanges } from "../../state/unsaved";

function IdentitySection(props: { profile: ProfileDto }) {
  const p = props.profile;
  const profile = useLatest(p);
  const state = useMemo(() => createIdentityState(profile), []);
  useEffect(() => state.reset(), [p.id]);
  useEffect(() => state.follow(), [p.name, p.description, p.icon, p.color]);
  const form = state.form.value;
  const busy = state.busy.value;
  const set = state.set;
  // Against what the form was filled with, not the listed agent: after a
  // save or a reload the list catches up a moment later.
  useUnsavedChanges(identityEdited(form, state.loaded.value));

  const save = (e: Event) => {
    e.preventDefault();
    void state.save();
  };

  return (
    <Section title="Agent">
      <form class="as-form" onSubmit={save}>
        <label class="as-field">
          <span>Name</span>
          <input type="text" value={form.name} onInput={(e) => state.editName(inputValue(e))} />
        </label>
        <label class="as-field">
          <span>Description</span>
          <input type="text" value={form.description} onInput={(e) => set({ description: inputValue(e) })} />
        </label>
        <div class="as-field">
          <span>Icon</span>
          <AgentIconPicker value={form.icon} color={form.color} onChange={(icon) => set({ icon })} />
        </div>
        <div class="as-field">
          <span>Colour</span>
          <AgentColorPicker value={form.color} onChange={(color) => set({ color })} />
        </div>
        <ErrorText text={state.error.value} />
        <div class="as-actions">
          <button type="submit" class="as-primary" disabled={busy}>
            Save details
          </button>
          {state.saved.value && !busy && <span class="as-ok">Saved.</span>}
        </div>
      </form>
    </Section>
  );
}

function SettingsSection(props: { model: AgentModel }) {
  const config = props.model.config.value;
  const model = useLatest(props.model);
  const state = useMemo(() => createSettingsState(model), []);
  useEffect(() => {
    void state.loadProviders();
  }, []);
  useEffect(() => {
    if (config) state.fill(config);
  }, [config]);
  useUnsavedChanges(state.edited.value);

  if (!config) {
    return (
      <Section title="Settings">
        {props.model.configError.value ? <ErrorText text={props.model.configError.value} /> : <Note>Loading…</Note>}
      </Section>
    );
  }

  const form = state.form.value;
  const options = state.options.value;
  const unknown = state.unknown.value;
  const busy = state.busy.value;
  const set = state.set;

  const save = (e: Event) => {
    e.preventDefault();
    void state.save();
  };

  return (
    <Section title="Settings">
      <form class="as-form" onSubmit={save}>
        <label class="as-field">
          <span>Default provider</span>
          <select value={form.provider} onChange={(e) => set({ provider: inputValue(e) })}>
            <option value="" disabled>
              Pick a provider
            </option>
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
        {unknown && (
          <p class="as-warning">“{form.provider}” is not one of the configured providers: pick another default.</p>
        )}
        <label class="as-field as-narrow">
          <span>Max iterations</span>
          <input type="number" min={1} value={form.iterations} onInput={(e) => set({ iterations: inputValue(e) })} />
        </label>
        <Switch label="Allow shell commands" checked={form.shell} onChange={(on) => set({ shell: on })} />
        <Note>
          With shell commands allowed the agent can run any command, each after asking you, unless you always allow it.
        </Note>
        <ErrorText text={state.error.value} />
        <div class="as-actions">
          <button type="submit" class="as-primary" disabled={busy}>
            {busy ? "Saving…" : "Save settings"}
          </button>
          {state.saved.value && !busy && <span class="as-ok">Saved.</span>}
        </div>
      </form>
    </Section>
  );
}

function SharedMemorySection(props: { profile: ProfileDto }) {
  const p = props.profile;
  const profile = useLatest(p);
  const state = useMemo(() => createSharedMemoryState(profile), []);
  useEffect(() => {
    void state.loadStats();
  }, []);
  const stats = state.stats.value;
  const busy = state.busy.value;
  const unavailable = state.unavailable.value;

  return (
    <Section title="Shared memory">
      <Switch
        label="Shared memory"
        checked={p.sharedMemory}
        disabled={busy || (unavailable && !p.sharedMemory)}
        onChange={state.change}
      />
      <Note>
        Agents with shared memory can save notes that every such agent can search and read.{" "}
        {stats === null
          ? ""
          : stats.available
            ? `It holds ${stats.notes} ${stats.notes === 1 ? "note" : "notes"}.`
            : "Shared memory isn't available right now."}
      </Note>
      <ErrorText text={state.error.value} />
    </Section>
  );
}

function SetupAndDeleteSection(props: { profile: ProfileDto }) {
  const profile = useLatest(props.profile);
  const state = useMemo(() => createSetupState(profile), []);
  const busy = state.busy.value;
  const canDelete = state.canDelete();

  return (
    <Section title="Setup">
      <div class="as-actions">
        <button type="button" disabled={busy} onClick={state.runSetup}>
          Run setup again
        </button>
        {canDelete && (
          <button type="button" class="as-danger" disabled={busy} onClick={state.remove}>
            Delete agent
          </button>
        )}
      </div>
      <ErrorText text={state.error.value} />
    </Section>
  );
}

export function GeneralTab(props: { profile: ProfileDto; model: AgentModel }) {
  return (
    <div class="as-tab">
      <IdentitySection profile={props.profile} />
      <SettingsSection model={props.model} />
      <SharedMemorySection profile={props.profile} />
      <SetupAndDeleteSection profile={props.profile} />
    </div>
  );
}
