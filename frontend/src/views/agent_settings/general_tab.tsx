// Who the agent is (name, description, icon, colour), what it runs with
// (default provider, iterations, shell), shared memory, setting it up again
// and deleting it.
import { useEffect, useState } from "preact/hooks";
import {
  getSharedMemoryStats,
  listProviders,
  setProfileSharedMemory,
  updateProfile,
  type ProfileDto,
  type ProviderDto,
  type SharedMemoryStatsDto,
} from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { useBusy } from "../../lib/busy";
import { reloadAgents } from "../../state/actions";
import { agents } from "../../state/store";
import { confirmAction } from "../../components/confirm";
import { saveSettings, type AgentModel } from "./agent_model";
import { deleteAgent, deleteAgentMessage, runSetupAgain } from "./agent_flows";
import { AgentColorPicker, AgentIconPicker } from "../../components/agent_icon";
import { parseMaxIterations, providerOptions } from "./helpers";
import { ErrorText, Note, Section, Switch, inputValue } from "./ui";

function logged(what: string) {
  return (e: unknown) => console.error(what, e);
}

const NAME_MISSING = "Give the agent a name.";

function IdentitySection(props: { profile: ProfileDto }) {
  const p = props.profile;
  const fresh = () => ({ name: p.name, description: p.description, icon: p.icon, color: p.color });
  const [form, setForm] = useState(fresh);
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    setForm(fresh());
    setError(null);
  }, [p.id]);

  const save = async (e: Event) => {
    e.preventDefault();
    const name = form.name.trim();
    if (name === "") {
      setError(NAME_MISSING);
      return;
    }
    await run(async () => {
      setError(null);
      setSaved(false);
      try {
        await updateProfile(p.id, { name, description: form.description, icon: form.icon, color: form.color });
        setSaved(true);
        await reloadAgents().catch(logged("Failed to reload the agents:"));
      } catch (err) {
        setError(plainError(err));
      }
    });
  };

  return (
    <Section title="Agent">
      <form class="as-form" onSubmit={save}>
        <label class="as-field">
          <span>Name</span>
          <input
            type="text"
            value={form.name}
            onInput={(e) => {
              setForm({ ...form, name: inputValue(e) });
              if (error === NAME_MISSING) setError(null);
            }}
          />
        </label>
        <label class="as-field">
          <span>Description</span>
          <input
            type="text"
            value={form.description}
            onInput={(e) => setForm({ ...form, description: inputValue(e) })}
          />
        </label>
        <div class="as-field">
          <span>Icon</span>
          <AgentIconPicker value={form.icon} color={form.color} onChange={(icon) => setForm({ ...form, icon })} />
        </div>
        <div class="as-field">
          <span>Colour</span>
          <AgentColorPicker value={form.color} onChange={(color) => setForm({ ...form, color })} />
        </div>
        <ErrorText text={error} />
        <div class="as-actions">
          <button type="submit" class="as-primary" disabled={busy}>
            Save details
          </button>
          {saved && !busy && <span class="as-ok">Saved.</span>}
        </div>
      </form>
    </Section>
  );
}

