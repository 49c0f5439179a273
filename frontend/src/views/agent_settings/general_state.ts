// The general tab's state, one model per section: the agent's identity, what
// it runs with, shared memory, and setting it up again or deleting it. Each
// lives as long as its section; everything runs on the page's thread. The
// profile a section acts on is read when an action starts, so that an action
// after a reload uses the reloaded profile.
import { computed, signal } from "@preact/signals";
import {
  getSharedMemoryStats,
  listProfiles,
  listProviders,
  setProfileSharedMemory,
  updateProfile,
  type AppConfigDto,
  type ProfileDto,
  type ProviderDto,
  type SharedMemoryStatsDto,
} from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { runBusy } from "../../lib/busy";
import { reloadAgents } from "../../state/actions";
import { agents } from "../../state/store";
import { confirmAction } from "../../components/confirm";
import { checkStored, sameJson } from "../../state/changed_elsewhere";
import { agentStillThere, saveSettings, type AgentModel } from "./agent_model";
import { deleteAgent, deleteAgentMessage, runSetupAgain } from "./agent_flows";
import { parseMaxIterations, providerOptions } from "./helpers";

function logged(what: string) {
  return (e: unknown) => console.error(what, e);
}

export const NAME_MISSING = "Give the agent a name.";

export interface IdentityForm {
  name: string;
  description: string;
  icon: string;
  color: string;
}

/** Whether the form holds more than `profile` has (a name differing only in outer spaces is the same). */
export function identityEdited(form: IdentityForm, profile: IdentityForm): boolean {
  return (
    form.name.trim() !== profile.name.trim() ||
    form.description !== profile.description ||
    form.icon !== profile.icon ||
    form.color !== profile.color
  );
}

export type IdentityState = ReturnType<typeof createIdentityState>;

function identityOf(p: ProfileDto): IdentityForm {
  return { name: p.name, description: p.description, icon: p.icon, color: p.color };
}

/** The agent's name, description, icon and colour. */
export function createIdentityState(profile: () => ProfileDto) {
  const fresh = (): IdentityForm => identityOf(profile());
  const form = signal<IdentityForm>(fresh());
  /** The details the form was filled with: what a save compares the stored ones with. */
  const loaded = signal<IdentityForm>(form.value);
  const error = signal<string | null>(null);
  /** The last save went through; stays until the next save starts. */
  const saved = signal(false);
  const busy = signal(false);

  /** Another agent shown: its own values, and no complaint about the last one's. */
  function reset(): void {
    form.value = fresh();
    loaded.value = form.value;
    error.value = null;
  }

  /** The agent's details changed (elsewhere, or by a save here): a form without edits shows them. */
  function follow(): void {
    if (busy.value || !sameJson(form.value, loaded.value)) return;
    form.value = fresh();
    loaded.value = form.value;
  }

  function set(patch: Partial<IdentityForm>): void {
    form.value = { ...form.value, ...patch };
  }

  /** A name typed: a complaint that it was missing goes. */
  function editName(name: string): void {
    set({ name });
    if (error.value === NAME_MISSING) error.value = null;
  }

  async function save(): Promise<void> {
    // A second submit (Enter in a field) while one is stored is not another save.
    if (busy.value) return;
    const p = profile();
    const f = form.value;
    const name = f.name.trim();
    if (name === "") {
      error.value = NAME_MISSING;
      return;
    }
    await runBusy(busy, async () => {
      error.value = null;
      saved.value = false;
      const settings = { name, description: f.description, icon: f.icon, color: f.color };
      const verdict = await checkStored({
        what: "The agent's details",
        base: loaded.value,
        mine: settings,
        read: async () => {
          const stored = (await listProfiles()).find((a) => a.id === p.id);
          if (!stored) throw new Error("agent profile '" + p.id + "' not found");
          return identityOf(stored);
        },
        same: sameJson,
        stillThere: () => agentStillThere(p.id),
      });
      if (verdict.action === "reload") {
        if (verdict.stored !== null) {
          form.value = verdict.stored;
          loaded.value = verdict.stored;
        }
        await reloadAgents().catch(logged("Failed to reload the agents:"));
        return;
      }
      if (verdict.action !== "save") return;
      try {
        await updateProfile(p.id, settings);
        loaded.value = f;
        saved.value = true;
        await reloadAgents().catch(logged("Failed to reload the agents:"));
      } catch (err) {
        error.value = plainError(err);
      }
    });
  }

  return { form, loaded, error, saved, busy, reset, follow, set, editName, save };
}

export interface SettingsForm {
  provider: string;
  /** As typed; checked on save. */
  iterations: string;
  shell: boolean;
}

export type SettingsState = ReturnType<typeof createSettingsState>;

