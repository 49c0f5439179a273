// Sessions: their lists per connection, transcripts, selection, creation,
// sending, stopping, permission answers and the session settings.
import { batch, effect } from "@preact/signals";
import * as ipc from "../ipc/bindings";
import {
  isAppError,
  type ConversationMetaDto,
  type Decision,
  type EffortLevel,
  type SessionMode,
} from "../ipc/bindings";
import { sameAgent } from "../lib/connection_id";
import {
  isLostSight,
  isUnconfirmed,
  isUnsent,
  isWithdrawn,
  linkState,
  namedCallFate,
  NEW_ADDRESS,
  NO_TOKEN,
  NOT_RUNNING,
  onLinkChange,
  RESTARTING,
  withCallName,
} from "../ipc/transport";
import { friendlyError, isStartingError, plainError } from "../lib/errors";
import { requestsAnswered } from "../lib/permissions";
import { mergeTranscript, titleFromPrompt } from "../lib/transcript";
import {
  activeServer,
  cancelling,
  composer,
  creatingSlowly,
  currentConnectionId,
  findSession,
  givenBack,
  newChats,
  isStreaming,
  listingErrors,
  pendingPermissions,
  permissionKey,
  selectedSession,
  selection,
  sessionKey,
  sessions,
  unread,
  type ChatMessage,
  type PendingPermission,
  type SessionRecord,
} from "./store";
import { addBanner, dropBannersOf, dropConnectionBanners } from "./banners";
import { draftsFound, draftsKept, type SentBefore } from "./kept_drafts";
import {
  forgetChat,
  keepDraft,
  leavesPage,
  movePrompt,
  newChatKey,
  takeGivenBack,
  typedPrompt,
  type Attachment,
  type ChatRef,
  type Prompt,
} from "./prompts";
import { dropApprovalToasts, notifyFailedPrompt } from "./notifications";

export { takeGivenBack, type Attachment } from "./prompts";

/** How long an interrupt waits for the running turn to end before giving up. */
export const INTERRUPT_WAIT_MS = 10_000;

/**
 * A prompt this window is sending, from the moment it left the composer
 * until its answer: the turn it starts is this window's own, and what
 * became of it comes with that answer, never from a look at the program.
 * Until it is handed to the program a Stop withdraws it here.
 */
interface OwnPrompt {
  /** The number its reply carries (ChatMessage.prompt). */
  number: number;
  prompt: Prompt;
  withdraw: () => void;
}

/** The number of the last prompt sent from this window. */
let promptsSent = 0;

/** This window's prompts on their way or running, by session key. */
const ownPrompts = new Map<string, OwnPrompt>();

/** Replaces one record; nothing happens when the session is unknown. */
export function updateSession(
  connectionId: string,
  sessionId: string,
  change: (s: SessionRecord) => SessionRecord,
): void {
  let changed = false;
  const next = sessions.value.map((s) => {
    if (s.connectionId !== connectionId || s.id !== sessionId) return s;
    changed = true;
    return change(s);
  });
  if (changed) sessions.value = next;
}

/** Ends the streaming mark of a session's messages (those `ended` picks, when given). */
export function endStreaming(
  connectionId: string,
  sessionId: string,
  ended: (m: ChatMessage) => boolean = () => true,
): void {
  const s = findSession(connectionId, sessionId);
  if (!s?.messages.some((m) => m.streaming && ended(m))) return;
  updateSession(connectionId, sessionId, (r) => ({
    ...r,
    messages: r.messages.map((m) => (m.streaming && ended(m) ? { ...m, streaming: false } : m)),
  }));
}

/**
 * Turns heard of (by their events) in sessions not listed here yet, by
 * session key: another window's new chat often answers before this window
 * lists it, and its turn is joined once it is listed. Forgotten at the
 * turn's end, and whenever the page was out of reach (the end may have gone
 * with the stream).
 */
const turnsNotListed = new Set<string>();

/**
 * A turn runs in a session that this window did not start it in (another
 * window did): the session shows as working, and the streamed events write
 * the rest of the reply. Nothing happens when it already streams here; a
 * session not listed yet joins once it is.
 */
export function joinTurn(connectionId: string, sessionId: string): void {
  const s = findSession(connectionId, sessionId);
  if (!s) {
    turnsNotListed.add(sessionKey(connectionId, sessionId));
    return;
  }
  if (isStreaming(s)) return;
  const reply: ChatMessage = { role: "assistant", text: "", images: [], blocks: [], streaming: true, joined: true };
  updateSession(connectionId, sessionId, (r) => ({ ...r, messages: [...r.messages, reply] }));
  void showJoinedPrompt(connectionId, sessionId);
}

/** A session's stored transcript; null (and `failure` logged) when it cannot be read. */
async function readTranscript(
  connectionId: string,
  sessionId: string,
  failure: string,
): Promise<ipc.ConversationDto | null> {
  try {
    return await ipc.getSessionMessages(sessionId, connectionId);
  } catch (e) {
    console.error(failure, e);
    return null;
  }
}

/**
 * What this window showed of a joined session was read before the turn
 * began, or not at all (a transcript still on its way is dropped once a
 * reply streams): the prompt that started the turn is read from the
 * transcript, where the turn stores it before the model is asked, and put
 * with what came before it above the joined reply. What the turn stored
 * after its prompt stays out: the joined reply shows the turn from the join
 * on, and the whole of it is read once the turn ends.
 */
