// How the state follows the application's events: the reply being written,
// permission requests, ended turns, changed session lists, agents that
// stop, come up or fail to, and remote connections that are lost.
import { listen } from "../ipc/transport";
import type {
  ChunkPayload,
  ConnectionLostPayload,
  DonePayload,
  EmbeddedFailedPayload,
  EmbeddedReadyPayload,
  PermissionRequestPayload,
  ProjectStoppedPayload,
  ReplySoFarPayload,
  SessionsChangedPayload,
  ToolCallPayload,
  ToolUpdatePayload,
} from "../ipc/bindings";
import { parseConnectionId } from "../lib/connection_id";
import { toolOutputText } from "../lib/transcript";
import {
  cancelling,
  connections,
  currentConnectionId,
  findSession,
  isStreaming,
  pendingPermissions,
  permissionKey,
  selection,
  sessionKey,
  unread,
  type Block,
  type ChatMessage,
  type ToolBlock,
} from "./store";
import { addBanner, dropConnectionBanners } from "./banners";
import { reloadConnections, reloadWorkDir } from "./connections";
import { markProjectOpen } from "./projects";
import {
  dropDrafts,
  dropPermissionsOf,
  endTurn,
  joinTurn,
  loadMessages,
  loadSessions,
  updateSession,
} from "./sessions";
import { reloadComposer } from "./composer";
import { notifyApproval, notifyTurnEnded, sessionOnScreen } from "./notifications";

/**
 * Changes the streaming message of a session. A listed session joins a turn
 * that another window started, the open one or not: the list shows it
 * working as it shows this window's own, and its end reads the whole reply.
 */
function updateStreaming(connectionId: string, sessionId: string, change: (blocks: Block[]) => Block[]): void {
  joinTurn(connectionId, sessionId);
  const s = findSession(connectionId, sessionId);
  if (!s || !isStreaming(s)) return;
  updateSession(connectionId, sessionId, (r) => {
    const messages = [...r.messages];
    for (let i = messages.length - 1; i >= 0; i--) {
      const m: ChatMessage = messages[i]!;
      if (m.streaming) {
        messages[i] = { ...m, blocks: change(m.blocks) };
        break;
      }
    }
    return { ...r, messages };
  });
}

// Chunks arrive by the thousand in one read of the event stream. Each one
// applied on its own would copy the session list and write the signal, and
// redraw, thousands of times in one task; instead they are queued and applied
// together once the current task's events are handled: consecutive text of
// one session and one kind becomes one append. Every other event applies the
// queue first, so the order of blocks is the order of events.
let pendingChunks: ChunkPayload[] = [];

/** Applies the queued chunks now. */
export function flushChunks(): void {
  const queue = pendingChunks;
  if (queue.length === 0) return;
  pendingChunks = [];
  let i = 0;
  while (i < queue.length) {
    const first = queue[i]!;
    let text = first.text;
    let j = i + 1;
    while (
      j < queue.length &&
      queue[j]!.connectionId === first.connectionId &&
      queue[j]!.sessionId === first.sessionId &&
      queue[j]!.isThinking === first.isThinking
    ) {
      text += queue[j]!.text;
      j++;
    }
    applyChunk({ ...first, text });
    i = j;
  }
}

function applyChunk(p: ChunkPayload): void {
  const kind = p.isThinking ? "thinking" : "text";
  updateStreaming(p.connectionId, p.sessionId, (blocks) => {
    const last = blocks[blocks.length - 1];
    if (last && last.kind === kind) {
      return [...blocks.slice(0, -1), { kind, text: last.text + p.text }];
    }
    return [...blocks, { kind, text: p.text }];
  });
}

export function onChunk(p: ChunkPayload): void {
  if (pendingChunks.length === 0) queueMicrotask(flushChunks);
  pendingChunks.push(p);
}

export function onToolCall(p: ToolCallPayload): void {
  flushChunks();
  const block: ToolBlock = {
    kind: "tool",
    id: p.toolCallId,
    name: p.name,
    input: p.input,
    status: "in_progress",
    output: null,
    time: Date.now(),
  };
  updateStreaming(p.connectionId, p.sessionId, (blocks) => [...blocks, block]);
}

export function onToolUpdate(p: ToolUpdatePayload): void {
  flushChunks();
  const status = p.status === "completed" ? "completed" : "failed";
  const output = toolOutputText(p.output);
  updateStreaming(p.connectionId, p.sessionId, (blocks) =>
    blocks.map((b) => (b.kind === "tool" && b.id === p.toolCallId ? { ...b, status, output } : b)),
  );
}

/** A block of a running reply as the program recorded it (see ReplySoFarPayload). */
type RecordedBlock =
  | { kind: "text" | "thinking"; text: string }
  | { kind: "tool"; toolCallId: string; name: string; input: unknown; status: string | null; output: unknown };

/**
 * What a running turn's reply has streamed so far, sent as a chat joins it
 * midway (opened, or the page loaded again, while it runs). It takes the
 * place of what the joined reply holds: every item that reached the reply
 * before it is in it, and every item after it adds to it. A reply this
 * window streams from its start has it all already.
 */
