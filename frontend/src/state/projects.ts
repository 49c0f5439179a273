// The active agent's projects: which one is active (remembered per agent),
// which sidebar groups are collapsed (remembered), and opening their clients.
import * as ipc from "../ipc/bindings";
import type { ProjectDto } from "../ipc/bindings";
import { chooseFolder } from "./folder_choice";
import { plainError } from "../lib/errors";
import {
  activeAgent,
  activeProjects,
  collapsedGroups,
  currentConnectionId,
  projectErrors,
  projects,
  projectsListedFor,
} from "./store";
import { writeActiveProjects, writeCollapsedGroups } from "./storage";
import { reloadConnections, reloadWorkDir } from "./connections";
import { createSessionRecord, loadSessions } from "./sessions";
import { reloadComposer } from "./composer";

function remember(profileId: string, projectId: string | null): void {
  activeProjects.value = { ...activeProjects.value, [profileId]: projectId };
  writeActiveProjects(activeProjects.value);
}

function setCollapsed(connectionId: string, collapsed: boolean): void {
  if (collapsedGroups.value.has(connectionId) === collapsed) return;
  const next = new Set(collapsedGroups.value);
  if (collapsed) next.add(connectionId);
  else next.delete(connectionId);
  collapsedGroups.value = next;
  writeCollapsedGroups(next);
}

function setProjectError(projectId: string, error: string | null): void {
  const next = { ...projectErrors.value };
  if (error === null) delete next[projectId];
  else next[projectId] = error;
  projectErrors.value = next;
}

/** Sets the open flag of the project whose client has this connection id. */
export function markProjectOpen(connectionId: string, open: boolean): void {
  if (!projects.value.some((p) => p.connectionId === connectionId && p.isOpen !== open)) return;
  projects.value = projects.value.map((p) => (p.connectionId === connectionId ? { ...p, isOpen: open } : p));
}

export async function reloadProjects(): Promise<void> {
  const agent = activeAgent.value;
  if (!agent) {
    projects.value = [];
    projectsListedFor.value = null;
    return;
  }
  let list: ProjectDto[];
  try {
    list = await ipc.listProjects(agent.id);
  } catch (e) {
    console.error("Failed to list projects:", e);
    if (activeAgent.value?.id === agent.id) projectsListedFor.value = agent.id;
    return;
  }
  // The user switched agents while this was on its way.
  if (activeAgent.value?.id !== agent.id) return;
  projects.value = list;
  projectsListedFor.value = agent.id;
  const remembered = activeProjects.value[agent.id] ?? null;
  if (remembered !== null && !list.some((p) => p.id === remembered)) remember(agent.id, null);
  if ((activeProjects.value[agent.id] ?? null) === null && list.length > 0) {
    remember(agent.id, list[0]!.id);
  }
}

/** Starts a project's client; the failure is shown under its group. */
async function openOne(project: ProjectDto): Promise<boolean> {
  try {
    await ipc.openProject(project.id);
  } catch (e) {
    console.error("Failed to open project:", e);
    setProjectError(project.id, plainError(e));
    return false;
  }
  setProjectError(project.id, null);
  markProjectOpen(project.connectionId, true);
  return true;
}

/** Opens every project that is closed, has its folder and is not collapsed. */
export async function openProjects(): Promise<void> {
  const closed = projects.value.filter(
    (p) => !p.isOpen && !p.folderMissing && !collapsedGroups.value.has(p.connectionId),
  );
  await Promise.all(closed.map(openOne));
}

/**
 * The projects of the active agent, the current connection's sessions, the
 * projects opened, then the sessions of every open project.
 */
export async function loadProjectsAndSessions(): Promise<void> {
  await reloadProjects();
  const current = currentConnectionId.value;
  await Promise.all([loadSessions(current), openProjects()]);
  const open = projects.value.filter((p) => p.isOpen && p.connectionId !== current);
  await Promise.all(open.map((p) => loadSessions(p.connectionId)));
}

/**
 * Makes a project the active one and opens it. When it cannot be opened the
 * previous choice comes back and the error is shown under the group.
 */
export async function setActiveProject(projectId: string): Promise<void> {
  const agent = activeAgent.value;
  const project = projects.value.find((p) => p.id === projectId);
  if (!agent || !project) return;
  const previous = activeProjects.value[agent.id] ?? null;
  const before = currentConnectionId.value;
  remember(agent.id, projectId);
  if (!project.isOpen && !(await openOne(project))) {
    remember(agent.id, previous);
    return;
  }
  const now = currentConnectionId.value;
  if (now !== before) {
    await Promise.all([loadSessions(now), reloadWorkDir(now), reloadComposer()]);
  }
}

/** Folder picker, add_project, reload; resolves with the new project (null when cancelled). */
export async function addProjectViaPicker(): Promise<ProjectDto | null> {
  const agent = activeAgent.value;
  if (!agent) return null;
  const project = await chooseFolder("Choose a project folder", (path) => ipc.addProject(agent.id, null, path));
  if (project === null) return null;
  await reloadProjects();
  setCollapsed(project.connectionId, false);
  await setActiveProject(project.id);
  return projects.value.find((p) => p.id === project.id) ?? project;
}

export async function relocateProjectViaPicker(project: ProjectDto): Promise<void> {
  const moved = await chooseFolder("Choose a folder for " + project.name, (path) =>
    ipc.relocateProject(project.id, path),
  );
  if (moved === null) return;
  await Promise.all([reloadProjects(), reloadConnections()]);
}

export async function setProjectShell(project: ProjectDto, allow: boolean | null): Promise<void> {
  await ipc.setProjectAllowShell(project.id, allow);
  await Promise.all([reloadProjects(), reloadConnections()]);
}

export async function renameProject(project: ProjectDto, name: string): Promise<void> {
  await ipc.renameProject(project.id, name);
  await reloadProjects();
}

export async function removeProject(project: ProjectDto): Promise<void> {
  await ipc.removeProject(project.id);
  setCollapsed(project.connectionId, false);
  setProjectError(project.id, null);
  await reloadProjects();
}

/** Expands a group (opening its project when needed) and loads its sessions. */
export async function expandGroup(connectionId: string): Promise<void> {
  setCollapsed(connectionId, false);
  const project = projects.value.find((p) => p.connectionId === connectionId);
  if (project && !project.isOpen && !project.folderMissing && !(await openOne(project))) return;
  await loadSessions(connectionId);
}

/** Collapses or expands a sidebar group; expanding opens its project when needed. */
export async function toggleGroup(connectionId: string): Promise<void> {
  if (collapsedGroups.value.has(connectionId)) await expandGroup(connectionId);
  else setCollapsed(connectionId, true);
}

/**
 * "New chat in <project>": open, make active, expand, create a session
 * there. The new chat is under way from the click on, the project's opening
 * included: a prompt typed meanwhile is for it, not for the chat open before.
 */
export async function newChatInProject(project: ProjectDto): Promise<void> {
  await createSessionRecord(project.connectionId, true, async () => {
    if (!project.isOpen && !(await openOne(project))) return false;
    await setActiveProject(project.id);
    setCollapsed(project.connectionId, false);
    return true;
  });
}