async function showJoinedPrompt(connectionId: string, sessionId: string): Promise<void> {
  const conversation = await readTranscript(connectionId, sessionId, "Failed to load the messages of a running turn:");
  if (!conversation) return;
  const stored = conversation.messages;
  let prompt = stored.length - 1;
  while (prompt >= 0 && stored[prompt]!.role !== "user") prompt--;
  if (prompt < 0) return;
  const before = mergeTranscript(stored.slice(0, prompt + 1));
  updateSession(connectionId, sessionId, (s) => {
    // Only while the joined reply still streams: once it ends, the whole
    // transcript is read anyway.
    const at = s.messages.findIndex((m) => m.streaming && m.joined);
    return at < 0 ? s : { ...s, messages: [...before, ...s.messages.slice(at)] };
  });
}

/**
 * After the page was out of reach: every reply being written missed what
 * was streamed meanwhile, so each is read whole from the transcript once
 * its turn ends.
 */
export function markRepliesJoined(): void {
  turnsNotListed.clear();
  if (!sessions.value.some((s) => s.messages.some((m) => m.streaming && !m.joined))) return;
  sessions.value = sessions.value.map((s) =>
    s.messages.some((m) => m.streaming && !m.joined)
      ? { ...s, messages: s.messages.map((m) => (m.streaming ? { ...m, joined: true } : m)) }
      : s,
  );
}

/**
 * A turn of the session ended (its end event): its streaming mark ends, and
 * a reply joined midway is then read whole from the transcript. The reply
 * of this window's own prompt is left to that prompt's answer: the end may
 * be of the turn its Send stopped, come after the next prompt went.
 */
export function endTurn(connectionId: string, sessionId: string): void {
  turnsNotListed.delete(sessionKey(connectionId, sessionId));
  const own = ownPrompts.get(sessionKey(connectionId, sessionId));
  endReplies(connectionId, sessionId, (m) => own === undefined || m.prompt !== own.number);
}

/**
 * How many times replies of each session (by key) were ended here: an
 * answer the program gave before such an end (that a turn runs) is stale
 * once it arrives after it.
 */
const repliesEnded = new Map<string, number>();

/** Ends the replies `ended` picks; one joined midway is then read whole from the transcript. */
function endReplies(connectionId: string, sessionId: string, ended: (m: ChatMessage) => boolean): void {
  const key = sessionKey(connectionId, sessionId);
  repliesEnded.set(key, (repliesEnded.get(key) ?? 0) + 1);
  const joined = !!findSession(connectionId, sessionId)?.messages.some((m) => m.streaming && m.joined && ended(m));
  endStreaming(connectionId, sessionId, ended);
  if (joined) void loadMessages(connectionId, sessionId);
}

/** Drops the permission requests of a session (its turn is over), with their toasts. */
export function dropPermissionsOf(connectionId: string, sessionId: string): void {
  const settled = Object.values(pendingPermissions.value).filter(
    (r) => r.connectionId === connectionId && r.sessionId === sessionId,
  );
  if (settled.length === 0) return;
  const keys = settled.map(permissionKey);
  const rest = { ...pendingPermissions.value };
  for (const key of keys) delete rest[key];
  pendingPermissions.value = rest;
  dropApprovalToasts(keys);
}

/**
 * A turn shown as running here that the program says is over: its end
 * event went while the page was out of reach. What it did is read from the
 * transcript, and nothing waits for it any more.
 */
function endUnseenTurn(connectionId: string, sessionId: string): void {
  setCancelling(sessionKey(connectionId, sessionId), false);
  dropPermissionsOf(connectionId, sessionId);
  endStreaming(connectionId, sessionId);
  void loadMessages(connectionId, sessionId);
}

/**
 * The run that served the page has ended, and with it every turn it ran:
 * none shows as working any more, nor offers a Stop. Each reply is marked
 * cut, so that it works again should the same run answer after all.
 */
export function endTurnsOfEndedRun(): void {
  if (!sessions.value.some(isStreaming)) return;
  for (const s of sessions.value) if (isStreaming(s)) setCancelling(sessionKey(s.connectionId, s.id), false);
  sessions.value = sessions.value.map((s) =>
    isStreaming(s)
      ? { ...s, messages: s.messages.map((m) => (m.streaming ? { ...m, streaming: false, cut: true } : m)) }
      : s,
  );
}

/** The run that seemed to have ended answers again: the replies it cut work again. */
export function resumeCutTurns(): void {
  const cut = (s: SessionRecord) => s.messages.some((m) => m.cut);
  if (!sessions.value.some(cut)) return;
  sessions.value = sessions.value.map((s) =>
    cut(s) ? { ...s, messages: s.messages.map((m) => (m.cut ? { ...m, streaming: true, cut: undefined } : m)) } : s,
  );
}

/**
 * Drops draft sessions (of one connection, or all), and the selection when
 * it was one of them.
 */
export function dropDrafts(connectionId?: string): void {
  // A draft whose prompt was given back stays: the text waits for it there.
  const dropped = (s: SessionRecord) =>
    s.draft &&
    (connectionId === undefined || s.connectionId === connectionId) &&
    !(sessionKey(s.connectionId, s.id) in givenBack.value);
  const sel = selection.value;
  if (sel) {
    const selected = findSession(sel.connectionId, sel.sessionId);
    if (selected && dropped(selected)) selection.value = null;
  }
  if (sessions.value.some(dropped)) sessions.value = sessions.value.filter((s) => !dropped(s));
}

