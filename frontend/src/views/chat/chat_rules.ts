// The chat view's pure rules: how a tool call is summed up, how full the
// context reads, where the footer says the session runs, which pending
// requests sit at which tool block, and which links and code languages a
// reply names. Nothing here touches the page.
import type { EffortLevel, ProviderModelsDto, SessionMode } from "../../ipc/bindings";
import type { ParsedConnectionId } from "../../lib/connection_id";
import type { Attachment } from "../../state/prompts";
import type { Block, ChatMessage, PendingPermission, ToolBlock } from "../../state/store";

// ---- tool calls ----

/** Input fields that name what a call is about, most telling first. */
const SUMMARY_KEYS = [
  "command",
  "path",
  "file_path",
  "filePath",
  "pattern",
  "query",
  "url",
  "name",
  "description",
  "prompt",
  "task",
];

const SUMMARY_MAX = 120;

function oneLine(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  const chars = Array.from(flat);
  return chars.length > SUMMARY_MAX ? chars.slice(0, SUMMARY_MAX - 1).join("") + "…" : flat;
}

/** One line that tells what a tool call does, from its input. */
export function inputSummary(input: unknown): string {
  if (input === null || input === undefined) return "";
  if (typeof input === "string") return oneLine(input);
  if (typeof input !== "object" || Array.isArray(input)) return oneLine(JSON.stringify(input));
  const fields = input as Record<string, unknown>;
  for (const key of SUMMARY_KEYS) {
    const v = fields[key];
    if (typeof v === "string" && v.trim() !== "") return oneLine(v);
  }
  for (const v of Object.values(fields)) {
    if (typeof v === "string" && v.trim() !== "") return oneLine(v);
  }
  const json = JSON.stringify(input);
  return json === "{}" ? "" : oneLine(json);
}

/** A tool input as the "Input" details show it. */
export function inputText(input: unknown): string {
  if (input === null || input === undefined) return "";
  if (typeof input === "string") return input;
  return JSON.stringify(input, null, 2) ?? String(input);
}

/** Every tool block of a conversation, earliest first (ties keep their order). */
export function toolLog(messages: readonly ChatMessage[]): ToolBlock[] {
  const all: ToolBlock[] = [];
  for (const m of messages) for (const b of m.blocks) if (b.kind === "tool") all.push(b);
  return all
    .map((b, i) => ({ b, i }))
    .sort((x, y) => x.b.time - y.b.time || x.i - y.i)
    .map((x) => x.b);
}

/**
 * Where the pending requests of a reply go: at the tool block with the same
 * call id, or after the blocks when the reply has none.
 */
export function placeRequests(
  blocks: readonly Block[],
  pending: readonly PendingPermission[],
): { atBlock: Map<string, PendingPermission[]>; after: PendingPermission[] } {
  const ids = new Set<string>();
  for (const b of blocks) if (b.kind === "tool") ids.add(b.id);
  const atBlock = new Map<string, PendingPermission[]>();
  const after: PendingPermission[] = [];
  for (const p of pending) {
    if (ids.has(p.toolCallId)) {
      const list = atBlock.get(p.toolCallId) ?? [];
      list.push(p);
      atBlock.set(p.toolCallId, list);
    } else {
      after.push(p);
    }
  }
  return { atBlock, after };
}

/** Who asks: "The agent" or "Subagent NAME". */
export function requester(subagent: string | null): string {
  return subagent ? "Subagent " + subagent : "The agent";
}

// ---- context meter ----

export interface MeterView {
  /** The share used, 0 to 100, rounded; null without a window. */
  percent: number | null;
  /** The colour step: under 50 %, under 80 %, from 80 % on. */
  level: "low" | "mid" | "high" | null;
  label: string;
  detail: string;
}

function tokens(n: number): string {
  return Math.round(n).toLocaleString("en-US");
}