function SettingsSection(props: { model: AgentModel }) {
  const config = props.model.config.value;
  const [providers, setProviders] = useState<ProviderDto[] | null>(null);
  const [form, setForm] = useState({ provider: "", iterations: "", shell: false });
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    listProviders().then(setProviders, logged("Failed to list the providers:"));
  }, []);
  useEffect(() => {
    if (config)
      setForm({ provider: config.defaultProvider, iterations: String(config.maxIterations), shell: config.allowShell });
  }, [config]);

  if (!config) {
    return (
      <Section title="Settings">
        {props.model.configError.value ? <ErrorText text={props.model.configError.value} /> : <Note>Loading…</Note>}
      </Section>
    );
  }

  // Until the providers are known, the configured default is all there is to show.
  const options =
    providers === null
      ? form.provider === ""
        ? []
        : [{ value: form.provider, label: form.provider, unknown: false }]
      : providerOptions(providers, form.provider);
  const unknown = options.some((o) => o.unknown && o.value === form.provider);

  const save = async (e: Event) => {
    e.preventDefault();
    if (form.provider === "") {
      setError("Pick a provider");
      return;
    }
    const iterations = parseMaxIterations(form.iterations);
    if (iterations.error !== null) {
      setError(iterations.error);
      return;
    }
    const outcome = await run(async () => {
      setError(null);
      setSaved(false);
      return saveSettings(props.model, {
        defaultProvider: form.provider,
        maxIterations: iterations.value!,
        allowShell: form.shell,
      });
    });
    if (outcome === undefined) return;
    setError(outcome.error);
    setSaved(outcome.saved && outcome.error === null);
  };

  return (
    <Section title="Settings">
      <form class="as-form" onSubmit={save}>
        <label class="as-field">
          <span>Default provider</span>
          <select value={form.provider} onChange={(e) => setForm({ ...form, provider: inputValue(e) })}>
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
          <input
            type="number"
            min={1}
            value={form.iterations}
            onInput={(e) => setForm({ ...form, iterations: inputValue(e) })}
          />
        </label>
        <Switch label="Allow shell commands" checked={form.shell} onChange={(on) => setForm({ ...form, shell: on })} />
        <Note>
          With shell commands allowed the agent can run any command, each after asking you, unless you always allow it.
        </Note>
        <ErrorText text={error} />
        <div class="as-actions">
          <button type="submit" class="as-primary" disabled={busy}>
            {busy ? "Saving…" : "Save settings"}
          </button>
          {saved && !busy && <span class="as-ok">Saved.</span>}
        </div>
      </form>
    </Section>
  );
}

function SharedMemorySection(props: { profile: ProfileDto }) {
  const p = props.profile;
  const [stats, setStats] = useState<SharedMemoryStatsDto | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const loadStats = () => getSharedMemoryStats().then(setStats, logged("Failed to read the shared memory statistics:"));
  useEffect(() => {
    void loadStats();
  }, []);

  const change = (on: boolean) =>
    run(async () => {
      setError(null);
      try {
        await setProfileSharedMemory(p.id, on);
        await Promise.all([reloadAgents().catch(logged("Failed to reload the agents:")), loadStats()]);
      } catch (err) {
        setError(plainError(err));
      }
    });
  const unavailable = stats !== null && !stats.available;

  return (
    <Section title="Shared memory">
      <Switch
        label="Shared memory"
        checked={p.sharedMemory}
        disabled={busy || (unavailable && !p.sharedMemory)}
        onChange={change}
      />
      <Note>
        Agents with shared memory can save notes that every such agent can search and read.{" "}
        {stats === null
          ? ""
          : stats.available
            ? `It holds ${stats.notes} ${stats.notes === 1 ? "note" : "notes"}.`
            : "Shared memory isn't available right now."}
      </Note>
      <ErrorText text={error} />
    </Section>
  );
}

function SetupAndDeleteSection(props: { profile: ProfileDto }) {
  const p = props.profile;
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const canDelete = agents.value.length > 1;

  /** Runs `work`; after a success the app moves on, and the buttons stay off until it has. */
  const runAndLeave = (work: () => Promise<void>) =>
    run(
      async () => {
        setError(null);
        try {
          await work();
          return true;
        } catch (err) {
          setError(plainError(err));
          return false;
        }
      },
      { stayBusy: (done) => done },
    );

  const runSetup = () => runAndLeave(() => runSetupAgain(p));

  const remove = async () => {
    const ok = await confirmAction({
      title: `Delete “${p.name}”?`,
      message: deleteAgentMessage(p),
      confirmLabel: "Delete agent",
      danger: true,
    });
    if (!ok) return;
    await runAndLeave(() => deleteAgent(p, agents.value));
  };

  return (
    <Section title="Setup">
      <div class="as-actions">
        <button type="button" disabled={busy} onClick={runSetup}>
          Run setup again
        </button>
        {canDelete && (
          <button type="button" class="as-danger" disabled={busy} onClick={remove}>
            Delete agent
          </button>
        )}
      </div>
      <ErrorText text={error} />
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