function fromListing(meta: ConversationMetaDto, connectionId: string, old: SessionRecord | undefined): SessionRecord {
  const keepEffort = old?.effortChosenHere ?? false;
  return {
    connectionId,
    id: meta.id,
    title: meta.title || "Untitled",
    messages: old?.messages ?? [],
    createdAt: meta.createdAt,
    updatedAt: meta.updatedAt,
    model: meta.model,
    provider: meta.provider,
    skills: meta.skills,
    settings: old?.settings ?? null,
    effort: keepEffort ? old!.effort : meta.effort,
    effortFollowsProvider: keepEffort ? old!.effortFollowsProvider : meta.effort === null,
    effortChosenHere: keepEffort,
    contextTokens: meta.contextTokens,
    draft: false,
  };
}

/** Per connection, the number of the last listing asked for and of the last one shown. */
const listingsAsked = new Map<string, number>();
const listingsShown = new Map<string, number>();

/** Lists a connection's sessions; an agent that is still starting is not a failure. */
export async function loadSessions(connectionId: string): Promise<void> {
  const asked = (listingsAsked.get(connectionId) ?? 0) + 1;
  listingsAsked.set(connectionId, asked);
  // What a listing can say is gone: only sessions known before it was asked for.
  const knownBefore = new Set(sessions.value.filter((s) => s.connectionId === connectionId).map((s) => s.id));
  let metas: ConversationMetaDto[];
  try {
    metas = await ipc.listAllSessions(connectionId);
  } catch (e) {
    if (isStartingError(e)) return;
    console.error("Failed to list sessions:", e);
    // The list must not read as empty when it could not be read.
    if ((listingsShown.get(connectionId) ?? 0) > asked) return;
    listingsShown.set(connectionId, asked);
    listingErrors.value = { ...listingErrors.value, [connectionId]: plainError(e) };
    return;
  }
  // A later listing answered first: this older one must not undo it.
  if ((listingsShown.get(connectionId) ?? 0) > asked) return;
  listingsShown.set(connectionId, asked);
  if (connectionId in listingErrors.value) {
    const rest = { ...listingErrors.value };
    delete rest[connectionId];
    listingErrors.value = rest;
  }
  const listed = new Set(metas.map((m) => m.id));
  const mine = sessions.value.filter((s) => s.connectionId === connectionId);
  // Drafts are not stored yet, and a reply being written, or a session the
  // page learnt of while the listing was on its way, must not vanish because
  // the listing was taken a moment before its session was stored.
  const kept = mine.filter((s) => !listed.has(s.id) && (s.draft || isStreaming(s) || !knownBefore.has(s.id)));
  const records = metas.map((m) =>
    fromListing(
      m,
      connectionId,
      mine.find((s) => s.id === m.id),
    ),
  );
  sessions.value = [...kept, ...records, ...sessions.value.filter((s) => s.connectionId !== connectionId)];
  for (const id of listed) {
    const key = sessionKey(connectionId, id);
    if (turnsNotListed.delete(key)) joinTurn(connectionId, id);
  }
  // The open chat was deleted elsewhere: nothing is open now, so that the
  // address, the footer and the next message all agree on where a new chat
  // goes (the current connection).
  const sel = selection.value;
  if (sel && sel.connectionId === connectionId && !findSession(connectionId, sel.sessionId)) selection.value = null;
}

/** Loads a session's transcript, unless a reply is being written into it. */
export async function loadMessages(connectionId: string, sessionId: string): Promise<void> {
  if (isStreaming(findSession(connectionId, sessionId))) return;
  const conversation = await readTranscript(connectionId, sessionId, "Failed to load messages:");
  if (!conversation) return;
  // A turn that started meanwhile owns the messages now.
  if (isStreaming(findSession(connectionId, sessionId))) return;
  updateSession(connectionId, sessionId, (s) => withTranscript(s, conversation, []));
}

/** A session showing its stored transcript and then `after`, its details refreshed from the transcript's. */
function withTranscript(s: SessionRecord, conversation: ipc.ConversationDto, after: ChatMessage[]): SessionRecord {
  const meta = conversation.meta;
  return {
    ...s,
    messages: [...mergeTranscript(conversation.messages), ...after],
    title: meta.title || s.title,
    model: meta.model,
    provider: meta.provider,
    skills: meta.skills,
    contextTokens: meta.contextTokens,
  };
}

/**
 * The stored transcript read and put above `from` and what follows it (a
 * message on its way, shown before the program could be asked).
 */
async function readTranscriptAbove(connectionId: string, sessionId: string, from: ChatMessage): Promise<void> {
  const conversation = await readTranscript(connectionId, sessionId, "Failed to load messages:");
  if (!conversation) return;
  updateSession(connectionId, sessionId, (s) => {
    const at = s.messages.indexOf(from);
    return at < 0 ? s : withTranscript(s, conversation, s.messages.slice(at));
  });
}

function clearUnread(connectionId: string, sessionId: string): void {
  const key = sessionKey(connectionId, sessionId);
  if (!unread.value.has(key)) return;
  const next = new Set(unread.value);
  next.delete(key);
  unread.value = next;
}

/**
 * The user opens a chat (its row in the list, a notification): a new chat
 * being made no longer takes the prompts typed from now on, nor moves the
 * view once it is there.
 */