export function contextMeter(used: number, window: number | null, provider: string): MeterView {
  if (window === null || !(window > 0)) {
    return {
      percent: null,
      level: null,
      label: tokens(used) + " tokens",
      detail: "Set a context window on " + provider + " to see how full it is.",
    };
  }
  const share = Math.min(100, Math.max(0, (used / window) * 100));
  const percent = Math.round(share);
  const level = share < 50 ? "low" : share < 80 ? "mid" : "high";
  return {
    percent,
    level,
    label: "Context " + percent + "% full",
    detail: tokens(used) + " / " + tokens(window) + " tokens · " + percent + "%",
  };
}

// ---- header and footer ----

export interface Place {
  kind: "local" | "remote";
  /** The agent's or the server's name as the footer shows it. */
  owner: string;
  /** The project's name for a project connection. */
  project: string | null;
}

/**
 * Where a connection runs, in words: "Server NAME" for a server, else the
 * agent's name (or "Local") and the project.
 */
export function placeOf(
  parsed: ParsedConnectionId | null,
  connectionId: string,
  known: {
    servers: readonly { id: string; name: string; connectionId: string }[];
    agents: readonly { id: string; name: string }[];
    projects: readonly { id: string; name: string; connectionId: string }[];
  },
): Place {
  if (parsed?.kind === "remote") {
    const server =
      known.servers.find((s) => s.connectionId === connectionId) ?? known.servers.find((s) => s.id === parsed.serverId);
    return { kind: "remote", owner: "Server " + (server?.name ?? "Unknown server"), project: null };
  }
  const agent = parsed ? known.agents.find((a) => a.id === parsed.profileId) : undefined;
  let project: string | null = null;
  if (parsed?.projectId) {
    const p =
      known.projects.find((x) => x.connectionId === connectionId) ??
      known.projects.find((x) => x.id === parsed.projectId);
    project = p?.name ?? null;
  }
  return { kind: "local", owner: agent?.name ?? "Local", project };
}

/** The footer's work-directory part: the directory, the error, or that it loads. */
export function workDirText(entry: { dir: string | null; error: string | null } | undefined): string {
  if (entry?.dir) return entry.dir;
  if (entry?.error) return entry.error;
  return "Resolving work directory…";
}

/**
 * The header's place before the session title: the project's name, or
 * "General" for the agent's own connection when it has projects; nothing for
 * a session still called "New session".
 */
export function headerPlace(
  title: string,
  connectionId: string,
  projects: readonly { name: string; connectionId: string }[],
  ownConnectionId: string | null,
): string | null {
  if (title === "New session") return null;
  const project = projects.find((p) => p.connectionId === connectionId);
  if (project) return project.name;
  if (projects.length > 0 && connectionId === ownConnectionId) return "General";
  return null;
}

// ---- pickers ----

export const MODES: { value: SessionMode; label: string; description: string }[] = [
  { value: "code", label: "Code", description: "Every tool, each call asks for approval" },
  { value: "architect", label: "Architect", description: "Read-only tools: inspects and plans, never edits or runs" },
];

export const EFFORTS: { value: EffortLevel | null; label: string; description: string | null }[] = [
  { value: null, label: "Default", description: "The level set in the provider's config" },
  { value: "low", label: "Low", description: null },
  { value: "medium", label: "Medium", description: null },
  { value: "high", label: "High", description: null },
];

/**
 * What the model picker's button and the header read: the model, with the
 * provider it runs on when another provider lists a model of that name.
 */
export function modelChipLabel(
  model: string | null,
  provider: string | null,
  providers: readonly ProviderModelsDto[],
): string {
  if (model === null) return "No model";
  if (provider === null) return model;
  const listing = providers.filter((p) => p.models.includes(model)).length;
  return listing > 1 ? model + " · " + provider : model;
}

export function modeLabel(mode: SessionMode): string {
  return MODES.find((m) => m.value === mode)?.label ?? mode;
}

