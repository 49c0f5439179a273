// Agents, servers, live connections and their work directories, and
// switching between agents and servers.
import * as ipc from "../ipc/bindings";
import { parseConnectionId } from "../lib/connection_id";
import { plainError } from "../lib/errors";
import {
  activeAgent,
  activeProjects,
  activeServer,
  agents,
  connections,
  projects,
  selection,
  serverStates,
  servers,
  templates,
  workDirs,
  type ServerState,
} from "./store";
import { loadProjectsAndSessions } from "./projects";
import { dropDrafts, loadSessions, reactivateSelected } from "./sessions";
import { reloadComposer } from "./composer";
import { navigate, reloadOnboarding } from "./startup";
import { onboarding } from "./store";

/** The connection a command uses when none is implied. */
export function currentConnectionId(): string {
  const server = activeServer.value;
  if (server) return server.connectionId;
  const agent = activeAgent.value;
  if (!agent) return "local:default";
  const projectId = activeProjects.value[agent.id];
  const project = projectId ? projects.value.find((p) => p.id === projectId) : undefined;
  if (project) return project.connectionId;
  return agent.embeddedConnectionId || "local:default";
}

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
  const before = currentConnectionId();
  await ipc.setActiveServer(serverId);
  await reloadServers();
  if (currentConnectionId() !== before) dropDrafts();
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
  const before = currentConnectionId();
  await ipc.setActiveProfile(profileId);
  await Promise.all([reloadAgents(), reloadServers()]);
  if (currentConnectionId() !== before) {
    dropDrafts();
    selection.value = null;
  }
  await reloadOnboarding();
  await loadProjectsAndSessions();
  await Promise.all([reloadWorkDir(currentConnectionId()), reloadComposer()]);
  await reactivateSelected();
  if (!options?.stay) await navigate({ name: onboarding.value.completed ? "chat" : "onboarding" });
}

/** Lists the live connections; `failure` is the text a failure is logged with. */
export async function reloadConnections(failure = "Failed to list connections:"): Promise<void> {
  let list: ipc.ConnectionDescriptor[];
  try {
    list = await ipc.listConnections();
  } catch (e) {
    console.error(failure, e);
    return;
  }
  const known = new Set(connections.value.map((c) => c.id));
  connections.value = list;
  // A server that came online since the last listing: its chats and folder.
  const fresh = list.filter((c) => !known.has(c.id) && parseConnectionId(c.id)?.kind === "remote");
  await Promise.all(fresh.flatMap((c) => [loadSessions(c.id), reloadWorkDir(c.id)]));
}

// The newest request per connection; an older answer arriving later would
// show a folder the connection no longer has.
const workDirRequests = new Map<string, number>();
let workDirSeq = 0;

export async function reloadWorkDir(connectionId: string): Promise<void> {
  const seq = ++workDirSeq;
  workDirRequests.set(connectionId, seq);
  let entry: { dir: string | null; error: string | null };
  try {
    entry = { dir: await ipc.getConnectionWorkDir(connectionId), error: null };
  } catch (e) {
    console.error("Failed to resolve the work directory:", e);
    entry = { dir: null, error: plainError(e) };
  }
  if (workDirRequests.get(connectionId) !== seq) return;
  workDirs.value = { ...workDirs.value, [connectionId]: entry };
}