export function openChat(connectionId: string, sessionId: string): Promise<void> {
  viewTaken();
  return selectSession(connectionId, sessionId);
}

export async function selectSession(connectionId: string, sessionId: string): Promise<void> {
  dropDrafts();
  if (!findSession(connectionId, sessionId)) await loadSessions(connectionId);
  selection.value = { connectionId, sessionId };
  clearUnread(connectionId, sessionId);
  const record = findSession(connectionId, sessionId);
  if (record) composer.value = { ...composer.value, selectedSkills: [...record.skills] };
  await loadMessages(connectionId, sessionId);
  await activate(connectionId, sessionId, "Failed to activate session: ");
}

/**
 * Opens a session on its agent, which also says whether a turn runs there:
 * one is joined, and one shown here that is no longer running ends. A
 * failure is said in a banner starting with `failure`, or only logged when
 * `quiet`.
 */
async function activate(connectionId: string, sessionId: string, failure: string, quiet = false): Promise<void> {
  const key = sessionKey(connectionId, sessionId);
  try {
    let settings: Awaited<ReturnType<typeof ipc.activateSession>>;
    // null: a turn is running there and nothing changed. A turn that ended
    // here while the program answered may be the one it saw running: it is
    // asked again rather than joined, which would show the chat working for
    // good with no end to come.
    for (let asked = 0; ; asked++) {
      const endsBefore = repliesEnded.get(key) ?? 0;
      settings = await ipc.activateSession(sessionId, connectionId);
      if (settings || (repliesEnded.get(key) ?? 0) === endsBefore) break;
      if (asked === 2) return;
    }
    if (!settings) return joinTurn(connectionId, sessionId);
    updateSession(connectionId, sessionId, (s) => ({ ...s, settings }));
    // This window's own prompt learns its end from its answer (it may not
    // even have reached the program yet).
    if (isStreaming(findSession(connectionId, sessionId)) && !ownPrompts.has(key)) {
      endUnseenTurn(connectionId, sessionId);
    }
  } catch (e) {
    // A prompt of this window opens the session itself and reports its own
    // failure; an opening that meets it at the agent fails as "a prompt is
    // already in flight", which is no fault.
    if (quiet || ownPrompts.has(key)) console.error(failure, e);
    else addBanner(failure + plainError(e), connectionId, sessionId);
  }
}

/**
 * After the page was out of reach: a chat shown as working may have ended
 * meanwhile, its end event gone with the stream, and would then show Stop
 * for good. Each is asked of the program, except the open one (resyncChat
 * opens it again, which asks the same) and those whose turn is this
 * window's own prompt (its answer says how it ended).
 */
export async function recheckWorkingChats(): Promise<void> {
  const sel = selection.value;
  const working = sessions.value.filter(
    (s) =>
      isStreaming(s) &&
      !ownPrompts.has(sessionKey(s.connectionId, s.id)) &&
      !(sel && sel.connectionId === s.connectionId && sel.sessionId === s.id),
  );
  await Promise.all(
    working.map((s) => activate(s.connectionId, s.id, "Failed to learn whether a turn still runs:", true)),
  );
}

/** After the agent behind the selection was restarted or switched: open its session again. */
export async function reactivateSelected(): Promise<void> {
  const sel = selection.value;
  if (!sel || !findSession(sel.connectionId, sel.sessionId)) return;
  await activate(sel.connectionId, sel.sessionId, "Failed to reactivate session: ");
}

/**
 * A session creation on its way. It holds the view while it is the newest
 * and the user has opened no chat since asking for it: a prompt sent
 * meanwhile, right after the user asked for a new chat, is for the chat it
 * makes, not for a second one nor for the chat open before, and the chat
 * it makes opens once it is there. Once the user opens a chat it finishes
 * without either: what is typed there is that chat's, and the view stays.
 */
interface Creation {
  made: Promise<SessionRecord | null>;
  holdsView: boolean;
}

// The newest creation while it is on its way (null once it has answered).
let creating: Creation | null = null;

/** A chat the user opened, or a newer creation, took the view: no creation under way holds it any more. */
function viewTaken(): void {
  if (creating) creating.holdsView = false;
}

/** How long a creation may go unanswered before the page says it waits for it. */
export const CREATING_NOTICE_MS = 1_000;

/**
 * Creates a draft session on a connection (the current one when omitted),
 * selects it and resolves with it; null when it failed (a banner says why)
 * or `prepare` said no. Every way of making a chat goes through here, and
 * the creation counts as under way from the call on: what the chat needs
 * first (its project opened, say) is `prepare`'s, which runs within it and
 * resolves false when the chat cannot be made.
 */
export function createSessionRecord(
  connectionId?: string,
  fromSidebar?: boolean,
  prepare?: () => Promise<boolean>,
): Promise<SessionRecord | null> {
  const slow = setTimeout(() => (creatingSlowly.value = true), CREATING_NOTICE_MS);
  newChats.value = { asked: newChats.value.asked + 1, underWay: newChats.value.underWay + 1 };
  // The newer creation holds the view from now on.
  viewTaken();
  const creation: Creation = { made: Promise.resolve(null), holdsView: true };
  const run = (async () => {
    try {
      if (prepare && !(await prepare())) return null;
      return await createSessionRecordNow(creation, connectionId, fromSidebar);
    } finally {
      clearTimeout(slow);
      newChats.value = { ...newChats.value, underWay: newChats.value.underWay - 1 };
      if (newChats.value.underWay === 0) creatingSlowly.value = false;
    }
  })();
  const made = run.catch(() => null);
  creation.made = made;
  creating = creation;
  void made.then(() => {
    if (creating === creation) creating = null;
  });
  return run;
}