/** The default provider, the iteration limit and shell commands, saved through the agent's model. */
export function createSettingsState(model: () => AgentModel) {
  /** Null until the providers are listed. */
  const providers = signal<ProviderDto[] | null>(null);
  const form = signal<SettingsForm>({ provider: "", iterations: "", shell: false });
  /** The form as last filled from the configuration; null until it is. */
  const filled = signal<SettingsForm | null>(null);
  /** The form holds changes not saved yet. */
  const edited = computed(() => {
    const from = filled.value;
    const f = form.value;
    return (
      from !== null && (f.provider !== from.provider || f.iterations !== from.iterations || f.shell !== from.shell)
    );
  });
  const error = signal<string | null>(null);
  const saved = signal(false);
  const busy = signal(false);

  // Until the providers are known, the configured default is all there is to show.
  const options = computed(() => {
    const provider = form.value.provider;
    if (providers.value === null) return provider === "" ? [] : [{ value: provider, label: provider, unknown: false }];
    return providerOptions(providers.value, provider);
  });
  /** The chosen default names no configured provider. */
  const unknown = computed(() => options.value.some((o) => o.unknown && o.value === form.value.provider));

  function loadProviders(): Promise<void> {
    return listProviders().then((list) => {
      providers.value = list;
    }, logged("Failed to list the providers:"));
  }

  /** The form as `config` has it. */
  function fill(config: AppConfigDto): void {
    form.value = {
      provider: config.defaultProvider,
      iterations: String(config.maxIterations),
      shell: config.allowShell,
    };
    filled.value = form.value;
  }

  function set(patch: Partial<SettingsForm>): void {
    form.value = { ...form.value, ...patch };
  }

  async function save(): Promise<void> {
    // A second submit (Enter in a field) while one is stored is not another save.
    if (busy.value) return;
    const f = form.value;
    if (f.provider === "") {
      error.value = "Pick a provider";
      return;
    }
    const iterations = parseMaxIterations(f.iterations);
    if (iterations.error !== null) {
      error.value = iterations.error;
      return;
    }
    const outcome = await runBusy(busy, async () => {
      error.value = null;
      saved.value = false;
      return saveSettings(model(), {
        defaultProvider: f.provider,
        maxIterations: iterations.value!,
        allowShell: f.shell,
      });
    });
    if (outcome === undefined) return;
    error.value = outcome.error;
    saved.value = outcome.saved && outcome.error === null;
  }

  return { providers, form, edited, error, saved, busy, options, unknown, loadProviders, fill, set, save };
}

export type SharedMemoryState = ReturnType<typeof createSharedMemoryState>;

/** Whether the agent takes part in shared memory, and what that memory holds. */
export function createSharedMemoryState(profile: () => ProfileDto) {
  /** Null until read. */
  const stats = signal<SharedMemoryStatsDto | null>(null);
  const error = signal<string | null>(null);
  const busy = signal(false);
  /** Read, and not available: an agent not in it cannot join. */
  const unavailable = computed(() => stats.value !== null && !stats.value.available);

  function loadStats(): Promise<void> {
    return getSharedMemoryStats().then((s) => {
      stats.value = s;
    }, logged("Failed to read the shared memory statistics:"));
  }

  function change(on: boolean): Promise<unknown> {
    const p = profile();
    return runBusy(busy, async () => {
      error.value = null;
      try {
        await setProfileSharedMemory(p.id, on);
        await Promise.all([reloadAgents().catch(logged("Failed to reload the agents:")), loadStats()]);
      } catch (err) {
        error.value = plainError(err);
      }
    });
  }

  return { stats, error, busy, unavailable, loadStats, change };
}

export type SetupState = ReturnType<typeof createSetupState>;

/** Running the agent's setup again, and deleting the agent. */
export function createSetupState(profile: () => ProfileDto) {
  const error = signal<string | null>(null);
  const busy = signal(false);

  /** The last agent stays. */
  const canDelete = () => agents.value.length > 1;

  /** Runs `work`; after a success the app moves on, and the buttons stay off until it has. */
  const runAndLeave = (work: () => Promise<void>) =>
    runBusy(
      busy,
      async () => {
        error.value = null;
        try {
          await work();
          return true;
        } catch (err) {
          error.value = plainError(err);
          return false;
        }
      },
      { stayBusy: (done) => done },
    );

  function runSetup(): Promise<unknown> {
    const p = profile();
    return runAndLeave(() => runSetupAgain(p));
  }

  /** Asks, then deletes the agent. */
  async function remove(): Promise<void> {
    const p = profile();
    const ok = await confirmAction({
      title: `Delete “${p.name}”?`,
      message: deleteAgentMessage(p),
      confirmLabel: "Delete agent",
      danger: true,
    });
    if (!ok) return;
    await runAndLeave(() => deleteAgent(p, agents.value));
  }

  return { error, busy, canDelete, runSetup, remove };
}
