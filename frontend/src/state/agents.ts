// Agents and servers, and switching between them.
import * as ipc from "../ipc/bindings";
import { plainError } from "../lib/errors";
import {
  agents,
  connections,
  currentConnectionId,
  onboarding,
  selection,
  serverStates,
  servers,
  templates,
  type ServerState,
} from "./store";
import { reloadConnections, reloadWorkDir } from "./connections";
import { loadProjectsAndSessions } from "./projects";
import { dropDrafts, loadSessions, reactivateSelected } from "./sessions";
import { reloadComposer } from "./composer";
import { navigate, reloadOnboarding } from "./navigation";

export async function reloadAgents(): Promise<void> {
  try {
    agents.value = await ipc.listProfiles();
  } catch (e) {
    console.error("Failed to list agents:", e);
  }
}

export async function reloadTemplates(): Promise<void> {
  try {
    templates.value = await ipc.listProfileTemplates();
  } catch (e) {
    console.error("Failed to list agent templates:", e);
  }
}

export async function reloadServers(): Promise<void> {
  try {
    servers.value = await ipc.listServers();
  } catch (e) {
    console.error("Failed to list servers:", e);
  }
}

function setServerState(id: string, state: ServerState): void {
  serverStates.value = { ...serverStates.value, [id]: state };
}

/** Whether a server has a live connection. */
export function serverOnline(serverId: string): boolean {
  const server = servers.value.find((s) => s.id === serverId);
  // A failed redial leaves the earlier connection registered; the server
  // still reads offline, with the error of that attempt.
  if (!server || serverStates.value[serverId]?.error) return false;
  return connections.value.some((c) => c.id === server.connectionId);
}

/**
 * Dials a server. Never rejects: a failed attempt is kept as the server's
 * error text (shown with the offline server) until the next attempt.
 */
export async function connectServer(serverId: string): Promise<void> {
  setServerState(serverId, { error: null, connecting: true });
  try {
    const dto = await ipc.connectServer(serverId);
    servers.value = servers.value.map((s) => (s.id === dto.id ? dto : s));
    setServerState(serverId, { error: null, connecting: false });
  } catch (e) {
    setServerState(serverId, { error: plainError(e), connecting: false });
    return;
  }
  await reloadConnections();
}

/** Selects a server in the switcher. Rejects when the selection itself fails. */
export async function switchServer(serverId: string): Promise<void> {
  const before = currentConnectionId.value;
  await ipc.setActiveServer(serverId);
  await reloadServers();
  if (currentConnectionId.value !== before) dropDrafts();
  const server = servers.value.find((s) => s.id === serverId);
  const work: Promise<void>[] = [];
  if (server) {
    if (serverOnline(serverId)) work.push(loadSessions(server.connectionId));
    else if (!serverStates.value[serverId]?.connecting) work.push(connectServer(serverId));
  }
  work.push(reloadComposer());
  await Promise.all(work);
  await navigate({ name: "chat" });
}

/**
 * Makes an agent the active one and loads what belongs to it. Rejects when
 * the selection itself fails (nothing has changed then); the refreshes that
 * follow only log their failures. `stay` keeps the current page.
 */
export async function switchAgent(profileId: string, options?: { stay?: boolean }): Promise<void> {
  const before = currentConnectionId.value;
  await ipc.setActiveProfile(profileId);
  await Promise.all([reloadAgents(), reloadServers()]);
  if (currentConnectionId.value !== before) {
    dropDrafts();
    selection.value = null;
  }
  await reloadOnboarding();
  await loadProjectsAndSessions();
  await Promise.all([reloadWorkDir(currentConnectionId.value), reloadComposer()]);
  await reactivateSelected();
  if (!options?.stay) await navigate({ name: onboarding.value.completed ? "chat" : "onboarding" });
}