async function createSessionRecordNow(
  creation: Creation,
  connectionId?: string,
  fromSidebar?: boolean,
): Promise<SessionRecord | null> {
  // Read once the chat's place is ready: preparing it may have changed the
  // current connection and the composer's choices.
  const target = connectionId ?? currentConnectionId.value;
  const c = composer.value;
  let model: string | null = c.selectedModel;
  let skills = c.selectedSkills;
  if (fromSidebar) {
    // The composer's model belongs to the current connection's agent.
    if (!sameAgent(target, currentConnectionId.value)) model = null;
    skills = activeServer.value ? [] : c.defaultSkills;
  }
  // The model was picked under (or shown with) this provider; another
  // provider may list a model of the same name.
  const provider = model !== null ? c.selectedProvider : null;
  let created: ipc.NewSessionDto;
  try {
    created = await ipc.createSession(model, provider, skills, c.mode, c.effort, target);
  } catch (e) {
    addBanner("Failed to create session: " + plainError(e), target, null);
    return null;
  }
  dropConnectionBanners(target);
  const now = new Date().toISOString();
  const record: SessionRecord = {
    connectionId: target,
    id: created.id,
    title: "New session",
    messages: [],
    createdAt: now,
    updatedAt: now,
    model,
    provider: created.settings.provider ?? provider,
    skills: [...skills],
    settings: created.settings,
    effort: c.effort,
    effortFollowsProvider: c.effort === null,
    effortChosenHere: c.effort !== null,
    contextTokens: null,
    draft: true,
  };
  batch(() => {
    sessions.value = [record, ...sessions.value];
    // A draft typed in a new chat of the same agent and project that a
    // reload lists no more (it was never stored) goes on in this one.
    const waiting = takeGivenBack(newChatKey(target));
    if (waiting) keepDraft(sessionKey(target, created.id), waiting.text, waiting.images);
    if (creation.holdsView) selection.value = { connectionId: target, sessionId: created.id };
  });
  return record;
}

/**
 * A chat the page showed before it was loaded again is not listed: made
 * there and never stored. When a draft typed in a new chat of its agent
 * and project waits, a new chat there takes its place, the draft in its
 * composer; false when none waits, `wanted` says no once the drafts are
 * found (the user went elsewhere meanwhile), or the chat could not be made.
 */
export async function replaceUnstoredChat(connectionId: string, wanted: () => boolean): Promise<boolean> {
  await draftsFound();
  if (!wanted() || !(newChatKey(connectionId) in givenBack.value)) return false;
  return (await createSessionRecord(connectionId, true)) !== null;
}

/** A new draft session on the connection (the current one when omitted). */
export async function createSession(connectionId?: string, fromSidebar?: boolean): Promise<void> {
  await createSessionRecord(connectionId, fromSidebar);
}

/** Whether a failure is the page's own word that it cannot reach the program (not the program's). */
function isOutOfReach(e: unknown): boolean {
  const message = (e as { message?: unknown } | null)?.message;
  return message === NOT_RUNNING || message === RESTARTING || message === NEW_ADDRESS || message === NO_TOKEN;
}

/** Settles once the page reaches the program again: true then, false once it never will by waiting. */
function programBack(): Promise<boolean> {
  const waiting = (l: string) => l === "lost" || l === "stopped";
  if (linkState() === "up") return Promise.resolve(true);
  if (!waiting(linkState())) return Promise.resolve(false);
  return new Promise((resolve) => {
    const stop = onLinkChange((now) => {
      if (waiting(now)) return;
      stop();
      resolve(now === "up");
    });
  });
}

/**
 * A chat's stored transcript read for a prompt whose fate the page could
 * not learn: waits as long as the program is out of reach, and is null
 * when the chat has no transcript the program will give (never stored, or
 * the page can no longer reach the program at all).
 */
async function transcriptAfterAll(connectionId: string, sessionId: string): Promise<ipc.ConversationDto | null> {
  for (;;) {
    try {
      return await ipc.getSessionMessages(sessionId, connectionId);
    } catch (e) {
      if (!isOutOfReach(e)) {
        console.error("Failed to read whether a prompt was stored:", e);
        return null;
      }
    }
    if (!(await programBack())) return null;
  }
}

/** How many of `messages` are user messages saying `text` with `images`. */
function countPrompts(messages: readonly ChatMessage[], text: string, images: readonly string[]): number {
  return messages.filter(
    (m) =>
      m.role === "user" &&
      m.text === text &&
      m.images.length === images.length &&
      m.images.every((x, i) => x === images[i]),
  ).length;
}

/**
 * Whether the transcript of a prompt's chat holds it, the prompt sent from
 * a page that was then loaded again before it learnt so: more of the same
 * prompt than its chat showed as it left (see SentSettler). Waits while the
 * program is out of reach.
 */
export async function sentBeforeReloadStored(sent: SentBefore): Promise<boolean | null> {
  const at = sent.key.indexOf("\u0000");
  if (at < 0) return null;
  // Its request may still be on its way: the transcript would not hold it
  // yet, and it would come back to the composer and be stored all the
  // same. Once asked after, no request of it is taken any more; one taken
  // before is in the transcript read (the program's read waits for it).
  if (sent.call !== undefined) await namedCallFate(sent.call);
  const conversation = await transcriptAfterAll(sent.key.slice(0, at), sent.key.slice(at + 1));
  if (!conversation) return null;
  const stored = mergeTranscript(conversation.messages);
  return (
    countPrompts(
      stored,
      sent.text,
      sent.images.map((i) => i.dataUrl),
    ) > sent.before
  );
}