export function effortLabel(effort: EffortLevel | null): string {
  if (effort === "default") return "API default";
  return EFFORTS.find((e) => e.value === effort)?.label ?? String(effort);
}

// ---- composer ----

export type { Attachment };

export function attachmentOf(dataUrl: string, mimeType: string): Attachment | null {
  const comma = dataUrl.indexOf(",");
  if (!dataUrl.startsWith("data:") || comma < 0) return null;
  return { dataUrl, data: dataUrl.slice(comma + 1), mimeType };
}

/**
 * How many user messages of all sessions carry exactly this prompt: a
 * prompt that was sent adds one (the conversation keeps it even when the
 * turn then fails); one that was refused adds none.
 */
export function promptCount(
  sessions: readonly { messages: readonly ChatMessage[] }[],
  text: string,
  images: readonly string[],
): number {
  let n = 0;
  for (const s of sessions)
    for (const m of s.messages)
      if (
        m.role === "user" &&
        m.text === text &&
        m.images.length === images.length &&
        m.images.every((x, i) => x === images[i])
      )
        n++;
  return n;
}

/** What the send button does now. */
export function sendButtonAction(text: string, images: number, working: boolean): "send" | "stop" | "none" {
  if (text.trim() !== "" || images > 0) return "send";
  return working ? "stop" : "none";
}

/** Where a list is: what its scroll event finds. */
export interface ListPlace {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

/** Whether a list is scrolled to its end, give or take a rounded pixel. */
export function atEnd(p: ListPlace): boolean {
  return p.scrollHeight - p.scrollTop - p.clientHeight <= 1;
}

/**
 * How long after the user's move down (a wheel turn, a key, a swipe) the
 * list's scroll events are taken as that move's, which may reach the end:
 * the browser animates a wheel notch or a page over several frames.
 */
export const USER_MOVE_MS = 1500;

/** Which way a key pressed outside a text field moves a list, if it does. */
export function scrollKeyMove(key: string, shift: boolean): "up" | "down" | "end" | null {
  switch (key) {
    case "PageUp":
    case "ArrowUp":
    case "Home":
      return "up";
    case "PageDown":
    case "ArrowDown":
      return "down";
    case " ":
      return shift ? "up" : "down";
    case "End":
      return "end";
    default:
      return null;
  }
}

/**
 * Whether a chat's list keeps its end in view as content comes. Following
 * is the user's choice, told by their own input alone: any move up (a wheel
 * notch, Page Up, the scroll bar dragged up, the focus moved onto something
 * above the end) leaves the end at once however close to it the list still
 * is, and only a move of theirs that reaches the end again, or End, comes
 * back to it. The list's own moves to its end, content that grows or
 * shrinks under the view and scripts that scroll it change nothing: WebKit
 * may tell of such a move frames later, when the list has grown again, and
 * read then it would look like the user's.
 */
export class EndFollower {
  following = true;
  /** Until when (now()) the list's moves may be the user's move down reaching the end. */
  private downUntil = Number.NEGATIVE_INFINITY;
  /**
   * A pointer is held on the list (its scroll bar, or text being selected),
   * or was let go and the list's scroll event since has not come: a quick
   * drag may be told of only after its release.
   */
  private pointerMove: "none" | "held" | "released" = "none";
  /** Where the list was at the pointer's last look. */
  private lastTop = 0;

  constructor(private readonly now: () => number = () => performance.now()) {}

