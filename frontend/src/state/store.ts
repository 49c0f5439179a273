// The client-side state shared by every view: one signal per piece, all on
// the page's single thread. Views read the signals; only the modules under
// state/ write them.
import { signal, computed } from "@preact/signals";
import type {
  ProfileDto,
  ProfileTemplateDto,
  ConnectionDescriptor,
  ServerDto,
  ProjectDto,
  SessionSettingsDto,
  EffortLevel,
  SessionMode,
  ProviderModelsDto,
  JsonValue,
  PermissionRequestPayload,
  NotificationSettingsDto,
} from "../ipc/bindings";

export type ToolStatus = "in_progress" | "completed" | "failed";

export interface ToolBlock {
  kind: "tool";
  id: string;
  name: string;
  input: JsonValue | unknown;
  status: ToolStatus;
  output: string | null;
  /** When the call started (ms since the epoch); orders the tool call log. */
  time: number;
}

export type Block = { kind: "thinking"; text: string } | { kind: "text"; text: string } | ToolBlock;

export interface ChatMessage {
  role: "user" | "assistant";
  /** User messages: the trimmed text. */
  text: string;
  /** User messages: images as data URLs. */
  images: string[];
  /** Assistant messages: thinking, tool and reply blocks in order. */
  blocks: Block[];
  /** The assistant message a running turn is writing into. */
  streaming: boolean;
  /**
   * A reply this window joined while its turn ran (started in another
   * window): what came before is not here, so the transcript is read again
   * once the turn ends.
   */
  joined?: boolean;
  /**
   * The reply of a prompt sent from this window, by the number sendNow gave
   * it: its working mark is that prompt's, and ends with that prompt's
   * answer, whatever else ends in the chat meanwhile.
   */
  prompt?: number;
  /**
   * A reply whose turn was cut as the run that served the page ended: shown
   * as over; should the same run answer again after all, it works again.
   */
  cut?: boolean;
  /**
   * A stored reply whose turn was interrupted before it ended (the program
   * or its agent stopped or restarted under it): it says so, with what it
   * had, and its prompt may be sent again.
   */
  interrupted?: boolean;
  /**
   * Of an interrupted reply: its model had begun to reply when the turn was
   * cut, and what was under way (never stored) was lost.
   */
  lostReply?: boolean;
}

export interface SessionRecord {
  connectionId: string;
  id: string;
  title: string;
  messages: ChatMessage[];
  createdAt: string;
  updatedAt: string;
  model: string | null;
  provider: string | null;
  skills: string[];
  settings: SessionSettingsDto | null;
  /** The effort chosen here; null follows the provider. */
  effort: EffortLevel | null;
  effortFollowsProvider: boolean;
  /** Whether `effort` was chosen in this window; a listing then keeps it. */
  effortChosenHere?: boolean;
  contextTokens: number | null;
  /** Created here and not yet sent to: not in the connection's listing. */
  draft: boolean;
}

/** The key of a (connection, session) pair in the sets below. */
export function sessionKey(connectionId: string, sessionId: string): string {
  return connectionId + "\u0000" + sessionId;
}

export interface PendingPermission extends PermissionRequestPayload {}

/**
 * The key of a permission request in `pendingPermissions`: a tool call's id
 * is its agent's own and names nothing beyond its session, so two agents (or
 * two chats) may wait on calls of the same id at once.
 */
export function permissionKey(
  request: Pick<PermissionRequestPayload, "connectionId" | "sessionId" | "toolCallId">,
): string {
  return request.connectionId + "\u0000" + request.sessionId + "\u0000" + request.toolCallId;
}

export interface ErrorBanner {
  id: number;
  text: string;
  connectionId: string | null;
  sessionId: string | null;
}

export interface Toast {
  id: number;
  title: string;
  text: string;
  connectionId: string;
  sessionId: string;
  /** Approval toasts carry their request and stay until acted on. */
  approval: PendingPermission | null;
}

export interface ServerState {
  error: string | null;
  connecting: boolean;
}

export interface ComposerState {
  providers: ProviderModelsDto[];
  defaultProvider: string | null;
  skills: string[];
  selectedProvider: string | null;
  selectedModel: string | null;
  selectedSkills: string[];
  mode: SessionMode;
  effort: EffortLevel | null;
  defaultSkills: string[];
}

export type RouteName = "chat" | "settings" | "agent-settings" | "artifacts" | "onboarding";

export interface Route {
  name: RouteName;
  /** agent-settings: the profile id. */
  id?: string;
  /**
   * What the user chose on the screen: settings "tab" and "server";
   * agent-settings "tab"; chat "connection" and "session" (the open chat);
   * artifacts "project" and "active" (the file on screen).
   */
  query?: Record<string, string>;
  /** artifacts: the open files, in tab order. */
  files?: string[];
}

export const agents = signal<ProfileDto[]>([]);
export const templates = signal<ProfileTemplateDto[]>([]);
export const connections = signal<ConnectionDescriptor[]>([]);
/** Per connection id: the work directory, or the error text of the last attempt. */
export const workDirs = signal<Record<string, { dir: string | null; error: string | null }>>({});
export const servers = signal<ServerDto[]>([]);
export const serverStates = signal<Record<string, ServerState>>({});
export const projects = signal<ProjectDto[]>([]);
/**
 * The agent whose projects were last listed (answered or failed); null
 * before the first listing. Until it names the active agent, `projects`
 * cannot tell a project that is gone from one not listed yet.
 */