/**
 * The chat a prompt goes into: the one `made` creates (a creation under way
 * when it was typed), or else the chat it was typed in (a new one when none
 * was open); null once it was given back instead.
 */
async function chatOf(
  p: Prompt,
  typedIn: ChatRef | null,
  made: Promise<SessionRecord | null> | null,
): Promise<SessionRecord | null> {
  let target: SessionRecord | null | undefined;
  if (made) {
    movePrompt(p, "awaitingChat");
    target = await made;
  } else if (typedIn) {
    target = findSession(typedIn.connectionId, typedIn.sessionId);
  } else {
    movePrompt(p, "awaitingChat");
    target = await createSessionRecord();
  }
  // Its chat never came to be, or is gone: back where it was typed.
  if (!target || !findSession(target.connectionId, target.id)) {
    movePrompt(p, "givenBack", undefined, !typedIn || !findSession(typedIn.connectionId, typedIn.sessionId));
    return null;
  }
  return target;
}

/** Sends a prompt into its chat (see chatOf). */
async function sendNow(
  p: Prompt,
  typedIn: ChatRef | null,
  made: Promise<SessionRecord | null> | null = null,
): Promise<void> {
  const target = await chatOf(p, typedIn, made);
  if (!target) return;
  const { connectionId, id } = target;
  const key = sessionKey(connectionId, id);
  const { text, images } = p;
  movePrompt(p, "inChat", { connectionId, sessionId: id });
  // Its chat answers still (a Stop did not end the turn in time): it goes
  // back rather than into the middle of that turn.
  if (isStreaming(findSession(connectionId, id))) return movePrompt(p, "givenBack");
  const record = findSession(connectionId, id)!;

  const user: ChatMessage = {
    role: "user",
    text,
    images: images.map((i) => i.dataUrl),
    blocks: [],
    streaming: false,
  };
  const number = ++promptsSent;
  const reply: ChatMessage = { role: "assistant", text: "", images: [], blocks: [], streaming: true, prompt: number };
  const mine = (m: ChatMessage) => m.prompt === number;
  const before = record;
  // The chat as it was before this message, for one that never reached the
  // conversation. The reply it started is found by place, not by identity:
  // once the page was out of reach it is marked joined, a new object.
  const unsend = () =>
    updateSession(connectionId, id, (s) => {
      const at = s.messages.indexOf(user);
      const kept =
        at < 0
          ? s.messages
          : [...s.messages.slice(0, at), ...s.messages.slice(at + 1).filter((m) => !m.streaming && !m.cut)];
      return { ...s, title: before.title, updatedAt: before.updatedAt, draft: before.draft, messages: kept };
    });
  // Given back to its own chat's composer, never to whichever is open.
  const handBack = () => {
    unsend();
    movePrompt(p, "givenBack", undefined, !findSession(connectionId, id));
  };
  // Its first prompt names the chat.
  const titled = (s: SessionRecord) =>
    s.messages.some((m) => m.role === "user" && m !== user) ? s : { ...s, title: titleFromPrompt(text, images.length) };
  // Shown at once, working and stoppable, however long the program takes to
  // be reached.
  updateSession(connectionId, id, (s) => {
    const shown = { ...s, updatedAt: new Date().toISOString(), draft: false, messages: [...s.messages, user, reply] };
    return record.draft ? titled(shown) : shown;
  });
  const own: OwnPrompt = { number, prompt: p, withdraw: () => undefined };
  const withdrawn = new Promise<"withdrawn">((resolve) => (own.withdraw = () => resolve("withdrawn")));
  ownPrompts.set(key, own);
  const release = () => {
    if (ownPrompts.get(key) === own) ownPrompts.delete(key);
  };
  if (!record.draft) {
    // What the chat holds by now (another window may have added to it).
    // Read before the prompt goes, so that it cannot hold the prompt yet.
    if ((await Promise.race([readTranscriptAbove(connectionId, id, user), withdrawn])) === "withdrawn") {
      release();
      handBack();
      return;
    }
    updateSession(connectionId, id, titled);
    // Gone meanwhile (the chat was deleted): nothing is sent.
    if (!findSession(connectionId, id)?.messages.includes(user)) {
      release();
      handBack();
      return;
    }
  }
  // Kept with the drafts before it goes: a reload before the page learns
  // that it arrived then finds it, and gives it back unless its chat's
  // transcript holds it.
  leavesPage(
    p,
    countPrompts(
      (findSession(connectionId, id)?.messages ?? []).filter((m) => m !== user),
      user.text,
      user.images,
    ),
  );
  // A Stop meanwhile still keeps it in the page.
  if ((await Promise.race([draftsKept(), withdrawn])) === "withdrawn") {
    release();
    handBack();
    return;
  }
  movePrompt(p, "handedOn");
  try {
    try {
      await withCallName(p.call, () =>
        ipc.sendPrompt(
          id,
          text,
          images.map((i) => ({ data: i.data, mimeType: i.mimeType })),
          connectionId,
        ),
      );
    } finally {
      release();
    }
    // Its reply is over. Another reply may be working in the chat by now
    // (a prompt sent as this one was stopped): it goes on. One joined midway
    // (the page was out of reach) is read whole from the program.
    movePrompt(p, "ended");
    if (findSession(connectionId, id)?.messages.some((m) => m.streaming && mine(m))) {
      if (!ownPrompts.has(key)) setCancelling(key, false);
      endReplies(connectionId, id, mine);
    }
  } catch (e) {
    if (isWithdrawn(e) || isUnsent(e)) {
      // Stopped before it left the page, or given up before the program
      // had it: it goes back to its chat's composer, with the reason when
      // it was not the user's Stop.
      setCancelling(key, false);
      handBack();
      if (isUnsent(e)) addBanner(friendlyError(e), connectionId, id);
      return;
    }
    if (isUnconfirmed(e)) {
      // Sent to a run of the program that went before saying whether it
      // took it: the chat's stored transcript says. It goes back to the
      // composer only when the transcript does not hold it, so that Enter
      // never sends it twice.
      setCancelling(key, false);
      const shownBefore = countPrompts(
        (findSession(connectionId, id)?.messages ?? []).filter((m) => m !== user),
        user.text,
        user.images,
      );
      unsend();
      const conversation = await transcriptAfterAll(connectionId, id);
      const stored = conversation ? mergeTranscript(conversation.messages) : [];
      if (conversation && countPrompts(stored, user.text, user.images) > shownBefore) {
        movePrompt(p, "ended");
        // A turn that began meanwhile owns the messages; its end reads them.
        if (!isStreaming(findSession(connectionId, id)))
          updateSession(connectionId, id, (s) => ({ ...withTranscript(s, conversation, []), draft: false }));
        return;
      }
      movePrompt(p, "givenBack", undefined, !findSession(connectionId, id));
      return;
    }
    if (isLostSight(e)) {
      // The program took it and ran it while the page was out of reach:
      // what it did is shown as the program has it.
      movePrompt(p, "ended");
      setCancelling(key, false);
      endStreaming(connectionId, id);
      await loadMessages(connectionId, id);
      // Still running there (the page was away a long while): shown as such.
      await activate(connectionId, id, "Failed to activate session: ");
      return;
    }
    if (await turnRunsElsewhere(connectionId, id, e)) {
      // Never reached the conversation: the message goes back to the composer.
      handBack();
      addBanner(STILL_ANSWERING, connectionId, id);
      joinTurn(connectionId, id);
      return;
    }
    movePrompt(p, "ended");
    updateSession(connectionId, id, (s) => ({
      ...s,
      messages: s.messages.filter((m) => !((m.streaming || m.cut) && mine(m))),
    }));
    const friendly = friendlyError(e);
    addBanner(friendly, connectionId, id);
    notifyFailedPrompt(connectionId, id, friendly);
  }
}

