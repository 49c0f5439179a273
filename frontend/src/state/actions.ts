// What the views do to the shared state: every action calls the application
// commands, updates the signals of store.ts, and reports a failure as an
// error banner (or rejects, for the dialogs and forms that show it inline).
// Background refreshes only log their failures.
import type { Decision, EffortLevel, ProjectDto, SessionMode } from "../ipc/bindings";
import type { Route } from "./store";

const todo = (): never => {
  throw new Error("not built yet");
};

// ---- start-up and navigation ----

/** The start-up sequence, once, when the application is mounted. */
export async function startApp(): Promise<void> {
  todo();
}
/** Goes to a route, redirecting to onboarding while it is not completed. */
export async function navigate(to: Route): Promise<void> {
  void to;
  todo();
}

// ---- agents, servers, connections ----

/** The connection a command uses when none is implied. */
export function currentConnectionId(): string {
  return todo();
}
export async function reloadAgents(): Promise<void> {
  todo();
}
export async function switchAgent(profileId: string, options?: { stay?: boolean }): Promise<void> {
  void profileId, options;
  todo();
}
export async function reloadServers(): Promise<void> {
  todo();
}
export async function connectServer(serverId: string): Promise<void> {
  void serverId;
  todo();
}
export async function switchServer(serverId: string): Promise<void> {
  void serverId;
  todo();
}
export async function reloadConnections(): Promise<void> {
  todo();
}
export async function reloadWorkDir(connectionId: string): Promise<void> {
  void connectionId;
  todo();
}

// ---- projects ----

export async function reloadProjects(): Promise<void> {
  todo();
}
export async function setActiveProject(projectId: string): Promise<void> {
  void projectId;
  todo();
}
/** Folder picker, add_project, reload; resolves with the new project (null when cancelled). */
export async function addProjectViaPicker(): Promise<ProjectDto | null> {
  return todo();
}
export async function relocateProjectViaPicker(project: ProjectDto): Promise<void> {
  void project;
  todo();
}
export async function setProjectShell(project: ProjectDto, allow: boolean | null): Promise<void> {
  void project, allow;
  todo();
}
export async function renameProject(project: ProjectDto, name: string): Promise<void> {
  void project, name;
  todo();
}
export async function removeProject(project: ProjectDto): Promise<void> {
  void project;
  todo();
}
/** Collapses or expands a sidebar group; expanding opens its project when needed. */
export async function toggleGroup(connectionId: string): Promise<void> {
  void connectionId;
  todo();
}
/** "New chat in <project>": open, make active, expand, create a session there. */
export async function newChatInProject(project: ProjectDto): Promise<void> {
  void project;
  todo();
}

// ---- sessions ----

export async function loadSessions(connectionId: string): Promise<void> {
  void connectionId;
  todo();
}
export async function selectSession(connectionId: string, sessionId: string): Promise<void> {
  void connectionId, sessionId;
  todo();
}
/** A new draft session on the connection (the current one when omitted). */
export async function createSession(connectionId?: string, fromSidebar?: boolean): Promise<void> {
  void connectionId, fromSidebar;
  todo();
}
/** The chat's send action; interrupts and sends while the agent works. */
export async function send(text: string, images: { dataUrl: string; data: string; mimeType: string }[]): Promise<void> {
  void text, images;
  todo();
}
export async function stop(): Promise<void> {
  todo();
}
export async function answerPermission(toolCallId: string, decision: Decision): Promise<void> {
  void toolCallId, decision;
  todo();
}
export async function deleteSession(connectionId: string, sessionId: string): Promise<void> {
  void connectionId, sessionId;
  todo();
}
export async function chooseModel(provider: string, model: string): Promise<void> {
  void provider, model;
  todo();
}
export async function chooseMode(mode: SessionMode): Promise<void> {
  void mode;
  todo();
}
export async function chooseEffort(effort: EffortLevel | null): Promise<void> {
  void effort;
  todo();
}
export function chooseSkills(skills: string[]): void {
  void skills;
  todo();
}
export async function reloadComposer(): Promise<void> {
  todo();
}
export function addBanner(text: string, connectionId: string | null, sessionId: string | null): void {
  void text, connectionId, sessionId;
  todo();
}
export function dismissBanner(id: number): void {
  void id;
  todo();
}

// ---- notifications and onboarding ----

export async function saveNotificationSettings(turnFinished: boolean, approvalNeeded: boolean): Promise<void> {
  void turnFinished, approvalNeeded;
  todo();
}
export async function sendTestNotification(): Promise<void> {
  todo();
}
export function dismissToast(id: number): void {
  void id;
  todo();
}
/** Opens a session named by a notification (toast or OS). */
export async function openSessionFromNotification(connectionId: string, sessionId: string): Promise<void> {
  void connectionId, sessionId;
  todo();
}
export async function reloadOnboarding(): Promise<void> {
  todo();
}
/** After a provider change or an agent restart: the composer and the session lists again. */
export async function resyncChat(): Promise<void> {
  todo();
}