export const projectsListedFor = signal<string | null>(null);
/** Per project id: the error of the last attempt to open it. */
export const projectErrors = signal<Record<string, string>>({});
/** Profile id to project id (local storage "quillmar-studio.activeProjects"). */
export const activeProjects = signal<Record<string, string | null>>({});
/** Connection ids whose sidebar group is collapsed (local storage). */
export const collapsedGroups = signal<Set<string>>(new Set());
export const sessions = signal<SessionRecord[]>([]);
export const selection = signal<{ connectionId: string; sessionId: string } | null>(null);
/** The requests waiting for the user's answer, by permissionKey. */
export const pendingPermissions = signal<Record<string, PendingPermission>>({});
export const unread = signal<Set<string>>(new Set());
export const cancelling = signal<Set<string>>(new Set());
export const banners = signal<ErrorBanner[]>([]);
/**
 * Per connection id: why its sessions could not be listed, as the last
 * listing that answered said (one that lists them clears it). An agent
 * that cannot start answers every listing with the reason.
 */
export const listingErrors = signal<Record<string, string>>({});
export const toasts = signal<Toast[]>([]);

/** A prompt's text and pasted images, as the composer holds them. */
export interface PromptDraft {
  text: string;
  images: { dataUrl: string; data: string; mimeType: string }[];
}

/**
 * Prompts that never reached their chat's conversation, by the key of the
 * chat they were sent to ("" when it is gone or never came to be): each
 * goes back into the composer when that chat is open and the composer is
 * empty, never into another chat.
 */
export const givenBack = signal<Record<string, PromptDraft>>({});

/** A new chat is being created and the program has not answered for a while (frozen, say). */
export const creatingSlowly = signal<boolean>(false);
/**
 * New chats asked for since the page opened, and how many of them are still
 * being created: what the composer holds as one is asked for stays with the
 * chat open then, and what is typed from then on is the new chat's.
 */
export const newChats = signal<{ asked: number; underWay: number }>({ asked: 0, underWay: 0 });
export const composer = signal<ComposerState>({
  providers: [],
  defaultProvider: null,
  skills: [],
  selectedProvider: null,
  selectedModel: null,
  selectedSkills: [],
  mode: "code",
  effort: null,
  defaultSkills: [],
});
export const notificationSettings = signal<NotificationSettingsDto>({
  turnFinished: true,
  approvalNeeded: true,
});
export const osPermission = signal<"granted" | "denied" | "default">("default");
export const onboarding = signal<{ completed: boolean; step: string | null; loaded: boolean }>({
  completed: false,
  step: null,
  loaded: false,
});
export const analyticsEnabled = signal<boolean>(true);
/**
 * Whether this build can send usage data and feedback at all (a
 * usage-analytics service is configured); false until known, so that
 * nothing is offered that could not be sent.
 */
export const analyticsConfigured = signal<boolean>(false);
export const appVersionText = signal<string>("");
export const route = signal<Route>({ name: "chat" });

/** An application update the updater found and the user has not answered yet. */
export interface UpdateOffer {
  /** The updater's handle of the update, passed back to install it. */
  rid: number;
  version: string;
  currentVersion: string;
  notes: string | null;
}
export const updateOffer = signal<UpdateOffer | null>(null);

export const activeAgent = computed(() => agents.value.find((a) => a.isActive) ?? null);
export const activeServer = computed(() => servers.value.find((s) => s.isActive) ?? null);

/** The connection a command uses when none is implied. */
export const currentConnectionId = computed(() => {
  const server = activeServer.value;
  if (server) return server.connectionId;
  const agent = activeAgent.value;
  if (!agent) return "local:default";
  const projectId = activeProjects.value[agent.id];
  const project = projectId ? projects.value.find((p) => p.id === projectId) : undefined;
  if (project) return project.connectionId;
  return agent.embeddedConnectionId || "local:default";
});

/** A session's record, when the lists hold it. */
export function findSession(connectionId: string, sessionId: string): SessionRecord | undefined {
  return sessions.value.find((s) => s.connectionId === connectionId && s.id === sessionId);
}

/** The selected session's record, when it exists. */
export const selectedSession = computed(() => {
  const sel = selection.value;
  if (!sel) return null;
  return sessions.value.find((s) => s.connectionId === sel.connectionId && s.id === sel.sessionId) ?? null;
});

/** The banners the chat shows: those of the selected session and those tied to no session. */
export const visibleBanners = computed(() => {
  const sel = selection.value;
  return banners.value.filter(
    (b) =>
      b.sessionId === null || (sel !== null && b.connectionId === sel.connectionId && b.sessionId === sel.sessionId),
  );
});

/** Whether a session has an assistant message marked streaming. */
export function isStreaming(s: SessionRecord | null | undefined): boolean {
  return !!s && s.messages.some((m) => m.streaming);
}

/** For tests: every signal back to its value at start. */
export function resetStateForTest(): void {
  agents.value = [];
  templates.value = [];
  connections.value = [];
  workDirs.value = {};
  servers.value = [];
  serverStates.value = {};
  projects.value = [];
  projectsListedFor.value = null;
  projectErrors.value = {};
  activeProjects.value = {};
  collapsedGroups.value = new Set();
  sessions.value = [];
  selection.value = null;
  pendingPermissions.value = {};
  unread.value = new Set();
  cancelling.value = new Set();
  banners.value = [];
  listingErrors.value = {};
  toasts.value = [];
  givenBack.value = {};
  creatingSlowly.value = false;
  composer.value = {
    providers: [],
    defaultProvider: null,
    skills: [],
    selectedProvider: null,
    selectedModel: null,
    selectedSkills: [],
    mode: "code",
    effort: null,
    defaultSkills: [],
  };
  notificationSettings.value = { turnFinished: true, approvalNeeded: true };
  osPermission.value = "default";
  onboarding.value = { completed: false, step: null, loaded: false };
  analyticsEnabled.value = true;
  analyticsConfigured.value = false;
  appVersionText.value = "";
  route.value = { name: "chat" };
  updateOffer.value = null;
}
