// What the sidebar shows, worked out from the shared state without touching
// the page: which groups there are and in what order, which sessions each
// lists, what the agent switcher marks, and the warnings after adding a
// project. Kept apart from the components so that the rules can be checked
// on their own.
import type { ConnectionDescriptor, ProfileDto, ProjectDto, ServerDto } from "../../ipc/bindings";
import { parseConnectionId } from "../../lib/connection_id";
import { isStreaming, type PendingPermission, type SessionRecord } from "../../state/store";

/** The connection used when no agent is active. */
export const FALLBACK_CONNECTION_ID = "local:default";

export interface SessionGroup {
  connectionId: string;
  title: string;
  /** Set for a project's group. */
  project: ProjectDto | null;
}

export type SidebarLayout =
  /** The active server has no live connection: only a notice to connect it. */
  | { kind: "server-offline"; server: ServerDto }
  | {
      kind: "groups";
      groups: SessionGroup[];
      /** Headers only make sense when there is more than the one group to tell apart. */
      headers: boolean;
    };

/** When a project was last in use: its last opening, else its creation. */
function lastUsed(p: ProjectDto): number {
  return p.lastOpenedAt ?? p.createdAt;
}

/** Projects most recently opened (or, never opened, created) first. */
export function sortProjects(projects: readonly ProjectDto[]): ProjectDto[] {
  return [...projects].sort((a, b) => lastUsed(b) - lastUsed(a));
}

export function sidebarLayout(input: {
  agent: ProfileDto | null;
  server: ServerDto | null;
  projects: readonly ProjectDto[];
  connections: readonly ConnectionDescriptor[];
}): SidebarLayout {
  const { agent, server, projects, connections } = input;
  if (server) {
    const online = connections.some((c) => c.id === server.connectionId);
    if (!online) return { kind: "server-offline", server };
    return {
      kind: "groups",
      groups: [{ connectionId: server.connectionId, title: server.name, project: null }],
      headers: false,
    };
  }
  const general: SessionGroup = {
    connectionId: agent?.embeddedConnectionId || FALLBACK_CONNECTION_ID,
    title: "General",
    project: null,
  };
  // A listing that arrives late may still hold another agent's projects.
  const own = agent ? projects.filter((p) => p.profileId === agent.id) : [];
  const groups = [
    general,
    ...sortProjects(own).map((p) => ({ connectionId: p.connectionId, title: p.name, project: p })),
  ];
  return { kind: "groups", groups, headers: own.length > 0 };
}

/**
 * "Add project…" adds a folder to the active agent: there is none on a server,
 * and until the agents are loaded a click would have nowhere to go.
 */
export function addProjectButton(
  agent: ProfileDto | null,
  server: ServerDto | null,
): "hidden" | "disabled" | "enabled" {
  if (server) return "hidden";
  return agent ? "enabled" : "disabled";
}

/**
 * "New session" can be clicked once the agent or server it starts on is
 * known: before the agents are loaded it would go to the placeholder
 * connection, which nothing answers.
 */
export function newSessionReady(agent: ProfileDto | null, server: ServerDto | null): boolean {
  return agent !== null || server !== null;
}

/** "New session" is offered only where it is clear which group it lands in. */
export function offersNewSession(layout: SidebarLayout): boolean {
  return layout.kind === "groups" && !layout.groups.some((g) => g.project !== null);
}

function updatedTime(s: SessionRecord): number {
  const t = Date.parse(s.updatedAt);
  return Number.isNaN(t) ? 0 : t;
}

/** A connection's sessions as rows: drafts left out, most recently updated first. */
export function groupSessions(sessions: readonly SessionRecord[], connectionId: string): SessionRecord[] {
  // Each time parsed once, not once per comparison: the list is sorted
  // again whenever a session changes, which a streaming reply does often.
  return sessions
    .filter((s) => s.connectionId === connectionId && !s.draft)
    .map((s) => ({ s, t: updatedTime(s) }))
    .sort((a, b) => b.t - a.t)
    .map((x) => x.s);
}

export interface Marks {
  /** A tool call waits for the user's answer. */
  approval: boolean;
  /** A turn is running. */
  working: boolean;
}

export interface SwitcherMarks {
  /** By profile id. */
  agents: Record<string, Marks>;
  /** By server id. */
  servers: Record<string, Marks>;
}

/**
 * Which agents and servers need the user or are busy, from the pending
 * requests and the streaming sessions of all their connections (the general
 * one and the projects' for an agent).
 */
export function switcherMarks(
  pending: Readonly<Record<string, PendingPermission>>,
  sessions: readonly SessionRecord[],
): SwitcherMarks {
  const marks: SwitcherMarks = { agents: {}, servers: {} };
  const mark = (connectionId: string, key: keyof Marks) => {
    const parsed = parseConnectionId(connectionId);
    if (!parsed) return;
    const table = parsed.kind === "local" ? marks.agents : marks.servers;
    const id = parsed.kind === "local" ? parsed.profileId : parsed.serverId;
    table[id] ??= { approval: false, working: false };
    table[id][key] = true;
  };
  for (const request of Object.values(pending)) mark(request.connectionId, "approval");
  for (const s of sessions) if (isStreaming(s)) mark(s.connectionId, "working");
  return marks;
}

/** The one mark a row shows: the user's attention before mere activity. */
export function markText(m: Marks | undefined): string | null {
  if (!m) return null;
  if (m.approval) return "Waiting for your approval";
  if (m.working) return "Working";
  return null;
}

/** The warnings of the notice after adding a project, most pressing first. */
export function addedProjectWarnings(project: ProjectDto, agentAllowsShell: boolean): string[] {
  const warnings: string[] = [];
  const shell = project.allowShell ?? agentAllowsShell;
  if (shell) warnings.push("Shell commands are on for this agent: it can run any command in this folder.");
  if (project.isHomeDir) warnings.push("This is your home folder: the agent can read and change everything in it.");
  if (project.alsoUsedBy.length > 0) {
    warnings.push(
      "Also used by " +
        project.alsoUsedBy.map((a) => a.name).join(", ") +
        ": they could edit the same files at the same time.",
    );
  }
  return warnings;
}

/** The removal question and its explanation. */
export function removeProjectText(project: ProjectDto): { title: string; message: string } {
  return {
    title: "Remove \u201c" + project.name + "\u201d from the list?",
    message:
      "The folder " +
      project.path +
      " and the chats started in it stay on disk. Adding the folder again brings the chats back.",
  };
}

/**
 * What a group says in place of its sessions when they could not be listed
 * (`why`, the listing's error). An agent of this program that is not
 * running is one that could not start; anything else could not be read.
 */
export function listingFailureText(connectionId: string, live: boolean, why: string): string {
  const local = parseConnectionId(connectionId)?.kind === "local";
  return (local && !live ? "The agent can't start: " : "Couldn't list the chats: ") + why;
}