export const STILL_ANSWERING = "This chat is still answering. Send your message again once the reply is done.";

/**
 * Whether a refused prompt met a turn that runs in the session already
 * (started in another window): asked of the connection, which answers an
 * activation with nothing while a turn runs.
 */
async function turnRunsElsewhere(connectionId: string, sessionId: string, e: unknown): Promise<boolean> {
  if (isAppError(e) && e.kind !== "other") return false;
  try {
    return (await ipc.activateSession(sessionId, connectionId)) === null;
  } catch {
    return false;
  }
}

/** Resolves true once the session has no streaming message, false after `ms`. */
function waitForTurnEnd(connectionId: string, sessionId: string, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    let dispose: (() => void) | null = null;
    let settled = false;
    const finish = (ended: boolean) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      // The effect may settle while it is being set up.
      queueMicrotask(() => dispose?.());
      resolve(ended);
    };
    const timer = setTimeout(() => finish(false), ms);
    dispose = effect(() => {
      if (!isStreaming(findSession(connectionId, sessionId))) finish(true);
    });
  });
}

/** Stops the turn of the chat the prompt was typed in and, once it has ended, sends. */
async function interruptAndSend(p: Prompt, typedIn: ChatRef): Promise<void> {
  const { connectionId, sessionId: id } = typedIn;
  if (!(await stopSession(connectionId, id))) return movePrompt(p, "givenBack");
  if (!(await waitForTurnEnd(connectionId, id, INTERRUPT_WAIT_MS))) {
    addBanner("Your message wasn't sent: the agent took too long to stop.", connectionId, id);
    return movePrompt(p, "givenBack");
  }
  const sel = selection.value;
  if (!sel || sel.connectionId !== connectionId || sel.sessionId !== id) {
    addBanner("Your message wasn't sent: the session was closed before the agent stopped.", connectionId, id);
    return movePrompt(p, "givenBack", undefined, !findSession(connectionId, id));
  }
  await sendNow(p, typedIn);
}

/**
 * The chat's send action; interrupts and sends while the agent works. A
 * prompt typed while "New session" is under way, its view still on screen,
 * is for the chat it makes: the chat still open meanwhile, working or not,
 * is left as it is. One typed in a chat the user opened since is that
 * chat's.
 */
export async function send(text: string, images: Attachment[]): Promise<void> {
  const trimmed = text.trim();
  if (trimmed === "" && images.length === 0) return;
  const open = selectedSession.value;
  const typedIn = open ? { connectionId: open.connectionId, sessionId: open.id } : null;
  const p = typedPrompt(trimmed, images, typedIn);
  if (creating?.holdsView) await sendNow(p, typedIn, creating.made);
  else if (typedIn && isStreaming(open)) await interruptAndSend(p, typedIn);
  else await sendNow(p, typedIn);
}