export function onReplySoFar(p: ReplySoFarPayload): void {
  flushChunks();
  const { connectionId, sessionId } = p;
  const sel = selection.value;
  if (sel && sel.connectionId === connectionId && sel.sessionId === sessionId) joinTurn(connectionId, sessionId);
  updateSession(connectionId, sessionId, (r) => {
    let at = r.messages.length - 1;
    while (at >= 0 && !r.messages[at]!.streaming) at--;
    const joined = r.messages[at];
    if (!joined?.joined) return r;
    const started = new Map(joined.blocks.flatMap((b) => (b.kind === "tool" ? [[b.id, b.time] as const] : [])));
    const blocks = (p.blocks as RecordedBlock[]).map((b): Block => {
      if (b.kind !== "tool") return { kind: b.kind, text: b.text };
      return {
        kind: "tool",
        id: b.toolCallId,
        name: b.name,
        input: b.input,
        // As the streamed updates set them (see onToolUpdate).
        status: b.status === null ? "in_progress" : b.status === "completed" ? "completed" : "failed",
        output: b.status === null ? null : toolOutputText(b.output),
        time: started.get(b.toolCallId) ?? Date.now(),
      };
    });
    const messages = [...r.messages];
    messages[at] = { ...joined, blocks };
    return { ...r, messages };
  });
}

export function onPermissionRequest(p: PermissionRequestPayload): void {
  flushChunks();
  pendingPermissions.value = { ...pendingPermissions.value, [permissionKey(p)]: p };
  notifyApproval(p);
}

export function onDone(p: DonePayload): void {
  flushChunks();
  const { connectionId, sessionId } = p;
  const key = sessionKey(connectionId, sessionId);
  if (cancelling.value.has(key)) {
    // The user stopped it: telling them it ended would only echo their click.
    const next = new Set(cancelling.value);
    next.delete(key);
    cancelling.value = next;
  } else {
    notifyTurnEnded(connectionId, sessionId, p.notice, p.notified);
    if (!sessionOnScreen(connectionId, sessionId)) unread.value = new Set(unread.value).add(key);
  }
  dropPermissionsOf(connectionId, sessionId);
  if (p.notice) addBanner("The turn stopped early: " + p.notice + ".", connectionId, sessionId);
  endTurn(connectionId, sessionId);
}

export async function onSessionsChanged(p: SessionsChangedPayload): Promise<void> {
  flushChunks();
  const mine = connections.value
    .map((c) => c.id)
    .filter((id) => {
      const parsed = parseConnectionId(id);
      return parsed?.kind === "local" && parsed.profileId === p.profileId;
    });
  await Promise.all(
    mine.map(async (connectionId) => {
      // Listed even while a turn runs here: chats made and answered in
      // another window show at once. A listing keeps each record's messages,
      // and a running turn's reply is never read over (loadMessages).
      await loadSessions(connectionId);
      const sel = selection.value;
      if (sel && sel.connectionId === connectionId) await loadMessages(connectionId, sel.sessionId);
    }),
  );
}

export async function onProjectStopped(p: ProjectStoppedPayload): Promise<void> {
  flushChunks();
  const sel = selection.value;
  if (sel && sel.connectionId === p.connectionId && findSession(sel.connectionId, sel.sessionId)?.draft) {
    dropDrafts();
    selection.value = null;
  }
  dropDrafts(p.connectionId);
  markProjectOpen(p.connectionId, false);
  await reloadConnections("Failed to refresh connections after a project stopped:");
}

export async function onEmbeddedReady(p: EmbeddedReadyPayload): Promise<void> {
  flushChunks();
  const { connectionId } = p;
  markProjectOpen(connectionId, true);
  // Its failures to start, and the sessions it could not create meanwhile, are past.
  dropConnectionBanners(connectionId);
  const work: Promise<void>[] = [
    reloadConnections("Failed to refresh connections after an agent came up:"),
    reloadWorkDir(connectionId),
    loadSessions(connectionId),
  ];
  if (connectionId === currentConnectionId.value) work.push(reloadComposer());
  await Promise.all(work);
}

/**
 * A connection that failed to start: its sessions, listed while it was
 * starting, are asked for again and now answered with the failure. Only
 * commands that never start a connection are sent from here; one that did
 * would fail the start again and bring this event back.
 */
export async function onEmbeddedFailed(p: EmbeddedFailedPayload): Promise<void> {
  flushChunks();
  await Promise.all([
    reloadConnections("Failed to refresh connections after an agent failed to start:"),
    loadSessions(p.connectionId),
  ]);
}

/** A remote connection's socket ended: its server now reads offline. */
export async function onConnectionLost(_p: ConnectionLostPayload): Promise<void> {
  flushChunks();
  await reloadConnections("Failed to refresh connections after a server's connection was lost:");
}

/** Listens to every application event; returns the function that stops. */
export function listenToEvents(): () => void {
  const stops = [
    listen("stream:chunk", onChunk),
    listen("stream:tool_call", onToolCall),
    listen("stream:tool_update", onToolUpdate),
    listen("stream:done", onDone),
    listen("stream:so_far", onReplySoFar),
    listen("permission:request", onPermissionRequest),
    listen("sessions:changed", (p) => void onSessionsChanged(p)),
    listen("project:stopped", (p) => void onProjectStopped(p)),
    listen("embedded:ready", (p) => void onEmbeddedReady(p)),
    listen("embedded:failed", (p) => void onEmbeddedFailed(p)),
    listen("connection:lost", (p) => void onConnectionLost(p)),
  ];
  return () => {
    for (const stop of stops) stop();
  };
}
