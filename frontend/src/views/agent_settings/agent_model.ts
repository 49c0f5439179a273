// What the agent settings know about one agent: its structured configuration,
// the configuration file's path and text, and the live information its
// running client reports (skills, tools, MCP server statuses). One model per
// agent is shared by the view and the editors it embeds (onboarding embeds
// the editors alone); the last holder to let go drops it, so that a later
// opening loads afresh.
//
// Threading: everything runs on the page's single thread; answers that
// arrive after a newer request of the same kind are discarded.
import { signal, type Signal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import {
  getConfigPath,
  listAvailableSkills,
  listAvailableTools,
  listMcpServerStatuses,
  readConfig,
  readConfigStructured,
  restartAgent,
  saveGeneralSettings,
  startAgent,
  type AppConfigDto,
  type GeneralSettingsInput,
  type McpStatusDto,
  type ProfileDto,
  type ToolSummaryDto,
} from "../../ipc/bindings";
import { plainError } from "../../lib/errors";
import { reloadAgents, resyncChat } from "../../state/actions";
import { agents } from "../../state/store";
import { generalSettingsInput } from "./helpers";

export interface LiveInfo {
  skills: string[];
  tools: ToolSummaryDto[];
  mcp: McpStatusDto[];
  /** Whether the agent's client came up for the last load (false: the lists are empty because it did not). */
  running: boolean;
  loading: boolean;
}

export interface AgentModel {
  readonly profileId: string;
  readonly config: Signal<AppConfigDto | null>;
  readonly configError: Signal<string | null>;
  readonly configPath: Signal<string | null>;
  readonly configText: Signal<string | null>;
  readonly live: Signal<LiveInfo>;
  /** Internal bookkeeping. */
  liveSeq: number;
  configSeq: number;
  livePromise: Promise<void> | null;
  configPromise: Promise<void> | null;
  /** A live load ran for a known agent (whether or not its client came up). */
  liveTried: boolean;
  holders: number;
}

const models = new Map<string, AgentModel>();

function newModel(profileId: string): AgentModel {
  return {
    profileId,
    config: signal(null),
    configError: signal(null),
    configPath: signal(null),
    configText: signal(null),
    // Loading from the start: the first load begins right after the first render.
    live: signal({ skills: [], tools: [], mcp: [], running: false, loading: true }),
    liveSeq: 0,
    configSeq: 0,
    livePromise: null,
    configPromise: null,
    liveTried: false,
    holders: 0,
  };
}

/** The shared model of an agent; pair every call with `releaseAgentModel`. */
export function acquireAgentModel(profileId: string): AgentModel {
  let m = models.get(profileId);
  if (!m) {
    m = newModel(profileId);
    models.set(profileId, m);
  }
  m.holders++;
  return m;
}

export function releaseAgentModel(model: AgentModel): void {
  model.holders--;
  if (model.holders <= 0 && models.get(model.profileId) === model) models.delete(model.profileId);
}

/** The model of an agent for as long as the component is mounted, loaded once when new. */
export function useAgentModel(profileId: string): AgentModel {
  const model = useMemo(() => acquireAgentModel(profileId), [profileId]);
  useEffect(() => () => releaseAgentModel(model), [model]);
  // The agent list may arrive after the first render.
  const known = profileOf(profileId) !== null;
  useEffect(() => {
    if (known) ensureLoaded(model);
  }, [model, known]);
  return model;
}

export function profileOf(profileId: string): ProfileDto | null {
  return agents.value.find((a) => a.id === profileId) ?? null;
}

/**
 * Whether the agent is still there, by a fresh list of the agents: one
 * deleted elsewhere leaves the list, and its settings view says so.
 */
export async function agentStillThere(profileId: string): Promise<boolean> {
  await reloadAgents();
  return profileOf(profileId) !== null;
}

/** Loads what has not been loaded or is not loading yet. */
export function ensureLoaded(model: AgentModel): void {
  if (model.configPromise === null && model.configSeq === 0) void reloadConfig(model);
  if (model.livePromise === null && !model.liveTried) void loadLive(model);
}

/**
 * Starts the agent's own client, then lists its skills, tools and MCP
 * servers together on its own connection. A failed start is only logged and
 * leaves the lists empty.
 */
export function loadLive(model: AgentModel): Promise<void> {
  const seq = ++model.liveSeq;
  const current = () => seq === model.liveSeq;
  const run = async () => {
    const profile = profileOf(model.profileId);
    if (!profile) return;
    model.liveTried = true;
    model.live.value = { ...model.live.value, loading: true };
    try {
      await startAgent(model.profileId);
    } catch (e) {
      console.error("Failed to start the agent for its settings:", e);
      if (current()) model.live.value = { skills: [], tools: [], mcp: [], running: false, loading: false };
      return;
    }
    const conn = profile.embeddedConnectionId;
    const [skills, tools, mcp] = await Promise.allSettled([
      listAvailableSkills(conn),
      listAvailableTools(conn),
      listMcpServerStatuses(conn),
    ]);
    if (!current()) return;
    if (skills.status === "rejected") console.error("Failed to list the agent's skills:", skills.reason);
    if (tools.status === "rejected") console.error("Failed to list the agent's tools:", tools.reason);
    if (mcp.status === "rejected") console.error("Failed to list the agent's MCP servers:", mcp.reason);
    model.live.value = {
      skills: skills.status === "fulfilled" ? skills.value : [],
      tools: tools.status === "fulfilled" ? tools.value : [],
      mcp: mcp.status === "fulfilled" ? mcp.value : [],
      running: true,
      loading: false,
    };
  };
  const p = run().finally(() => {
    if (model.livePromise === p) model.livePromise = null;
  });
  model.livePromise = p;
  return p;
}

/** The structured configuration, the file's path and its text, together. */
export function reloadConfig(model: AgentModel): Promise<void> {
  const seq = ++model.configSeq;
  const run = async () => {
    const id = model.profileId;
    const [structured, path, text] = await Promise.allSettled([
      readConfigStructured(id),
      getConfigPath(id),
      readConfig(id),
    ]);
    if (seq !== model.configSeq) return;
    if (structured.status === "fulfilled") {
      model.config.value = structured.value;
      model.configError.value = null;
    } else {
      console.error("Failed to read the agent's settings:", structured.reason);
      model.configError.value = plainError(structured.reason);
    }
    if (path.status === "fulfilled") model.configPath.value = path.value;
    else console.error("Failed to get the agent's config path:", path.reason);
    if (text.status === "fulfilled") model.configText.value = text.value;
    else console.error("Failed to read the agent's config file:", text.reason);
  };
  const p = run().finally(() => {
    if (model.configPromise === p) model.configPromise = null;
  });
  model.configPromise = p;
  return p;
}

export const RESTART_PREFIX = {
  settings: "Saved, but the agent failed to restart with the new settings",
  server: "Saved, but the agent failed to restart with the new server",
  config: "Saved, but the agent failed to restart with the new config",
  removed: "Removed, but the agent failed to restart afterwards",
} as const;

export type RestartPrefix = keyof typeof RESTART_PREFIX;

/** `saved` false: nothing changed and `error` says why. `saved` true with an error: stored, but the restart failed. */
export interface SaveOutcome {
  saved: boolean;
  error: string | null;
}

/**
 * The rule for configuration changes: save; reload the configuration, its
 * path and text; restart the agent; after a good restart reload the live
 * information and, for the active agent, the chat's composer and sessions.
 */
export async function saveAndRestart(
  model: AgentModel,
  save: () => Promise<unknown>,
  prefix: RestartPrefix,
): Promise<SaveOutcome> {
  try {
    await save();
  } catch (e) {
    return { saved: false, error: plainError(e) };
  }
  await reloadConfig(model);
  try {
    await restartAgent(model.profileId);
  } catch (e) {
    return { saved: true, error: RESTART_PREFIX[prefix] + ": " + plainError(e) };
  }
  const chat = profileOf(model.profileId)?.isActive
    ? resyncChat().catch((e) => console.error("Failed to resync the chat after a restart:", e))
    : Promise.resolve();
  await Promise.all([loadLive(model), chat]);
  return { saved: true, error: null };
}

/** `save_general_settings` with all five settings: the loaded ones, changed by `patch`. */
export function saveSettings(model: AgentModel, patch: Partial<GeneralSettingsInput>): Promise<SaveOutcome> {
  const config = model.config.value;
  if (config === null) {
    return Promise.resolve({
      saved: false,
      error: model.configError.value ?? "The agent's settings haven't loaded yet.",
    });
  }
  return saveAndRestart(
    model,
    () => saveGeneralSettings(model.profileId, generalSettingsInput(config, patch)),
    "settings",
  );
}

/** After a skill was added, changed or deleted: no restart, but fresh lists here and in the chat. */
export async function afterSkillChange(model: AgentModel): Promise<void> {
  await Promise.all([
    loadLive(model),
    reloadConfig(model),
    resyncChat().catch((e) => console.error("Failed to resync the chat after a skill change:", e)),
  ]);
}