  /** Another chat: follow its end. */
  restart(): void {
    this.following = true;
    this.downUntil = Number.NEGATIVE_INFINITY;
  }
  /** The user moves the list up. */
  up(): void {
    this.following = false;
    this.downUntil = Number.NEGATIVE_INFINITY;
  }
  /**
   * The user moves the list down, by `by` pixels where that is known: where
   * it comes to may be its end. A move that reaches the end from `place`
   * follows at once: the list may be there already and not scroll at all,
   * or have grown a little by the time its scroll event comes.
   */
  down(place?: () => ListPlace, by = 0): void {
    this.downUntil = this.now() + USER_MOVE_MS;
    if (this.following || place === undefined) return;
    const p = place();
    if (p.scrollHeight - p.scrollTop - p.clientHeight <= Math.max(0, by) + 1) this.following = true;
  }
  /** The user asks for the end (End). */
  end(): void {
    this.following = true;
  }
  /**
   * A pointer pressed on the list or let go; `place` is read once at each.
   * Without `place` (the list is going away) the pointer is merely
   * forgotten.
   */
  pointer(down: boolean, place?: () => ListPlace): void {
    if (place === undefined) {
      this.pointerMove = "none";
      return;
    }
    if (down) {
      this.pointerMove = "held";
      this.lastTop = place().scrollTop;
      return;
    }
    if (this.pointerMove !== "held") return;
    this.pointerMove = "released";
    this.pointerLook(place());
  }
  /**
   * The focus moved, by a key, onto something in the list that spans
   * `top`..`bottom` of its content. The browser brings it into view, which
   * takes the list up unless it is wholly in view at the list's end; when
   * the move comes is the browser's, so it is judged from where the thing
   * lies. A focus that a pointer press moves is that pointer's (its moves
   * are read as it goes).
   */
  focused(place: () => ListPlace, top: number, bottom: number): void {
    if (this.pointerMove === "held") return;
    const p = place();
    if (top < p.scrollHeight - p.clientHeight - 1 || bottom > p.scrollHeight + 1) this.up();
  }
  /**
   * Whether the list, changed in size, is to be moved to its end. Not while
   * a pointer holds it: a drag of its scroll bar would be undone under the
   * pointer before the browser's scroll event for it comes (late under
   * load), and the drag read as no move at all. Nor once the list has moved
   * up since the pointer's last look: that is the drag, told of here before
   * its event, and following ends.
   */
  pulls(place: () => ListPlace): boolean {
    if (!this.following) return false;
    if (this.pointerMove === "none") return true;
    if (this.pointerLook(place())) return false;
    return this.pointerMove === "released";
  }
  /** Whether a scroll event now may change anything: only then is the list's place read. */
  get watching(): boolean {
    return this.pointerMove !== "none" || (!this.following && this.now() <= this.downUntil);
  }
  /**
   * The list's scroll event. `place` is read only while the user may be
   * moving the list: reading it lays the page out, which would then happen
   * each frame of a streaming reply, before the frame's changes and again
   * after them.
   */
  scrolled(place: () => ListPlace): void {
    if (!this.watching) return;
    const p = place();
    if (this.pointerMove !== "none") {
      // The first event after the release tells the last of its drag.
      if (this.pointerMove === "released") this.pointerMove = "none";
      if (this.pointerLook(p)) return;
    }
    if (!this.following && atEnd(p)) this.following = true;
  }
  /** Whether the pointer has moved the list up since its last look: following ends then. */
  private pointerLook(p: ListPlace): boolean {
    const moved = p.scrollTop - this.lastTop;
    this.lastTop = p.scrollTop;
    // Up, and not merely pulled back to the end of content that shrank.
    if (moved < -0.5 && !atEnd(p)) {
      this.following = false;
      return true;
    }
    return false;
  }
}

// ---- reply markdown ----

/**
 * The address a link in a reply opens outside the page: absolute web and
 * mail addresses only. A relative link would resolve against the page's own
 * address, which is nothing to hand to the system's browser.
 */
export function externalLink(href: string): string | null {
  const url = href.trim();
  return /^(https?:\/\/|mailto:)/i.test(url) ? url : null;
}

/** The language a fenced block names through its "language-X" class. */
export function codeHint(className: string): string {
  const m = /(?:^|\s)language-([^\s]+)/.exec(className);
  return m ? m[1]!.toLowerCase() : "";
}