function setCancelling(key: string, on: boolean): void {
  if (cancelling.value.has(key) === on) return;
  const next = new Set(cancelling.value);
  if (on) next.add(key);
  else next.delete(key);
  cancelling.value = next;
}

/** Asks the agent to stop a session's turn; false when the request failed. */
export async function stopSession(connectionId: string, sessionId: string): Promise<boolean> {
  const key = sessionKey(connectionId, sessionId);
  const own = ownPrompts.get(key);
  if (own && own.prompt.state === "inChat") {
    // Still in this window: it goes no further, and back to the composer.
    own.withdraw();
    return true;
  }
  setCancelling(key, true);
  try {
    await ipc.cancelPrompt(sessionId, connectionId);
    return true;
  } catch (e) {
    setCancelling(key, false);
    endStreaming(connectionId, sessionId);
    addBanner("Failed to stop the agent: " + plainError(e), connectionId, sessionId);
    return false;
  }
}

export async function stop(): Promise<void> {
  const s = selectedSession.value;
  if (s) await stopSession(s.connectionId, s.id);
}

/**
 * Answers `request`, and with an "always" answer the other requests it
 * settles; each answer goes to the agent that asked.
 */
export async function answerPermission(request: PendingPermission, decision: Decision): Promise<void> {
  const pending = pendingPermissions.value;
  const keys = requestsAnswered(pending, permissionKey(request), decision);
  const answered = keys.map((key) => pending[key] ?? request);
  const rest = { ...pending };
  for (const key of keys) delete rest[key];
  pendingPermissions.value = rest;
  dropApprovalToasts(keys);
  await Promise.all(
    answered.map(async (r) => {
      try {
        await ipc.respondPermission(r.toolCallId, decision, r.connectionId);
      } catch (e) {
        addBanner("Failed to respond to permission request: " + plainError(e), r.connectionId, r.sessionId);
      }
    }),
  );
}

export async function deleteSession(connectionId: string, sessionId: string): Promise<void> {
  try {
    await ipc.deleteSession(sessionId, connectionId);
  } catch (e) {
    addBanner("Failed to delete session: " + plainError(e), connectionId, sessionId);
    return;
  }
  const sel = selection.value;
  const wasSelected = sel?.connectionId === connectionId && sel.sessionId === sessionId;
  // Its draft goes with it, before another chat's composer can show it.
  forgetChat(sessionKey(connectionId, sessionId));
  sessions.value = sessions.value.filter((s) => !(s.connectionId === connectionId && s.id === sessionId));
  clearUnread(connectionId, sessionId);
  dropBannersOf(connectionId, sessionId);
  if (!wasSelected) return;
  // The session the sidebar lists first in the same group takes its place.
  const next = sessions.value
    .filter((s) => s.connectionId === connectionId && !s.draft)
    .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt))[0];
  if (next) await selectSession(next.connectionId, next.id);
  else selection.value = null;
}

export async function chooseModel(provider: string, model: string): Promise<void> {
  composer.value = { ...composer.value, selectedProvider: provider, selectedModel: model };
  const s = selectedSession.value;
  if (!s) return;
  const { connectionId, id } = s;
  try {
    await ipc.switchSessionModel(id, provider, model, connectionId);
  } catch (e) {
    console.error("Failed to switch the model:", e);
    return;
  }
  updateSession(connectionId, id, (r) => ({ ...r, model, provider }));
  if (!findSession(connectionId, id)?.effortFollowsProvider) return;
  // A session that follows its provider takes the new provider's level.
  try {
    const effort = await ipc.setSessionEffort(id, null, provider, connectionId);
    updateSession(connectionId, id, (r) => ({
      ...r,
      settings: r.settings ? { ...r.settings, effort, provider } : r.settings,
    }));
  } catch (e) {
    console.error("Failed to follow the new provider's effort:", e);
  }
}

export async function chooseMode(mode: SessionMode): Promise<void> {
  composer.value = { ...composer.value, mode };
  const s = selectedSession.value;
  if (!s) return;
  try {
    await ipc.setSessionMode(s.id, mode, s.connectionId);
  } catch (e) {
    addBanner("Failed to change mode: " + plainError(e), s.connectionId, s.id);
    return;
  }
  updateSession(s.connectionId, s.id, (r) => ({
    ...r,
    settings: r.settings ? { ...r.settings, mode } : r.settings,
  }));
}

export async function chooseEffort(effort: EffortLevel | null): Promise<void> {
  composer.value = { ...composer.value, effort };
  const s = selectedSession.value;
  if (!s) return;
  let effective: EffortLevel;
  try {
    effective = await ipc.setSessionEffort(s.id, effort, s.provider, s.connectionId);
  } catch (e) {
    addBanner("Failed to change effort: " + plainError(e), s.connectionId, s.id);
    return;
  }
  updateSession(s.connectionId, s.id, (r) => ({
    ...r,
    effort,
    effortFollowsProvider: effort === null,
    effortChosenHere: true,
    settings: r.settings
      ? { ...r.settings, effort: effective }
      : { mode: composer.value.mode, effort: effective, provider: r.provider },
  }));
}

export function chooseSkills(skills: string[]): void {
  composer.value = { ...composer.value, selectedSkills: [...skills] };
}
